// Which merge rule a pulled event goes to, by its entity and action.
#include "sync/dispatch.h"

#include <string>
#include <utility>

#include "store/records.h"
#include "sync/merge.h"

namespace velmora::sync::detail {

// The match is exact and case-sensitive. A known entity with an action it has no rule for leaves
// its inner ifs and reaches the last return, so "vehicle" with "delete" gives Kind::Other, just as
// an unknown entity does.
Kind classify(const std::string& entity, const std::string& action) {
    if (entity == "customer") {
        if (action == "upsert") return Kind::Customer;
        if (action == "delete") return Kind::CustomerDelete;
    } else if (entity == "vehicle") {
        if (action == "upsert") return Kind::Vehicle;
    } else if (entity == "service") {
        if (action == "upsert") return Kind::Service;
        if (action == "delete") return Kind::ServiceDelete;
    } else if (entity == "invoice") {
        // Finalizing goes through the same merge rule as an upsert; the rule is not told which
        // action it was.
        if (action == "upsert" || action == "finalize") return Kind::Invoice;
        if (action == "delete") return Kind::InvoiceDelete;
    } else if (entity == "invoice_item") {
        if (action == "upsert" || action == "insert" || action == "create") return Kind::Item;
    } else if (entity == "account") {
        if (action == "upsert") return Kind::Account;
    } else if (entity == "account_payment") {
        if (action == "upsert") return Kind::AccountPayment;
    }
    return Kind::Other;
}

namespace {

// What an applied event changed, for the open lists. Only called when the
// rule wrote a row: a rule that skipped its event changed nothing.
void note_change(const PulledEvent& ev, PassChanges& changes) {
    const Payload& p = ev.payload;
    switch (ev.kind) {
        case Kind::Customer: {
            // The id is trimmed before it is tested, so one of only spaces counts as unnamed. With
            // no id to list, the flag makes the customers list read everything again.
            const std::string cid = store::trim(p.text("customer_id"));
            if (cid.empty())
                changes.unnamed_customer = true;
            else
                changes.customers.change(cid);
            break;
        }
        case Kind::CustomerDelete:
            changes.customers.remove(p.text("customer_id"));
            changes.vehicle_customers.insert(p.text("customer_id"));
            break;
        case Kind::Vehicle:
            changes.vehicle_customers.insert(p.text("customer_id"));
            // A vehicle without a VIN is still noted through its customer above; an empty VIN is
            // never put in the set.
            if (std::string vin = store::trim(p.text("vin")); !vin.empty())
                changes.vehicle_vins.insert(std::move(vin));
            break;
        case Kind::Service: changes.services.change(p.text("name")); break;
        case Kind::ServiceDelete: {
            std::string name = p.text("name");
            // A delete event may carry no name; the service id then stands in for it.
            changes.services.remove(name.empty() ? p.text("service_id") : name);
            break;
        }
        case Kind::Invoice: changes.documents.change(p.text("invoice_id")); break;
        case Kind::InvoiceDelete: changes.documents.remove(p.text("invoice_id")); break;
        // A line has no entry of its own: its document is what changed, whether the payload names
        // it as invoice_id or parent_id.
        case Kind::Item: changes.documents.change(p.first_text({"invoice_id", "parent_id"})); break;
        // The accounts screen reads balances anew at every refresh.
        case Kind::Account:
        case Kind::AccountPayment:
        // Returns before the size check, since nothing was added.
        case Kind::Other: return;
    }
    changes.check_size();
}

}  // namespace

void dispatch(store::Db& db, const PulledEvent& ev, PageDocuments& docs, PassChanges* changes,
              std::unordered_set<std::string>* unsettled) {
    // SQLite's running count of rows written on this connection. If it is 120 here and still 120
    // after the rule, the event was skipped and is not noted; at 122 it is.
    const int before = changes ? db.getTotalChanges() : 0;
    switch (ev.kind) {
        case Kind::Customer:
            _merge_customer(db, ev.payload);
            break;
        case Kind::CustomerDelete:
            _delete_customer(db, ev.payload);
            break;
        case Kind::Vehicle:
            _merge_vehicle(db, ev.payload);
            break;
        case Kind::Service:
            _merge_service(db, ev.payload);
            break;
        case Kind::ServiceDelete:
            _delete_service(db, ev.payload);
            break;
        case Kind::Invoice:
            // Only a merge that returns facts is remembered for the lines that follow in the page;
            // a second event for the same invoice replaces the first one's facts.
            if (auto facts = _merge_invoice(db, ev.payload, ev.later_than_own, ev.seq, ev.older_than_own))
                docs.insert_or_assign(ev.payload.text("invoice_id"), std::move(*facts));
            break;
        case Kind::InvoiceDelete:
            _delete_invoice(db, ev.payload);
            // Forgotten here too, so a later line in the page does not find the facts of a deleted
            // document.
            docs.erase(ev.payload.text("invoice_id"));
            break;
        case Kind::Item:
            _merge_invoice_item(db, ev.payload, ev.seq, &docs, ev.later_than_own, unsettled);
            break;
        case Kind::Account:
            _merge_account(db, ev.payload);
            break;
        case Kind::AccountPayment:
            _merge_account_payment(db, ev.payload);
            break;
        // Unrecognised events pass without an error and write nothing, so the count stays equal
        // and no change is noted.
        case Kind::Other:
            break;
    }
    // Reached only when the rule returned: a rule that threw wrote nothing.
    if (changes && !changes->too_many && db.getTotalChanges() != before) note_change(ev, *changes);
}

}  // namespace velmora::sync::detail
