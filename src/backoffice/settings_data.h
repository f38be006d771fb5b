#pragma once
// The business record and the price list as the settings pages write them.
// No widgets here; each writer runs in one transaction and throws, with
// nothing stored, on failure.
#include <string>
#include <vector>

#include "store/db.h"
#include "store/settings.h"

namespace velmora::backoffice {

using Json = store::Json;

// What the Business Info page shows: the seven grid fields (in their order:
// name, address_line1, address_line2, phone, email, ard, card_fee), the logo
// path and the notice.
struct BusinessForm {
    std::string name, address_line1, address_line2, phone, email, ard, card_fee;
    std::string logo_path, invoice_notice;
};
BusinessForm business_form(const Json& rec);  // card fee as "5.0"
// From the defaults: the fields trimmed, the card fee read as a decimal
// number (5.0 when it does not read), nothing else carried over.
Json business_record(const BusinessForm& f);

// Text of a price or fee entry: 0 when empty or not a decimal number.
double amount_or_zero(const std::string& text);

// One row of the services grid as shown.
struct ServiceRow {
    std::string orig_name;   // the name the row was built with
    std::string service_id;  // empty when the entry had none
    std::string name_text, price_text, fee_text;
};
std::vector<ServiceRow> service_rows(const Json& services);

// "Add Service": replaces the entry of that name where it stands (new id) or
// appends it; queues its upsert. `name` must be trimmed and not empty.
void add_service(store::Db& db, const std::string& name, const std::string& price_text,
                 const std::string& fee_text);
// "✕": removes the name from the stored list when there, and queues the
// delete with the row's id (a new one when it had none).
void delete_service(store::Db& db, const ServiceRow& row);

// "Save Changes": the list built from the rows in order (a blank name keeps
// the row's own name, a later row of the same name replaces an earlier one),
// one upsert queued per row. Entries stored since the rows were built (a
// pull: neither their name nor their id belongs to a row) are kept after
// them and not queued again; their names are returned.
std::vector<std::string> save_services(store::Db& db, const std::vector<ServiceRow>& rows);

}  // namespace velmora::backoffice
