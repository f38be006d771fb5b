// The PostgreSQL store's rows of the sign-in throttle. A change locks its
// rows for its transaction, always in the order of their keys, so that
// processes changing the same counts take turns and never wait on each
// other in a circle.
#include <algorithm>
#include <numeric>

#include "cloud/pg_store.h"

namespace velmora::cloud {

namespace {

std::string num(long long v) {
    return std::to_string(v);
}

}  // namespace

void PgStore::throttle_update(
    const std::vector<std::string>& keys,
    const std::function<void(std::vector<ThrottleCount>& counts)>& change) {
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return keys[a] < keys[b]; });
    transact([&](PgConn& c) {
        std::vector<ThrottleCount> counts(keys.size());
        for (std::size_t i : order) {
            // Makes the row when it is missing and locks it either way; the
            // row as it is comes back.
            PgResult r = c.exec(R"SQL(
                INSERT INTO sign_in_throttle AS t (key, failures, last_ms) VALUES ($1, 0, 0)
                ON CONFLICT (key) DO UPDATE SET key = t.key
                RETURNING failures, last_ms)SQL",
                                {keys[i]});
            counts[i].failures = r.int64(0, 0);
            counts[i].last_ms = r.int64(0, 1);
        }
        const std::vector<ThrottleCount> before = counts;
        change(counts);
        for (std::size_t i : order) {
            if (counts[i] == before[i]) continue;
            c.exec("UPDATE sign_in_throttle SET failures = $2, last_ms = $3 WHERE key = $1",
                   {keys[i], num(counts[i].failures), num(counts[i].last_ms)});
        }
    });
}

void PgStore::throttle_prune(std::int64_t before_ms) {
    auto c = acquire();
    // Rows a check holds are left for the next time: waiting on them could
    // close a circle with that check.
    c->exec(
        "DELETE FROM sign_in_throttle WHERE key IN (SELECT key FROM sign_in_throttle "
        "WHERE last_ms < $1 FOR UPDATE SKIP LOCKED)",
        {num(before_ms)});
}

}  // namespace velmora::cloud
