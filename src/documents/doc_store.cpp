/*
 * Stores, loads, deletes and looks up documents; invoices and estimates share the invoices table
 * and differ by a flag. A save merges the customer and vehicles, replaces the document's rows and
 * queues the matching sync events in one write group, so rows and events are committed together. A
 * delete removes rows and queued events and may leave a pending delete for the service. The
 * lookups return whole rows as JSON keyed by column name. save_document takes the form as given,
 * so a caller wanting capitals and trimmed text runs normalize_form first.
 */
#include "documents/doc_store.h"

#include <sqlite3.h>

#include "store/accounts.h"
#include "store/pdf_files.h"
#include "store/records.h"
#include "store/sync_queue.h"
#include "sync/engine.h"
#include "sync/payloads.h"

namespace velmora::documents {

namespace {

using store::to_upper;
using store::trim;

// Turns the current row into an object and keeps each value's stored type. SQLite types belong to
// the value and not the column, so the same key can be a number in one row and text in another;
// text_of and number_of even that out. The statement must stand on a row.
Json row_json(SQLite::Statement& q) {
    Json r = Json::object();
    for (int i = 0; i < q.getColumnCount(); ++i) {
        SQLite::Column c = q.getColumn(i);
        const char* name = q.getColumnName(i);
        if (c.isInteger())
            r[name] = c.getInt64();
        else if (c.isFloat())
            r[name] = c.getDouble();
        else if (c.isNull())
            r[name] = nullptr;
        else
            r[name] = c.getString();
    }
    return r;
}

// Takes the first row only; no row gives nullopt, which is how the lookups below report "not
// found".
std::optional<Json> one_row(SQLite::Statement& q) {
    if (!q.executeStep()) return std::nullopt;
    return row_json(q);
}

// A missing key and a null both read as empty text. Other types are written out as JSON, so a year
// stored as the integer 2015 becomes "2015".
std::string text_of(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Only real numbers count: text such as "12.50" gives 0, as do null and a missing key.
double number_of(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

}  // namespace

// Builds a fresh record, so a field not copied here falls back to its default; a new form field
// needs a line of its own.
FormRecord normalize_form(const FormRecord& raw) {
    FormRecord f;
    auto up = [](const std::string& s) { return to_upper(trim(s)); };
    f.first = up(raw.first);
    f.last = up(raw.last);
    f.company = up(raw.company);
    f.addr = up(raw.addr);
    f.city = up(raw.city);
    f.state = up(raw.state);
    f.zip = up(raw.zip);
    f.email = up(raw.email);
    f.phone = store::format_phone(trim(raw.phone));
    f.veh_state = up(raw.veh_state);
    // A blank state becomes CA, so a normalized form never has an empty vehicle state.
    if (f.veh_state.empty()) f.veh_state = "CA";
    f.acct_id = up(raw.acct_id);
    f.po = up(raw.po);
    f.date = raw.date;
    // Capitals matter here: document_status compares the payment with "CHARGE" exactly.
    f.pay = to_upper(raw.pay);
    f.notes = trim(raw.notes);
    return f;
}

// The estimate flag wins over the payment. A real invoice is CHARGE only for exactly that payment;
// anything else, an empty one included, is PAID.
std::string document_status(bool is_estimate, const std::string& pay) {
    if (is_estimate) return "ESTIMATE";
    return pay == "CHARGE" ? "CHARGE" : "PAID";
}

// Saves a new document when editing_id is empty and otherwise replaces the stored one under the
// same id. It returns the values it worked out, and the caller's lines receive their ids only once
// everything is committed.
SaveResult save_document(store::Db& db, const FormRecord& form, std::vector<LineRecord>& lines,
                         bool is_estimate, const std::string& editing_id) {
    // Work on a copy so a failed save leaves the caller's ids untouched.
    std::vector<LineRecord> out = lines;
    SaveResult res;
    // Covers all writes down to the commit, the customer, the vehicles and the queued events among
    // them. An exception on the way leaves without committing.
    store::WriteGroup group(db);

    // The values are matched by position, so their order must follow the members of
    // CustomerFields; a swap between two texts would still compile.
    store::CustomerFields cust{form.first, form.last, form.company, form.phone, form.email,
                               form.addr,  form.city, form.state,   form.zip};
    // A blank on the form keeps what the matched customer or vehicle stores;
    // `cust` then carries the merged values into the queued event.
    res.customer_id = store::upsert_customer_keeping_stored(db, cust);
    // A line with neither VIN nor plate has nothing to identify a vehicle by and is skipped here,
    // though it is still stored as a line.
    for (const auto& l : out)
        if (!l.vin.empty() || !l.plate.empty())
            store::upsert_vehicle_keeping_stored(db, res.customer_id, l.vin, l.plate, l.make, l.model,
                                                 l.year);

    double total = lines_total(out);
    // Converted once from the whole total; the same cents go into the row, the event and the
    // result.
    res.amount_cents = sync::to_cents(total);
    res.status = document_status(is_estimate, form.pay);
    res.customer_name = document_customer_name(form.first, form.last, form.company);
    DocVehicle veh = document_vehicle(out);
    // Estimates carry no test result, whatever their lines say.
    std::string test_result = is_estimate ? "" : aggregate_result(out);

    std::string created_at;  // kept from the stored row when re-saving
    if (!editing_id.empty()) {
        res.invoice_id = editing_id;
        SQLite::Statement q(db,
                            "SELECT invoice_number, created_at, pdf_path FROM invoices WHERE invoice_id=?");
        q.bind(1, editing_id);
        if (q.executeStep()) {
            res.invoice_number = q.getColumn(0).getInt64();
            created_at = q.getColumn(1).getString();
            // The new row is inserted without a PDF path, so the old one is handed to the caller
            // here, before the row that holds it is deleted.
            res.previous_pdf_path = q.getColumn(2).getString();
        } else {
            res.recreated = true;  // deleted meanwhile: stored again under its id
        }
        // The old lines are all removed and the current ones inserted again below, so lines
        // dropped from the form need no comparison to disappear.
        SQLite::Statement del(db, "DELETE FROM invoice_lines WHERE invoice_id=?");
        del.bind(1, editing_id);
        del.exec();
        // Removed, not replaced: the account's balance follows a deleted row
        // (a replaced one would be counted twice).
        SQLite::Statement gone(db, "DELETE FROM invoices WHERE invoice_id=?");
        gone.bind(1, editing_id);
        gone.exec();
    } else {
        // A new document gets its id and number inside the write group, together with the row that
        // uses them.
        res.invoice_id = store::new_uuid();
        res.invoice_number = store::get_next_invoice_number(db);
    }

    std::string now = store::now_iso();
    // A new document, or one whose row is gone, gets the same time for both stamps. A re-saved one
    // keeps its first creation time and only updated_at moves on.
    if (created_at.empty()) created_at = now;
    SQLite::Statement ins(db,
                          "INSERT INTO invoices (invoice_id, invoice_number, customer_id, "
                          "customer_name, first_name, last_name, company_name, invoice_date, plate, "
                          "vin, year, make, model, amount_cents, payment_method, status, notes, "
                          "is_estimate, from_mobile, created_at, updated_at, synced, veh_state, "
                          "account_id, po_number, test_result) VALUES "
                          "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,0,?,?,0,?,?,?,?)");
    // The counter follows the column list, where from_mobile and synced are literal zeros and take
    // no bind. A new column must be added at the same place in the list, the placeholders and the
    // binds.
    int i = 1;
    ins.bind(i++, res.invoice_id);
    ins.bind(i++, static_cast<int64_t>(res.invoice_number));
    ins.bind(i++, res.customer_id);
    ins.bind(i++, res.customer_name);
    ins.bind(i++, form.first);
    ins.bind(i++, form.last);
    ins.bind(i++, form.company);
    ins.bind(i++, form.date);
    ins.bind(i++, veh.plate);
    ins.bind(i++, veh.vin);
    ins.bind(i++, veh.year);
    ins.bind(i++, veh.make);
    ins.bind(i++, veh.model);
    ins.bind(i++, static_cast<int64_t>(res.amount_cents));
    ins.bind(i++, form.pay);
    ins.bind(i++, res.status);
    ins.bind(i++, form.notes);
    ins.bind(i++, is_estimate ? 1 : 0);
    ins.bind(i++, created_at);
    ins.bind(i++, now);
    ins.bind(i++, form.veh_state);
    ins.bind(i++, form.acct_id);
    ins.bind(i++, form.po);
    ins.bind(i++, test_result);
    ins.exec();

    SQLite::Statement line(db,
                           "INSERT INTO invoice_lines (invoice_id, vin, plate, odometer, year, make, "
                           "model, service, result, cert, discount, price, remote_item_id) "
                           "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
    for (auto& l : out) {
        // An id that a line already has is kept, so the service sees the same item changed and not
        // a second one; only new lines get a fresh id. It is set on the copy, from where the row,
        // the events and finally the caller take it.
        if (l.remote_item_id.empty()) l.remote_item_id = store::new_uuid();
        int k = 1;
        line.bind(k++, res.invoice_id);
        line.bind(k++, l.vin);
        line.bind(k++, l.plate);
        line.bind(k++, l.odometer);
        line.bind(k++, l.year);
        line.bind(k++, l.make);
        line.bind(k++, l.model);
        line.bind(k++, l.service);
        line.bind(k++, l.result);
        line.bind(k++, l.cert);
        line.bind(k++, l.discount);
        line.bind(k++, l.price);
        line.bind(k++, l.remote_item_id);
        line.exec();
        // The statement is reused for each line, and SQLite has to have it reset before new values
        // can be bound.
        line.reset();
    }

    sync::InvoiceFields inv;
    inv.invoice_id = res.invoice_id;
    inv.invoice_number = res.invoice_number;
    inv.customer_id = res.customer_id;
    inv.customer_name = res.customer_name;
    inv.first_name = form.first;
    inv.last_name = form.last;
    inv.company_name = form.company;
    inv.invoice_date = form.date;
    inv.plate = veh.plate;
    inv.vin = veh.vin;
    inv.year = veh.year;
    inv.make = veh.make;
    inv.model = veh.model;
    inv.amount_cents = res.amount_cents;
    inv.payment_method = form.pay;
    inv.status = res.status;
    inv.is_estimate = is_estimate;
    inv.notes = form.notes;
    // Creates the list even for a document without lines, so the event carries an empty list,
    // which is not the same as having none.
    inv.item_ids.emplace();
    for (const auto& l : out) inv.item_ids->push_back(l.remote_item_id);
    // Queued in the order invoice, items, customer. The invoice names all item ids and each item
    // names its invoice, so both sides must use the ids stored above.
    sync::enqueue(db, "invoice", "upsert", sync::invoice_payload(inv));
    for (const auto& l : out) {
        sync::LineFields lf;
        lf.remote_item_id = l.remote_item_id;
        lf.service = l.service;
        lf.price = l.price;
        lf.discount = l.discount;
        lf.vin = l.vin;
        lf.plate = l.plate;
        lf.odometer = l.odometer;
        lf.year = l.year;
        lf.make = l.make;
        lf.model = l.model;
        lf.result = l.result;
        lf.cert = l.cert;
        sync::enqueue(db, "invoice_item", "upsert", sync::invoice_item_payload(res.invoice_id, lf));
    }
    sync::enqueue(db, "customer", "upsert",
                  sync::customer_payload(res.customer_id, res.customer_name, cust));

    group.commit();
    // Comes after the commit, so the caller never holds ids of lines that were not stored.
    lines = std::move(out);
    return res;
}

// Selects all columns, so the keys follow the table: a renamed column would turn into empty text
// in text_of without an error.
std::optional<Json> document_row(store::Db& db, const std::string& invoice_id) {
    SQLite::Statement q(db, "SELECT * FROM invoices WHERE invoice_id=?");
    q.bind(1, invoice_id);
    return one_row(q);
}

// Returns nullopt only when the document itself is missing. A customer that no longer exists
// leaves d.customer empty, and the document still loads with its own copy of the names.
std::optional<LoadedDocument> load_document(store::Db& db, const std::string& invoice_id) {
    auto row = document_row(db, invoice_id);
    if (!row) return std::nullopt;
    LoadedDocument d;
    d.row = std::move(*row);
    d.customer = customer_by_id(db, text_of(d.row, "customer_id"));
    // Sorted by id so that the lines come back in a fixed order; SQLite promises none without it.
    SQLite::Statement q(db, "SELECT * FROM invoice_lines WHERE invoice_id=? ORDER BY id");
    q.bind(1, invoice_id);
    while (q.executeStep()) {
        Json r = row_json(q);
        LineRecord l;
        l.vin = text_of(r, "vin");
        l.plate = text_of(r, "plate");
        l.odometer = text_of(r, "odometer");
        l.year = text_of(r, "year");
        l.make = text_of(r, "make");
        l.model = text_of(r, "model");
        l.service = text_of(r, "service");
        l.result = text_of(r, "result");
        l.cert = text_of(r, "cert");
        l.discount = number_of(r, "discount");
        l.price = number_of(r, "price");
        l.remote_item_id = text_of(r, "remote_item_id");
        d.lines.push_back(std::move(l));
    }
    return d;
}

// Removes the lines, the document and its queued events in one write group. It tells the service
// nothing; delete_document_here adds that part. An unknown id deletes no rows and is no error.
void delete_document_rows(store::Db& db, const std::string& invoice_id) {
    store::WriteGroup g(db);
    SQLite::Statement l(db, "DELETE FROM invoice_lines WHERE invoice_id=?");
    l.bind(1, invoice_id);
    l.exec();
    SQLite::Statement d(db, "DELETE FROM invoices WHERE invoice_id=?");
    d.bind(1, invoice_id);
    d.exec();
    sync::drop_queued_document_events(db, invoice_id);
    g.commit();
}

// Deletes the local copy after the service was asked, with its answer in server. A 404 counts as
// done, because the document is not there either. Any other failure, such as a 500, leaves a
// pending delete with the reason.
void delete_document_here(store::Db& db, const std::string& invoice_id, const sync::CallResult& server,
                          bool queued_before) {
    // Declared outside the block because the file is dealt with only after the write group has
    // ended.
    std::string pdf;
    {
        store::WriteGroup g(db);
        // Read first, since the path is gone once the rows are deleted.
        if (auto r = document_row(db, invoice_id)) pdf = text_of(*r, "pdf_path");
        delete_document_rows(db, invoice_id);
        // Kept until the service confirms it, so a later pull cannot bring it back.
        if (!server.ok && server.status != 404) {
            // Without an error text the status is recorded, for example "HTTP 500".
            const std::string e = server.error.empty() ? "HTTP " + std::to_string(server.status) : server.error;
            store::add_pending_delete(db, store::kDeleteInvoice, invoice_id, e);
        } else if (queued_before) {
            // The service has answered the delete, but changes to the document had been queued
            // before it, so another delete is kept to follow them.
            store::add_pending_delete(db, store::kDeleteInvoice, invoice_id,
                                      "sent again after the changes that were queued for it");
        }
        g.commit();
    }
    // The file goes only once the rows are gone for good: a delete that
    // failed, or a caller's transaction still open, keeps it.
    if (pdf.empty() || sqlite3_get_autocommit(db.getHandle()) == 0) return;
    try {
        store::remove_pdf_unless_shared(db, pdf, "");
    } catch (const std::exception&) {
        // the document is deleted; a file left behind harms nothing
    }
}

std::optional<Json> customer_by_id(store::Db& db, const std::string& customer_id) {
    SQLite::Statement q(db, "SELECT * FROM customers WHERE customer_id=?");
    q.bind(1, customer_id);
    return one_row(q);
}

// Both sides are compared in capitals. If several customers share the name, the one with the
// lowest rowid is returned, so the same search gives the same answer each time.
std::optional<Json> first_customer_by_company(store::Db& db, const std::string& company) {
    SQLite::Statement q(db,
                        "SELECT * FROM customers WHERE UPPER(company_name)=? ORDER BY rowid LIMIT 1");
    q.bind(1, to_upper(company));
    return one_row(q);
}

// Both names have to match in full; an empty one matches only customers stored with an empty name,
// not any customer.
std::optional<Json> first_customer_by_names(store::Db& db, const std::string& first,
                                            const std::string& last) {
    SQLite::Statement q(db,
                        "SELECT * FROM customers WHERE UPPER(first_name)=? AND UPPER(last_name)=? "
                        "ORDER BY rowid LIMIT 1");
    q.bind(1, to_upper(first));
    q.bind(2, to_upper(last));
    return one_row(q);
}

// Finds customers where at least one filled-in field begins with the typed text. Typing "Jo" as
// the first name compares the first 2 letters of each name with "JO", which finds JOHN and JOAN.
std::vector<Json> autocomplete_candidates(store::Db& db, const std::string& first,
                                          const std::string& last, const std::string& company,
                                          int limit) {
    std::vector<std::pair<const char*, std::string>> terms;
    if (!first.empty()) terms.emplace_back("first_name", to_upper(first));
    if (!last.empty()) terms.emplace_back("last_name", to_upper(last));
    if (!company.empty()) terms.emplace_back("company_name", to_upper(company));
    std::vector<Json> out;
    // Without terms the WHERE clause would be empty and the SQL invalid.
    if (terms.empty()) return out;
    std::string sql = "SELECT * FROM customers WHERE ";
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i) sql += " OR ";
        // Each numbered parameter appears twice but is bound once. Comparing with substr and not
        // LIKE keeps "%" and "_" in the typed text as plain characters. Only the fixed column
        // names above go into the SQL text.
        sql += std::string("substr(UPPER(") + terms[i].first + "),1,length(?" +
               std::to_string(i + 1) + "))=?" + std::to_string(i + 1);
    }
    // SQLite reads a negative limit as no limit at all.
    sql += " ORDER BY rowid LIMIT " + std::to_string(limit);
    SQLite::Statement q(db, sql);
    for (std::size_t i = 0; i < terms.size(); ++i) q.bind(static_cast<int>(i + 1), terms[i].second);
    while (q.executeStep()) out.push_back(row_json(q));
    return out;
}

// Tries the capitalized name as it stands first and falls back to a comparison that ignores case.
// " Acme " becomes "ACME": an account stored as ACME is found at once, one stored as Acme by the
// second query.
std::optional<Json> find_account(store::Db& db, const std::string& text) {
    std::string up = to_upper(trim(text));
    {
        SQLite::Statement q(db, "SELECT * FROM accounts WHERE company_name=?");
        q.bind(1, up);
        if (auto r = one_row(q)) return r;
    }
    SQLite::Statement q(db,
                        "SELECT * FROM accounts WHERE UPPER(company_name)=? ORDER BY rowid LIMIT 1");
    q.bind(1, up);
    return one_row(q);
}

// The plate is compared exactly as given, without trimming or capitals, so the caller must pass it
// in its stored form.
std::optional<Json> vehicle_by_plate(store::Db& db, const std::string& plate) {
    SQLite::Statement q(db, "SELECT * FROM vehicles WHERE plate=? ORDER BY rowid LIMIT 1");
    q.bind(1, plate);
    return one_row(q);
}

std::vector<std::string> account_names(store::Db& db) {
    std::vector<std::string> out;
    SQLite::Statement q(db, "SELECT company_name FROM accounts ORDER BY company_name ASC");
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
}

}  // namespace velmora::documents
