#pragma once
// Runs the service's tests on each of its stores: the SQLite file and a
// PostgreSQL database (the server VELMORA_TEST_PG names, which scripts/test
// starts). Without that server the PostgreSQL cases fail under CI=true and
// are skipped otherwise.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <optional>
#include <string>
#include <vector>

#include "cloud/pg.h"
#include "cloud/test_server.h"
#include "pg_env.h"

namespace velmora::cloud::testing {

inline const std::string kSQLite = "SQLite";
inline const std::string kPostgreSQL = "PostgreSQL";

// Puts `server` (not started yet) on `store`.
#define VELMORA_USE_STORE(server, store)                 \
    do {                                                 \
        if ((store) == ::velmora::cloud::testing::kPostgreSQL) { \
            std::string velmora_pg_uri_;                 \
            VELMORA_REQUIRE_PG(velmora_pg_uri_);         \
            (server).use_postgres(velmora_pg_uri_);      \
        }                                                \
    } while (0)

#define VELMORA_INSTANTIATE_ON_STORES(fixture)                                   \
    INSTANTIATE_TEST_SUITE_P(Stores, fixture,                                     \
                             ::testing::Values(::velmora::cloud::testing::kSQLite, \
                                               ::velmora::cloud::testing::kPostgreSQL), \
                             [](const ::testing::TestParamInfo<std::string>& i) { return i.param; })

// Runs one statement with parameters $1, $2, ... directly on the store of a
// started `server`, for states that no call reaches (a counter near its end).
inline void run_on_store(const TestServer& server, const std::string& sql,
                         const std::vector<std::string>& params) {
    if (!server.pg_conninfo().empty()) {
        PgConn db(server.pg_conninfo());
        std::vector<std::optional<std::string>> p(params.begin(), params.end());
        db.exec(sql, p);
        return;
    }
    // SQLite reads "$1" as a parameter named so; bound by position it is
    // the same one.
    SQLite::Database db(server.db_path(), SQLite::OPEN_READWRITE);
    SQLite::Statement q(db, sql);
    for (std::size_t i = 0; i < params.size(); ++i) q.bind(static_cast<int>(i + 1), params[i]);
    q.exec();
}

}  // namespace velmora::cloud::testing
