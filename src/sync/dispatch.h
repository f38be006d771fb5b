#pragma once
// A pulled event's kind and its dispatch to the merge rules (internal to the
// pull).
#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "store/db.h"
#include "sync/changes.h"
#include "sync/merge.h"
#include "sync/payload.h"

namespace velmora::sync::detail {

enum class Kind {
    Customer,
    CustomerDelete,
    Vehicle,
    Service,
    ServiceDelete,
    Invoice,
    InvoiceDelete,
    Item,
    Account,
    AccountPayment,
    Other
};

Kind classify(const std::string& entity, const std::string& action);

struct PulledEvent {
    std::int64_t seq = 0;
    std::string entity, action;
    Payload payload;
    // A payload that is not an object, until it is read.
    std::optional<simdjson::dom::element> raw;
    // Where the payload lives when not in the page being applied.
    std::shared_ptr<const simdjson::dom::document> own;
    Kind kind = Kind::Other;
    // Later than this computer's own change of the record: a document made
    // here takes it.
    bool later_than_own = false;
    // An invoice event at or below its own change's mark: only the lines it
    // leaves out go (those not changed here since), and a document made here
    // takes its number and final status.
    bool older_than_own = false;

    // A copy of the payload of its own, for keeping past its page.
    void own_payload() {
        if (own) return;
        own = own_json(payload.dump());
        payload = own ? Payload(own->root()) : Payload();
    }
};

// The documents a page stored, with what their lines' rule reads of them:
// most items follow their document in the same page and need no look-up.
using PageDocuments = KnownDocuments;
// `changes`, when given, hears of the records the event's rule wrote;
// `unsettled` collects the documents whose lines changed (see
// _merge_invoice_item).
void dispatch(store::Db& db, const PulledEvent& ev, PageDocuments& docs,
              PassChanges* changes = nullptr, std::unordered_set<std::string>* unsettled = nullptr);

}  // namespace velmora::sync::detail
