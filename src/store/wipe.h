#pragma once
// The local wipes: another company signs in, or the user clears this
// computer's data.
#include <string>

#include "store/db.h"

namespace velmora::store {

// Account switch: empties the fleet accounts, their payments and history,
// invoice_lines, invoices, vehicles, customers, the outbox, its refused
// events and the pending server deletes (children first) in one
// transaction, sets the sync position to 0 and stores a fresh device id.
// The settings stay. On failure everything is rolled back, `error` gets the
// reason and the result is false.
bool account_switch_wipe(store::Db& db, std::string* error = nullptr);

// Clear local database: the same tables and also sync_state (the position
// counts as 0), and a fresh device id, in one
// transaction; the settings stay. Same failure contract.
bool clear_local_database_wipe(store::Db& db, std::string* error = nullptr);

}  // namespace velmora::store
