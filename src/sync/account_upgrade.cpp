/*
 * Turns the payment rows of the old account history into stored and queued payments, then derives
 * the balances anew and logs each one beside its old value. The work and the mark that it is done
 * share one write group, so a failure part way leaves the file ready for another run.
 */
#include "sync/account_upgrade.h"

#include <map>
#include <string>

#include "store/accounts.h"
#include "store/records.h"
#include "sync/log.h"
#include "sync/merge.h"
#include "sync/outbox.h"
#include "sync/payloads.h"

namespace velmora::sync {

namespace {

constexpr const char* kDone = "account_ledger_derived";

std::string money(store::Cents c) {
    const bool neg = c < 0;
    // Negating as unsigned also holds for the smallest value, whose positive counterpart does not
    // fit the signed type. -1205 gives 1205, then "-$12.05".
    const std::uint64_t a = neg ? 0 - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c);
    std::string cents = std::to_string(a % 100);
    if (cents.size() < 2) cents.insert(0, "0");
    return std::string(neg ? "-$" : "$") + std::to_string(a / 100) + "." + cents;
}

}  // namespace

void upgrade_old_account_rows(store::Db& db) {
    {
        auto q = db.cached("SELECT 1 FROM sync_state WHERE key = ?");
        q->bind(1, kDone);
        if (q->executeStep()) return;
    }
    store::WriteGroup g(db);
    // Read before derive_all_balances, which replaces these totals.
    std::map<std::string, store::Cents> before;
    {
        auto q = db.cached("SELECT company_name, total_owed FROM accounts");
        while (q->executeStep())
            before[q->getColumn(0).getString()] = store::stored_cents(q->getColumn(1).getDouble());
    }
    int moved = 0;
    for (const store::HistoryEntry& e : store::old_history(db)) {
        if (e.type != "payment") continue;
        const std::string row = "account_history row " + std::to_string(e.id) + " (" + e.company_name + ", " +
                                money(e.amount) + ", " + e.entry_date + ")";
        if (!store::has_charges(db, e.company_name)) {
            log_line("[Accounts] Payment of " + row + " stays in the history only: no charge of this company");
            continue;
        }
        // Built from the row alone, so the same row yields the same payment id on each run.
        const std::string key = "old-payment:" + std::to_string(e.id) + ":" + e.company_name + ":" +
                                e.entry_date + ":" + std::to_string(e.amount);
        store::Payment p{name_uuid(key), e.company_name, e.amount, e.entry_date, e.note};
        // A payment that was not inserted is not queued either.
        if (!store::insert_payment(db, p)) continue;
        // The prefix keeps the event's id apart from the payment's, though both come from one key.
        enqueue(db, "account_payment", "upsert", account_payment_payload(p), name_uuid("event:" + key));
        ++moved;
    }
    store::derive_all_balances(db);
    {
        auto q = db.cached("SELECT company_name, total_owed FROM accounts ORDER BY company_name");
        while (q->executeStep()) {
            const std::string name = q->getColumn(0).getString();
            auto it = before.find(name);
            // An account without a row before the derivation shows "none".
            log_line("[Accounts] " + name + ": balance " + (it == before.end() ? std::string("none") : money(it->second)) +
                     " under the old ledger, " + money(store::stored_cents(q->getColumn(1).getDouble())) +
                     " from its charges and payments");
        }
    }
    auto done = db.cached("INSERT OR REPLACE INTO sync_state (key, val) VALUES (?, '1')");
    done->bind(1, kDone);
    done->exec();
    g.commit();
    // Logged after the commit, so the count speaks of payments really stored.
    if (moved > 0) log_line("[Accounts] " + std::to_string(moved) + " payment(s) of the old ledger queued");
}

}  // namespace velmora::sync
