#pragma once
// Files written under the older fleet ledger, where each computer kept its
// own balance from appended rows.
#include "store/db.h"

namespace velmora::sync {

// Once per file: each "payment" row of the old history becomes a payment of
// this computer (stored and queued once, with ids derived from the row, so
// that a second run stores and queues nothing) when its account has a charge
// among the stored documents, that is of the signed-in company; the other
// rows stay in the history only and are logged. The charge, adjustment and
// reversal rows stay for the record and no longer count. Every balance is
// then derived anew, and each account's old and new balance is logged. One
// transaction.
void upgrade_old_account_rows(store::Db& db);

}  // namespace velmora::sync
