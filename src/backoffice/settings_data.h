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

// One row of the services grid as built from the stored list.
struct ServiceRow {
    std::string orig_name;   // the name the row was built with
    std::string service_id;  // empty when the entry had none
    std::string name_text, price_text, fee_text;
};
std::vector<ServiceRow> service_rows(const Json& services);

// For each shown row, the index in `stored` of the entry it stands for, -1
// when that entry is gone: by id first, then by name among the entries no
// row took by id (a row without id, or an entry added again under its name).
std::vector<int> match_service_rows(const std::vector<ServiceRow>& shown, const std::vector<ServiceRow>& stored);

// A row as the clerk left it: what it showed (`shown`) and what its entries
// hold now.
struct ServiceEdit {
    ServiceRow shown;
    std::string name_text, price_text, fee_text;
};
// Whether the clerk changed the name (a blank name keeps it), the price or
// the fee; amounts by their whole cents, so "51.750" is no change of 51.75.
bool service_edited(const ServiceEdit& e);

// "Add Service": replaces the entry of that name where it stands (new id) or
// appends it; queues its upsert. `name` must be trimmed and not empty.
void add_service(store::Db& db, const std::string& name, const std::string& price_text,
                 const std::string& fee_text);
// "✕": removes the name from the stored list when there, and queues the
// delete with the row's id (a new one when it had none).
void delete_service(store::Db& db, const ServiceRow& row);

// A row the clerk changed whose stored entry changed too since the page
// showed it; `stored` is that entry now.
struct ServiceConflict {
    std::size_t row = 0;
    ServiceRow stored;
};
struct ServiceSave {
    // Not empty: nothing was written; each needs the clerk's word first.
    std::vector<ServiceConflict> conflicts;
    std::vector<std::string> saved;    // names written and queued, in row order
    std::vector<std::string> removed;  // changed rows deleted on another computer: not written
};
// "Save Changes": only the rows the clerk changed are written, each where
// its stored entry stands (a rename keeps the id; a changed row taking the
// name of another entry replaces it), one upsert queued per row; the rest of
// the stored list stays as it is.
ServiceSave save_services(store::Db& db, const std::vector<ServiceEdit>& rows);

// The question of a conflict: "Smog Test was changed on another computer to
// $49.00. Save your $54.99?" (the name and the fee join in when they differ).
std::string service_conflict_question(const ServiceEdit& mine, const ServiceRow& stored);

}  // namespace velmora::backoffice
