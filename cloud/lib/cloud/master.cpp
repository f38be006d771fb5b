// The operator's (master) operations: every call first checks the master
// credentials. The SQL they run is kept in the store-level functions at the
// top, apart from the checks and the answers.
#include <SQLiteCpp/Statement.h>

#include "cloud/members.h"
#include "cloud/service.h"
#include "cloud/text.h"

namespace velmora::cloud {

namespace {

using SQLite::Statement;

// The month a document counts in: its document date, or when that does not
// start with YYYY-MM, the day the service first stored it.
constexpr const char* kMonthExpr =
    "(CASE WHEN invoice_date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]*' "
    "THEN substr(invoice_date, 1, 7) ELSE substr(created_at, 1, 7) END)";

// ---- store level ----------------------------------------------------------

json read_companies(SQLite::Database& db, const std::string& search, const std::string& pattern) {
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

json read_company_stats(SQLite::Database& db, const std::string& active_since) {
    Statement s(db, R"SQL(
        SELECT COUNT(*),
               COALESCE(SUM(last_seen_at <> '' AND last_seen_at >= ?1), 0),
               COALESCE(SUM(is_suspended <> 0), 0),
               (SELECT COUNT(*) FROM documents)
        FROM companies)SQL");
    s.bind(1, active_since);
    s.executeStep();
    return json{{"total_companies", s.getColumn(0).getInt64()},
                {"active_7d", s.getColumn(1).getInt64()},
                {"suspended_count", s.getColumn(2).getInt64()},
                {"total_invoices", s.getColumn(3).getInt64()}};
}

// Documents (not estimates) of one month over all companies: count, cents.
std::pair<long long, long long> read_month_revenue(SQLite::Database& db, const std::string& month) {
    Statement q(db, std::string("SELECT COUNT(*), COALESCE(SUM(amount_cents), 0) FROM documents "
                                "WHERE is_estimate = 0 AND ") +
                        kMonthExpr + " = ?1");
    q.bind(1, month);
    q.executeStep();
    return {q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
}

void write_notes(SQLite::Database& db, std::int64_t company, const std::string& notes) {
    Statement q(db, "UPDATE companies SET admin_notes = ?1 WHERE id = ?2");
    q.bind(1, notes);
    q.bind(2, company);
    q.exec();
}

void write_password(SQLite::Database& db, std::int64_t company, const std::string& hash) {
    Statement q(db, "UPDATE companies SET password_hash = ?1 WHERE id = ?2");
    q.bind(1, hash);
    q.bind(2, company);
    q.exec();
    // Devices signed in with the old password sign in again.
    Statement t(db, "DELETE FROM tokens WHERE company = ?1");
    t.bind(1, company);
    t.exec();
}

void write_suspended(SQLite::Database& db, std::int64_t company, bool suspended) {
    Statement q(db, "UPDATE companies SET is_suspended = ?1 WHERE id = ?2");
    q.bind(1, suspended ? 1 : 0);
    q.bind(2, company);
    q.exec();
}

void remove_company(SQLite::Database& db, std::int64_t company) {
    Statement q(db, "DELETE FROM companies WHERE id = ?1");
    q.bind(1, company);
    q.exec();
}

json read_company_documents(SQLite::Database& db, std::int64_t company) {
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

json read_company_monthly(SQLite::Database& db, std::int64_t company) {
    Statement q(db, std::string("SELECT ") + kMonthExpr +
                        " AS m, COUNT(*), COALESCE(SUM(amount_cents), 0) FROM documents "
                        "WHERE company = ?1 AND is_estimate = 0 GROUP BY m ORDER BY m DESC");
    q.bind(1, company);
    json monthly = json::array();
    while (q.executeStep()) {
        monthly.push_back(json{{"month", q.getColumn(0).getString()},
                               {"invoice_count", q.getColumn(1).getInt64()},
                               {"total_cents", q.getColumn(2).getInt64()}});
    }
    return monthly;
}

struct Cleared {
    int events = 0;
    int documents = 0;
    int customers = 0;
    long long next_number = 1;
};

// Empties a company's log and records; its counters and number map stay.
Cleared clear_company_data(SQLite::Database& db, std::int64_t company) {
    auto del = [&](const char* sql) {
        Statement q(db, sql);
        q.bind(1, company);
        return q.exec();
    };
    Cleared r;
    r.events = del("DELETE FROM events WHERE company = ?1");
    r.documents = del("DELETE FROM documents WHERE company = ?1");
    del("DELETE FROM items WHERE company = ?1");
    r.customers = del("DELETE FROM customers WHERE company = ?1");
    del("DELETE FROM vehicles WHERE company = ?1");
    Statement n(db, "SELECT next_invoice_number FROM companies WHERE id = ?1");
    n.bind(1, company);
    r.next_number = n.executeStep() ? n.getColumn(0).getInt64() : 1;
    return r;
}

}  // namespace

// ---- the calls --------------------------------------------------------------

json Service::master_companies(const Credentials& creds, const std::string& search_text) {
    authenticate_master(creds);
    std::string search = trim(search_text);
    if (search.size() > 100) throw ApiError(400, "search text is too long");
    std::string pattern = "%";
    for (char ch : search) {
        if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
        pattern += ch;
    }
    pattern += '%';

    auto lease = store_.acquire();
    json companies = read_companies(*lease, search, pattern);
    std::string week_ago = iso_utc(std::chrono::system_clock::now() - std::chrono::hours(24 * 7));
    json stats = read_company_stats(*lease, week_ago);
    return json{{"success", true}, {"companies", companies}, {"stats", stats}};
}

json Service::master_revenue(const Credentials& creds) {
    authenticate_master(creds);
    std::string month = current_month();
    auto lease = store_.acquire();
    auto [count, cents] = read_month_revenue(*lease, month);
    return json{{"success", true},
                {"month", month},
                {"this_month_invoices", count},
                {"this_month_cents", cents}};
}

json Service::master_create_account(const Credentials& creds, const json& body) {
    authenticate_master(creds);
    if (!body.is_object()) throw ApiError(400, "the body is not a JSON object");
    std::string username = trim(required_string(body, "username", 200));
    std::string password = required_string(body, "password", 1000);
    std::string company_name = required_string(body, "company_name", 1000);
    std::string id = create_company(username, password, company_name);
    return json{{"success", true},
                {"company_id", id},
                {"username", username},
                {"company_name", trim(company_name)}};
}

json Service::master_notes(const Credentials& creds, const std::string& username,
                           const json& body) {
    authenticate_master(creds);
    if (!body.is_object()) throw ApiError(400, "the body is not a JSON object");
    std::string notes = required_string(body, "notes", 10000);
    Company c = target_company(username);
    store_.write([&](SQLite::Database& db) { write_notes(db, c.id, notes); });
    return json{{"success", true}, {"username", c.username}, {"admin_notes", notes}};
}

json Service::master_reset_password(const Credentials& creds, const json& body) {
    authenticate_master(creds);
    if (!body.is_object()) throw ApiError(400, "the body is not a JSON object");
    std::string username = trim(required_string(body, "username", 200));
    std::string password = required_string(body, "new_password", 1000);
    if (password.size() < 6) throw ApiError(400, "new_password must have at least 6 characters");
    if (password.size() > 256) throw ApiError(400, "new_password is too long");
    Company c = target_company(username);
    if (to_lower_ascii(c.username) == to_lower_ascii(config_.master_user)) {
        throw ApiError(400, "the master account's password is set where the service is started");
    }
    std::string hash = hash_password(password, config_.pbkdf2_iterations);
    store_.write([&](SQLite::Database& db) { write_password(db, c.id, hash); });
    return json{{"success", true}, {"username", c.username}};
}

json Service::master_set_suspended(const Credentials& creds, const std::string& username,
                                   bool suspended) {
    authenticate_master(creds);
    Company c = target_company(username);
    if (suspended && to_lower_ascii(c.username) == to_lower_ascii(config_.master_user)) {
        throw ApiError(400, "the master account cannot be suspended");
    }
    store_.write([&](SQLite::Database& db) { write_suspended(db, c.id, suspended); });
    return json{{"success", true}, {"username", c.username}, {"is_suspended", suspended}};
}

json Service::master_delete_company(const Credentials& creds, const std::string& username) {
    authenticate_master(creds);
    Company c = target_company(username);
    if (to_lower_ascii(c.username) == to_lower_ascii(config_.master_user)) {
        throw ApiError(400, "the master account cannot be deleted");
    }
    store_.write([&](SQLite::Database& db) { remove_company(db, c.id); });
    {
        std::lock_guard<std::mutex> lock(verified_mu_);
        verified_.erase(c.id);
    }
    return json{{"success", true}, {"deleted", c.username}};
}

json Service::master_company_invoices(const Credentials& creds, const std::string& username) {
    authenticate_master(creds);
    Company c = target_company(username);
    auto lease = store_.acquire();
    json invoices = read_company_documents(*lease, c.id);
    return json{{"success", true}, {"username", c.username}, {"invoices", invoices}};
}

json Service::master_company_monthly(const Credentials& creds, const std::string& username) {
    authenticate_master(creds);
    Company c = target_company(username);
    auto lease = store_.acquire();
    json monthly = read_company_monthly(*lease, c.id);
    return json{{"success", true}, {"username", c.username}, {"monthly", monthly}};
}

json Service::master_clear_events(const Credentials& creds, const std::string& username) {
    authenticate_master(creds);
    Company c = target_company(username);
    Cleared r;
    store_.write([&](SQLite::Database& db) { r = clear_company_data(db, c.id); });
    return json{{"success", true},
                {"username", c.username},
                {"events_deleted", r.events},
                {"invoices_deleted", r.documents},
                {"customers_deleted", r.customers},
                {"invoice_sequence", "preserved (next #" + std::to_string(r.next_number) + ")"},
                {"next_invoice_number", r.next_number}};
}

}  // namespace velmora::cloud
