#include "backoffice/settings_data.h"

#include <set>

#include "documents/lines.h"
#include "store/records.h"
#include "sync/engine.h"
#include "sync/payloads.h"

namespace velmora::backoffice {

BusinessForm business_form(const Json& rec) {
    BusinessForm f;
    f.name = store::json_text(rec, "name");
    f.address_line1 = store::json_text(rec, "address_line1");
    f.address_line2 = store::json_text(rec, "address_line2");
    f.phone = store::json_text(rec, "phone");
    f.email = store::json_text(rec, "email");
    f.ard = store::json_text(rec, "ard");
    auto it = rec.find("card_fee");
    if (it != rec.end() && it->is_number())
        f.card_fee = documents::decimal_text(it->get<double>());
    else if (it != rec.end() && it->is_string())
        f.card_fee = it->get<std::string>();
    else
        f.card_fee = documents::decimal_text(documents::kDefaultCardFee);
    f.logo_path = store::json_text(rec, "logo_path");
    f.invoice_notice = store::json_text(rec, "invoice_notice");
    return f;
}

Json business_record(const BusinessForm& f) {
    Json rec = store::default_business();
    rec["name"] = store::trim(f.name);
    rec["address_line1"] = store::trim(f.address_line1);
    rec["address_line2"] = store::trim(f.address_line2);
    rec["phone"] = store::trim(f.phone);
    rec["email"] = store::trim(f.email);
    rec["ard"] = store::trim(f.ard);
    rec["card_fee"] = documents::read_decimal(f.card_fee).value_or(documents::kDefaultCardFee);
    rec["logo_path"] = store::trim(f.logo_path);
    rec["invoice_notice"] = store::trim(f.invoice_notice);
    return rec;
}

double amount_or_zero(const std::string& text) { return documents::read_decimal(text).value_or(0.0); }

namespace {

std::string id_of(const Json& entry) {
    return entry.is_object() ? store::json_text(entry, "service_id") : std::string();
}

Json entry_of(double price, double fee, const std::string& id) {
    Json e = Json::object();
    e["price"] = price;
    e["cert_fee"] = fee;
    e["service_id"] = id;
    return e;
}

}  // namespace

std::vector<ServiceRow> service_rows(const Json& services) {
    std::vector<ServiceRow> rows;
    if (!services.is_object()) return rows;
    for (auto it = services.begin(); it != services.end(); ++it) {
        ServiceRow r;
        r.orig_name = it.key();
        r.service_id = id_of(it.value());
        r.name_text = it.key();
        r.price_text = documents::decimal_text(store::json_number(it.value(), "price", 0.0));
        r.fee_text = documents::decimal_text(store::json_number(it.value(), "cert_fee", 0.0));
        rows.push_back(std::move(r));
    }
    return rows;
}

void add_service(store::Db& db, const std::string& name, const std::string& price_text,
                 const std::string& fee_text) {
    store::WriteGroup g(db);
    Json list = store::get_services(db);
    if (!list.is_object()) list = Json::object();
    // Assigning an existing key keeps its place in the ordered object.
    list[name] = entry_of(amount_or_zero(price_text), amount_or_zero(fee_text), store::new_uuid());
    store::set_services(db, list);
    sync::enqueue(db, "service", "upsert", sync::service_upsert_payload(name, list[name]));
    g.commit();
}

void delete_service(store::Db& db, const ServiceRow& row) {
    store::WriteGroup g(db);
    Json list = store::get_services(db);
    if (list.is_object() && list.contains(row.orig_name)) {
        list.erase(row.orig_name);
        store::set_services(db, list);
    }
    Json entry = Json::object();
    entry["service_id"] = row.service_id;  // empty: the payload gets a new id
    sync::enqueue(db, "service", "delete", sync::service_delete_payload(row.orig_name, entry));
    g.commit();
}

std::vector<std::string> save_services(store::Db& db, const std::vector<ServiceRow>& rows) {
    store::WriteGroup g(db);
    const Json stored = store::get_services(db);
    Json list = Json::object();
    std::set<std::string> row_names, row_ids;
    for (const ServiceRow& r : rows) {
        row_names.insert(r.orig_name);
        if (!r.service_id.empty()) row_ids.insert(r.service_id);
        std::string name = store::trim(r.name_text);
        if (name.empty()) name = r.orig_name;
        const std::string id = r.service_id.empty() ? store::new_uuid() : r.service_id;
        list[name] = entry_of(amount_or_zero(r.price_text), amount_or_zero(r.fee_text), id);
        sync::enqueue(db, "service", "upsert", sync::service_upsert_payload(name, list[name]));
    }
    // What reached the list after the grid was built (a pull) is not the
    // user's to drop unseen.
    std::vector<std::string> kept;
    if (stored.is_object()) {
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            const std::string id = id_of(it.value());
            if (row_names.count(it.key()) || (!id.empty() && row_ids.count(id))) continue;
            if (list.contains(it.key())) continue;
            list[it.key()] = it.value();
            kept.push_back(it.key());
        }
    }
    store::set_services(db, list);
    g.commit();
    return kept;
}

}  // namespace velmora::backoffice
