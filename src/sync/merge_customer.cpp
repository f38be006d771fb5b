// Merge rules of pulled customers and vehicles.
#include <string>

#include "store/records.h"
#include "sync/log.h"
#include "sync/merge.h"
#include "sync/merge_util.h"
#include "sync/payload.h"

namespace velmora::sync {

using store::trim;

void _merge_customer(store::Db& db, const Payload& p) {
    // upsert_customer writes one statement whichever way it matches.
    store::SingleWrite g(db);
    std::string first = p.text("first_name");
    std::string last = p.text("last_name");
    std::string company = p.text("company_name");
    std::string full = trim(p.text("name"));
    if (!full.empty() && first.empty() && last.empty()) split_name(full, first, last);
    std::string cid = trim(p.text("customer_id"));
    // Nothing to match a nameless customer by: an id drawn from the event
    // makes a repeated application find the same row instead of a new one.
    if (cid.empty() && first.empty() && last.empty() && company.empty())
        cid = name_uuid("customer-event:" + p.dump());
    log_line("[Sync]   -> customer cid='" + cid + "' first='" + first + "' last='" + last +
             "' company='" + company + "'");
    store::CustomerFields c;
    c.first_name = first;
    c.last_name = last;
    c.company_name = company;
    c.phone = store::format_phone(p.text("phone"));
    c.email = p.text("email");
    c.address = p.text("address");
    c.city = p.text("city");
    c.state = p.text("state");
    c.zip = p.text("zip");
    std::string rid = store::upsert_customer(db, c, 1, cid);
    log_line("[Sync]   -> customer upsert result cid='" + rid + "'");
    g.commit();
}

void _delete_customer(store::Db& db, const Payload& p) {
    std::string cid = p.text("customer_id");
    if (cid.empty()) return;
    store::WriteGroup g(db);
    // Vehicles refer to the customer; they go first. Documents stay.
    {
        auto dv = db.cached("DELETE FROM vehicles WHERE customer_id = ?");
        dv->bind(1, cid);
        dv->exec();
    }
    {
        auto dc = db.cached("DELETE FROM customers WHERE customer_id = ?");
        dc->bind(1, cid);
        dc->exec();
    }
    g.commit();
}

void _merge_vehicle(store::Db& db, const Payload& p) {
    std::string cid = p.text("customer_id");
    if (cid.empty()) return;
    store::WriteGroup g(db);
    store::upsert_vehicle(db, cid, p.text("vin"), p.text("plate"),
                          p.text("make"), p.text("model"), p.text("year"),
                          p.text("vehicle_id"));
    g.commit();
}

}  // namespace velmora::sync
