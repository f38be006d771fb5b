/*
 * Builds the JSON payloads of outgoing events for documents, customers, services and payments, and
 * queues those of a whole document. enqueue_document shows the full path: it loads the invoice and
 * its lines, shapes them with the payload functions and appends them, together with a customer
 * event, in one WriteGroup. Line and service prices are dollars until to_cents converts them in
 * the payload, while invoice and payment amounts are passed on as cents. The payload functions
 * only build values; nothing is queued before enqueue.
 */
#include "sync/payloads.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "store/settings.h"
#include "sync/engine.h"

namespace velmora::sync {

// Rounds half away from zero on the decimal text instead of the binary value. 1.005 prints as
// "1.005", so whole is 1 and frac is 0, 0, 5, giving 100 + 1 = 101 cents; 1.005 * 100.0 lands just
// under 100.5 and would round to 100. NaN and infinities give 0.
std::int64_t to_cents(double dollars) {
    if (!std::isfinite(dollars)) return 0;
    // Below this limit whole * 100 stays under 1e17, well inside int64.
    if (std::fabs(dollars) >= 1e15) return static_cast<std::int64_t>(std::llround(dollars * 100.0));
    // The shortest decimal text that reads back as this double is the amount
    // as it was typed (19.99, not 19.989999...), so round that text.
    char buf[64];
    // The fixed format rules out exponents, which the digit loops would misread. A tiny amount can
    // need more than 64 characters; to_chars then fails and llround gives 0 for it.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, dollars, std::chars_format::fixed);
    if (ec != std::errc()) return static_cast<std::int64_t>(std::llround(dollars * 100.0));
    std::string_view s(buf, static_cast<size_t>(end - buf));
    bool neg = false;
    // The sign is set aside so that rounding works on the magnitude: -1.005 gives -101, the mirror
    // of 1.005.
    if (!s.empty() && s.front() == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    std::int64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] != '.'; ++i) whole = whole * 10 + (s[i] - '0');
    int frac[3] = {0, 0, 0};
    // Places that are not in the text stay 0: "19.9" gives 1900 + 90 + 0 = 1990.
    if (i < s.size()) {
        ++i;
        for (int k = 0; k < 3 && i < s.size(); ++k, ++i) frac[k] = s[i] - '0';
        // Digits past the third only matter when the third is exactly 5 and
        // the rest are zero, which still rounds up (half away from zero).
    }
    std::int64_t cents = whole * 100 + frac[0] * 10 + frac[1];
    if (frac[2] >= 5) ++cents;
    return neg ? -cents : cents;
}

double round_to_cent(double dollars) {
    // 9e13 dollars are 9e15 cents, just under 2^53, so below this limit the cent count is exact as
    // a double. Larger and non-finite values come back unchanged.
    if (!std::isfinite(dollars) || std::fabs(dollars) >= 9e13) return dollars;
    return static_cast<double>(to_cents(dollars)) / 100.0;
}

Json invoice_payload(const InvoiceFields& f) {
    Json p = Json::object();
    p["invoice_id"] = f.invoice_id;
    p["invoice_number"] = f.invoice_number;
    p["customer_id"] = f.customer_id;
    p["customer_name"] = f.customer_name;
    p["first_name"] = f.first_name;
    p["last_name"] = f.last_name;
    p["company_name"] = f.company_name;
    p["invoice_date"] = f.invoice_date;
    p["plate"] = f.plate;
    p["vin"] = f.vin;
    p["year"] = f.year;
    p["make"] = f.make;
    p["model"] = f.model;
    p["amount_cents"] = f.amount_cents;
    p["payment_method"] = f.payment_method;
    p["status"] = f.status;
    p["finalized"] = !f.is_estimate;
    p["notes"] = f.notes;
    if (f.item_ids) p["item_ids"] = *f.item_ids;
    return p;
}

// Overwrites three members of the ordinary payload: the number is 0 whatever the document has, an
// empty status becomes PAID, and finalized is the number 0 or 1 instead of a boolean. The rest,
// item_ids included, stays as invoice_payload set it.
Json repair_invoice_payload(const InvoiceFields& f) {
    Json p = invoice_payload(f);
    p["invoice_number"] = 0;
    p["status"] = f.status.empty() ? std::string("PAID") : f.status;
    p["finalized"] = f.is_estimate ? 0 : 1;
    return p;
}

