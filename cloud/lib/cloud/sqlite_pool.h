#pragma once
// The service's SQLite file (WAL journal) and a small pool of connections to
// it. Writes are serialised by one mutex on a connection of their own, so a
// write transaction never waits on another nor on a reader, and events are
// numbered in the order their requests arrive.
#include <SQLiteCpp/Database.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/shop_gate.h"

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
        Lease(SqlitePool* store, std::unique_ptr<SQLite::Database> db,
              ShopGate::Pass pass = ShopGate::Pass())
            : store_(store), db_(std::move(db)), pass_(std::move(pass)) {}
        Lease(Lease&& o) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        SQLite::Database& operator*() { return *db_; }
        SQLite::Database* operator->() { return db_.get(); }

      private:
        SqlitePool* store_;
        std::unique_ptr<SQLite::Database> db_;
        ShopGate::Pass pass_;  // released after the connection
    };

    Lease acquire();
    // For one shop's reads: at most kConnectionsPerShop of them at once.
    Lease acquire_for(std::int64_t company);

    // Runs `fn` inside BEGIN IMMEDIATE ... COMMIT while holding the write
    // mutex; any exception rolls the transaction back and is rethrown.
    void write(const std::function<void(SQLite::Database&)>& fn);

  private:
    Lease take(ShopGate::Pass pass);
    std::unique_ptr<SQLite::Database> open_connection() const;
    void release(std::unique_ptr<SQLite::Database> db);

    std::string path_;
    std::size_t pool_size_;
    std::size_t open_count_ = 0;
    std::vector<std::unique_ptr<SQLite::Database>> idle_;
    std::mutex pool_mu_;
    std::condition_variable pool_cv_;
    std::mutex write_mu_;
    std::unique_ptr<SQLite::Database> writer_;  // used under write_mu_
    ShopGate gate_{kConnectionsPerShop};
};

}  // namespace velmora::cloud
