#pragma once
// Fleet accounts: charges, payments and the balance, the same on every
// computer of the shop.
//
// A charge is a stored document that is not an estimate, paid "CHARGE" (any
// case), whose company upper-cased and trimmed is the account's name,
// whatever its status and whichever computer saved it: saving, re-saving,
// turning into an estimate, changing method or company and deleting (by any
// path) move it with the document. Payments are rows of `account_payments`,
// each with its own id, never changed once posted; a correction is a
// negative payment. The balance is the charges less the payments in whole
// cents; below 0 it is a credit. `accounts.total_owed` holds it, kept by
// triggers (see store/db.cpp) in the same transaction as every change of a
// document or payment, and every charged company has an account row.
//
// `account_history` holds the rows of the older ledger for the record; they
// no longer count.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"

namespace velmora::store {

using Cents = std::int64_t;

// A stored dollar amount in cents.
Cents stored_cents(double dollars);

struct Payment {
    std::string payment_id;
    std::string account_name;
    Cents amount = 0;
    std::string date;  // YYYY-MM-DD
    std::string note;
};

// Stores the payment; false (and nothing written) when its id is stored.
bool insert_payment(Db& db, const Payment& p);

// `total_owed` in cents; 0 when there is no such account.
Cents stored_balance(Db& db, const std::string& company_name);
// The balance counted from the documents and payments.
Cents derived_balance(Db& db, const std::string& company_name);
// Whether any document is a charge of the account.
bool has_charges(Db& db, const std::string& company_name);
// Makes the account of every charged company and sets every balance anew.
void derive_all_balances(Db& db);

// One line of an account's history: a charge (its document) or a payment,
// by date, with the balance after it.
struct AccountEntry {
    std::string date;
    bool charge = false;
    std::string invoice_id;  // a charge's
    std::int64_t invoice_number = 0;
    std::string note;        // a payment's
    Cents amount = 0;        // as charged or as paid
    Cents balance = 0;       // after this line
};
// Charges and payments by date (on one date charges first, then payments in
// the order they were stored); charges of one date by document id.
std::vector<AccountEntry> account_entries(Db& db, const std::string& company_name);

// What remains open of each charge once the payments are applied to the
// charges oldest `invoice_date` first (ties by `invoice_id`), by document id.
std::map<std::string, Cents> open_amounts(Db& db, const std::string& company_name);

// The older ledger's rows, in id order.
struct HistoryEntry {
    std::int64_t id = 0;
    std::string company_name;
    std::string entry_date;
    std::string type;  // "charge", "adjustment", "reversal" or "payment"
    Cents amount = 0;
    std::string note;
    std::string invoice_id;
};
std::vector<HistoryEntry> old_history(Db& db);

}  // namespace velmora::store
