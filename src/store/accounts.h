#pragma once
// The fleet-account ledger: charges that follow their documents, payments,
// and the balance.
//
// `account_history` is append-only. Each row moves the balance of its account
// by its effect, and the balance is the history applied in id order with a
// floor at 0 after every row:
//   "charge"      +amount   (a document put on the account)
//   "adjustment"  +amount   (signed: the change of a charged document's total)
//   "reversal"    -amount   (a document's charge taken back)
//   "payment"     -amount   (as entered; a negative payment raises the balance)
// The live charge of a document on an account is the sum of the effects of its
// charge, adjustment and reversal rows there; at most one account has a
// non-zero one. `accounts.total_owed` holds the balance, moved by the same
// rule in the same transaction as the history row.
//
// Money is whole cents here; the dollar columns store cents / 100.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"

namespace velmora::store {

using Cents = std::int64_t;

inline constexpr const char* kHistoryCharge = "charge";
inline constexpr const char* kHistoryAdjustment = "adjustment";
inline constexpr const char* kHistoryReversal = "reversal";
inline constexpr const char* kHistoryPayment = "payment";

struct HistoryEntry {
    std::int64_t id = 0;
    std::string company_name;
    std::string entry_date;  // YYYY-MM-DD
    std::string type;
    Cents amount = 0;  // as stored: an adjustment is signed, the others are as written
    std::string note;
    std::string invoice_id;
};

// The signed change one history row makes to the balance (0 for an unknown type).
Cents history_effect(const std::string& type, Cents amount);

// A stored dollar amount in cents.
Cents stored_cents(double dollars);

// One account's history in id order.
std::vector<HistoryEntry> account_history(Db& db, const std::string& company_name);

// The history applied in order with the floor at 0.
Cents balance_from_history(Db& db, const std::string& company_name);

// `total_owed` in cents; 0 when there is no such account.
Cents stored_balance(Db& db, const std::string& company_name);

struct DocumentCharge {
    std::string company_name;  // upper case
    Cents amount = 0;
};

// The document's live charge, if it has one.
std::optional<DocumentCharge> live_charge(Db& db, const std::string& invoice_id);

// Brings the document's live charge to `want` (none: no charge) by appending
// rows: a reversal on any other account that holds one, a charge when there
// is none, an adjustment for a changed amount. Nothing is appended when the
// live charge already matches. Rows are dated `entry_date`. An account that
// is charged and does not exist is created. Runs in one write group, so inside
// the caller's transaction it commits or rolls back with it.
void follow_document_charge(Db& db, const std::string& invoice_id,
                            const std::optional<DocumentCharge>& want, const std::string& entry_date);

// Appends a "payment" row (trimmed note, no document) and lowers the balance
// with the floor at 0, in one transaction. With no account of that name the
// history row is still appended and no account is made. Returns the new
// balance (0 when there is no account).
Cents post_payment(Db& db, const std::string& company_name, Cents amount, const std::string& note,
                   const std::string& entry_date);

}  // namespace velmora::store
