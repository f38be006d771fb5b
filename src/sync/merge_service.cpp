// Merge rules of the pulled price list: a service stored or removed by its
// id or name.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "store/settings.h"
#include "sync/merge.h"
#include "sync/payload.h"

namespace velmora::sync {

// The price list is one JSON object keyed by service name, so one event reads the whole list,
// replaces the entry under its name and stores the list again. An event lacking either the id or
// the name changes nothing.
void _merge_service(store::Db& db, const Payload& p) {
    std::string sid = p.text("service_id");
    std::string name = p.text("name");
    if (sid.empty() || name.empty()) return;
    std::int64_t price = 0, fee = 0;
    try {
        price = p.whole("default_price_cents");
        fee = p.whole("cert_fee_cents");
    } catch (const std::invalid_argument&) {
        // One unreadable amount zeroes both: a price of 4500 with a fee of "abc" stores 0 and 0,
        // and the service still gets its entry.
        price = fee = 0;
    }
    store::WriteGroup g(db);
    Json list = store::get_services(db);
    if (!list.is_object()) list = Json::object();
    Json entry = Json::object();
    // Events carry cents, the list holds whole units: 4550 becomes 45.5.
    entry["price"] = static_cast<double>(price) / 100.0;
    entry["cert_fee"] = static_cast<double>(fee) / 100.0;
    entry["service_id"] = sid;
    list[name] = std::move(entry);
    store::set_services(db, list);
    g.commit();
}

void _delete_service(store::Db& db, const Payload& p) {
    std::string sid = p.text("service_id");
    std::string name = p.text("name");
    if (sid.empty() && name.empty()) return;
    Json list = store::get_services(db);
    if (!list.is_object()) return;
    Json kept = Json::object();
    bool removed = false;
    for (auto it = list.begin(); it != list.end(); ++it) {
        bool id_match = false;
        // An entry that is not an object has no id to compare, so only its name can match.
        if (!sid.empty() && it.value().is_object()) {
            auto s = it.value().find("service_id");
            id_match = s != it.value().end() && s->is_string() && s->get<std::string>() == sid;
        }
        if (id_match || (!name.empty() && it.key() == name)) {
            removed = true;
            continue;
        }
        kept[it.key()] = it.value();
    }
    // With no match the stored list is left unwritten.
    if (!removed) return;
    store::WriteGroup g(db);
    store::set_services(db, kept);
    g.commit();
}

}  // namespace velmora::sync
