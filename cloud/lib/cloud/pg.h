#pragma once
// A connection to the service's PostgreSQL database through libpq, and the
// store-level writes that must stay correct when several service processes
// share that database.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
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

class PgResult {
  public:
    explicit PgResult(pg_result* r) : r_(r, &clear) {}
    int rows() const;
    bool null(int row, int col) const;
    std::string text(int row, int col) const;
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
    // is SQL NULL. PgError carries the server's SQLSTATE.
    PgResult exec(const std::string& sql,
                  const std::vector<std::optional<std::string>>& params = {});
    // Runs several statements without parameters (schema, SET, ...).
    void run(const std::string& sql);

  private:
    pg_conn* c_ = nullptr;
};

// Creates or brings up to date the service's tables in the connection's
// current schema. Safe to run from several processes starting at once.
void pg_create_schema(PgConn& db);

// One write transaction on a company's event log. The company's row is
// locked first (SELECT ... FOR UPDATE), so writers of one company, in any
// process, take turns: seq numbers are handed out under the lock and the
// transaction commits before the lock goes, so commit order is seq order
// and a pull asking for seq > N can never miss an event committed later
// with a lower number. Other companies' writers do not wait.
class PgCompanyWrite {
  public:
    // BEGIN + lock; std::out_of_range when the company does not exist.
    PgCompanyWrite(PgConn& db, std::int64_t company);
    ~PgCompanyWrite();  // rolls back unless committed
    PgCompanyWrite(const PgCompanyWrite&) = delete;
    PgCompanyWrite& operator=(const PgCompanyWrite&) = delete;

    long long last_seq() const { return last_seq_; }
    long long next_number() const { return next_number_; }

    // Appends an event unless its event_id is stored already; returns its
    // seq, or nullopt for a resent event (stored once, counter unmoved).
    std::optional<long long> append(const std::string& event_id, const std::string& device_id,
                                    const std::string& entity, const std::string& action,
                                    const std::string& payload, const std::string& created_at);

    // The document's number: the one it has, else the company's next free
    // one (stepping over numbers documents already hold).
    long long number_for(const std::string& invoice_id, const std::string& assigned_at);

    // Writes the counters back and commits.
    void commit();

  private:
    PgConn& db_;
    std::int64_t company_;
    long long last_seq_ = 0;
    long long next_number_ = 1;
    bool open_ = false;
};

}  // namespace velmora::cloud
