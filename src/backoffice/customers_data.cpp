/*
 * Reads and writes customers in the local SQLite store and shapes them for the table, the edit
 * dialog and the profile. Both list loaders select the same eight columns in the same order and
 * hand their statement to one reader, which builds each row and its search text at the same index.
 * An edit is meant to pass through the normalizer and the name check first, because the save
 * function does neither itself. Saving and deleting each run in one write group, so their changes
 * to rows and to the sync queue take effect together at commit.
 */
#include "backoffice/customers_data.h"

#include <SQLiteCpp/Statement.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "store/sync_queue.h"
#include "sync/engine.h"
#include "sync/payloads.h"

namespace velmora::backoffice {

const std::array<CustomerColumnSpec, kCustomerColumnCount> kCustomerColumns = {{
    {"Name", 200},
    {"Company", 180},
    {"Phone", 130},
    {"Email", 200},
    {"City", 150},
}};

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The view points into SQLite's own buffer and is valid just until the statement steps again, so
// callers copy it at once. getText() runs before getBytes() so that the length is that of the text
// form; a NULL column gives an empty view.
std::string_view col_text(SQLite::Statement& q, int i) {
    const SQLite::Column c = q.getColumn(i);
    const char* p = c.getText();
    return std::string_view(p, static_cast<std::size_t>(c.getBytes()));
}

// Trimming the joined text also covers a missing part: "" and "SMITH" give " SMITH", then "SMITH",
// and two empty parts give "". Blanks inside the text stay.
std::string trimmed_join(std::string_view a, std::string_view b) {
    std::string s;
    s.reserve(a.size() + b.size() + 1);
    s.append(a);
    s.push_back(' ');
    s.append(b);
    std::size_t from = 0, to = s.size();
    while (from < to && is_blank(s[from])) ++from;
    while (to > from && is_blank(s[to - 1])) --to;
    // With nothing to trim, the buffer is handed back without a second copy.
    if (from == 0 && to == s.size()) return s;
    return s.substr(from, to - from);
}

std::string upper_trim(const std::string& s) { return store::to_upper(store::trim(s)); }

}  // namespace

std::string person_name(const std::string& first, const std::string& last) {
    return trimmed_join(first, last);
}

namespace {

// One expression serves both as the last selected column and as the ORDER BY, so the key kept in a
// row is the one it was sorted by. With an empty last name, company "ACME" and first name "JO",
// the row sorts under "ACME".
const char* const kSortKey =
    "CASE WHEN last_name <> '' THEN last_name WHEN company_name <> '' THEN company_name "
    "ELSE first_name END";

// Reads columns by position: 0 is the id, 1 to 6 the shown values, 7 the sort key. A change to
// either SELECT list must be made in the other and here. On return search[i] belongs to rows[i],
// which the model relies on.
std::vector<CustomerRow> read_customers(SQLite::Statement& q, std::vector<std::string>& search) {
    std::vector<CustomerRow> rows;
    search.clear();
    while (q.executeStep()) {
        // This reference lasts until the next emplace_back, which may move the rows, so it is used
        // within this step alone.
        CustomerRow& r = rows.emplace_back();
        r.customer_id = std::string(col_text(q, 0));
        auto& c = r.cells;
        c[CusName] = trimmed_join(col_text(q, 1), col_text(q, 2));
        c[CusCompany] = std::string(col_text(q, 3));
        c[CusPhone] = std::string(col_text(q, 4));
        c[CusEmail] = std::string(col_text(q, 5));
        c[CusCity] = std::string(col_text(q, 6));
        r.sort_key = std::string(col_text(q, 7));
        // The separators are added even around an empty part: name "ANN LEE", no company and phone
        // "555" give "ann lee  555" with two spaces. The lower-casing comes last so that it covers
        // the whole text.
        std::string& s = search.emplace_back();
        s.reserve(c[CusName].size() + c[CusCompany].size() + c[CusPhone].size() + 2);
        s.append(c[CusName]);
        s.push_back(' ');
        s.append(c[CusCompany]);
        s.push_back(' ');
        s.append(c[CusPhone]);
        lower_utf8(s);
    }
    return rows;
}

}  // namespace

