// Which merge rule a pulled event goes to, by its entity and action.
#include "sync/dispatch.h"

#include <string>
#include <utility>

#include "sync/merge.h"

namespace velmora::sync::detail {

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

void dispatch(store::Db& db, const PulledEvent& ev, PageDocuments& docs) {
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
            if (auto facts = _merge_invoice(db, ev.payload, ev.later_than_own, ev.seq, ev.older_than_own))
                docs.insert_or_assign(ev.payload.text("invoice_id"), std::move(*facts));
            break;
        case Kind::InvoiceDelete:
            _delete_invoice(db, ev.payload);
            docs.erase(ev.payload.text("invoice_id"));
            break;
        case Kind::Item:
            _merge_invoice_item(db, ev.payload, ev.seq, &docs, ev.later_than_own);
            break;
        case Kind::Account:
            _merge_account(db, ev.payload);
            break;
        case Kind::AccountPayment:
            _merge_account_payment(db, ev.payload);
            break;
        case Kind::Other:
            break;
    }
}

}  // namespace velmora::sync::detail
