// The PostgreSQL store's side of the operator's calls. Text is compared and
// ordered byte by byte (COLLATE "C"), as the SQLite store does, whatever
// the database's own collation.
#include "cloud/api_error.h"
#include "cloud/pg_store.h"

namespace velmora::cloud {

namespace {

// Statement parameters go to exec as strings, so ids are passed as decimal text.
std::string num(long long v) {
    return std::to_string(v);
}

// The month a document counts in: its document date, or when that does not
// start with YYYY-MM, the day the service first stored it.
constexpr const char* kMonthExpr =
    "(CASE WHEN invoice_date ~ '^[0-9]{4}-[0-9]{2}' "
    "THEN substr(invoice_date, 1, 7) ELSE substr(created_at, 1, 7) END) COLLATE \"C\"";

}  // namespace

// An empty search lists every company: $1 carries the raw text for that test alone, and $2 carries
// the pattern matched without regard to case against username and company name. The ESCAPE clause
// makes a backslash the escape character, which contains_pattern has to agree with. The order
// ignores case, and companies of the same name are ordered by username.
json PgStore::companies(const std::string& search) {
    auto c = acquire();
    PgResult r = c->exec(R"SQL(
        SELECT c.company_id, c.username, c.company_name, c.created_at, c.last_seen_at,
               c.is_suspended, c.admin_notes,
               (SELECT COUNT(*) FROM documents d WHERE d.company = c.id),
               c.next_invoice_number, c.last_seq
        FROM companies c
        WHERE $1::text = '' OR c.username ILIKE $2::text ESCAPE '\'
              OR c.company_name ILIKE $2::text ESCAPE '\'
        ORDER BY lower(c.company_name) COLLATE "C", lower(c.username) COLLATE "C")SQL",
                         {search, contains_pattern(search)});
    // Made an array at once, so a search without a match gives [] and not null.
    json companies = json::array();
    for (int i = 0; i < r.rows(); ++i) {
        // Columns are read by position, so a change to the SELECT list has to be repeated here.
        // invoice_count takes in estimates, unlike the counts of month_revenue and
        // company_monthly.
        companies.push_back(json{{"company_id", r.text(i, 0)},
                                 {"username", r.text(i, 1)},
                                 {"company_name", r.text(i, 2)},
                                 {"created_at", r.text(i, 3)},
                                 {"last_seen_at", r.text(i, 4)},
                                 {"is_suspended", r.int64(i, 5) != 0},
                                 {"admin_notes", r.text(i, 6)},
                                 {"invoice_count", r.int64(i, 7)},
                                 {"next_invoice_number", r.int64(i, 8)},
                                 {"event_seq", r.int64(i, 9)}});
    }
    return companies;
}

// All four counts come from one statement and so from one snapshot. The dates are compared as
// text, which follows time only if active_since is written in the same format as last_seen_at. The
// window is whatever the caller passes, and a company with an empty last_seen_at is never counted
// as active.
json PgStore::company_stats(const std::string& active_since) {
    auto c = acquire();
    PgResult r = c->exec(R"SQL(
        SELECT COUNT(*),
               COUNT(*) FILTER (WHERE last_seen_at <> ''
                                  AND last_seen_at COLLATE "C" >= $1::text COLLATE "C"),
               COUNT(*) FILTER (WHERE is_suspended <> 0),
               (SELECT COUNT(*) FROM documents)
        FROM companies)SQL",
                         {active_since});
    // Aggregates without GROUP BY give exactly one row, even with no companies, so row 0 needs no
    // check.
    return json{{"total_companies", r.int64(0, 0)},
                {"active_7d", r.int64(0, 1)},
                {"suspended_count", r.int64(0, 2)},
                {"total_invoices", r.int64(0, 3)}};
}

// Counts and sums the documents of all companies in one month, leaving estimates out. The month
// must be written as YYYY-MM to match: a document dated 2024-05-17 counts in 2024-05, while one
// dated 17.05.2024 fails the pattern and counts in the month of its created_at.
std::pair<long long, WideCents> PgStore::month_revenue(const std::string& month) {
    auto c = acquire();
    // SUM over BIGINT is a numeric: exact, it never overflows.
    PgResult r = c->exec(std::string("SELECT COUNT(*), COALESCE(SUM(amount_cents), 0)::text "
                                     "FROM documents WHERE is_estimate = 0 AND ") +
                             kMonthExpr + " = $1::text",
                         {month});
    // With no matching document, COALESCE turns the NULL sum into 0, so the result is a count of 0
    // and the text "0". The sum travels as text because it may not fit in 64 bits.
    return {r.int64(0, 0), wide_cents_from_text(r.view(0, 1))};
}

// An id that matches no company changes nothing and is not reported; set_suspended and
// remove_company behave the same way.
void PgStore::set_notes(std::int64_t company, const std::string& notes) {
    auto c = acquire();
    c->exec("UPDATE companies SET admin_notes = $1 WHERE id = $2", {notes, num(company)});
}

