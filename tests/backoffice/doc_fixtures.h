/*
 * Builds and runs SQL inserts against an open database, so a test can set up invoices, their
 * lines, customers and vehicles without going through the program's own save path. Nothing here
 * queues sync events: a test that wants a row sent must enqueue it after the inserts. Rows are
 * tied together only by the ids the caller passes, so the same invoice or customer id has to be
 * given to each helper.
 */
#pragma once
// Rows for the document-list tests, written straight into the tables.
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <string>

#include "store/db.h"

namespace velmora::backoffice::testing {

struct Doc {
    std::string id;
    // Zero stands for a document not numbered yet; the list shows a dash for it until a sync
    // brings a number.
    std::int64_t number = 0;
    std::string date = "2024-05-01";
    std::string plate, vin, year, make, model;
    std::string veh_state = "CA";
    std::string customer_id;
    std::string customer_name, first_name, last_name;
    std::int64_t amount_cents = 0;
    std::string payment_method = "CASH";
    int is_estimate = 0;
    int from_mobile = 0;
    std::string test_result;
    std::string pdf_path;
};

// The placeholders are filled by position, so the binds below must keep the column order of the
// INSERT: 2 + 11 + 6 values for 19 question marks. Status and both timestamps are fixed in the
// SQL.
inline void insert_doc(store::Db& db, const Doc& d) {
    SQLite::Statement q(db,
                        "INSERT INTO invoices (invoice_id, invoice_number, invoice_date, plate, vin, "
                        "year, make, model, veh_state, customer_id, customer_name, first_name, "
                        "last_name, amount_cents, payment_method, is_estimate, from_mobile, "
                        "test_result, pdf_path, status, created_at, updated_at) VALUES "
                        "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,'PAID','2024-01-01T00:00:00',"
                        "'2024-01-01T00:00:00')");
    int i = 1;
    // An id made here is not handed back, so set Doc::id when the test must find the row again.
    q.bind(i++, d.id.empty() ? store::new_uuid() : d.id);
    q.bind(i++, static_cast<std::int64_t>(d.number));
    for (const std::string* s : {&d.date, &d.plate, &d.vin, &d.year, &d.make, &d.model, &d.veh_state,
                                 &d.customer_id, &d.customer_name, &d.first_name, &d.last_name})
        q.bind(i++, *s);
    q.bind(i++, static_cast<std::int64_t>(d.amount_cents));
    q.bind(i++, d.payment_method);
    q.bind(i++, d.is_estimate);
    q.bind(i++, d.from_mobile);
    q.bind(i++, d.test_result);
    q.bind(i++, d.pdf_path);
    q.exec();
}

inline void insert_customer(store::Db& db, const std::string& id, const std::string& first = "A") {
    SQLite::Statement q(db,
                        "INSERT INTO customers (customer_id, first_name, created_at, updated_at) "
                        "VALUES (?, ?, '2024-01-01T00:00:00', '2024-01-01T00:00:00')");
    q.bind(1, id);
    q.bind(2, first);
    q.exec();
}

inline void insert_vehicle(store::Db& db, const std::string& customer_id, const std::string& vin,
                           const std::string& plate, const std::string& year, const std::string& make,
                           const std::string& model, const std::string& updated_at) {
    SQLite::Statement q(db,
                        "INSERT INTO vehicles (vehicle_id, customer_id, vin, plate, year, make, "
                        "model, updated_at) VALUES (?,?,?,?,?,?,?,?)");
    int i = 1;
    // The braces hold copies of the strings that live until the loop ends, and the fresh vehicle
    // id is one of them.
    for (const std::string& s : {store::new_uuid(), customer_id, vin, plate, year, make, model, updated_at})
        q.bind(i++, s);
    q.exec();
}

inline void insert_line(store::Db& db, const std::string& invoice_id, const std::string& vin,
                        const std::string& plate, const std::string& year, const std::string& make,
                        const std::string& model, const std::string& service = "Smog Test") {
    // The price is fixed and does not change the invoice's amount_cents.
    SQLite::Statement q(db,
                        "INSERT INTO invoice_lines (invoice_id, vin, plate, year, make, model, "
                        "service, price) VALUES (?,?,?,?,?,?,?,49.0)");
    int i = 1;
    for (const std::string* s : {&invoice_id, &vin, &plate, &year, &make, &model, &service}) q.bind(i++, *s);
    q.exec();
}

inline std::int64_t count_rows(store::Db& db, const std::string& table) {
    // SQL cannot bind a table name, so it is joined into the text.
    return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
}

}  // namespace velmora::backoffice::testing
