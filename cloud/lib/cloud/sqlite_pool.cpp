/*
 * Sets up the schema, lends out connections and runs writes one at a time on a connection kept
 * apart from the lent ones. Both acquire methods end in take, which reuses an idle connection,
 * opens one while there is room, or waits; the Lease destructor hands it back through release,
 * which wakes a waiter. pool_mu_ guards idle_ and open_count_, write_mu_ guards writer_, so a long
 * write does not stop others from getting a connection.
 */
#include "cloud/sqlite_pool.h"

#include <SQLiteCpp/Statement.h>

namespace velmora::cloud {

namespace {

// Every table of a company refers to companies(id) and goes with it.
// The id -> number map (invoice_numbers) and the two counters of a company
// (last_seq, next_invoice_number) are never cleared while the company lives.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS companies (
    id                  INTEGER PRIMARY KEY,
    company_id          TEXT NOT NULL UNIQUE,
    username            TEXT NOT NULL UNIQUE COLLATE NOCASE,
    company_name        TEXT NOT NULL DEFAULT '',
    password_hash       TEXT NOT NULL,
    created_at          TEXT NOT NULL,
    last_seen_at        TEXT NOT NULL DEFAULT '',
    is_suspended        INTEGER NOT NULL DEFAULT 0,
    admin_notes         TEXT NOT NULL DEFAULT '',
    last_seq            INTEGER NOT NULL DEFAULT 0,
    next_invoice_number INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS tokens (
    token_hash  TEXT PRIMARY KEY,
    company     INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
    created_at  TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_company ON tokens(company);
CREATE TABLE IF NOT EXISTS events (
    id          INTEGER PRIMARY KEY,
    company     INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
    seq         INTEGER NOT NULL,
    event_id    TEXT NOT NULL,
    device_id   TEXT NOT NULL,
    entity      TEXT NOT NULL,
    action      TEXT NOT NULL,
    payload     TEXT NOT NULL,
    created_at  TEXT NOT NULL,
    UNIQUE (company, seq),
    UNIQUE (company, event_id)
);
CREATE TABLE IF NOT EXISTS invoice_numbers (
    company         INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
    invoice_id      TEXT NOT NULL,
    invoice_number  INTEGER NOT NULL,
    assigned_at     TEXT NOT NULL,
    PRIMARY KEY (company, invoice_id),
    UNIQUE (company, invoice_number)
);
CREATE TABLE IF NOT EXISTS documents (
    company         INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
    invoice_id      TEXT NOT NULL,
    invoice_number  INTEGER NOT NULL DEFAULT 0,
    customer_id     TEXT NOT NULL DEFAULT '',
    invoice_date    TEXT NOT NULL DEFAULT '',
    customer_name   TEXT NOT NULL DEFAULT '',
    first_name      TEXT NOT NULL DEFAULT '',
    last_name       TEXT NOT NULL DEFAULT '',
    plate           TEXT NOT NULL DEFAULT '',
    service_type    TEXT NOT NULL DEFAULT '',
    amount_cents    INTEGER NOT NULL DEFAULT 0,
    payment_method  TEXT NOT NULL DEFAULT '',
    status          TEXT NOT NULL DEFAULT '',
    is_estimate     INTEGER NOT NULL DEFAULT 0,
    payload         TEXT NOT NULL,
    created_at      TEXT NOT NULL,
    updated_at      TEXT NOT NULL,
    PRIMARY KEY (company, invoice_id)
);
CREATE INDEX IF NOT EXISTS documents_customer ON documents(company, customer_id);
CREATE TABLE IF NOT EXISTS items (
    company     INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
    item_id     TEXT NOT NULL,
    invoice_id  TEXT NOT NULL,
    name        TEXT NOT NULL DEFAULT '',
    payload     TEXT NOT NULL,
    updated_at  TEXT NOT NULL,
    PRIMARY KEY (company, item_id)
);
CREATE INDEX IF NOT EXISTS items_invoice ON items(company, invoice_id);
CREATE TABLE IF NOT EXISTS customers (
    company     INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
    customer_id TEXT NOT NULL,
    payload     TEXT NOT NULL,
    updated_at  TEXT NOT NULL,
    PRIMARY KEY (company, customer_id)
);
CREATE TABLE IF NOT EXISTS vehicles (
    company     INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
    vehicle_id  TEXT NOT NULL,
    customer_id TEXT NOT NULL DEFAULT '',
    payload     TEXT NOT NULL,
    updated_at  TEXT NOT NULL,
    PRIMARY KEY (company, vehicle_id)
);
CREATE INDEX IF NOT EXISTS vehicles_customer ON vehicles(company, customer_id);
-- Failed password checks, shared by everything that uses this file.
CREATE TABLE IF NOT EXISTS sign_in_throttle (
    key             TEXT PRIMARY KEY,
    failures        INTEGER NOT NULL DEFAULT 0,
    last_ms         INTEGER NOT NULL DEFAULT 0,
    busy_until_ms   INTEGER NOT NULL DEFAULT 0
);
)SQL";

}  // namespace

SqlitePool::SqlitePool(std::string path, std::size_t pool_size)
    : path_(std::move(path)), pool_size_(pool_size < 1 ? 1 : pool_size) {
    // The first connection prepares the file before writer_ opens it, then becomes the first idle
    // one. writer_ is not in open_count_, so a pool of 8 can mean nine open connections.
    auto db = open_connection();
    // Larger pages for a new file: a push touches a few dozen pages, each
    // written to the WAL on commit; fewer, larger pages cost fewer writes.
    db->exec("PRAGMA page_size=16384");
    // Must come after page_size, since SQLite cannot change the page size in WAL mode. The mode is
    // stored in the file, so later connections need not set it.
    db->exec("PRAGMA journal_mode=WAL");
    db->exec(kSchema);
    idle_.push_back(std::move(db));
    open_count_ = 1;
    writer_ = open_connection();
}

SqlitePool::~SqlitePool() = default;

std::unique_ptr<SQLite::Database> SqlitePool::open_connection() const {
    // OPEN_NOMUTEX drops SQLite's own locking of the connection, so two threads must not use it at
    // once. A locked database is retried for up to 10000 ms before an error.
    auto db = std::make_unique<SQLite::Database>(
        path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, 10000);
    // Set per connection; with enforcement off, deleting a company would leave its rows in the
    // other tables.
    db->exec("PRAGMA foreign_keys=ON");
    db->exec("PRAGMA synchronous=NORMAL");
    return db;
}

SqlitePool::Lease::~Lease() {
    // A moved-from lease still has store_ but an empty db_, so only the last owner returns the
    // connection.
    if (store_ && db_) store_->release(std::move(db_));
}

SqlitePool::Lease SqlitePool::acquire() {
    return take(ShopGate::Pass());
}

SqlitePool::Lease SqlitePool::acquire_for(std::int64_t company) {
    // The gate comes before the pool, so a wait there holds neither pool_mu_ nor a connection.
    return take(gate_.enter(company));
}

SqlitePool::Lease SqlitePool::take(ShopGate::Pass pass) {
    std::unique_lock<std::mutex> lock(pool_mu_);
    for (;;) {
        if (!idle_.empty()) {
            auto db = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(db), std::move(pass));
        }
        if (open_count_ < pool_size_) {
            // Counted before the lock is dropped for the slow open. With size 8 and 7 open, one
            // thread makes it 8 and the next waits instead of opening a ninth.
            ++open_count_;
            lock.unlock();
            try {
                return Lease(this, open_connection(), std::move(pass));
            } catch (...) {
                std::lock_guard<std::mutex> relock(pool_mu_);
                // Otherwise each failed open would shrink the pool for good.
                --open_count_;
                throw;
            }
        }
        // Another thread may take the connection before this one wakes, so the loop checks both
        // cases again.
        pool_cv_.wait(lock);
    }
}

// The connection goes back as it is, so a borrower that ran BEGIN must have ended its transaction.
void SqlitePool::release(std::unique_ptr<SQLite::Database> db) {
    {
        std::lock_guard<std::mutex> lock(pool_mu_);
        idle_.push_back(std::move(db));
    }
    pool_cv_.notify_one();
}

// fn must not call write again: write_mu_ is not recursive.
void SqlitePool::write(const std::function<void(SQLite::Database&)>& fn) {
    std::lock_guard<std::mutex> lock(write_mu_);
    SQLite::Database& db = *writer_;
    // Takes SQLite's write lock at once, not at the first change. A failed BEGIN leaves nothing to
    // roll back, so it stands outside the try.
    db.exec("BEGIN IMMEDIATE");
    try {
        fn(db);
        db.exec("COMMIT");
    } catch (...) {
        // tryExec returns an error code instead of throwing, so the caller sees the first
        // exception.
        db.tryExec("ROLLBACK");
        throw;
    }
}

}  // namespace velmora::cloud
