/*
 * Gives the sync benchmarks one shared way to write their comparison rows, so each measures
 * against the same work. Every group is a customer, an invoice that points to it by customer_id
 * and two lines that point to the invoice by invoice_id. Ids come from the group number alone, so
 * the function expects a database with its schema in place and none of these rows in it. It begins
 * and commits its own transaction, and SQLite does not nest BEGIN, so the caller must not have one
 * open.
 */
#pragma once
// The rows of a 100,000-event pull answer (25,000 customers, documents and
// two lines each), stored through prepared INSERTs in one transaction: the
// floor that merging a pull is measured against.
#include <string>

#include "store/db.h"

namespace velmora::benchsupport {

// Four rows a group make 100,000 rows. The benchmarks multiply this by 4 for their item counts, so
// it has to move together with their event counts.
inline constexpr int kBaselineGroups = 25000;

inline void insert_baseline_rows(store::Db& db_ref) {
    store::Db* db = &db_ref;
    const int groups = kBaselineGroups;
    db->exec("BEGIN");
    {
        SQLite::Statement c(*db,
                            "INSERT INTO customers (customer_id, first_name, last_name, phone, city,"
                            " created_at, updated_at, synced) VALUES (?,?,?,?,?,?,?,1)");
        // Fourteen columns take only twelve parameters, as from_mobile and synced are literals.
        // Parameters 11 and 12 are therefore created_at and updated_at.
        SQLite::Statement i(*db,
                            "INSERT INTO invoices (invoice_id, invoice_number, customer_id, customer_name,"
                            " first_name, last_name, invoice_date, amount_cents, payment_method, status,"
                            " from_mobile, created_at, updated_at, synced)"
                            " VALUES (?,?,?,?,?,?,?,?,?,?,1,?,?,1)");
        SQLite::Statement l(*db,
                            "INSERT INTO invoice_lines (invoice_id, service, price, remote_item_id)"
                            " VALUES (?,?,?,?)");
        // Read once and shared by every row, so the clock is not part of the cost per row.
        const std::string now = store::now_iso();
        for (int g = 0; g < groups; ++g) {
            const std::string cid = "cust-" + std::to_string(g);
            const std::string iid = "inv-" + std::to_string(g);
            const std::string first = "FIRST" + std::to_string(g);
            c.bind(1, cid);
            c.bind(2, first);
            c.bind(3, "LAST");
            c.bind(4, "805-555-0142");
            c.bind(5, "VENTURA");
            c.bind(6, now);
            c.bind(7, now);
            c.exec();
            c.reset();
            i.bind(1, iid);
            i.bind(2, g + 1);
            i.bind(3, cid);
            i.bind(4, first + " LAST");
            i.bind(5, first);
            i.bind(6, "LAST");
            i.bind(7, "2024-05-01");
            i.bind(8, 5999);
            i.bind(9, "CASH");
            i.bind(10, "PAID");
            i.bind(11, now);
            i.bind(12, now);
            i.exec();
            i.reset();
            for (int k = 0; k < 2; ++k) {
                l.bind(1, iid);
                l.bind(2, "Smog Test");
                // In dollars, unlike amount_cents above.
                l.bind(3, 29.99);
                l.bind(4, iid + "-item-" + std::to_string(k));
                l.exec();
                l.reset();
            }
        }
    }
    db->exec("COMMIT");
}

}  // namespace velmora::benchsupport