Json invoice_item_payload(const std::string& invoice_id, const LineFields& l) {
    Json p = Json::object();
    // A new id exists only in this payload. The line itself is not changed, so a second call for a
    // line without an id makes a different one.
    p["item_id"] = l.remote_item_id.empty() ? store::new_uuid() : l.remote_item_id;
    p["invoice_id"] = invoice_id;
    p["vehicle_id"] = "";
    p["name"] = l.service;
    p["price"] = to_cents(l.price);
    p["vin"] = l.vin;
    p["plate"] = l.plate;
    p["odometer"] = l.odometer;
    p["year"] = l.year;
    p["make"] = l.make;
    p["model"] = l.model;
    p["result"] = l.result;
    p["cert"] = l.cert;
    p["discount"] = to_cents(l.discount);
    return p;
}

// The name is passed apart from the fields because the two may disagree: enqueue_document gives
// the document's name with the stored customer's contact data.
Json customer_payload(const std::string& customer_id, const std::string& name,
                      const store::CustomerFields& c) {
    Json p = Json::object();
    p["customer_id"] = customer_id;
    p["name"] = name;
    p["first_name"] = c.first_name;
    p["last_name"] = c.last_name;
    p["company_name"] = c.company_name;
    p["phone"] = store::format_phone(c.phone);
    p["email"] = c.email;
    p["address"] = c.address;
    p["city"] = c.city;
    p["state"] = c.state;
    p["zip"] = c.zip;
    return p;
}

std::string document_customer_event_name(const store::CustomerFields& c) {
    return store::display_customer_name(c.first_name, c.last_name, c.company_name);
}

// Leaves the company out, unlike the document variant. A last name alone comes out without the
// leading space, and a customer with only a company name gets an empty text.
std::string dialog_customer_event_name(const store::CustomerFields& c) {
    return store::trim(c.first_name + " " + c.last_name);
}