// Both statements share one transaction, so a failed delete also takes back the new hash. The
// company's row comes before its tokens, the same order as in add_token, so the two cannot
// deadlock on each other.
void PgStore::set_password(std::int64_t company, const std::string& hash) {
    transact([&](PgConn& c) {
        c.exec("UPDATE companies SET password_hash = $1 WHERE id = $2", {hash, num(company)});
        // Devices signed in with the old password sign in again.
        c.exec("DELETE FROM tokens WHERE company = $1", {num(company)});
    });
}

// Tokens are left in place: company_by_token still finds a suspended company and reports the state
// in its record.
void PgStore::set_suspended(std::int64_t company, bool suspended) {
    auto c = acquire();
    c->exec("UPDATE companies SET is_suspended = $1 WHERE id = $2",
            {suspended ? "1" : "0", num(company)});
}

// The delete waits for a write holding the company's row lock. A write that starts afterwards
// finds no row and gets ApiError 401.
void PgStore::remove_company(std::int64_t company) {
    auto c = acquire();
    c->exec("DELETE FROM companies WHERE id = $1", {num(company)});
}

// Lists estimates too, latest invoice_date first. The service column joins the distinct non-empty
// item names in the order of their lowest item id: items Oil, Tyres, Oil give "Oil, Tyres", and a
// document without items gives an empty string.
json PgStore::company_documents(std::int64_t company) {
    auto c = acquire();
    PgResult r = c->exec(R"SQL(
        SELECT d.invoice_id, d.invoice_number, d.invoice_date, d.customer_name, d.first_name,
               d.last_name, d.plate, d.service_type, d.amount_cents, d.payment_method,
               d.is_estimate, d.status,
               COALESCE((SELECT string_agg(s.name, ', ' ORDER BY s.first) FROM
                   (SELECT i.name AS name, MIN(i.id) AS first FROM items i
                    WHERE i.company = d.company AND i.invoice_id = d.invoice_id AND i.name <> ''
                    GROUP BY i.name) s), '')
        FROM documents d WHERE d.company = $1
        ORDER BY d.invoice_date COLLATE "C" DESC, d.invoice_number DESC, d.id DESC)SQL",
                         {num(company)});
    json invoices = json::array();
    for (int i = 0; i < r.rows(); ++i) {
        invoices.push_back(json{{"invoice_id", r.text(i, 0)},
                                {"invoice_number", r.int64(i, 1)},
                                {"invoice_date", r.text(i, 2)},
                                {"customer_name", r.text(i, 3)},
                                {"first_name", r.text(i, 4)},
                                {"last_name", r.text(i, 5)},
                                {"plate", r.text(i, 6)},
                                {"service_type", r.text(i, 7)},
                                {"amount_cents", r.int64(i, 8)},
                                {"payment_method", r.text(i, 9)},
                                {"is_estimate", r.int64(i, 10) != 0},
                                {"status", r.text(i, 11)},
                                {"service", r.text(i, 12)}});
    }
    return invoices;
}

// Uses the same month rule as month_revenue, so the two agree on where a document counts. A month
// with only estimates, or with nothing, has no entry.
json PgStore::company_monthly(std::int64_t company) {
    auto c = acquire();
    PgResult r = c->exec(std::string("SELECT ") + kMonthExpr +
                             " AS m, COUNT(*), COALESCE(SUM(amount_cents), 0)::text FROM documents "
                             "WHERE company = $1 AND is_estimate = 0 GROUP BY m ORDER BY m DESC",
                         {num(company)});
    json monthly = json::array();
    for (int i = 0; i < r.rows(); ++i) {
        monthly.push_back(json{{"month", r.text(i, 0)},
                               {"invoice_count", r.int64(i, 1)},
                               {"total_cents", cents_json(wide_cents_from_text(r.view(i, 2)))}});
    }
    return monthly;
}

// Empties the company's log and records but keeps its row, and with it next_invoice_number and
// last_seq, so numbering does not start over.
ClearedCompany PgStore::clear_company(std::int64_t company) {
    ClearedCompany r;
    transact([&](PgConn& c) {
        const std::string id = num(company);
        // The company's writers wait until the log is empty, so no push is
        // half in, half out.
        PgResult row = c.exec(
            "SELECT next_invoice_number FROM companies WHERE id = $1 FOR NO KEY UPDATE", {id});
        // For an unknown company the transaction commits without a change and the caller gets the
        // default result.
        if (row.rows() == 0) return;
        r.next_number = row.int64(0, 0);
        // Returns the number of rows deleted; for items and vehicles it is dropped, as the result
        // does not report them.
        auto del = [&](const char* sql) { return static_cast<int>(c.exec(sql, {id}).affected()); };
        r.events = del("DELETE FROM events WHERE company = $1");
        r.documents = del("DELETE FROM documents WHERE company = $1");
        del("DELETE FROM items WHERE company = $1");
        r.customers = del("DELETE FROM customers WHERE company = $1");
        del("DELETE FROM vehicles WHERE company = $1");
    });
    return r;
}

}  // namespace velmora::cloud
