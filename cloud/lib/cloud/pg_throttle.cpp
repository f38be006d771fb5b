// The PostgreSQL store's rows of the sign-in throttle: every change is one
// statement, so processes counting the same key at once each count.
#include "cloud/pg_store.h"

namespace velmora::cloud {

namespace {

std::string num(long long v) {
    return std::to_string(v);
}

}  // namespace

std::vector<ThrottleCount> PgStore::throttle_counts(const std::vector<std::string>& keys) {
    std::vector<ThrottleCount> out(keys.size());
    auto c = acquire();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        PgResult r =
            c->exec("SELECT failures, last_ms, busy_until_ms FROM sign_in_throttle WHERE key = $1",
                    {keys[i]});
        if (r.rows() == 0) continue;
        out[i].failures = r.int64(0, 0);
        out[i].last_ms = r.int64(0, 1);
        out[i].busy_until_ms = r.int64(0, 2);
    }
    return out;
}

bool PgStore::throttle_claim(const std::string& key, std::int64_t now_ms, std::int64_t until_ms) {
    auto c = acquire();
    return c->exec(
                "UPDATE sign_in_throttle SET busy_until_ms = $3 "
                "WHERE key = $1 AND busy_until_ms <= $2",
                {key, num(now_ms), num(until_ms)})
               .affected() > 0;
}

void PgStore::throttle_release(const std::string& key) {
    auto c = acquire();
    c->exec("UPDATE sign_in_throttle SET busy_until_ms = 0 WHERE key = $1 AND busy_until_ms <> 0",
            {key});
}

long long PgStore::throttle_failed(const std::string& key, std::int64_t now_ms,
                                   std::int64_t forget_ms) {
    auto c = acquire();
    PgResult r = c->exec(R"SQL(
        INSERT INTO sign_in_throttle AS t (key, failures, last_ms, busy_until_ms)
        VALUES ($1, 1, $2, 0)
        ON CONFLICT (key) DO UPDATE SET
            failures = CASE WHEN t.last_ms <= $2::bigint - $3::bigint THEN 1
                            ELSE t.failures + 1 END,
            last_ms = $2, busy_until_ms = 0
        RETURNING failures)SQL",
                         {key, num(now_ms), num(forget_ms)});
    return r.rows() > 0 ? r.int64(0, 0) : 0;
}

void PgStore::throttle_clear(const std::string& key) {
    auto c = acquire();
    c->exec("DELETE FROM sign_in_throttle WHERE key = $1", {key});
}

void PgStore::throttle_prune(std::int64_t before_ms) {
    auto c = acquire();
    c->exec("DELETE FROM sign_in_throttle WHERE last_ms < $1", {num(before_ms)});
}

}  // namespace velmora::cloud