namespace {
// Upsert and delete both take their id from here, so an entry that carries one is addressed by the
// same id in both. An entry that is no object, or whose service_id is missing, empty or not a
// string, gets a fresh UUID.
std::string entry_id(const Json& entry) {
    if (entry.is_object()) {
        auto it = entry.find("service_id");
        if (it != entry.end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
    }
    return store::new_uuid();
}
}  // namespace

Json service_upsert_payload(const std::string& name, const Json& entry) {
    Json p = Json::object();
    p["service_id"] = entry_id(entry);
    p["name"] = name;
    p["service_type"] = "";
    p["default_price_cents"] = to_cents(store::json_number(entry, "price", 0.0));
    p["cert_fee_cents"] = to_cents(store::json_number(entry, "cert_fee", 0.0));
    return p;
}

Json service_delete_payload(const std::string& name, const Json& entry) {
    Json p = Json::object();
    p["service_id"] = entry_id(entry);
    p["name"] = name;
    return p;
}

// Throws when no row matches, so a caller never works on a blank document. Columns are read by
// position, so a change to the SELECT list must be carried through to the indexes below.
InvoiceFields load_invoice_fields(store::Db& db, const std::string& invoice_id) {
    SQLite::Statement q(db,
                        "SELECT invoice_id, invoice_number, customer_id, customer_name, first_name,"
                        " last_name, company_name, invoice_date, plate, vin, year, make, model,"
                        " amount_cents, payment_method, status, is_estimate, notes"
                        " FROM invoices WHERE invoice_id = ?");
    q.bind(1, invoice_id);
    if (!q.executeStep()) throw std::runtime_error("document " + invoice_id + " is not stored");
    InvoiceFields f;
    f.invoice_id = q.getColumn(0).getString();
    f.invoice_number = q.getColumn(1).getInt64();
    f.customer_id = q.getColumn(2).getString();
    f.customer_name = q.getColumn(3).getString();
    f.first_name = q.getColumn(4).getString();
    f.last_name = q.getColumn(5).getString();
    f.company_name = q.getColumn(6).getString();
    f.invoice_date = q.getColumn(7).getString();
    f.plate = q.getColumn(8).getString();
    f.vin = q.getColumn(9).getString();
    f.year = q.getColumn(10).getString();
    f.make = q.getColumn(11).getString();
    f.model = q.getColumn(12).getString();
    f.amount_cents = q.getColumn(13).getInt64();
    f.payment_method = q.getColumn(14).getString();
    f.status = q.getColumn(15).getString();
    f.is_estimate = q.getColumn(16).getInt() != 0;
    f.notes = q.getColumn(17).getString();
    return f;
}

// A document without lines gives an empty vector, not an error. Sorting by id fixes the order in
// which enqueue_document queues the item events.
std::vector<LineFields> load_line_fields(store::Db& db, const std::string& invoice_id) {
    SQLite::Statement q(db,
                        "SELECT remote_item_id, service, price, discount, vin, plate, odometer,"
                        " year, make, model, result, cert FROM invoice_lines"
                        " WHERE invoice_id = ? ORDER BY id");
    q.bind(1, invoice_id);
    std::vector<LineFields> out;
    while (q.executeStep()) {
        LineFields l;
        l.remote_item_id = q.getColumn(0).getString();
        l.service = q.getColumn(1).getString();
        l.price = q.getColumn(2).getDouble();
        l.discount = q.getColumn(3).getDouble();
        l.vin = q.getColumn(4).getString();
        l.plate = q.getColumn(5).getString();
        l.odometer = q.getColumn(6).getString();
        l.year = q.getColumn(7).getString();
        l.make = q.getColumn(8).getString();
        l.model = q.getColumn(9).getString();
        l.result = q.getColumn(10).getString();
        l.cert = q.getColumn(11).getString();
        out.push_back(std::move(l));
    }
    return out;
}

void enqueue_document(store::Db& db, const std::string& invoice_id) {
    // The enqueue calls below join this group, so the document's events are committed together.
    // Loading comes first: a document that is not stored throws before anything is queued.
    store::WriteGroup g(db);
    InvoiceFields f = load_invoice_fields(db, invoice_id);
    std::vector<LineFields> lines = load_line_fields(db, invoice_id);
    // Lines without an id get a new one in their payload: no list then.
    std::vector<std::string> ids;
    for (const LineFields& l : lines)
        if (!l.remote_item_id.empty()) ids.push_back(l.remote_item_id);
    // Also true for a document without lines (0 == 0), which sends an empty list. With 3 lines and
    // 2 ids the list is left out, since it would miss the third item.
    if (ids.size() == lines.size()) f.item_ids = ids;
    enqueue(db, "invoice", "upsert", invoice_payload(f));
    for (const LineFields& l : lines)
        enqueue(db, "invoice_item", "upsert", invoice_item_payload(invoice_id, l));

    store::CustomerFields c;
    c.first_name = f.first_name;
    c.last_name = f.last_name;
    c.company_name = f.company_name;
    // A stored row replaces all of c, names included. Without one, only the names taken from the
    // document are filled in.
    if (auto stored = store::load_customer_fields(db, f.customer_id)) c = *stored;
    // The event names the customer as the document does; the stored row may
    // be an earlier customer matched by name key under other names.
    store::CustomerFields on_doc;
    on_doc.first_name = f.first_name;
    on_doc.last_name = f.last_name;
    on_doc.company_name = f.company_name;
    const std::string name =
        f.customer_name.empty() ? document_customer_event_name(on_doc) : f.customer_name;
    enqueue(db, "customer", "upsert", customer_payload(f.customer_id, name, c));
    g.commit();
}

Json account_payment_payload(const store::Payment& p) {
    Json j = Json::object();
    j["payment_id"] = p.payment_id;
    j["account_name"] = p.account_name;
    // Passed on without to_cents, which would multiply it by 100.
    j["amount_cents"] = p.amount;
    j["date"] = p.date;
    j["note"] = p.note;
    return j;
}

}  // namespace velmora::sync
