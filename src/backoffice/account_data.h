#pragma once
// Fleet accounts as data: reading and saving an account's form fields, its
// documents, and the JSON texts of the accepted payment types and custom
// prices. The balance and payments are the ledger's (store/accounts.h).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/accounts.h"
#include "store/db.h"

namespace velmora::backoffice {

// The accepted payment types in their fixed order.
extern const char* const kPaymentTypes[7];
// The status drop-down's choices.
inline constexpr const char* kAccountStatuses[2] = {"Active", "Inactive"};

struct Account {
    std::string company_name;
    std::string contact_name, phone, email, address1, address2, city, state, zip;
    std::string account_status = "Active";
    bool tax_exempt = false;
    bool require_po = false;
    std::vector<std::string> payment_types;  // ticked, fixed order; empty: all seven
    std::vector<std::pair<std::string, double>> custom_pricing;  // service to dollars
    double total_owed = 0;
};

// The stored row; nullopt when no account has that name. Damaged JSON texts
// read as "all types" and "no custom prices"; an empty status as "Active".
std::optional<Account> load_account(store::Db& db, const std::string& name);

// Inserts the account, or replaces every form field of the existing one (its
// balance is its charges and payments'), and queues it for the other
// computers ("account" / "upsert"), in one transaction. Throws on a database
// failure, leaving nothing written.
void save_account(store::Db& db, const Account& a);

// Stores a payment of this computer with an id of its own and queues it
// ("account_payment" / "upsert"), in one transaction: the balance follows.
// Returns the new balance. Throws on a database failure, nothing written.
store::Cents post_payment(store::Db& db, const std::string& account_name, store::Cents amount,
                          const std::string& note, const std::string& date);
// "Balance Owed: $60.00", or "Credit: $40.00" for a balance below 0.
std::string balance_text(store::Cents balance);

// JSON texts as stored: the types in the fixed order; prices in the given
// order, whole amounts as integers and others in their shortest form.
std::string payment_types_json(const std::vector<std::string>& ticked);
std::string custom_pricing_json(const std::vector<std::pair<std::string, double>>& prices);
std::vector<std::string> parse_payment_types(const std::string& text);
std::vector<std::pair<std::string, double>> parse_custom_pricing(const std::string& text);

// A price as the form shows it: shortest text with at least one fraction
// digit (45 -> "45.0", 51.75 -> "51.75").
std::string price_text(double dollars);
// A decimal number typed by the clerk ("45", " 51.75", "-3", ".5");
// nullopt for anything else.
std::optional<double> read_decimal(const std::string& text);
// A payment amount in whole cents: an optional leading minus, at most 10
// digits before the point and at most two after it, outer blanks allowed;
// nullopt for anything else: nothing is rounded, and every amount it gives
// fits the ledger's cents.
std::optional<store::Cents> read_payment_cents(const std::string& text);

// One of the account's documents in the invoice table.
struct AccountInvoice {
    std::string number;  // "—" while pending
    std::string date;
    std::string total;   // money text
    std::string open;    // what remains of a charge; $0.00 for other documents
};
// Invoices (never estimates) whose company (upper-cased and trimmed, as a
// charge is matched) or account field names the account, newest date first.
std::vector<AccountInvoice> account_invoices(store::Db& db, const std::string& name);

// One line of the history table.
struct AccountHistoryRow {
    std::string date, what, amount, balance;  // amount signed: a payment lowers
};
std::vector<AccountHistoryRow> account_history_rows(store::Db& db, const std::string& name);

}  // namespace velmora::backoffice
