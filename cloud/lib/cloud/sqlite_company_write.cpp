/*
 * Applies a push or a deletion to one company's log and records, inside a write transaction the
 * caller already holds. The constructor reads the company's event and invoice counters, append and
 * number_for advance them in memory, and finish writes them back. Without finish before the
 * commit, the next transaction would start from the old counters. Most statements come from
 * prepared(), which keeps them for reuse, and the rows stored share one timestamp taken at
 * construction.
 */
#include "cloud/sqlite_company_write.h"

#include "cloud/api_error.h"
#include "cloud/company_sql.h"
#include "cloud/members.h"
#include "cloud/text.h"

namespace velmora::cloud {

using SQLite::Statement;

SqliteCompanyWrite::SqliteCompanyWrite(SQLite::Database& db, std::int64_t company)
    : db_(db),
      company_(company),
      seen_(db, company_sql::kHeldEvent),
      insert_(db,
              "INSERT INTO events (company, seq, event_id, device_id, entity, action, "
              "payload, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"),
      now_(now_iso()) {
    Statement q(db, "SELECT last_seq, next_invoice_number FROM companies WHERE id = ?1");
    q.bind(1, company);
    if (!q.executeStep()) throw ApiError(401, "the company no longer exists");
    last_seq_ = q.getColumn(0).getInt64();
    next_number_ = q.getColumn(1).getInt64();
}

std::optional<long long> SqliteCompanyWrite::held_seq(const std::string& event_id) {
    // SQLite refuses to bind to a statement that is still standing on a row, so the previous
    // look-up is reset first.
    seen_.reset();
    seen_.bind(1, company_);
    seen_.bind(2, event_id);
    if (!seen_.executeStep()) return std::nullopt;
    return seen_.getColumn(0).getInt64();
}

long long SqliteCompanyWrite::append(const std::string& event_id, const std::string& device_id,
                                     const std::string& entity, const std::string& action,
                                     const std::string& payload) {
    // With last_seq at 41 the first event gets 42. If the insert throws, the counter is already
    // one ahead, so the transaction must then be given up.
    ++last_seq_;
    insert_.reset();
    insert_.bind(1, company_);
    insert_.bind(2, static_cast<std::int64_t>(last_seq_));
    insert_.bind(3, event_id);
    insert_.bind(4, device_id);
    insert_.bind(5, entity);
    insert_.bind(6, action);
    insert_.bind(7, payload);
    insert_.bind(8, now_);
    insert_.exec();
    return last_seq_;
}

// An invoice that already has a number gets the same one again, whatever the device pushed;
// otherwise one is chosen and recorded, so that later calls find it.
long long SqliteCompanyWrite::number_for(const std::string& invoice_id, long long pushed) {
    Statement& q = prepared(
        "SELECT invoice_number FROM invoice_numbers "
        "WHERE company = ?1 AND invoice_id = ?2");
    q.bind(1, company_);
    q.bind(2, invoice_id);
    if (q.executeStep()) return q.getColumn(0).getInt64();

    // A free number the device already shows is kept, but the counter does
    // not move for it: numbers handed out here go on from where they were
    // and step over those already held, so none is left unused.
    long long n = 0;
    if (pushed > 0 && pushed <= kMaxInvoiceNumber && !number_taken(pushed)) {
        n = pushed;
    } else {
        do {
            // Tested on each round, so stepping over held numbers also stops at the maximum. With
            // the counter at 7 and numbers 7 and 8 held, the result is 9 and the counter ends at
            // 10.
            if (next_number_ < 1 || next_number_ > kMaxInvoiceNumber) {
                throw ApiError(409, "this company has used up its invoice numbers");
            }
            n = next_number_++;
        } while (number_taken(n));
    }
    Statement& ins = prepared(
        "INSERT INTO invoice_numbers (company, invoice_id, invoice_number, "
        "assigned_at) VALUES (?1, ?2, ?3, ?4)");
    ins.bind(1, company_);
    ins.bind(2, invoice_id);
    ins.bind(3, static_cast<std::int64_t>(n));
    ins.bind(4, now_);
    ins.exec();
    return n;
}

bool SqliteCompanyWrite::number_taken(long long n) {
    Statement& q =
        prepared("SELECT 1 FROM invoice_numbers WHERE company = ?1 AND invoice_number = ?2");
    q.bind(1, company_);
    q.bind(2, static_cast<std::int64_t>(n));
    return q.executeStep();
}

void SqliteCompanyWrite::store_document(const std::string& invoice_id, long long number,
                                        const json& p) {
    // The fields are stored in columns of their own beside the full JSON (?15), so the master
    // queries can filter, sort and sum without parsing it.
    const DocumentFields f = document_fields(p);
    Statement& q = prepared(company_sql::kStoreDocument);
    q.bind(1, company_);
    q.bind(2, invoice_id);
    q.bind(3, static_cast<std::int64_t>(number));
    q.bind(4, f.customer_id);
    q.bind(5, f.invoice_date);
    q.bind(6, f.customer_name);
    q.bind(7, f.first_name);
    q.bind(8, f.last_name);
    q.bind(9, f.plate);
    q.bind(10, f.service_type);
    q.bind(11, static_cast<std::int64_t>(f.amount_cents));
    q.bind(12, f.payment_method);
    q.bind(13, f.status);
    q.bind(14, f.estimate ? 1 : 0);
    q.bind(15, p.dump());
    q.bind(16, now_);
    q.exec();
}

void SqliteCompanyWrite::store_item(const std::string& item_id, const std::string& invoice_id,
                                    const json& p) {
    Statement& q = prepared(company_sql::kStoreItem);
    q.bind(1, company_);
    q.bind(2, item_id);
    q.bind(3, invoice_id);
    q.bind(4, item_name(p));
    q.bind(5, p.dump());
    q.bind(6, now_);
    q.exec();
}

void SqliteCompanyWrite::store_customer(const std::string& customer_id, const json& p) {
    Statement& q = prepared(company_sql::kStoreCustomer);
    q.bind(1, company_);
    q.bind(2, customer_id);
    q.bind(3, p.dump());
    q.bind(4, now_);
    q.exec();
}

void SqliteCompanyWrite::store_vehicle(const std::string& vehicle_id, const json& p) {
    Statement& q = prepared(company_sql::kStoreVehicle);
    q.bind(1, company_);
    q.bind(2, vehicle_id);
    q.bind(3, trim(text_of(p, "customer_id")));
    q.bind(4, p.dump());
    q.bind(5, now_);
    q.exec();
}

bool SqliteCompanyWrite::remove_document(const std::string& invoice_id) {
    exec2(company_sql::kRemoveDocumentItems, invoice_id);
    // Only the document's own row decides the result: removing items alone still returns false.
    return exec2(company_sql::kRemoveDocument, invoice_id) > 0;
}

void SqliteCompanyWrite::remove_item(const std::string& item_id) {
    exec2(company_sql::kRemoveItem, item_id);
}

// Removes a customer together with the documents and vehicles that carry its id, and returns the
// invoice ids so the caller knows which documents went.
SqliteCompanyWrite::CustomerRemoval SqliteCompanyWrite::remove_customer(
    const std::string& customer_id) {
    CustomerRemoval r;
    Statement& docs = prepared(
        "SELECT invoice_id FROM documents WHERE company = ?1 AND customer_id = ?2 "
        "ORDER BY rowid");
    docs.bind(1, company_);
    docs.bind(2, customer_id);
    while (docs.executeStep()) r.documents.push_back(docs.getColumn(0).getString());
    // The ids are all collected before the first removal, so the query is not walking the
    // documents table while rows are deleted from it.
    for (const auto& id : r.documents) remove_document(id);
    r.vehicles = exec2(company_sql::kRemoveCustomerVehicles, customer_id);
    int customers = exec2(company_sql::kRemoveCustomer, customer_id);
    // A customer whose own row never arrived still counts as known when a vehicle or document
    // named it.
    r.known = customers > 0 || r.vehicles > 0 || !r.documents.empty();
    return r;
}

void SqliteCompanyWrite::finish() {
    Statement& q = prepared(
        "UPDATE companies SET last_seq = ?1, next_invoice_number = ?2, "
        "last_seen_at = ?3 WHERE id = ?4");
    q.bind(1, static_cast<std::int64_t>(last_seq_));
    q.bind(2, static_cast<std::int64_t>(next_number_));
    q.bind(3, now_);
    q.bind(4, company_);
    q.exec();
}

// The cache is keyed by the pointer, not the text, so sql must be a literal or constant that
// outlives this object. Asking again for the same sql resets the statement, which ends any use of
// the earlier reference.
Statement& SqliteCompanyWrite::prepared(const char* sql) {
    auto& slot = cache_[sql];
    if (!slot) {
        slot = std::make_unique<Statement>(db_, sql);
    } else {
        slot->reset();
        // Without this, a parameter a caller forgot to bind would keep its value from the last use
        // instead of being NULL.
        slot->clearBindings();
    }
    return *slot;
}

// Runs a statement that takes the company as ?1 and one id as ?2, and returns the number of rows
// changed.
int SqliteCompanyWrite::exec2(const char* sql, const std::string& arg) {
    Statement& q = prepared(sql);
    q.bind(1, company_);
    q.bind(2, arg);
    return q.exec();
}

}  // namespace velmora::cloud
