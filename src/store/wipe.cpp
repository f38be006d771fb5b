#include "store/wipe.h"

#include <exception>

#include "store/sync_queue.h"

namespace velmora::store {

namespace {

// Children before parents: the references are enforced. The refused events
// and pending deletes go with the outbox, so one company's changes never
// reach another; its accounts and payments go too, so that another
// company's payments never become this one's credits (the accounts first:
// then the documents' deletion has no balance to move).
void empty_company_tables(store::Db& db) {
    for (const char* table : {"accounts", "account_payments", "account_history", "invoice_lines", "invoices",
                              "vehicles", "customers", "outbox"})
        db.exec(std::string("DELETE FROM ") + table);
    for (const char* table : store::kSyncQueueTables) db.exec(std::string("DELETE FROM ") + table);
}

}  // namespace

bool account_switch_wipe(store::Db& db, std::string* error) {
    try {
        store::WriteGroup group(db);
        empty_company_tables(db);
        store::set_last_seq(db, 0);
        db.exec("DELETE FROM sync_state WHERE key = 'high_water'");
        // The new company must not see this computer's old pushes filtered
        // out of its pulls under the same device name.
        store::renew_device_id(db);
        group.commit();
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

bool clear_local_database_wipe(store::Db& db, std::string* error) {
    try {
        store::WriteGroup group(db);
        empty_company_tables(db);
        db.exec("DELETE FROM sync_state");
        // The refill pulls from 0: under the old device name the service
        // would leave out what this computer pushed before.
        store::renew_device_id(db);
        group.commit();
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

}  // namespace velmora::store
