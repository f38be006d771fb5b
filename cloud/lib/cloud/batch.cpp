/*
 * Turns the JSON body of a push into a list of events, and refuses the whole body at the first
 * thing wrong with it. Control runs from the body's own fields to each event's four fields, then
 * to the payload, where a table of member types is applied before the rules of the entity. Nothing
 * is stored here, so a refusal leaves no part of a batch behind. Rewriting a pushed item into the
 * form devices read back is a separate step, which relies on the same amount checks having passed.
 */
#include "cloud/batch.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "cloud/api_error.h"
#include "cloud/members.h"
#include "cloud/text.h"

namespace velmora::cloud {

namespace {

// Each name here needs a row in member_types, because check_types passes an entity without one
// unchecked.
const std::set<std::string>& known_entities() {
    static const std::set<std::string> k = {"customer", "vehicle", "service", "invoice",
                                            "invoice_item", "account", "account_payment"};
    return k;
}

// The members of a known entity that the service or a device reads, by the
// type each must have when it is there (null counts as absent). Numbers may
// also come as their decimal text; flags as true/false or a number.
struct Members {
    // Checked in the order text, numbers, flags, so a payload with several wrong members is
    // refused for the first in that order.
    std::vector<const char*> text;
    std::vector<const char*> numbers;
    std::vector<const char*> flags;
};

// Members not listed here are not refused by type. Arrays and objects such as payment_types and
// custom_pricing have no column, so check_event tests them itself.
const std::map<std::string, Members>& member_types() {
    static const std::map<std::string, Members> m = {
        {"invoice",
         {{"invoice_id", "customer_id", "customer_name", "first_name", "last_name", "company_name",
           "invoice_date", "plate", "vin", "year", "make", "model", "payment_method", "status",
           "notes"},
          {"invoice_number", "amount_cents"},
          {"finalized"}}},
        {"invoice_item",
         {{"item_id", "id", "invoice_id", "parent_id", "vehicle_id", "name", "service",
           "description", "vin", "plate", "odometer", "odo", "year", "make", "model", "result",
           "status", "cert", "certificate"},
          {"price", "unit_price", "price_cents", "unit_price_cents", "qty", "discount"},
          {}}},
        {"customer",
         {{"customer_id", "name", "first_name", "last_name", "company_name", "phone", "email",
           "address", "city", "state", "zip"},
          {},
          {}}},
        {"vehicle",
         {{"vehicle_id", "customer_id", "vin", "plate", "make", "model", "year"}, {}, {}}},
        {"service",
         {{"service_id", "name", "service_type"}, {"default_price_cents", "cert_fee_cents"}, {}}},
        {"account",
         {{"company_name", "contact_name", "phone", "email", "address1", "address2", "city", "state",
           "zip", "status"},
          {},
          {"tax_exempt", "require_po"}}},
        {"account_payment", {{"payment_id", "account_name", "date", "note"}, {"amount_cents"}, {}}},
    };
    return m;
}

// Gives null both for a missing member and for a JSON null, so callers need one test. The pointer
// points into `p` and holds only while `p` is unchanged.
const json* member(const json& p, const char* key) {
    auto it = p.find(key);
    return it == p.end() || it->is_null() ? nullptr : &*it;
}

void check_types(const std::string& entity, const json& p) {
    auto known = member_types().find(entity);
    if (known == member_types().end()) return;
    const Members& m = known->second;
    for (const char* key : m.text) {
        const json* v = member(p, key);
        if (v && !v->is_string()) throw ApiError(400, std::string(key) + " must be text");
    }
    for (const char* key : m.numbers) {
        const json* v = member(p, key);
        if (!v || v->is_number()) continue;
        if (v->is_string()) {
            const std::string s = v->get<std::string>();
            // Blank text passes like an absent number, so a device may send "" for a field left
            // empty. Other text must parse as a decimal.
            if (trim(s).empty() || parse_decimal(s)) continue;
        }
        throw ApiError(400, std::string(key) + " must be a number");
    }
    for (const char* key : m.flags) {
        const json* v = member(p, key);
        // A flag sent as the text "true" is refused, unlike a number sent as text.
        if (v && !v->is_boolean() && !v->is_number()) {
            throw ApiError(400, std::string(key) + " must be true or false");
        }
    }
}

void check_event(const Incoming& ev) {
    const json& p = ev.payload;
    // Types come first, so the rules below can read ids and names as text: an invoice_id sent as
    // the number 17 is refused here. A service event has no rules beyond this.
    check_types(ev.entity, p);
    if (ev.entity == "invoice") {
        require_id(p, "invoice_id", "invoice");
        // Other actions, such as a removal, need only the invoice id, so they pass without a
        // number or an amount.
        if (is_document_write(ev.action)) {
            long long number = whole_number(p, "invoice_number");
            if (number < 0 || number > kMaxInvoiceNumber) {
                throw ApiError(400, "invoice_number must be 0 (none yet) or from 1 to " +
                                        std::to_string(kMaxInvoiceNumber));
            }
            // The result is dropped; the call is made so that an amount it refuses stops the batch
            // now.
            whole_cents(p, "amount_cents");
            optional_id(p, "customer_id", "invoice");
        }
    } else if (ev.entity == "invoice_item") {
        // invoice_id wins when both are there; parent_id is read only as its substitute.
        std::string doc = first_text(p, {"invoice_id", "parent_id"});
        if (doc.empty()) throw ApiError(400, "invoice_item event without invoice_id");
        if (!valid_id(doc)) throw ApiError(400, "invoice_item event with an invalid invoice_id");
        std::string item = first_text(p, {"id", "item_id"});
        // Only the length is checked, so an item without any id passes; 128 characters pass and
        // 129 do not.
        if (item.size() > 128) throw ApiError(400, "invoice_item event with an invalid item_id");
        // Either cents member marks an item already in the pulled form, whose discount is in
        // dollars. Only the pushed form has price and discount in cents, and these are the values
        // to_pulled_item converts later.
        if (!present(p, "price_cents") && !present(p, "unit_price_cents")) {
            cents_of(p, "price");
            cents_of(p, "discount");
        }
    } else if (ev.entity == "customer") {
        require_id(p, "customer_id", "customer");
    } else if (ev.entity == "vehicle") {
        optional_id(p, "vehicle_id", "vehicle");
        optional_id(p, "customer_id", "vehicle");
    } else if (ev.entity == "account") {
        if (trim(first_text(p, {"company_name"})).empty())
            throw ApiError(400, "account event without company_name");
        const json* types = member(p, "payment_types");
        // An absent, null or empty list passes; one entry that is not text refuses the event.
        if (types && (!types->is_array() || std::any_of(types->begin(), types->end(),
                                                        [](const json& t) { return !t.is_string(); })))
            throw ApiError(400, "payment_types must be an array of texts");
        const json* prices = member(p, "custom_pricing");
        if (prices && (!prices->is_object() || std::any_of(prices->begin(), prices->end(),
                                                           [](const json& v) { return !v.is_number(); })))
            throw ApiError(400, "custom_pricing must map service names to numbers");
    } else if (ev.entity == "account_payment") {
        require_id(p, "payment_id", "account_payment");
        if (trim(first_text(p, {"account_name"})).empty())
            throw ApiError(400, "account_payment event without account_name");
        const json* amount = member(p, "amount_cents");
        // Stricter than the type table, which lets decimal text through: here "1200" and 1200.0
        // are both refused, and so is a missing amount.
        if (!amount || !amount->is_number_integer())
            throw ApiError(400, "amount_cents must be a whole number of cents");
        cents_of(p, "amount_cents");
    }
}

}  // namespace

// The match is exact and in lower case; any other action counts as no document write.
bool is_document_write(const std::string& action) {
    return action == "upsert" || action == "finalize" || action == "create" || action == "update" ||
           action == "insert";
}

// A pushed price of 1250 with discount 500 becomes price_cents 1250, discount 5.0 and qty 1. A
// second call changes nothing, since price_cents is then present and price is gone. An item
// without any price only gets its `id`.
void to_pulled_item(json& p) {
    if (!present(p, "id") && present(p, "item_id")) p["id"] = p["item_id"];
    bool pushed_form =
        present(p, "price") && !present(p, "price_cents") && !present(p, "unit_price_cents");
    if (!pushed_form) return;
    p["price_cents"] = cents_of(p, "price");
    // Erased after its value is read, so the item does not carry two prices.
    p.erase("price");
    if (present(p, "discount")) {
        p["discount"] = static_cast<double>(cents_of(p, "discount")) / 100.0;
    }
    if (!present(p, "qty")) p["qty"] = 1;
}

std::vector<Incoming> parse_batch(const json& body, std::string& device_id) {
    if (!body.is_object()) throw ApiError(400, "the body is not a JSON object");
    auto dev = body.find("device_id");
    if (dev == body.end() || !dev->is_string()) throw ApiError(400, "missing field: device_id");
    // Written before it is checked, so a caller may use device_id only when parse_batch returns.
    device_id = dev->get<std::string>();
    if (!valid_id(device_id)) throw ApiError(400, "device_id has characters it may not have");
    auto evs = body.find("events");
    if (evs == body.end() || !evs->is_array()) throw ApiError(400, "missing field: events");
    // Counted before any event is read or space reserved: 1000 events pass, 1001 are refused.
    if (evs->size() > kMaxEventsPerPush) {
        throw ApiError(
            400, "too many events in one push (at most " + std::to_string(kMaxEventsPerPush) + ")");
    }
    std::vector<Incoming> out;
    out.reserve(evs->size());
    std::size_t index = 0;
    for (const json& e : *evs) {
        // Counts from zero, so the third event is reported as "events[2]: ".
        std::string where = "events[" + std::to_string(index++) + "]: ";
        try {
            if (!e.is_object()) throw ApiError(400, "not an object");
            Incoming in;
            auto id = e.find("event_id");
            if (id == e.end() || !id->is_string()) throw ApiError(400, "missing field: event_id");
            in.event_id = id->get<std::string>();
            if (!valid_id(in.event_id))
                throw ApiError(400, "event_id has characters it may not have");
            auto ent = e.find("entity");
            if (ent == e.end() || !ent->is_string()) throw ApiError(400, "missing field: entity");
            in.entity = ent->get<std::string>();
            if (!known_entities().count(in.entity)) {
                throw ApiError(400, "unknown entity '" + printable(in.entity, 40) + "'");
            }
            auto act = e.find("action");
            if (act == e.end() || !act->is_string()) throw ApiError(400, "missing field: action");
            in.action = act->get<std::string>();
            if (!valid_name(in.action))
                throw ApiError(400, "action has characters it may not have");
            auto pl = e.find("payload");
            if (pl == e.end()) throw ApiError(400, "missing field: payload");
            // The payload may be an object or a text holding one; both end up as an object in
            // `in.payload`.
            if (pl->is_object()) {
                in.payload = *pl;
            } else if (pl->is_string()) {
                std::optional<json> parsed = parse_bounded(pl->get<std::string>(), "payload");
                if (!parsed || !parsed->is_object()) {
                    throw ApiError(400, "payload is not a JSON object");
                }
                in.payload = std::move(*parsed);
            } else {
                throw ApiError(400, "payload is not a JSON object");
            }
            // Needs entity, action and payload filled in, so it comes last. Events keep their
            // order, and a repeated event_id is not merged.
            check_event(in);
            out.push_back(std::move(in));
        } catch (const ApiError& err) {
            // Keeps the status and puts the event's place before the message, as in "events[2]:
            // missing field: entity". Exceptions of other types pass through unchanged.
            throw ApiError(err.status(), where + err.what());
        }
    }
    return out;
}

}  // namespace velmora::cloud
