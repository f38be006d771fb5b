#pragma once
// The local database: connections, schema, settings rows and the sync position.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::store {

// A connection that keeps its hot statements prepared. Cached statements are
// finalised before the connection closes.
class Db : public SQLite::Database {
  public:
    Db(const std::string& path, int flags);
    ~Db();

    // Borrowed use of a statement prepared once per connection; reset and
    // unbound when the borrow ends. Not for re-entrant use of the same SQL.
    class Cached {
      public:
        explicit Cached(SQLite::Statement& s) : s_(s) {}
        ~Cached();
        Cached(const Cached&) = delete;
        Cached& operator=(const Cached&) = delete;
        SQLite::Statement* operator->() { return &s_; }
        SQLite::Statement& operator*() { return s_; }

      private:
        SQLite::Statement& s_;
    };
    Cached cached(const std::string& sql);

    // Fault injection for tests, inert until called: the n-th statement that
    // reads or writes data (transaction control is not counted) started on
    // this connection from now on fails with SQLITE_INTERRUPT before it
    // changes anything, as a failing disk would fail it. n = 0 disarms;
    // statements_started() then still counts, so a fault-free run tells how
    // many statements an operation takes.
    void fail_nth_statement(long n);
    void stop_fault_injection();
    long statements_started() const;
    bool fault_injected() const;

    struct FaultPoint;

  private:
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> cache_;
    std::unique_ptr<FaultPoint> fault_;
};
using DbPtr = std::unique_ptr<Db>;

// A new connection: WAL, foreign keys on, 5 s busy wait. The default path is
// local.db in the data folder.
DbPtr get_db();
DbPtr get_db(const std::filesystem::path& path);
// The same for a connection only one thread at a time ever uses (a
// background step's own): SQLite then leaves out its locking on every call.
DbPtr get_db_one_thread(const std::filesystem::path& path);

// Create what is missing / add missing columns; both idempotent.
void init_db();
void init_db(const std::filesystem::path& path);
void migrate_db();
void migrate_db(const std::filesystem::path& path);
void init_db(Db& db);
void migrate_db(Db& db);

// UTC "YYYY-MM-DDTHH:MM:SS.ffffff" (fraction left out when zero).
std::string now_iso();
// Random version-4 UUID, 36 characters, lower case.
std::string new_uuid();

std::string get_setting(Db& db, const std::string& key, const std::string& def = "");
void set_setting(Db& db, const std::string& key, const std::string& value);
void set_setting(Db& db, const std::string& key, long long value);

std::int64_t get_last_seq(Db& db);
void set_last_seq(Db& db, std::int64_t seq);

// Column names of a table, in order (empty for a missing table).
std::vector<std::string> table_columns(Db& db, const std::string& table);

// Groups writes. The outermost group is a transaction begun IMMEDIATE, so
// it takes the write lock (waiting out the busy time-out) before its first
// read: a group that reads and then writes can never be refused half-way
// because another connection committed meanwhile. Inner groups are
// SAVEPOINTs. commit() ends the group; the destructor rolls it back
// otherwise. Every record writer opens one, so a writer called inside an
// outer group commits only with it.
class WriteGroup {
  public:
    explicit WriteGroup(Db& db);
    ~WriteGroup();
    WriteGroup(const WriteGroup&) = delete;
    WriteGroup& operator=(const WriteGroup&) = delete;
    void commit();
    void rollback();

  private:
    Db& db_;
    bool outermost_ = false;
    bool done_ = false;
};

// For writes that need no savepoint: one statement, which SQLite makes atomic
// by itself, or several ordered so that only the first can be refused for
// what it writes, whose writer fails the whole transaction should a later
// one fail all the same. Inside an open transaction it joins it without a savepoint
// of its own (a failing statement leaves the transaction as it was); alone it
// begins its own transaction like a WriteGroup.
class SingleWrite {
  public:
    explicit SingleWrite(Db& db);
    void commit();

  private:
    std::optional<WriteGroup> group_;
};

// The device id stored by the last wipe (or the random fallback), empty when
// none. renew_device_id stores a fresh random one and returns it.
std::string stored_device_id(Db& db);
std::string renew_device_id(Db& db);
// "DESKTOP-" and a random 48-bit number with the multicast bit set, decimal.
std::string random_device_id();

}  // namespace velmora::store
