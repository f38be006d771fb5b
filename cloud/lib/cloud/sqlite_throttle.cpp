// The SQLite store's rows of the sign-in throttle.
#include "cloud/sqlite_store.h"

namespace velmora::cloud {

using SQLite::Statement;

std::vector<ThrottleCount> SqliteStore::throttle_counts(const std::vector<std::string>& keys) {
    std::vector<ThrottleCount> out(keys.size());
    auto lease = pool_.acquire();
    Statement q(*lease,
                "SELECT failures, last_ms, busy_until_ms FROM sign_in_throttle WHERE key = ?1");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        q.reset();
        q.bind(1, keys[i]);
        if (!q.executeStep()) continue;
        out[i].failures = q.getColumn(0).getInt64();
        out[i].last_ms = q.getColumn(1).getInt64();
        out[i].busy_until_ms = q.getColumn(2).getInt64();
    }
    return out;
}

bool SqliteStore::throttle_claim(const std::string& key, std::int64_t now_ms,
                                 std::int64_t until_ms) {
    int changed = 0;
    pool_.write([&](SQLite::Database& db) {
        Statement q(db,
                    "UPDATE sign_in_throttle SET busy_until_ms = ?3 "
                    "WHERE key = ?1 AND busy_until_ms <= ?2");
        q.bind(1, key);
        q.bind(2, now_ms);
        q.bind(3, until_ms);
        changed = q.exec();
    });
    return changed > 0;
}

void SqliteStore::throttle_release(const std::string& key) {
    pool_.write([&](SQLite::Database& db) {
        Statement q(db,
                    "UPDATE sign_in_throttle SET busy_until_ms = 0 "
                    "WHERE key = ?1 AND busy_until_ms <> 0");
        q.bind(1, key);
        q.exec();
    });
}

long long SqliteStore::throttle_failed(const std::string& key, std::int64_t now_ms,
                                       std::int64_t forget_ms) {
    long long failures = 0;
    pool_.write([&](SQLite::Database& db) {
        Statement q(db, R"SQL(
            INSERT INTO sign_in_throttle (key, failures, last_ms, busy_until_ms)
            VALUES (?1, 1, ?2, 0)
            ON CONFLICT (key) DO UPDATE SET
                failures = CASE WHEN sign_in_throttle.last_ms <= ?2 - ?3 THEN 1
                                ELSE sign_in_throttle.failures + 1 END,
                last_ms = ?2, busy_until_ms = 0
            RETURNING failures)SQL");
        q.bind(1, key);
        q.bind(2, now_ms);
        q.bind(3, forget_ms);
        if (q.executeStep()) failures = q.getColumn(0).getInt64();
    });
    return failures;
}

void SqliteStore::throttle_clear(const std::string& key) {
    pool_.write([&](SQLite::Database& db) {
        Statement q(db, "DELETE FROM sign_in_throttle WHERE key = ?1");
        q.bind(1, key);
        q.exec();
    });
}

void SqliteStore::throttle_prune(std::int64_t before_ms) {
    pool_.write([&](SQLite::Database& db) {
        Statement q(db, "DELETE FROM sign_in_throttle WHERE last_ms < ?1");
        q.bind(1, before_ms);
        q.exec();
    });
}

}  // namespace velmora::cloud
