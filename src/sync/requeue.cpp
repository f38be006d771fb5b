/*
 * Replaces a refused event with a new one whose payload is read from the current database. The old
 * payload mainly serves to find the record: rebuild picks the lookup by entity and action, and
 * either returns the new event or gives a reason. requeue_rejected_event runs the lookup, the
 * enqueue and the removal of the refused row inside one write group, so the stored state the
 * payload is built from and the queue change belong together.
 */
#include "sync/requeue.h"

#include <optional>

#include "store/records.h"
#include "store/settings.h"
#include "store/sync_queue.h"
#include "sync/engine.h"
#include "sync/merge_util.h"
#include "sync/payloads.h"

namespace velmora::sync {

namespace {

struct Rebuilt {
    std::string entity, action;
    Json payload;
};

bool invoice_stored(store::Db& db, const std::string& id) {
    SQLite::Statement q(db, "SELECT 1 FROM invoices WHERE invoice_id = ?");
    q.bind(1, id);
    return q.executeStep();
}

std::optional<Json> rebuild_item(store::Db& db, const Json& old) {
    const std::string item = member_text(old, "item_id");
    if (item.empty()) return std::nullopt;
    // The old event names only the line, so its document is looked up first and the line is then
    // picked from that document's loaded fields. A line that has moved to another document is
    // therefore sent under its present one.
    SQLite::Statement q(db, "SELECT invoice_id FROM invoice_lines WHERE remote_item_id = ?");
    q.bind(1, item);
    if (!q.executeStep()) return std::nullopt;
    const std::string doc = q.getColumn(0).getString();
    for (const LineFields& l : load_line_fields(db, doc))
        if (l.remote_item_id == item) return invoice_item_payload(doc, l);
    return std::nullopt;
}

std::optional<Json> rebuild_customer(store::Db& db, const Json& old) {
    const std::string id = member_text(old, "customer_id");
    if (id.empty()) return std::nullopt;
    const std::optional<store::CustomerFields> stored = store::load_customer_fields(db, id);
    if (!stored) return std::nullopt;
    store::CustomerFields c = *stored;
    // The name follows the rule the refused event was made by.
    store::CustomerFields was;
    was.first_name = member_text(old, "first_name");
    was.last_name = member_text(old, "last_name");
    was.company_name = member_text(old, "company_name");
    const std::string old_name = member_text(old, "name");
    // The old name is recomputed from the old fields under both rules. The dialog rule is chosen
    // only when it alone explains the old name; if both rules give that name, or neither does, the
    // document rule applies. The chosen rule then runs on the stored fields, so an edited customer
    // goes out with an up-to-date name.
    const bool dialog_rule = old_name == dialog_customer_event_name(was) &&
                             old_name != document_customer_event_name(was);
    const std::string name =
        dialog_rule ? dialog_customer_event_name(c) : document_customer_event_name(c);
    return customer_payload(id, name, c);
}

// The entry named by id (else by name) in the current price list.
std::optional<std::pair<std::string, Json>> find_service(store::Db& db, const Json& old) {
    const std::string id = member_text(old, "service_id");
    const std::string name = member_text(old, "name");
    Json list = store::get_services(db);
    if (!list.is_object()) return std::nullopt;
    // The id is tried first, so a service renamed since the refusal is still found and goes out
    // under its new name. An id without a match falls through to the name.
    if (!id.empty()) {
        for (auto it = list.begin(); it != list.end(); ++it)
            if (member_text(it.value(), "service_id") == id) return std::make_pair(it.key(), it.value());
    }
    auto it = list.find(name);
    if (!name.empty() && it != list.end()) return std::make_pair(it.key(), it.value());
    return std::nullopt;
}

std::optional<Rebuilt> rebuild(store::Db& db, const store::RejectedEvent& r, std::string& why) {
    // With exceptions turned off, unreadable text comes back as a discarded value and is reported
    // through `why`.
    Json old = Json::parse(r.payload, nullptr, false);
    if (old.is_discarded() || !old.is_object()) {
        why = "the refused event's payload is not a JSON object";
        return std::nullopt;
    }
    if (r.entity == "invoice" && r.action == "upsert") {
        const std::string id = member_text(old, "invoice_id");
        if (id.empty() || !invoice_stored(db, id)) {
            why = "the document is no longer stored";
            return std::nullopt;
        }
        return Rebuilt{r.entity, r.action, invoice_payload(load_invoice_fields(db, id))};
    }
    if (r.entity == "invoice_item" && r.action == "upsert") {
        if (auto p = rebuild_item(db, old)) return Rebuilt{r.entity, r.action, std::move(*p)};
        why = "the line is no longer stored";
        return std::nullopt;
    }
    if (r.entity == "customer" && r.action == "upsert") {
        if (auto p = rebuild_customer(db, old)) return Rebuilt{r.entity, r.action, std::move(*p)};
        why = "the customer is no longer stored";
        return std::nullopt;
    }
    if (r.entity == "service") {
        auto entry = find_service(db, old);
        // What the price list holds now wins over the refused change: a
        // deleted service that was added again goes out as an upsert.
        if (entry)
            return Rebuilt{"service", "upsert", service_upsert_payload(entry->first, entry->second)};
        if (r.action == "delete") {
            // No stored entry is left to read, so the delete carries the id and name of the
            // refused event itself.
            Json p = Json::object();
            p["service_id"] = member_text(old, "service_id");
            p["name"] = member_text(old, "name");
            return Rebuilt{"service", "delete", std::move(p)};
        }
        why = "the service is no longer in the price list";
        return std::nullopt;
    }
    why = "events of " + r.entity + "/" + r.action + " cannot be rebuilt";
    return std::nullopt;
}

}  // namespace

RequeueResult requeue_rejected_event(store::Db& db, std::int64_t rejected_id) {
    RequeueResult out;
    store::WriteGroup g(db);
    std::optional<store::RejectedEvent> r = store::get_rejected_event(db, rejected_id);
    if (!r) {
        out.error = "no such refused event";
        return out;
    }
    std::optional<Rebuilt> ev = rebuild(db, *r, out.error);
    // Returns before anything is queued or deleted, so the refused row stays and out.error holds
    // the reason from rebuild.
    if (!ev) return out;
    // The enqueue and the delete share one commit: split apart, a failure between them could leave
    // the event both queued and refused, or lose it.
    out.event_id = enqueue(db, ev->entity, ev->action, ev->payload);
    store::delete_rejected_event(db, rejected_id);
    g.commit();
    out.ok = true;
    return out;
}

}  // namespace velmora::sync
