/*
 * Works out what each account owes from its charge invoices and payments, in whole cents. The
 * balance, the statement and the open amounts share the kCharges filter, so they count the same
 * invoices. That filter compares an upper-case, trimmed name with ?1, so callers must pass names
 * in that form. Only accounts.total_owed and the old history hold dollars, converted where they
 * are read or written.
 */
#include "store/accounts.h"

#include <algorithm>
#include <cmath>

#include "store/records.h"

namespace velmora::store {

namespace {

// The charges of an account, as the triggers count them (the same
// expressions, so that the partial index serves both).
constexpr const char* kCharges =
    "FROM invoices WHERE UPPER(TRIM(company_name)) = ?1 AND is_estimate = 0"
    " AND UPPER(payment_method) = 'CHARGE'";

// SUM over no rows still yields one row, holding NULL; that counts as 0. The statement must take
// the name as ?1.
Cents sum_of(Db& db, const std::string& sql, const std::string& name) {
    auto q = db.cached(sql);
    q->bind(1, name);
    return q->executeStep() && !q->getColumn(0).isNull() ? q->getColumn(0).getInt64() : 0;
}

}  // namespace

// Rounds instead of cutting: 19.99 * 100.0 comes out just below 1999, and a plain cast would lose
// a cent. NaN and infinity become 0.
Cents stored_cents(double dollars) {
    if (!std::isfinite(dollars)) return 0;
    return static_cast<Cents>(std::llround(dollars * 100.0));
}

// False means the insert was ignored, as when the row clashes with a unique key, so a repeat is no
// error; the row already there stays unchanged.
bool insert_payment(Db& db, const Payment& p) {
    auto q = db.cached(
        "INSERT OR IGNORE INTO account_payments (payment_id, account_name, amount_cents, date, note,"
        " created_at) VALUES (?, ?, ?, ?, ?, ?)");
    q->bind(1, p.payment_id);
    q->bind(2, p.account_name);
    q->bind(3, static_cast<std::int64_t>(p.amount));
    q->bind(4, p.date);
    q->bind(5, p.note);
    q->bind(6, now_iso());
    return q->exec() > 0;
}

// Reads the saved figure without recomputing it; an unknown account gives 0.
Cents stored_balance(Db& db, const std::string& company_name) {
    auto q = db.cached("SELECT total_owed FROM accounts WHERE company_name=?");
    q->bind(1, company_name);
    return q->executeStep() ? stored_cents(q->getColumn(0).getDouble()) : 0;
}

// Charges of 12000 and 5000 less a payment of 10000 give 7000. An overpaid account comes out
// negative.
Cents derived_balance(Db& db, const std::string& company_name) {
    return sum_of(db, std::string("SELECT SUM(amount_cents) ") + kCharges, company_name) -
           sum_of(db, "SELECT SUM(amount_cents) FROM account_payments WHERE account_name = ?1", company_name);
}

bool has_charges(Db& db, const std::string& company_name) {
    auto q = db.cached(std::string("SELECT 1 ") + kCharges + " LIMIT 1");
    q->bind(1, company_name);
    return q->executeStep();
}

// Accounts are first added for charged names that have none, so the loop below covers them too;
// existing rows are kept by OR IGNORE.
void derive_all_balances(Db& db) {
    WriteGroup g(db);
    db.exec(
        "INSERT OR IGNORE INTO accounts (company_name, updated_at)"
        " SELECT DISTINCT UPPER(TRIM(company_name)), strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM invoices"
        " WHERE is_estimate = 0 AND UPPER(payment_method) = 'CHARGE' AND TRIM(company_name) <> ''");
    // The names are read to the end first, so no query is still walking accounts while its rows
    // are updated.
    std::vector<std::string> names;
    {
        auto q = db.cached("SELECT company_name FROM accounts");
        while (q->executeStep()) names.push_back(q->getColumn(0).getString());
    }
    auto u = db.cached("UPDATE accounts SET total_owed = ? WHERE company_name = ?");
    for (const std::string& n : names) {
        // Stored as dollars: 1999 becomes 19.99, which stored_cents turns back into 1999.
        u->bind(1, static_cast<double>(derived_balance(db, n)) / 100.0);
        u->bind(2, n);
        u->exec();
        // A stepped statement must be reset before new values can be bound for the next name.
        u->reset();
    }
    g.commit();
}

std::vector<AccountEntry> account_entries(Db& db, const std::string& company_name) {
    std::vector<AccountEntry> out;
    {
        auto q = db.cached(std::string("SELECT invoice_date, invoice_id, invoice_number, amount_cents ") +
                           kCharges + " ORDER BY invoice_date, invoice_id");
        q->bind(1, company_name);
        while (q->executeStep()) {
            AccountEntry e;
            e.date = q->getColumn(0).getString();
            e.charge = true;
            e.invoice_id = q->getColumn(1).getString();
            // An invoice without a number shows as 0.
            e.invoice_number = q->getColumn(2).isNull() ? 0 : q->getColumn(2).getInt64();
            e.amount = q->getColumn(3).getInt64();
            out.push_back(std::move(e));
        }
    }
    {
        auto q = db.cached(
            "SELECT date, note, amount_cents FROM account_payments WHERE account_name = ?"
            " ORDER BY date, rowid");
        q->bind(1, company_name);
        while (q->executeStep()) {
            AccountEntry e;
            e.date = q->getColumn(0).getString();
            e.note = q->getColumn(1).getString();
            e.amount = q->getColumn(2).getInt64();
            out.push_back(std::move(e));
        }
    }
    // Both lists are sorted by date; a stable sort keeps their own order.
    std::stable_sort(out.begin(), out.end(), [](const AccountEntry& a, const AccountEntry& b) {
        // Dates are compared as text, which is right only while they share one year-first format.
        if (a.date != b.date) return a.date < b.date;
        // On the same day charges come first: 5000 charged and 5000 paid run 5000, 0 and not
        // -5000, 0.
        return a.charge && !b.charge;
    });
    Cents balance = 0;
    for (AccountEntry& e : out) {
        // The last running balance equals derived_balance, since both use the same rows.
        balance += e.charge ? e.amount : -e.amount;
        e.balance = balance;
    }
    return out;
}

// Spreads the total paid over the charges, oldest first. With 6000 paid, charges of 3000, 5000 and
// 2000 stay open at 0, 2000 and 2000. Settled invoices remain in the map with 0, and money beyond
// the last charge does not appear.
std::map<std::string, Cents> open_amounts(Db& db, const std::string& company_name) {
    std::map<std::string, Cents> out;
    Cents paid = sum_of(db, "SELECT SUM(amount_cents) FROM account_payments WHERE account_name = ?1",
                        company_name);
    auto q = db.cached(std::string("SELECT invoice_id, amount_cents ") + kCharges +
                       " ORDER BY invoice_date, invoice_id");
    q->bind(1, company_name);
    while (q->executeStep()) {
        const Cents amount = q->getColumn(1).getInt64();
        // A charge below zero takes no payment and keeps its own amount; the inner max also keeps
        // the upper bound from falling under the lower one, which std::clamp requires.
        const Cents applied = std::clamp<Cents>(paid, 0, std::max<Cents>(amount, 0));
        paid -= applied;
        out[q->getColumn(0).getString()] = amount - applied;
    }
    return out;
}

std::vector<HistoryEntry> old_history(Db& db) {
    std::vector<HistoryEntry> out;
    auto q = db.cached(
        "SELECT id, company_name, entry_date, type, amount, note, invoice_id FROM account_history ORDER BY id");
    while (q->executeStep()) {
        HistoryEntry e;
        e.id = q->getColumn(0).getInt64();
        e.company_name = q->getColumn(1).getString();
        e.entry_date = q->getColumn(2).getString();
        e.type = q->getColumn(3).getString();
        // Amounts in this table are dollars, unlike the cents columns read above.
        e.amount = stored_cents(q->getColumn(4).getDouble());
        e.note = q->getColumn(5).getString();
        e.invoice_id = q->getColumn(6).getString();
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace velmora::store
