/*
 * Stores one company's pushed events, and the documents, items, customers and vehicles they carry,
 * in PostgreSQL over a connection it borrows. The constructor locks the company's row and copies
 * its two counters into memory. append and number_for advance those copies, and finish writes them
 * back, so finish has to come after the last of them. Nothing here begins or commits a
 * transaction: the caller must hold one open around the whole sequence, or the row lock ends with
 * the statement that took it.
 */
#include "cloud/pg_company_write.h"

#include "cloud/api_error.h"
#include "cloud/company_sql.h"
#include "cloud/members.h"
#include "cloud/text.h"

namespace velmora::cloud {

namespace {

std::string num(long long v) {
    return std::to_string(v);
}

}  // namespace

PgCompanyWrite::PgCompanyWrite(PgConn& db, std::int64_t company)
    : db_(db), company_(company), company_text_(num(company)), now_(now_iso()) {
    // Two writers for one company would otherwise read the same last_seq; the second waits here
    // until the first one's transaction ends. NO KEY UPDATE still lets other transactions insert
    // rows that refer to this company by foreign key.
    PgResult r = db_.exec(
        "SELECT last_seq, next_invoice_number FROM companies WHERE id = $1 FOR NO KEY UPDATE",
        {company_text_});
    if (r.rows() == 0) throw ApiError(401, "the company no longer exists");
    last_seq_ = r.int64(0, 0);
    next_number_ = r.int64(0, 1);
}

std::optional<long long> PgCompanyWrite::held_seq(const std::string& event_id) {
    // The company's row is ours: a resend of this event by another process
    // has either committed (and is seen here) or waits for the row.
    PgResult r = db_.exec(company_sql::kHeldEvent, {company_text_, event_id});
    if (r.rows() == 0) return std::nullopt;
    return r.int64(0, 0);
}

std::map<std::string, long long> PgCompanyWrite::held_events(
    const std::vector<std::string>& event_ids) {
    // One round trip for a whole batch: the ids travel as one list.
    std::string list;
    for (const auto& id : event_ids) {
        // string_to_array would split an id such as "a,b" into "a" and "b", so a single comma
        // sends the whole batch to the base class's lookup instead.
        if (id.find(',') != std::string::npos) return CompanyWrite::held_events(event_ids);
        if (!list.empty()) list += ',';
        list += id;
    }
    std::map<std::string, long long> held;
    if (event_ids.empty()) return held;
    PgResult r = db_.exec(
        "SELECT event_id, seq FROM events WHERE company = $1 "
        "AND event_id = ANY (string_to_array($2::text, ','))",
        {company_text_, list});
    // Ids that are not stored yet are simply absent from the map.
    for (int i = 0; i < r.rows(); ++i) held.emplace(r.text(i, 0), r.int64(i, 1));
    return held;
}

// The counter moves only after the insert has succeeded: with last_seq_ at 41 the event is stored
// and returned as 42, while a conflict or a failed statement leaves it at 41.
long long PgCompanyWrite::append(const std::string& event_id, const std::string& device_id,
                                 const std::string& entity, const std::string& action,
                                 const std::string& payload) {
    PgResult r = db_.exec(
        "INSERT INTO events (company, seq, event_id, device_id, entity, action, payload, "
        "created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
        "ON CONFLICT (company, event_id) DO NOTHING",
        {company_text_, num(last_seq_ + 1), event_id, device_id, entity, action, payload, now_});
    if (r.affected() == 0) {
        // Cannot happen while the row lock is held and held_events was asked.
        throw PgError("event " + event_id + " is stored already", "23505");
    }
    return ++last_seq_;
}

long long PgCompanyWrite::number_for(const std::string& invoice_id, long long pushed) {
    PgResult had = db_.exec(
        "SELECT invoice_number FROM invoice_numbers WHERE company = $1 AND invoice_id = $2",
        {company_text_, invoice_id});
    if (had.rows() > 0) return had.int64(0, 0);

    // Taking a number is one insert that does nothing when another document
    // holds it. A free number the device already shows is kept, but the
    // counter does not move for it: numbers handed out here go on from
    // where they were and step over those already held, so none is left
    // unused.
    auto take = [&](long long n) {
        // ON CONFLICT names no columns here, so a clash with any unique constraint gives zero
        // affected rows rather than an error, which would abort the transaction.
        return db_.exec(
                      "INSERT INTO invoice_numbers (company, invoice_id, invoice_number, "
                      "assigned_at) VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING",
                      {company_text_, invoice_id, num(n), now_})
                   .affected() == 1;
    };
    if (pushed > 0 && pushed <= kMaxInvoiceNumber && take(pushed)) return pushed;
    for (;;) {
        // Handing out kMaxInvoiceNumber leaves the counter one above it, so the next call that
        // needs the counter ends here.
        if (next_number_ < 1 || next_number_ > kMaxInvoiceNumber) {
            throw ApiError(409, "this company has used up its invoice numbers");
        }
        // The counter advances before the attempt, so a held number is passed over. With
        // next_number_ at 7, and 7 already taken, the loop tries 7, then 8, returns 8 and leaves
        // 9.
        const long long n = next_number_++;
        if (take(n)) return n;
    }
}

void PgCompanyWrite::store_document(const std::string& invoice_id, long long number,
                                    const json& p) {
    // The extracted fields fill their own parameters, and the whole JSON is passed along with
    // them.
    const DocumentFields f = document_fields(p);
    db_.exec(
        company_sql::kStoreDocument,
        {company_text_, invoice_id, num(number), f.customer_id, f.invoice_date, f.customer_name,
         f.first_name, f.last_name, f.plate, f.service_type, num(f.amount_cents), f.payment_method,
         f.status, f.estimate ? "1" : "0", p.dump(), now_});
}

void PgCompanyWrite::store_item(const std::string& item_id, const std::string& invoice_id,
                                const json& p) {
    db_.exec(company_sql::kStoreItem,
             {company_text_, item_id, invoice_id, item_name(p), p.dump(), now_});
}

void PgCompanyWrite::store_customer(const std::string& customer_id, const json& p) {
    db_.exec(company_sql::kStoreCustomer,
             {company_text_, customer_id, p.dump(), now_});
}

void PgCompanyWrite::store_vehicle(const std::string& vehicle_id, const json& p) {
    db_.exec(company_sql::kStoreVehicle,
             {company_text_, vehicle_id, trim(text_of(p, "customer_id")), p.dump(), now_});
}

bool PgCompanyWrite::remove_document(const std::string& invoice_id) {
    exec2(company_sql::kRemoveDocumentItems, invoice_id);
    // Only this second statement decides the result; items removed without a document row still
    // give false.
    return exec2(company_sql::kRemoveDocument, invoice_id) > 0;
}

void PgCompanyWrite::remove_item(const std::string& item_id) {
    exec2(company_sql::kRemoveItem, item_id);
}

CompanyWrite::CustomerRemoval PgCompanyWrite::remove_customer(const std::string& customer_id) {
    CustomerRemoval r;
    // The ids are read before anything is deleted, because the caller gets them back in the
    // result.
    PgResult docs = db_.exec(
        "SELECT invoice_id FROM documents WHERE company = $1 AND customer_id = $2 ORDER BY id",
        {company_text_, customer_id});
    for (int i = 0; i < docs.rows(); ++i) r.documents.push_back(docs.text(i, 0));
    for (const auto& id : r.documents) remove_document(id);
    r.vehicles = static_cast<int>(
        exec2(company_sql::kRemoveCustomerVehicles, customer_id));
    long long customers = exec2(company_sql::kRemoveCustomer, customer_id);
    // A customer without a row of its own still counts as known when vehicles or documents
    // referred to it.
    r.known = customers > 0 || r.vehicles > 0 || !r.documents.empty();
    return r;
}

// Without this call the next writer would read the old last_seq and reuse sequence numbers.
// Writing absolute values is correct only while the row lock is held.
void PgCompanyWrite::finish() {
    db_.exec(
        "UPDATE companies SET last_seq = $2, next_invoice_number = $3, last_seen_at = $4 "
        "WHERE id = $1",
        {company_text_, num(last_seq_), num(next_number_), now_});
}

// The statement must take exactly two parameters, the company as $1 and arg as $2; the result is
// the number of rows it changed.
long long PgCompanyWrite::exec2(const char* sql, const std::string& arg) {
    return db_.exec(sql, {company_text_, arg}).affected();
}

}  // namespace velmora::cloud
