#pragma once
// The events the cloud benchmarks push: the desktop's mix for one saved
// document (the document, two lines, the customer), and push bodies made of
// them.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmora::cloud::bench {

using nlohmann::json;

inline json invoice_payload(const std::string& id, long long number) {
    return {{"invoice_id", id},
            {"invoice_number", number},
            {"customer_id", "cust-" + id},
            {"customer_name", "JANE Q CUSTOMER"},
            {"first_name", "JANE"},
            {"last_name", "CUSTOMER"},
            {"company_name", ""},
            {"invoice_date", "2025-03-14"},
            {"plate", "7ABC123"},
            {"vin", "1HGCM82633A004352"},
            {"year", "2003"},
            {"make", "HONDA"},
            {"model", "ACCORD"},
            {"amount_cents", 6499},
            {"payment_method", "CASH"},
            {"status", "PAID"},
            {"finalized", true},
            {"notes", "front counter"}};
}

inline json item_payload(const std::string& item_id, const std::string& invoice_id) {
    return {{"item_id", item_id}, {"invoice_id", invoice_id},
            {"vehicle_id", ""},   {"name", "Smog Test"},
            {"price", 4999},      {"vin", "1HGCM82633A004352"},
            {"plate", "7ABC123"}, {"odometer", "123456"},
            {"year", "2003"},     {"make", "HONDA"},
            {"model", "ACCORD"},  {"result", "Pass"},
            {"cert", "XY123456"}, {"discount", 0}};
}

inline json customer_payload(const std::string& id) {
    return {{"customer_id", id},
            {"name", "JANE CUSTOMER"},
            {"first_name", "JANE"},
            {"last_name", "CUSTOMER"},
            {"company_name", ""},
            {"phone", "(805) 555-0100"},
            {"email", "jane@example.com"},
            {"address", "1450 W HARBOR BLVD"},
            {"city", "VENTURA"},
            {"state", "CA"},
            {"zip", "93001"}};
}

// The desktop's mix for one saved document: the document, two lines, the
// customer. `number` > 0 pushes a document that already has its number.
inline void add_document(json& events, const std::string& tag, int doc, long long number) {
    std::string id = tag + "-inv-" + std::to_string(doc);
    auto ev = [&](const std::string& kind, const char* entity, json payload) {
        events.push_back({{"event_id", tag + "-" + kind + "-" + std::to_string(doc)},
                          {"seq", static_cast<int>(events.size())},
                          {"entity", entity},
                          {"action", "upsert"},
                          {"payload", std::move(payload)}});
    };
    ev("i", "invoice", invoice_payload(id, number));
    ev("l1", "invoice_item", item_payload(id + "-l1", id));
    ev("l2", "invoice_item", item_payload(id + "-l2", id));
    ev("c", "customer", customer_payload("cust-" + id));
}

// `count` events of documents numbered by the service (pushed with 0), as
// push bodies of `per_batch` events each from `device`; the event ids carry
// `tag`, so every tag makes new events.
inline std::vector<std::string> push_bodies(const std::string& tag, const std::string& device,
                                            int count, int per_batch) {
    json all = json::array();
    for (int doc = 1; static_cast<int>(all.size()) < count; ++doc) add_document(all, tag, doc, 0);
    std::vector<std::string> bodies;
    for (std::size_t start = 0; start < static_cast<std::size_t>(count);
         start += static_cast<std::size_t>(per_batch)) {
        json events = json::array();
        for (std::size_t i = start; i < static_cast<std::size_t>(count) &&
                                    i < start + static_cast<std::size_t>(per_batch);
             ++i) {
            json ev = all[i];
            ev["seq"] = static_cast<int>(i - start);
            events.push_back(std::move(ev));
        }
        bodies.push_back(json{{"device_id", device}, {"events", events}}.dump());
    }
    return bodies;
}

}  // namespace velmora::cloud::bench
