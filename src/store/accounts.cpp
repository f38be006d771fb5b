#include "store/accounts.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "store/records.h"

namespace velmora::store {

namespace {

double dollars_of(Cents c) { return static_cast<double>(c) / 100.0; }

bool account_exists(Db& db, const std::string& company) {
    auto q = db.cached("SELECT 1 FROM accounts WHERE company_name=?");
    q->bind(1, company);
    return q->executeStep();
}

// Appends one history row and moves the stored balance by its effect (floor
// at 0). `create` makes a missing account; otherwise a missing account is left
// missing and only the history row is written.
void append_row(Db& db, const std::string& company, const std::string& date, const char* type,
                Cents amount, const std::string& note, const std::string& invoice_id, bool create) {
    {
        auto h = db.cached(
            "INSERT INTO account_history (company_name, entry_date, type, amount, note, invoice_id) "
            "VALUES (?,?,?,?,?,?)");
        h->bind(1, company);
        h->bind(2, date);
        h->bind(3, type);
        h->bind(4, dollars_of(amount));
        h->bind(5, note);
        h->bind(6, invoice_id);
        h->exec();
    }
    const std::string now = now_iso();
    if (account_exists(db, company)) {
        const Cents next = std::max<Cents>(0, stored_balance(db, company) + history_effect(type, amount));
        auto u = db.cached("UPDATE accounts SET total_owed=?, updated_at=? WHERE company_name=?");
        u->bind(1, dollars_of(next));
        u->bind(2, now);
        u->bind(3, company);
        u->exec();
    } else if (create) {
        const Cents first = std::max<Cents>(0, history_effect(type, amount));
        auto a = db.cached("INSERT INTO accounts (company_name, total_owed, updated_at) VALUES (?,?,?)");
        a->bind(1, company);
        a->bind(2, dollars_of(first));
        a->bind(3, now);
        a->exec();
    }
}

}  // namespace

// The document's charge, adjustment and reversal effects summed per account.
static std::map<std::string, Cents> charges_by_account(Db& db, const std::string& invoice_id) {
    std::map<std::string, Cents> out;
    auto q = db.cached(
        "SELECT company_name, type, amount FROM account_history WHERE invoice_id=? "
        "AND type IN ('charge','adjustment','reversal') ORDER BY id");
    q->bind(1, invoice_id);
    while (q->executeStep())
        out[q->getColumn(0).getString()] +=
            history_effect(q->getColumn(1).getString(), stored_cents(q->getColumn(2).getDouble()));
    return out;
}

Cents history_effect(const std::string& type, Cents amount) {
    if (type == kHistoryCharge || type == kHistoryAdjustment) return amount;
    if (type == kHistoryReversal || type == kHistoryPayment) return -amount;
    return 0;
}

Cents stored_cents(double dollars) {
    if (!std::isfinite(dollars)) return 0;
    return static_cast<Cents>(std::llround(dollars * 100.0));
}

std::vector<HistoryEntry> account_history(Db& db, const std::string& company_name) {
    std::vector<HistoryEntry> out;
    auto q = db.cached(
        "SELECT id, company_name, entry_date, type, amount, note, invoice_id FROM account_history "
        "WHERE company_name=? ORDER BY id");
    q->bind(1, company_name);
    while (q->executeStep()) {
        HistoryEntry e;
        e.id = q->getColumn(0).getInt64();
        e.company_name = q->getColumn(1).getString();
        e.entry_date = q->getColumn(2).getString();
        e.type = q->getColumn(3).getString();
        e.amount = stored_cents(q->getColumn(4).getDouble());
        e.note = q->getColumn(5).getString();
        e.invoice_id = q->getColumn(6).getString();
        out.push_back(std::move(e));
    }
    return out;
}

Cents balance_from_history(Db& db, const std::string& company_name) {
    Cents balance = 0;
    for (const auto& e : account_history(db, company_name))
        balance = std::max<Cents>(0, balance + history_effect(e.type, e.amount));
    return balance;
}

Cents stored_balance(Db& db, const std::string& company_name) {
    auto q = db.cached("SELECT total_owed FROM accounts WHERE company_name=?");
    q->bind(1, company_name);
    return q->executeStep() ? stored_cents(q->getColumn(0).getDouble()) : 0;
}

std::optional<DocumentCharge> live_charge(Db& db, const std::string& invoice_id) {
    if (invoice_id.empty()) return std::nullopt;
    for (const auto& [company, cents] : charges_by_account(db, invoice_id))
        if (cents != 0) return DocumentCharge{company, cents};
    return std::nullopt;
}

void follow_document_charge(Db& db, const std::string& invoice_id,
                            const std::optional<DocumentCharge>& want, const std::string& entry_date) {
    const std::map<std::string, Cents> live = charges_by_account(db, invoice_id);
    WriteGroup group(db);
    for (const auto& [company, cents] : live) {
        if (cents == 0 || (want && company == want->company_name)) continue;
        append_row(db, company, entry_date, kHistoryReversal, cents, "", invoice_id, false);
    }
    if (want) {
        auto it = live.find(want->company_name);
        const Cents held = it == live.end() ? 0 : it->second;
        if (held == 0) {
            if (want->amount != 0)
                append_row(db, want->company_name, entry_date, kHistoryCharge, want->amount, "",
                           invoice_id, true);
        } else if (want->amount != held) {
            append_row(db, want->company_name, entry_date, kHistoryAdjustment, want->amount - held, "",
                       invoice_id, true);
        }
    }
    group.commit();
}

Cents post_payment(Db& db, const std::string& company_name, Cents amount, const std::string& note,
                   const std::string& entry_date) {
    WriteGroup group(db);
    append_row(db, company_name, entry_date, kHistoryPayment, amount, trim(note), "", false);
    const Cents balance = stored_balance(db, company_name);
    group.commit();
    return balance;
}

}  // namespace velmora::store
