// The SQLite store's side of the operator's calls.
#include "cloud/sqlite_store.h"

namespace velmora::cloud {

using SQLite::Statement;

namespace {

// The month a document counts in: its document date, or when that does not
// start with YYYY-MM, the day the service first stored it.
constexpr const char* kMonthExpr =
    "(CASE WHEN invoice_date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]*' "
    "THEN substr(invoice_date, 1, 7) ELSE substr(created_at, 1, 7) END)";

// SQLite sums integers in 64 bits and fails on overflow, which some 9,000
// documents of 10^15 cents reach. Each amount is summed as three parts of
// below 10^5 (h * 10^10 + m * 10^5 + l, each with the amount's sign), and
// no file holds enough rows for such a part's sum to overflow.
constexpr const char* kSumParts =
    "COALESCE(SUM(amount_cents / 10000000000), 0), "
    "COALESCE(SUM(amount_cents / 100000 % 100000), 0), "
    "COALESCE(SUM(amount_cents % 100000), 0)";

// Puts together the three kSumParts columns, which must stand in that order from column `first`.
// 123456789012345 cents are summed as 12345, 67890 and 12345, and come back as 12345 * 10^10 +
// 67890 * 10^5 + 12345. Each of the two large parts is converted before it is multiplied, so the
// product is formed in WideCents and not in 64 bits.
WideCents sum_of_parts(Statement& q, int first) {
    return WideCents(q.getColumn(first).getInt64()) * 10000000000LL +
           WideCents(q.getColumn(first + 1).getInt64()) * 100000 +
           q.getColumn(first + 2).getInt64();
}

}  // namespace

json SqliteStore::companies(const std::string& search) {
    const std::string pattern = contains_pattern(search);
    // The lease is declared before the statement and so is destroyed after it: the connection goes
    // back to the pool with no statement still open on it.
    auto lease = pool_.acquire();
    SQLite::Database& db = *lease;
    // An empty search matches every company through the first condition. ESCAPE lets the pattern
    // mark % and _ as ordinary characters, and LIKE ignores ASCII case by default. The document
    // count includes estimates, which the revenue queries leave out.
    Statement q(db, R"SQL(
        SELECT c.company_id, c.username, c.company_name, c.created_at, c.last_seen_at,
               c.is_suspended, c.admin_notes,
               (SELECT COUNT(*) FROM documents d WHERE d.company = c.id),
               c.next_invoice_number, c.last_seq
        FROM companies c
        WHERE ?1 = '' OR c.username LIKE ?2 ESCAPE '\' OR c.company_name LIKE ?2 ESCAPE '\'
        ORDER BY c.company_name COLLATE NOCASE, c.username COLLATE NOCASE)SQL");
    q.bind(1, search);
    q.bind(2, pattern);
    // Starting from an array makes an answer without rows [] and not null.
    json companies = json::array();
    while (q.executeStep()) {
        companies.push_back(json{{"company_id", q.getColumn(0).getString()},
                                 {"username", q.getColumn(1).getString()},
                                 {"company_name", q.getColumn(2).getString()},
                                 {"created_at", q.getColumn(3).getString()},
                                 {"last_seen_at", q.getColumn(4).getString()},
                                 {"is_suspended", q.getColumn(5).getInt() != 0},
                                 {"admin_notes", q.getColumn(6).getString()},
                                 {"invoice_count", q.getColumn(7).getInt64()},
                                 {"next_invoice_number", q.getColumn(8).getInt64()},
                                 {"event_seq", q.getColumn(9).getInt64()}});
    }
    return companies;
}

json SqliteStore::company_stats(const std::string& active_since) {
    auto lease = pool_.acquire();
    SQLite::Database& db = *lease;
    // last_seen_at is compared as text, so active_since must have the same format; companies with
    // an empty last_seen_at are not counted as active. SUM over no rows is NULL, which COALESCE
    // turns into 0.
    Statement s(db, R"SQL(
        SELECT COUNT(*),
               COALESCE(SUM(last_seen_at <> '' AND last_seen_at >= ?1), 0),
               COALESCE(SUM(is_suspended <> 0), 0),
               (SELECT COUNT(*) FROM documents)
        FROM companies)SQL");
    s.bind(1, active_since);
    // An aggregate without GROUP BY yields exactly one row even on empty tables, so the result of
    // the step needs no test.
    s.executeStep();
    return json{{"total_companies", s.getColumn(0).getInt64()},
                {"active_7d", s.getColumn(1).getInt64()},
                {"suspended_count", s.getColumn(2).getInt64()},
                {"total_invoices", s.getColumn(3).getInt64()}};
}

// `month` must be written as YYYY-MM to match. A document dated 2024-03-15 counts in 2024-03; one
// with no date, first stored on 2024-04-02, counts in 2024-04. A month without documents gives a
// count and a sum of 0.
std::pair<long long, WideCents> SqliteStore::month_revenue(const std::string& month) {
    auto lease = pool_.acquire();
    SQLite::Database& db = *lease;
    Statement q(db, std::string("SELECT COUNT(*), ") + kSumParts +
                        " FROM documents WHERE is_estimate = 0 AND " + kMonthExpr + " = ?1");
    q.bind(1, month);
    q.executeStep();
    return {q.getColumn(0).getInt64(), sum_of_parts(q, 1)};
}

// An id with no row changes nothing and raises no error, as in the other updates below.
void SqliteStore::set_notes(std::int64_t company, const std::string& notes) {
    pool_.write([&](SQLite::Database& db) {
        Statement q(db, "UPDATE companies SET admin_notes = ?1 WHERE id = ?2");
        q.bind(1, notes);
        q.bind(2, company);
        q.exec();
    });
}

// Takes a finished hash, not the password. The new hash also voids the checks Service remembers,
// since those count only while the stored hash is the same.
void SqliteStore::set_password(std::int64_t company, const std::string& hash) {
    pool_.write([&](SQLite::Database& db) {
        Statement q(db, "UPDATE companies SET password_hash = ?1 WHERE id = ?2");
        q.bind(1, hash);
        q.bind(2, company);
        q.exec();
        // Devices signed in with the old password sign in again.
        Statement t(db, "DELETE FROM tokens WHERE company = ?1");
        t.bind(1, company);
        t.exec();
    });
}

// Tokens stay in place, unlike in set_password: Service::authenticate refuses them while the flag
// is set, and the devices need not sign in again merely because it was lifted.
void SqliteStore::set_suspended(std::int64_t company, bool suspended) {
    pool_.write([&](SQLite::Database& db) {
        Statement q(db, "UPDATE companies SET is_suspended = ?1 WHERE id = ?2");
        q.bind(1, suspended ? 1 : 0);
        q.bind(2, company);
        q.exec();
    });
}

void SqliteStore::remove_company(std::int64_t company) {
    pool_.write([&](SQLite::Database& db) {
        // Names only the companies row; what becomes of rows in other tables that refer to it is
        // left to the schema.
        Statement q(db, "DELETE FROM companies WHERE id = ?1");
        q.bind(1, company);
        q.exec();
    });
}

json SqliteStore::company_documents(std::int64_t company) {
    auto lease = pool_.acquire();
    SQLite::Database& db = *lease;
    // The inner query lists each item name once, ordered by its first item: Oil, Filter, Oil
    // becomes "Oil, Filter". Items without a name are skipped, and a document with no named items
    // gets an empty text. Dates sort as text, newest first when written year first, with ties
    // broken by number and then by row.
    Statement q(db, R"SQL(
        SELECT d.invoice_id, d.invoice_number, d.invoice_date, d.customer_name, d.first_name,
               d.last_name, d.plate, d.service_type, d.amount_cents, d.payment_method,
               d.is_estimate, d.status,
               COALESCE((SELECT group_concat(name, ', ') FROM
                   (SELECT i.name AS name FROM items i
                    WHERE i.company = d.company AND i.invoice_id = d.invoice_id AND i.name <> ''
                    GROUP BY i.name ORDER BY MIN(i.rowid))), '')
        FROM documents d WHERE d.company = ?1
        ORDER BY d.invoice_date DESC, d.invoice_number DESC, d.rowid DESC)SQL");
    q.bind(1, company);
    json invoices = json::array();
    while (q.executeStep()) {
        invoices.push_back(json{{"invoice_id", q.getColumn(0).getString()},
                                {"invoice_number", q.getColumn(1).getInt64()},
                                {"invoice_date", q.getColumn(2).getString()},
                                {"customer_name", q.getColumn(3).getString()},
                                {"first_name", q.getColumn(4).getString()},
                                {"last_name", q.getColumn(5).getString()},
                                {"plate", q.getColumn(6).getString()},
                                {"service_type", q.getColumn(7).getString()},
                                {"amount_cents", q.getColumn(8).getInt64()},
                                {"payment_method", q.getColumn(9).getString()},
                                {"is_estimate", q.getColumn(10).getInt() != 0},
                                {"status", q.getColumn(11).getString()},
                                {"service", q.getColumn(12).getString()}});
    }
    return invoices;
}

json SqliteStore::company_monthly(std::int64_t company) {
    auto lease = pool_.acquire();
    SQLite::Database& db = *lease;
    // Uses the same month expression and estimate filter as month_revenue, so both assign a
    // document to the same month. Months without documents are absent, and YYYY-MM text in
    // descending order puts the newest first.
    Statement q(db, std::string("SELECT ") + kMonthExpr + " AS m, COUNT(*), " + kSumParts +
                        " FROM documents WHERE company = ?1 AND is_estimate = 0 "
                        "GROUP BY m ORDER BY m DESC");
    q.bind(1, company);
    json monthly = json::array();
    while (q.executeStep()) {
        // Month and count take columns 0 and 1, so the sum's parts start at 2, where month_revenue
        // has them at 1.
        monthly.push_back(json{{"month", q.getColumn(0).getString()},
                               {"invoice_count", q.getColumn(1).getInt64()},
                               {"total_cents", cents_json(sum_of_parts(q, 2))}});
    }
    return monthly;
}

// Empties a company's log and records but leaves its account, its counters and its assigned
// invoice numbers. If last_seq was 500, the next event gets 501, so a device that had pulled up to
// 500 still receives it. An invoice pushed again finds its old number in invoice_numbers.
ClearedCompany SqliteStore::clear_company(std::int64_t company) {
    ClearedCompany r;
    pool_.write([&](SQLite::Database& db) {
        // Returns the rows deleted; the counts for items and vehicles are not reported.
        auto del = [&](const char* sql) {
            Statement q(db, sql);
            q.bind(1, company);
            return q.exec();
        };
        r.events = del("DELETE FROM events WHERE company = ?1");
        r.documents = del("DELETE FROM documents WHERE company = ?1");
        del("DELETE FROM items WHERE company = ?1");
        r.customers = del("DELETE FROM customers WHERE company = ?1");
        del("DELETE FROM vehicles WHERE company = ?1");
        Statement n(db, "SELECT next_invoice_number FROM companies WHERE id = ?1");
        n.bind(1, company);
        // The counter is only read, to tell the caller where numbering goes on; 1 stands in when
        // the company has no row.
        r.next_number = n.executeStep() ? n.getColumn(0).getInt64() : 1;
    });
    return r;
}

}  // namespace velmora::cloud
