#pragma once
// The service's SQLite file (WAL journal) and a small pool of connections to
// it. Writes are serialised by one mutex, so a write transaction never waits
// on another and events are numbered in the order their requests arrive.
#include <SQLiteCpp/Database.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::cloud {

class SqlitePool {
  public:
    // Opens (creating if needed) the database file and its schema.
    explicit SqlitePool(std::string path, std::size_t pool_size = 8);
    ~SqlitePool();
    SqlitePool(const SqlitePool&) = delete;
    SqlitePool& operator=(const SqlitePool&) = delete;

    const std::string& path() const { return path_; }

    // A connection taken from the pool for the lifetime of the lease.
    class Lease {
      public:
        Lease(SqlitePool* store, std::unique_ptr<SQLite::Database> db)
            : store_(store), db_(std::move(db)) {}
        Lease(Lease&& o) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        SQLite::Database& operator*() { return *db_; }
        SQLite::Database* operator->() { return db_.get(); }

      private:
        SqlitePool* store_;
        std::unique_ptr<SQLite::Database> db_;
    };

    Lease acquire();

    // Runs `fn` inside BEGIN IMMEDIATE ... COMMIT while holding the write
    // mutex; any exception rolls the transaction back and is rethrown.
    void write(const std::function<void(SQLite::Database&)>& fn);

  private:
    std::unique_ptr<SQLite::Database> open_connection() const;
    void release(std::unique_ptr<SQLite::Database> db);

    std::string path_;
    std::size_t pool_size_;
    std::size_t open_count_ = 0;
    std::vector<std::unique_ptr<SQLite::Database>> idle_;
    std::mutex pool_mu_;
    std::condition_variable pool_cv_;
    std::mutex write_mu_;
};

}  // namespace velmora::cloud
