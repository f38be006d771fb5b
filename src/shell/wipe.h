#pragma once
// The local wipes that run when another company signs in.
#include <string>

#include "store/db.h"

namespace velmora::shell {

// Account switch: empties invoice_lines, invoices, vehicles, customers and
// outbox (children first) in one transaction, sets the sync position to 0 and
// stores a fresh device id. Fleet accounts, their history and the settings
// stay. On failure everything is rolled back, `error` gets the reason and the
// result is false.
bool account_switch_wipe(store::Db& db, std::string* error = nullptr);

}  // namespace velmora::shell
