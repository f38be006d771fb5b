#pragma once
// Payloads of the events this program pushes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/accounts.h"
#include "store/db.h"
#include "store/records.h"

namespace velmora::sync {

using Json = nlohmann::ordered_json;

// Dollars to whole cents, rounded to the nearest cent (half away from zero)
// on the amount's shortest decimal form, so 1.15 gives 115 and 4.35 gives 435.
std::int64_t to_cents(double dollars);
// Dollars rounded to the cent the same way, as dollars: what a line may hold.
// Amounts from 9e13 dollars on (no longer exact in cents) and non-finite ones
// come back as they are.
double round_to_cent(double dollars);

struct InvoiceFields {
    std::string invoice_id;
    std::int64_t invoice_number = 0;
    std::string customer_id;
    std::string customer_name;
    std::string first_name, last_name, company_name;
    std::string invoice_date;
    std::string plate, vin, year, make, model;
    std::int64_t amount_cents = 0;
    std::string payment_method;
    std::string status;
    bool is_estimate = false;
    std::string notes;
    // The ids of the document's lines as pushed with it; other computers
    // remove its lines that are not listed. Absent: nothing is removed.
    std::optional<std::vector<std::string>> item_ids;
};

struct LineFields {
    std::string remote_item_id;  // empty: a new id is made for the payload
    std::string service;
    double price = 0.0;     // dollars
    double discount = 0.0;  // dollars
    std::string vin, plate, odometer, year, make, model;
    std::string result, cert;
};

// "invoice" / "upsert" as queued by a save: `finalized` true/false.
Json invoice_payload(const InvoiceFields& f);
// The form the number repair queues: number 0, status "PAID" when empty,
// `finalized` 1/0.
Json repair_invoice_payload(const InvoiceFields& f);
// "invoice_item" / "upsert" for one line of document `invoice_id`.
Json invoice_item_payload(const std::string& invoice_id, const LineFields& l);
// "customer" / "upsert". `name` as the caller's rule gives it (see below).
Json customer_payload(const std::string& customer_id, const std::string& name,
                      const store::CustomerFields& c);
// Name for a customer event queued with a saved document: company, else first
// and last, else "Customer".
std::string document_customer_event_name(const store::CustomerFields& c);
// Name for a customer event from the customer dialog: first and last joined,
// trimmed (may be empty).
std::string dialog_customer_event_name(const store::CustomerFields& c);
// "service" / "upsert" and "service" / "delete" from a price-list entry
// (`price`, `cert_fee` in dollars, optional `service_id`). An entry without
// an id gets a new UUID in the payload.
Json service_upsert_payload(const std::string& name, const Json& entry);
Json service_delete_payload(const std::string& name, const Json& entry);
// "account_payment" / "upsert": `payment_id`, `account_name`, `amount_cents`,
// `date`, `note`.
Json account_payment_payload(const store::Payment& p);

// Stored rows as payload fields. Throw when the document is missing.
InvoiceFields load_invoice_fields(store::Db& db, const std::string& invoice_id);
std::vector<LineFields> load_line_fields(store::Db& db, const std::string& invoice_id);
// Queue the events of a saved document: its invoice, one item per line in
// line order, then its customer (document name rule). One commit.
void enqueue_document(store::Db& db, const std::string& invoice_id);

}  // namespace velmora::sync
