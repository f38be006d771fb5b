/*
 * Gives an integration test a desktop it can drive by hand: a migrated local.db in its own
 * directory and a sync engine bound to one service address. Tests write through db(), then call
 * sync_once(), or the engine's own steps, to move events to the service and back. save_document
 * writes the rows and queues their events under one write group, and number_of reads back the
 * number a sync has brought in.
 */
#pragma once
// A desktop's database and sync engine for the integration tests, and a
// document saved the way the entry form saves it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "store/db.h"
#include "store/records.h"
#include "store/settings.h"
#include "sync/engine.h"
#include "sync/payloads.h"
#include "sync/tasks.h"

namespace velmora::test_support {

namespace fs = std::filesystem;

struct Desktop {
    Desktop(const fs::path& dir, const std::string& device, const std::string& base,
            sync::Credentials creds, std::size_t pull_page = sync::kPullPageSize)
        : creds_(std::move(creds)) {
        fs::create_directories(dir);
        db_path = dir / "local.db";
        store::init_db(db_path);
        store::migrate_db(db_path);
        sync::EngineConfig cfg;
        cfg.db_path = db_path;
        cfg.api.api_base = base;
        // Captured by value, because the engine may ask for the id after the constructor's
        // parameter is gone.
        cfg.device_id = [device](store::Db&) { return device; };
        // The config holds a pointer, not a copy, so a later creds_.set() reaches the engine.
        cfg.credentials = &creds_;
        cfg.interval = std::chrono::milliseconds(50);
        cfg.pull_page = pull_page;
        engine = std::make_unique<sync::SyncEngine>(cfg);
    }
    store::DbPtr db() { return store::get_db(db_path); }
    // Pushes before it pulls; a failed flush ends the pass and nothing is pulled.
    bool sync_once() { return engine->_flush() && engine->_pull(); }

    // Declared before engine and so destroyed after it, which keeps the engine's pointer valid for
    // its whole life.
    sync::StaticCredentials creds_;
    fs::path db_path;
    std::unique_ptr<sync::SyncEngine> engine;
};

// A saved document as the entry form stores it: customer, row with
// number 0, two lines with their own item ids, then its events.
inline std::string save_document(store::Db& db, const std::string& id, double smog_discount = 0.0) {
    store::WriteGroup g(db);
    store::CustomerFields c;
    c.first_name = "ANN";
    c.last_name = "LEE";
    c.phone = "805-555-0100";
    std::string cust = store::upsert_customer(db, c);
    store::upsert_vehicle(db, cust, "1FTEX1", "8ABC123", "FORD", "F150", "2012");
    SQLite::Statement ins(db,
                          "INSERT INTO invoices (invoice_id, invoice_number, customer_id, "
                          "customer_name, first_name, last_name, invoice_date, plate, vin, "
                          "year, make, model, amount_cents, payment_method, status, "
                          "created_at, updated_at, test_result) VALUES (?, 0, ?, 'ANN LEE', "
                          "'ANN', 'LEE', '2026-12-20', '8ABC123', '1FTEX1', '2012', 'FORD', "
                          "'F150', 6500, 'CASH', 'PAID', ?, ?, 'PASS')");
    ins.bind(1, id);
    ins.bind(2, cust);
    ins.bind(3, store::now_iso());
    ins.bind(4, store::now_iso());
    ins.exec();
    // Prices are in dollars: 60.0 + 5.0 is the 6500 cents of the row above.
    const char* lines[][3] = {{"Smog Test", "60.0", "Pass"}, {"Credit Card Fee", "5.0", ""}};
    for (auto& l : lines) {
        SQLite::Statement li(db,
                             "INSERT INTO invoice_lines (invoice_id, plate, vin, service, "
                             "result, price, remote_item_id, discount) VALUES (?, '8ABC123', "
                             "'1FTEX1', ?, ?, ?, ?, ?)");
        li.bind(1, id);
        li.bind(2, l[0]);
        li.bind(3, l[2]);
        li.bind(4, std::stod(l[1]));
        li.bind(5, store::new_uuid());
        // Comparing addresses picks out the first line, so only the smog test carries the
        // discount.
        li.bind(6, &l == &lines[0] ? smog_discount : 0.0);
        li.exec();
    }
    // Gets only the id, so the rows must already be written.
    sync::enqueue_document(db, id);
    g.commit();
    return cust;
}

// Returns 0 for a document still waiting for its number and -1 when the row does not exist, so
// tests can tell pending from deleted.
inline std::int64_t number_of(store::Db& db, const std::string& id) {
    SQLite::Statement q(db, "SELECT invoice_number FROM invoices WHERE invoice_id = ?");
    q.bind(1, id);
    return q.executeStep() ? q.getColumn(0).getInt64() : -1;
}

}  // namespace velmora::test_support
