/*
 * Runs schema creation, migration, settings, generated ids and write transactions against real
 * SQLite files. Tests that touch a database first create a TempEnv and then open connections
 * inside it, mostly through fresh_db, which also brings the schema up to date. The schema tests
 * start either from an empty folder or from hand-made old tables, then inspect the result with
 * plain SQL. The WriteGroup tests open two connections on the same file where locking or
 * visibility matters, because a single connection sees its own uncommitted rows and never blocks
 * itself.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <regex>
#include <set>

#include "platform/clock_parts.h"
#include "platform/paths.h"
#include "store/db.h"
#include "temp_env.h"

using namespace velmora;
using velmora::store::Db;

namespace {

// Collects names from SQLite's own catalogue, where type is "table" or "index". Internal entries
// such as automatic indexes come back too, so callers test for the presence or absence of single
// names and do not compare the whole set.
std::set<std::string> names_of(Db& db, const char* type) {
    std::set<std::string> out;
    SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = ?");
    q.bind(1, type);
    while (q.executeStep()) out.insert(q.getColumn(0).getString());
    return out;
}

// The order matters: the folder must exist before SQLite can create a file in it, and migrate_db
// works on the tables init_db has made. Call it with a TempEnv already alive; a connection
// declared after env is also released before it.
store::DbPtr fresh_db() {
    platform::ensure_data_dir();
    store::init_db();
    store::migrate_db();
    return store::get_db();
}

// Writes with a bare statement, outside any WriteGroup. It therefore joins whatever transaction
// the connection has open, or commits at once if there is none, and throws SQLite::Exception when
// the write lock is refused.
void add_customer(Db& db, const std::string& id) {
    SQLite::Statement q(db,
                        "INSERT INTO customers (customer_id, created_at, updated_at) VALUES (?, "
                        "'t', 't')");
    q.bind(1, id);
    q.exec();
}

}  // namespace

TEST(Schema, EmptyFolderGetsEveryTableIndexAndColumn) {
    test_support::TempEnv env;
    auto db = fresh_db();
    EXPECT_TRUE(std::filesystem::exists(env.root() / "roaming" / "VelmoraDesktop" / "local.db"));
    std::set<std::string> tables = names_of(*db, "table");
    for (const char* t : {"settings", "customers", "vehicles", "invoices", "invoice_lines",
                          "accounts", "account_history", "outbox", "sync_state"})
        EXPECT_TRUE(tables.count(t)) << t;
    std::set<std::string> idx = names_of(*db, "index");
    for (const char* i : {"idx_vehicles_plate", "idx_vehicles_vin", "idx_invoices_date",
                          "idx_invoices_customer", "idx_invoices_plate",
                          "idx_invoice_lines_remote_item_id_partial",
                          "idx_invoice_lines_invoice_id"})
        EXPECT_TRUE(idx.count(i)) << i;

    auto inv = store::table_columns(*db, "invoices");
    // Migrated columns stand after `synced`, in their listed order.
    auto synced = std::find(inv.begin(), inv.end(), "synced");
    // Stops the test here if the column is missing, since synced + 1 would then step past the end
    // of the vector.
    ASSERT_NE(synced, inv.end());
    std::vector<std::string> tail(synced + 1, inv.end());
    // Compares the whole tail, so an extra, missing or reordered column fails. SQLite's ADD COLUMN
    // appends at the end, which makes the order of the migration steps visible in the table.
    EXPECT_EQ(tail, (std::vector<std::string>{"veh_state", "owner_first", "owner_last",
                                              "account_id", "po_number", "reason_for_test",
                                              "referred_from", "tire_pressure", "reg_due_date",
                                              "test_result", "cert_number", "first_test_invoice",
                                              "first_test_date"}));
    auto lines = store::table_columns(*db, "invoice_lines");
    EXPECT_EQ(std::vector<std::string>(lines.end() - 7, lines.end()),
              (std::vector<std::string>{"remote_item_id", "product_code", "qty", "unit_cost",
                                        "unit_price", "discount_terms", "line_notes"}));
    auto acc = store::table_columns(*db, "accounts");
    EXPECT_EQ(acc.size(), 16u);
    EXPECT_EQ(acc.back(), "custom_pricing");

    // Running both steps again changes nothing and does not fail.
    db.reset();
    store::init_db();
    store::migrate_db();
    db = store::get_db();
    EXPECT_EQ(store::table_columns(*db, "invoices").size(), inv.size());
}

TEST(Schema, OldLayoutGainsColumnsKeepsRowsAndSwapsTheOldIndex) {
    test_support::TempEnv env;
    platform::ensure_data_dir();
    {
        // Connects before init_db has run, so the file holds just the old tables. The block closes
        // this connection before the set-up steps open the file.
        auto db = store::get_db();
        db->exec(
            "CREATE TABLE invoices (invoice_id TEXT PRIMARY KEY, invoice_number INTEGER NOT NULL "
            "DEFAULT 0, customer_id TEXT NOT NULL DEFAULT '', invoice_date TEXT NOT NULL DEFAULT "
            "'', plate TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT "
            "NULL, synced INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE invoice_lines (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_id TEXT "
            "NOT NULL REFERENCES invoices(invoice_id) ON DELETE CASCADE, service TEXT NOT NULL "
            "DEFAULT '', price REAL NOT NULL DEFAULT 0.0, remote_item_id TEXT NOT NULL DEFAULT '');"
            "CREATE INDEX idx_invoice_lines_remote_item_id ON invoice_lines(remote_item_id);"
            "INSERT INTO invoices VALUES ('A', 7, '', '2026-01-02', 'P', 't', 't', 1);"
            "INSERT INTO invoice_lines (invoice_id, service, price) VALUES ('A', 'Smog Test', 60);");
        // An even older file without remote_item_id.
        db->exec(
            "CREATE TABLE accounts (company_name TEXT PRIMARY KEY, total_owed REAL NOT NULL "
            "DEFAULT 0.0, updated_at TEXT NOT NULL);"
            "INSERT INTO accounts VALUES ('ACME', 12.5, 't')");
    }
    // The tables exist already, so the new columns have to be added to them and the rows must
    // survive.
    store::init_db();
    store::migrate_db();
    auto db = store::get_db();
    auto idx = names_of(*db, "index");
    EXPECT_FALSE(idx.count("idx_invoice_lines_remote_item_id"));
    EXPECT_TRUE(idx.count("idx_invoice_lines_remote_item_id_partial"));
    // The join finds the line only if it still belongs to document A. The columns added to old
    // rows show their defaults: state CA, quantity 1.
    SQLite::Statement q(*db,
                        "SELECT i.invoice_number, i.veh_state, l.remote_item_id, l.qty FROM "
                        "invoices i JOIN invoice_lines l USING (invoice_id)");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt(), 7);
    EXPECT_EQ(q.getColumn(1).getString(), "CA");
    EXPECT_EQ(q.getColumn(2).getString(), "");
    EXPECT_EQ(q.getColumn(3).getInt(), 1);
    SQLite::Statement a(*db, "SELECT total_owed, account_status, payment_types FROM accounts");
    ASSERT_TRUE(a.executeStep());
    // The stored balance survives the migration as it was. Counting it anew from the documents
    // would give 0, because there are no charges for ACME here.
    EXPECT_DOUBLE_EQ(a.getColumn(0).getDouble(), 12.5);
    EXPECT_EQ(a.getColumn(1).getString(), "Active");
    EXPECT_EQ(a.getColumn(2).getString(), "[]");
}

TEST(Schema, LineWithoutRemoteIdColumnGetsItAdded) {
    test_support::TempEnv env;
    platform::ensure_data_dir();
    {
        auto db = store::get_db();
        db->exec(
            "CREATE TABLE invoice_lines (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_id TEXT "
            "NOT NULL, price REAL NOT NULL DEFAULT 0.0);"
            "INSERT INTO invoice_lines (invoice_id, price) VALUES ('X', 1.0)");
    }
    // migrate_db is not called, so the column must already be there after init_db alone.
    store::init_db();
    auto db = store::get_db();
    SQLite::Statement q(*db, "SELECT remote_item_id FROM invoice_lines");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "");
}

TEST(Schema, ConstraintsAreEnforced) {
    test_support::TempEnv env;
    auto db = fresh_db();
    db->exec("INSERT INTO invoices (invoice_id, created_at, updated_at) VALUES ('D', 't', 't')");
    // Any number of empty remote ids, but a non-empty one only once.
    db->exec("INSERT INTO invoice_lines (invoice_id) VALUES ('D'), ('D')");
    db->exec("INSERT INTO invoice_lines (invoice_id, remote_item_id) VALUES ('D', 'r1')");
    // The blank pair above passes and the second 'r1' fails, so uniqueness applies to real remote
    // ids and lines without one stay unrestricted.
    EXPECT_THROW(db->exec("INSERT INTO invoice_lines (invoice_id, remote_item_id) VALUES ('D', 'r1')"),
                 SQLite::Exception);

    // A vehicle needs its customer; a customer with vehicles cannot go.
    EXPECT_THROW(db->exec("INSERT INTO vehicles (vehicle_id, customer_id, updated_at) VALUES "
                          "('v', 'nobody', 't')"),
                 SQLite::Exception);
    // SQLite enforces foreign keys per connection, and the refusal above shows that this one has
    // them on. With the customer present the same vehicle goes in, which rules out another cause
    // for the failure.
    add_customer(*db, "C");
    db->exec("INSERT INTO vehicles (vehicle_id, customer_id, updated_at) VALUES ('v', 'C', 't')");
    EXPECT_THROW(db->exec("DELETE FROM customers WHERE customer_id = 'C'"), SQLite::Exception);

    // Deleting a document takes its lines with it.
    db->exec("DELETE FROM invoices WHERE invoice_id = 'D'");
    // Document D had three lines, two blank and 'r1'; the refused duplicate left none behind.
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM invoice_lines").getInt(), 0);
}

TEST(Settings, RowsAndSyncPosition) {
    test_support::TempEnv env;
    auto db = fresh_db();
    EXPECT_EQ(store::get_last_seq(*db), 0);
    store::set_last_seq(*db, 42);
    EXPECT_EQ(store::get_last_seq(*db), 42);
    // A lower position replaces a higher one: 42 becomes 7, so the stored value is not a running
    // maximum.
    store::set_last_seq(*db, 7);
    EXPECT_EQ(store::get_last_seq(*db), 7);

    EXPECT_EQ(store::get_setting(*db, "missing"), "");
    EXPECT_EQ(store::get_setting(*db, "missing", "dflt"), "dflt");
    // The integer overload stores a value that reads back as text, "14". The string overload then
    // replaces it under the same key.
    store::set_setting(*db, "app_zoom", 14LL);
    EXPECT_EQ(store::get_setting(*db, "app_zoom"), "14");
    store::set_setting(*db, "app_zoom", "15");
    EXPECT_EQ(store::get_setting(*db, "app_zoom"), "15");
}

// The clock may tick between two calls, so the stamp is framed by a reading before and one after.
// With 10:00:00 before and 10:00:01 after, a stamp of either second is right.
TEST(Helpers, NowIsoFollowsTheClockAcrossSeconds) {
    auto utc_second = [] {
        const std::tm tm = platform::utc_parts(std::time(nullptr));
        char buf[40];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
        return std::string(buf);
    };
    for (int round = 0; round < 3; ++round) {
        const std::string before = utc_second();
        const std::string stamp = store::now_iso().substr(0, 19);
        const std::string after = utc_second();
        EXPECT_TRUE(stamp == before || stamp == after) << stamp << " " << before << " " << after;
        // Three rounds with two pauses between them span at least 1.2 seconds, so the second
        // changes at least once. A stamp that kept an old second would fail in a later round.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
}

TEST(Helpers, NowIsoAndUuidForms) {
    std::regex iso(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");
    for (int i = 0; i < 50; ++i) {
        std::string t = store::now_iso();
        EXPECT_TRUE(std::regex_match(t, iso)) << t;
        // Date and time to the second take 19 characters; anything longer carries a fraction. A
        // fraction of exactly zero is left off instead of being written as ".000000".
        if (t.size() > 19) {
            EXPECT_NE(t.substr(19), ".000000");
        }
    }
    // The fixed 4 is the UUID version, and the first digit of the fourth group is 8, 9, a or b for
    // the standard variant.
    std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // Duplicates collapse in the set, so a size of 200 at the end means no id was repeated.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string u = store::new_uuid();
        EXPECT_TRUE(std::regex_match(u, v4)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(DeviceId, RenewStoresAFreshMulticastId) {
    test_support::TempEnv env;
    auto db = fresh_db();
    // Reading an id that was never stored gives an empty string and does not create one.
    EXPECT_EQ(store::stored_device_id(*db), "");
    std::string a = store::renew_device_id(*db);
    std::string b = store::renew_device_id(*db);
    EXPECT_NE(a, b);
    EXPECT_EQ(store::stored_device_id(*db), b);
    for (const std::string& id : {a, b}) {
        // Ends the test before the parse below, since stoull throws if no digits follow the
        // eight-character prefix.
        ASSERT_EQ(id.rfind("DESKTOP-", 0), 0u);
        unsigned long long n = std::stoull(id.substr(8));
        EXPECT_LT(n, 1ULL << 48);
        // The number fits in 48 bits like a network hardware address. Bit 40 is the lowest bit of
        // its first byte, which marks multicast; a network card's own address has it clear, so a
        // random id cannot equal one.
        EXPECT_TRUE(n & (1ULL << 40)) << "multicast bit";
    }
}

TEST(WriteGroup, OuterRollbackUndoesInnerCommits) {
    test_support::TempEnv env;
    auto db = fresh_db();
    {
        store::WriteGroup outer(*db);
        add_customer(*db, "A");
        {
            store::WriteGroup inner(*db);
            add_customer(*db, "B");
            // This commit settles the inner level alone. B still depends on outer, whose
            // destructor undoes both customers when the block ends without a commit.
            inner.commit();
        }
        // outer never commits
    }
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM customers").getInt(), 0);
    {
        store::WriteGroup outer(*db);
        add_customer(*db, "A");
        {
            store::WriteGroup inner(*db);
            add_customer(*db, "B");
            // inner rolled back by its destructor
        }
        outer.commit();
    }
    // The list would read "A,B" if the inner rollback had not taken B away, and be empty if it had
    // reached A too.
    EXPECT_EQ(db->execAndGet("SELECT group_concat(customer_id) FROM customers").getString(), "A");
    // The connection is back in autocommit: a later write stands alone.
    EXPECT_TRUE(db->execAndGet("SELECT 1").getInt());
    EXPECT_EQ(sqlite3_get_autocommit(db->getHandle()), 1);
}

// Two connections on one file: the outermost group takes the write lock
// when it begins, before its first read.
namespace write_lock {

int customers(Db& db) { return db.execAndGet("SELECT COUNT(*) FROM customers").getInt(); }

TEST(WriteGroup, OutermostGroupHoldsTheWriteLockFromItsStart) {
    test_support::TempEnv env;
    auto a = fresh_db();
    auto b = store::get_db();
    // No waiting, so a refused write throws at once instead of retrying until the lock is free.
    b->setBusyTimeout(0);
    store::WriteGroup g(*a);
    // Nothing written yet, and still the other connection cannot write.
    EXPECT_THROW(add_customer(*b, "B"), SQLite::Exception);
    EXPECT_EQ(customers(*a), 0);  // a read, then a write: never refused
    add_customer(*a, "A");
    g.commit();
    add_customer(*b, "B");
    EXPECT_EQ(customers(*b), 2);
}

TEST(WriteGroup, ReadThenWriteAfterAnotherConnectionCommitted) {
    test_support::TempEnv env;
    auto a = fresh_db();
    auto b = store::get_db();
    store::WriteGroup g(*a);
    EXPECT_EQ(customers(*a), 0);
    // The other connection's write waits for this group (briefly here).
    bool other_ok = false;
    // An exception leaving a thread function ends the whole process, so a refused write is caught
    // and shows as other_ok staying false. The flag is a plain bool, which is sound because it is
    // read after join.
    std::thread other([&] {
        try {
            add_customer(*b, "B");
            other_ok = true;
        } catch (const SQLite::Exception&) {
        }
    });
    // Gives the other thread time to reach its insert while the group is open. Had the group begun
    // without the write lock, B could be committed now, and the write of A after an earlier read
    // could be refused as based on an old snapshot.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NO_THROW(add_customer(*a, "A"));
    EXPECT_NO_THROW(g.commit());
    other.join();
    EXPECT_TRUE(other_ok);
    EXPECT_EQ(customers(*a), 2);
}

TEST(WriteGroup, WaitsForAnotherWriterAndSucceeds) {
    test_support::TempEnv env;
    auto a = fresh_db();
    auto b = store::get_db();
    // The lock is taken on this thread before holder starts, so the group below is sure to meet
    // it. From then on b belongs to holder until the join.
    b->exec("BEGIN IMMEDIATE");
    add_customer(*b, "B");
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        b->exec("COMMIT");
    });
    const auto t0 = std::chrono::steady_clock::now();
    {
        store::WriteGroup g(*a);  // waits here for the commit above
        // The count includes B, so the group's view of the data dates from after the wait and not
        // from before it.
        EXPECT_EQ(customers(*a), 1);
        add_customer(*a, "A");
        g.commit();
    }
    const auto waited = std::chrono::steady_clock::now() - t0;
    holder.join();
    // The lock is held for about 400 ms, but the clock starts after the thread does, so 100 ms of
    // slack is allowed. The time is taken before join, which would otherwise add to it.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_EQ(customers(*a), 2);
    EXPECT_EQ(sqlite3_get_autocommit(a->getHandle()), 1);
}

TEST(WriteGroup, NestedGroupsAreSavepointsOfTheOuterTransaction) {
    test_support::TempEnv env;
    auto a = fresh_db();
    auto b = store::get_db();
    {
        store::WriteGroup outer(*a);
        {
            store::WriteGroup inner(*a);
            add_customer(*a, "A");
            inner.commit();
        }
        // Committed inner level: still invisible to others until the outer one.
        EXPECT_EQ(customers(*b), 0);
        EXPECT_EQ(sqlite3_get_autocommit(a->getHandle()), 0);
        outer.commit();
    }
    EXPECT_EQ(customers(*b), 1);
    // A group opened inside a transaction the caller began is a savepoint.
    a->exec("BEGIN");
    {
        // SQLite refuses a BEGIN inside a transaction, so the group must notice the caller's. It
        // ends without a commit, which undoes C and leaves that transaction open for the caller to
        // finish.
        store::WriteGroup g(*a);
        add_customer(*a, "C");
    }
    EXPECT_EQ(sqlite3_get_autocommit(a->getHandle()), 0);
    a->exec("COMMIT");
    EXPECT_EQ(customers(*b), 1);
}

TEST(WriteGroup, RollbackAfterTheTransactionWasEndedByAnError) {
    test_support::TempEnv env;
    auto a = fresh_db();
    store::WriteGroup g(*a);
    add_customer(*a, "A");
    a->exec("ROLLBACK");  // what SQLite does itself on some I/O errors
    // The group still believes it is open, but SQLite has no transaction left to roll back. That
    // must not throw, and the connection must stay usable: A is gone and B is the one row counted.
    EXPECT_NO_THROW(g.rollback());
    add_customer(*a, "B");
    EXPECT_EQ(customers(*a), 1);
}

}  // namespace write_lock
