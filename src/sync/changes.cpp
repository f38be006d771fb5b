/*
 * Collects the ids a pull touched and merges the sets of successive passes. Within each kind an id
 * is either changed or removed, whichever was reported last. Once the total passes kMaxListed the
 * lists are dropped and only too_many remains, which later additions cannot undo.
 */
#include "sync/changes.h"

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

namespace velmora::sync {

void PulledChangeIds::change(const std::string& id) {
    if (id.empty()) return;
    removed.erase(id);
    changed.insert(id);
}

void PulledChangeIds::remove(const std::string& id) {
    if (id.empty()) return;
    changed.erase(id);
    removed.insert(id);
}

std::size_t PassChanges::size() const {
    return documents.size() + customers.size() + services.size() + vehicle_customers.size() +
           vehicle_vins.size();
}

void PassChanges::add(const PassChanges& later) {
    if (too_many || later.too_many) {
        *this = PassChanges{};
        too_many = true;
        return;
    }
    for (const auto& pair : {std::pair{&documents, &later.documents}, std::pair{&customers, &later.customers},
                       std::pair{&services, &later.services}}) {
        // Goes through change and remove so that the later set wins: an id changed here and
        // removed in `later` ends up in removed only.
        for (const auto& id : pair.second->changed) pair.first->change(id);
        for (const auto& id : pair.second->removed) pair.first->remove(id);
    }
    vehicle_customers.insert(later.vehicle_customers.begin(), later.vehicle_customers.end());
    vehicle_vins.insert(later.vehicle_vins.begin(), later.vehicle_vins.end());
    unnamed_customer = unnamed_customer || later.unnamed_customer;
    check_size();
}

void PassChanges::check_size() {
    // 3000 ids are still listed; one more drops them all. Vehicle customers and VINs count too.
    if (too_many || size() <= kMaxListed) return;
    *this = PassChanges{};
    too_many = true;
}

void PassChanges::add_customers_of_documents(store::Db& db) {
    if (too_many || documents.changed.empty()) return;
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& id : documents.changed) ids.push_back(id);
    SQLite::Statement q(db,
                        "SELECT DISTINCT i.customer_id FROM json_each(?) AS k"
                        " JOIN invoices AS i ON i.invoice_id = k.value WHERE i.customer_id <> ''");
    // The default handler throws on invalid UTF-8; this one substitutes the bad bytes.
    q.bind(1, ids.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    while (q.executeStep()) {
        // A customer reported as removed stays removed, even if a changed document still names it.
        const std::string cid = q.getColumn(0).getString();
        // The document rule may have stored this customer, or its vehicle.
        if (!customers.removed.count(cid)) customers.change(cid);
        vehicle_customers.insert(cid);
    }
    check_size();
}

}  // namespace velmora::sync
