// The SQLite store's rows of the sign-in throttle. A change runs inside the
// store's write transaction, which every user of the file takes in turn.
#include "cloud/sqlite_store.h"

namespace velmora::cloud {

using SQLite::Statement;

// Loads the counts, lets change edit them and saves the ones that differ, all in one write
// transaction, so no other update slips in between. counts[i] belongs to keys[i], so change must
// keep the vector's size and order, and it must not call a store method that writes.
void SqliteStore::throttle_update(
    const std::vector<std::string>& keys,
    const std::function<void(std::vector<ThrottleCount>& counts)>& change) {
    pool_.write([&](SQLite::Database& db) {
        std::vector<ThrottleCount> counts(keys.size());
        Statement q(db, "SELECT failures, last_ms FROM sign_in_throttle WHERE key = ?1");
        for (std::size_t i = 0; i < keys.size(); ++i) {
            q.reset();
            q.bind(1, keys[i]);
            // A key without a row keeps its default count.
            if (!q.executeStep()) continue;
            counts[i].failures = q.getColumn(0).getInt64();
            counts[i].last_ms = q.getColumn(1).getInt64();
        }
        const std::vector<ThrottleCount> before = counts;
        change(counts);
        Statement w(db, R"SQL(
            INSERT INTO sign_in_throttle (key, failures, last_ms) VALUES (?1, ?2, ?3)
            ON CONFLICT (key) DO UPDATE SET failures = excluded.failures,
                                            last_ms = excluded.last_ms)SQL");
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // A refused attempt that leaves its counts alone writes no rows.
            if (counts[i] == before[i]) continue;
            w.reset();
            w.bind(1, keys[i]);
            w.bind(2, static_cast<std::int64_t>(counts[i].failures));
            w.bind(3, counts[i].last_ms);
            w.exec();
        }
    });
}

void SqliteStore::throttle_prune(std::int64_t before_ms) {
    pool_.write([&](SQLite::Database& db) {
        // A count reset to last_ms 0 is stored, not deleted; it goes here once before_ms is above
        // 0.
        Statement q(db, "DELETE FROM sign_in_throttle WHERE last_ms < ?1");
        q.bind(1, before_ms);
        q.exec();
    });
}

}  // namespace velmora::cloud
