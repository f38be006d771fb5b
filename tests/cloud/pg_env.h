#pragma once
// The test PostgreSQL server (VELMORA_TEST_PG, which scripts/test and
// scripts/bench start), and a schema of its own on it for the service
// processes a test or benchmark starts.
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "cloud/pg.h"

namespace velmora::cloud::testing {

inline std::string test_pg_uri() {
    const char* uri = std::getenv("VELMORA_TEST_PG");
    return uri ? uri : "";
}

inline bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// Stops the current test (failure under CI, skip elsewhere) when there is no
// PostgreSQL server to test against; otherwise `uri` names it (GoogleTest).
#define VELMORA_REQUIRE_PG(uri)                                                       \
    do {                                                                              \
        (uri) = ::velmora::cloud::testing::test_pg_uri();                             \
        if ((uri).empty()) {                                                          \
            if (::velmora::cloud::testing::running_in_ci()) {                         \
                FAIL() << "VELMORA_TEST_PG is not set: run the tests through "        \
                          "scripts/test, which starts a PostgreSQL server";           \
            }                                                                         \
            GTEST_SKIP() << "VELMORA_TEST_PG is not set (scripts/test starts a "      \
                            "PostgreSQL server and sets it)";                         \
        }                                                                             \
    } while (0)

// `uri` with its search_path set to `schema` (URI or key=value form).
inline std::string with_search_path(const std::string& uri, const std::string& schema) {
    if (uri.rfind("postgresql://", 0) == 0 || uri.rfind("postgres://", 0) == 0) {
        return uri + (uri.find('?') == std::string::npos ? "?" : "&") +
               "options=-csearch_path%3D" + schema;
    }
    return uri + " options=-csearch_path=" + schema;
}

// A schema with a random name, dropped again with everything in it.
class PgSchema {
  public:
    explicit PgSchema(std::string server_uri) : server_(std::move(server_uri)) {
        std::random_device rd;
        name_ = std::string("p").append(std::to_string(getpid())).append("_").append(
            std::to_string(rd() % 1000000000u));
        PgConn admin(server_);
        admin.run("CREATE SCHEMA " + name_);
    }
    ~PgSchema() {
        try {
            PgConn admin(server_);
            admin.run("DROP SCHEMA " + name_ + " CASCADE");
        } catch (...) {
            // The server is gone already; its folder is removed with it.
        }
    }
    PgSchema(const PgSchema&) = delete;
    PgSchema& operator=(const PgSchema&) = delete;

    const std::string& name() const { return name_; }
    // What a service process is started with to work in this schema.
    std::string conninfo() const { return with_search_path(server_, name_); }

  private:
    std::string server_;
    std::string name_;
};

}  // namespace velmora::cloud::testing
