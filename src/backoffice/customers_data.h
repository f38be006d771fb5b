#pragma once
// The customers screen's data: the sorted rows with their search texts, the
// edit, the profile and the local part of a deletion. No widgets here.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backoffice/doc_list_data.h"
#include "store/db.h"
#include "store/records.h"

namespace velmora::backoffice {

enum CustomerColumn : int { CusName, CusCompany, CusPhone, CusEmail, CusCity, kCustomerColumnCount };

struct CustomerColumnSpec {
    const char* caption;
    int width;  // pixels
};
extern const std::array<CustomerColumnSpec, kCustomerColumnCount> kCustomerColumns;

struct CustomerRow {
    std::string customer_id;
    std::array<std::string, kCustomerColumnCount> cells;
    std::string sort_key;  // last name, else company, else first name
};

// Every customer, by the sort key (last name, else company, else first name)
// in byte order. `search` gets one lower-cased text per row: the person's
// name, a space, the company, a space and the phone.
std::vector<CustomerRow> load_customers(store::Db& db, std::vector<std::string>& search);
// The same for the customers of `ids` that are stored, in no set order.
std::vector<CustomerRow> load_customer_rows(store::Db& db, const std::vector<std::string>& ids,
                                            std::vector<std::string>& search);

// The person's name: first and last joined by a space, trimmed.
std::string person_name(const std::string& first, const std::string& last);

struct CustomerRecord {
    std::string customer_id;
    store::CustomerFields f;
};
std::optional<CustomerRecord> load_customer(store::Db& db, const std::string& customer_id);

// What the edit dialog's entries hold, before the Save rules.
struct CustomerEdit {
    std::string first, last, company, phone, email, address, city, state, zip;
};
// The Save rules: names, address, city and state trimmed and upper-cased,
// the phone formatted, email and ZIP trimmed.
store::CustomerFields normalize_customer_edit(const CustomerEdit& e);
// False when first, last and company are all empty (nothing may be saved).
bool has_customer_name(const store::CustomerFields& f);
// The row written and its "customer" / "upsert" event queued, in one
// transaction. Throws, with nothing written, on failure.
void save_customer_edit(store::Db& db, const std::string& customer_id,
                        const store::CustomerFields& f);

struct ProfileDoc {
    std::string type, date, number, plate, vehicle, total, status;
};
struct CustomerProfile {
    CustomerRecord customer;
    std::vector<ProfileDoc> docs;  // newest invoice_date first
    std::int64_t invoiced_cents = 0;  // documents that are not estimates
};
std::optional<CustomerProfile> load_customer_profile(store::Db& db, const std::string& customer_id);

std::int64_t count_customer_documents(store::Db& db, const std::string& customer_id);

// The customer's documents with their lines, vehicles and row, and their
// queued events, in one transaction (children first). With `server_error`,
// the service did not take the deletion; with `queued_before`, the customer
// had queued events when it was asked (sync::has_queued_customer_events), and
// a push of them may store it again after the delete. Either way the deletion
// is remembered in the same transaction, to be sent again by the sync engine
// after its push. Returns the stored PDF paths of the deleted documents, to
// be removed once committed. Throws, with nothing deleted, on failure.
std::vector<std::string> delete_customer_rows(store::Db& db, const std::string& customer_id,
                                              const std::string* server_error = nullptr,
                                              bool queued_before = false);

}  // namespace velmora::backoffice
