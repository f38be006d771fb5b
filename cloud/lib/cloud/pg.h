#pragma once
// A connection to the service's PostgreSQL database through libpq.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct pg_conn;
struct pg_result;

namespace velmora::cloud {

class PgError : public std::runtime_error {
  public:
    PgError(const std::string& what, std::string sqlstate)
        : std::runtime_error(what), sqlstate_(std::move(sqlstate)) {}
    const std::string& sqlstate() const { return sqlstate_; }

  private:
    std::string sqlstate_;
};

// "host H port P database D" for a connection URI or key=value string:
// safe for the start line and the log (never the password or user).
// Throws std::invalid_argument when libpq cannot read it.
std::string describe_pg_target(const std::string& conninfo);

// `conninfo` as key=value pairs whose `options` make `schema` the current
// schema (search_path) of every connection.
std::string pg_conninfo_in_schema(const std::string& conninfo, const std::string& schema);

class PgResult {
  public:
    explicit PgResult(pg_result* r) : r_(r, &clear) {}
    int rows() const;
    bool null(int row, int col) const;
    std::string text(int row, int col) const;
    std::string_view view(int row, int col) const;
    std::int64_t int64(int row, int col) const;
    // Rows changed by an INSERT/UPDATE/DELETE.
    long long affected() const;

  private:
    static void clear(pg_result* r);
    std::unique_ptr<pg_result, void (*)(pg_result*)> r_;
};

class PgConn {
  public:
    // Connects; PgError (with the target named, never the password) when the
    // server cannot be reached or refuses.
    explicit PgConn(const std::string& conninfo);
    ~PgConn();
    PgConn(const PgConn&) = delete;
    PgConn& operator=(const PgConn&) = delete;

    // Runs one statement with text parameters ($1, $2, ...); a null optional
    // is SQL NULL. PgError carries the server's SQLSTATE. Each distinct
    // statement text is prepared once per connection.
    PgResult exec(const std::string& sql,
                  const std::vector<std::optional<std::string>>& params = {});
    // Runs several statements without parameters (schema, SET, ...).
    void run(const std::string& sql);

    // False once the connection to the server is lost (or given up).
    bool ok() const;

  private:
    // The result of what was sent, waiting at most wait_ms_; PgError
    // 57014 (and the connection dropped) when the server does not answer.
    pg_result* wait_result();
    [[noreturn]] void broken(const char* why);

    pg_conn* c_ = nullptr;
    long long wait_ms_ = 0;
    std::unordered_map<std::string, std::string> prepared_;
};

// True for a failure of the database rather than of the call: connection
// lost, time-out, shutdown, lack of resources, a deadlock given up. The
// call is answered 503 and may be tried again.
bool pg_unavailable(const PgError& e);

// Creates or brings up to date the service's tables in the connection's
// current schema. Safe to run from several processes starting at once and
// beside live pushes: a schema found current is only read; changes lock
// their tables in one order and are tried again when the locks are busy.
void pg_create_schema(PgConn& db);

}  // namespace velmora::cloud