std::vector<CustomerRow> load_customers(store::Db& db, std::vector<std::string>& search) {
    // BINARY collation: plain byte order of the key.
    auto q = db.cached(std::string("SELECT customer_id, first_name, last_name, company_name, phone, email, city, ") +
                       kSortKey + " FROM customers ORDER BY " + kSortKey);
    return read_customers(*q, search);
}

// An id that is not stored yields no row, and an id given twice yields one, so the result can be
// shorter than `ids`. The caller has to match rows by customer_id, not by position.
std::vector<CustomerRow> load_customer_rows(store::Db& db, const std::vector<std::string>& ids,
                                            std::vector<std::string>& search) {
    // Cleared before the early return, so that an empty request does not leave old texts beside an
    // empty list of rows.
    search.clear();
    if (ids.empty()) return {};
    nlohmann::json list = nlohmann::json::array();
    for (const auto& id : ids) list.push_back(id);
    SQLite::Statement q(db, std::string("SELECT customer_id, first_name, last_name, company_name, phone, email, "
                                        "city, ") +
                                kSortKey + " FROM customers WHERE customer_id IN (SELECT value FROM json_each(?))");
    // The ids travel as one JSON array in a single parameter, so the SQL is the same for any
    // number of them. The replace handler keeps dump() from throwing on an id that is not valid
    // UTF-8, which would lose the whole batch.
    q.bind(1, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return read_customers(q, search);
}

std::optional<CustomerRecord> load_customer(store::Db& db, const std::string& customer_id) {
    SQLite::Statement q(db,
                        "SELECT first_name, last_name, company_name, phone, email, address, city, "
                        "state, zip FROM customers WHERE customer_id = ?");
    q.bind(1, customer_id);
    if (!q.executeStep()) return std::nullopt;
    CustomerRecord r;
    r.customer_id = customer_id;
    // The targets stand in the order of the SELECT list; the loop pairs them by index, so both
    // must change together, along with the 9.
    std::string* out[] = {&r.f.first_name, &r.f.last_name, &r.f.company_name, &r.f.phone, &r.f.email,
                          &r.f.address,    &r.f.city,      &r.f.state,        &r.f.zip};
    for (int i = 0; i < 9; ++i) *out[i] = q.getColumn(i).getString();
    return r;
}

// Trimming comes before the name check, so a name typed as blanks ends up empty and does not count
// as a name. Email and ZIP keep the case they were typed in.
store::CustomerFields normalize_customer_edit(const CustomerEdit& e) {
    store::CustomerFields f;
    f.first_name = upper_trim(e.first);
    f.last_name = upper_trim(e.last);
    f.company_name = upper_trim(e.company);
    f.phone = store::format_phone(e.phone);
    f.email = store::trim(e.email);
    f.address = upper_trim(e.address);
    f.city = upper_trim(e.city);
    f.state = upper_trim(e.state);
    f.zip = store::trim(e.zip);
    return f;
}

bool has_customer_name(const store::CustomerFields& f) {
    return !f.first_name.empty() || !f.last_name.empty() || !f.company_name.empty();
}

void save_customer_edit(store::Db& db, const std::string& customer_id,
                        const store::CustomerFields& f) {
    // Row and event together: an edit is never stored without its event.
    store::WriteGroup g(db);
    store::upsert_customer(db, f, 0, customer_id);
    // The payload is built from the same fields as the row, so the queued event carries the values
    // just stored.
    sync::enqueue(db, "customer", "upsert",
                  sync::customer_payload(customer_id, sync::dialog_customer_event_name(f), f));
    g.commit();
}

std::optional<CustomerProfile> load_customer_profile(store::Db& db, const std::string& customer_id) {
    auto c = load_customer(db, customer_id);
    if (!c) return std::nullopt;
    CustomerProfile p;
    p.customer = std::move(*c);
    SQLite::Statement q(db,
                        "SELECT is_estimate, invoice_date, invoice_number, plate, year, make, model, "
                        "amount_cents, status FROM invoices WHERE customer_id = ? "
                        "ORDER BY invoice_date DESC");
    q.bind(1, customer_id);
    while (q.executeStep()) {
        ProfileDoc d;
        const bool estimate = q.getColumn(0).getInt64() != 0;
        d.type = estimate ? "ESTIMATE" : "INVOICE";
        d.date = q.getColumn(1).getString();
        const std::int64_t number = q.getColumn(2).getInt64();
        // A stored number of 0 is shown as a dash.
        d.number = number == 0 ? std::string("\xE2\x80\x94") : std::to_string(number);  // "—"
        d.plate = q.getColumn(3).getString();
        // Year, make and model are joined with empty parts left out: "2015", "" and "CIVIC" give
        // "2015 CIVIC", without a double space.
        for (int i = 4; i <= 6; ++i) {
            const std::string part = q.getColumn(i).getString();
            if (part.empty()) continue;
            if (!d.vehicle.empty()) d.vehicle.push_back(' ');
            d.vehicle += part;
        }
        const std::int64_t cents = q.getColumn(7).getInt64();
        d.total = format_cents(cents);
        d.status = q.getColumn(8).getString();
        // Estimates are listed but not summed: an invoice of 10000 cents and an estimate of 5000
        // leave 10000 here.
        if (!estimate) p.invoiced_cents += cents;
        p.docs.push_back(std::move(d));
    }
    return p;
}

std::int64_t count_customer_documents(store::Db& db, const std::string& customer_id) {
    SQLite::Statement q(db, "SELECT COUNT(*) FROM invoices WHERE customer_id = ?");
    q.bind(1, customer_id);
    // COUNT without GROUP BY yields exactly one row, 0 included, so the result of the step needs
    // no check.
    q.executeStep();
    return q.getColumn(0).getInt64();
}

// At most one pending deletion is recorded, and a server error takes precedence over
// `queued_before` as its reason. With neither, nothing is left to send again.
std::vector<std::string> delete_customer_rows(store::Db& db, const std::string& customer_id,
                                              const std::string* server_error, bool queued_before) {
    std::vector<std::string> paths;
    store::WriteGroup g(db);
    {
        // The paths are read while the invoices still exist. The inner block ends this statement
        // before the deletes begin.
        SQLite::Statement q(db, "SELECT pdf_path FROM invoices WHERE customer_id = ? AND pdf_path <> ''");
        q.bind(1, customer_id);
        while (q.executeStep()) paths.push_back(q.getColumn(0).getString());
    }
    // Pushed after the server delete, they would store it all again.
    sync::drop_queued_customer_events(db, customer_id);
    // Order matters: the lines are found through their invoices, so deleting the invoices first
    // would leave the lines behind.
    for (const char* sql :
         {"DELETE FROM invoice_lines WHERE invoice_id IN (SELECT invoice_id FROM invoices WHERE customer_id = ?)",
          "DELETE FROM invoices WHERE customer_id = ?", "DELETE FROM vehicles WHERE customer_id = ?",
          "DELETE FROM customers WHERE customer_id = ?"}) {
        SQLite::Statement d(db, sql);
        d.bind(1, customer_id);
        d.exec();
    }
    // Until the service confirms it, a pull must not bring the customer back.
    if (server_error)
        store::add_pending_delete(db, store::kDeleteCustomer, customer_id, *server_error);
    else if (queued_before)
        store::add_pending_delete(db, store::kDeleteCustomer, customer_id,
                                  "sent again after the changes that were queued for it");
    g.commit();
    return paths;
}

}  // namespace velmora::backoffice
