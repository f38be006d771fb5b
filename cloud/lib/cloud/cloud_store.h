#pragma once
// Where the service keeps its data: one interface, two stores (an SQLite
// file for one process, a PostgreSQL database that several service
// processes share). Every statement the service runs is behind it; each
// operation is one transaction, so no caller reads and then writes.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::cloud {

using nlohmann::json;

struct CompanyRecord {
    std::int64_t id = 0;
    std::string company_id;
    std::string username;
    std::string company_name;
    bool suspended = false;
    std::string password_hash;  // only from find_company
};

struct NewCompany {
    std::string company_id;
    std::string username;
    std::string company_name;
    std::string password_hash;
    std::string created_at;
};

// One stored event as a pull reads it; the views stay valid until the
// cursor's next call.
struct EventRow {
    long long seq = 0;
    std::string_view event_id;
    std::string_view entity;
    std::string_view action;
    std::string_view payload;  // serialised JSON object
};

class EventCursor {
  public:
    virtual ~EventCursor() = default;
    // The next event in seq order; false after the last.
    virtual bool next(EventRow& row) = 0;
};

// One write transaction on a company's log and records. The company's
// counters are held for the whole transaction, so seq numbers are handed
// out in commit order.
class CompanyWrite {
  public:
    virtual ~CompanyWrite() = default;

    virtual long long last_seq() const = 0;
    virtual long long next_number() const = 0;

    // The seq the log holds `event_id` under, if it holds it.
    virtual std::optional<long long> held_seq(const std::string& event_id) = 0;
    // Those of `event_ids` the log holds already, each with its seq.
    virtual std::map<std::string, long long> held_events(const std::vector<std::string>& event_ids);
    // Appends an event to the log; returns its seq.
    virtual long long append(const std::string& event_id, const std::string& device_id,
                             const std::string& entity, const std::string& action,
                             const std::string& payload) = 0;
    // An event the service itself records: every device pulls it.
    long long append_service_event(const std::string& entity, const std::string& action,
                                   const json& payload);

    // The number of a document: the one it already has, else a free number
    // that the pushing device already shows (the counter stays), else the
    // company's next free one. ApiError 409 when the numbers are used up.
    virtual long long number_for(const std::string& invoice_id, long long pushed) = 0;

    virtual void store_document(const std::string& invoice_id, long long number, const json& p) = 0;
    virtual void store_item(const std::string& item_id, const std::string& invoice_id,
                            const json& p) = 0;
    virtual void store_customer(const std::string& customer_id, const json& p) = 0;
    virtual void store_vehicle(const std::string& vehicle_id, const json& p) = 0;

    // Removes a document and its items; true when the document was stored.
    virtual bool remove_document(const std::string& invoice_id) = 0;
    virtual void remove_item(const std::string& item_id) = 0;

    struct CustomerRemoval {
        bool known = false;
        std::vector<std::string> documents;
        int vehicles = 0;
    };
    // Removes a customer with its vehicles and documents (and their items).
    virtual CustomerRemoval remove_customer(const std::string& customer_id) = 0;
};

// The fields a stored document is listed with: what the service reads out
// of a pushed document's payload.
struct DocumentFields {
    std::string customer_id, invoice_date, customer_name, first_name, last_name, plate,
        service_type, payment_method, status;
    long long amount_cents = 0;
    bool estimate = false;
};
DocumentFields document_fields(const json& p);
// The name an item is listed under.
std::string item_name(const json& p);

// A sum of amounts in cents. A document holds at most 10^15 cents, so 64
// bits overflow after some 9,000 of them; 128 bits hold more documents than
// any database can.
__extension__ typedef __int128 WideCents;
// A sum as the operator's calls answer it: a JSON integer when it fits in
// 64 bits, beyond that a JSON number as close as a double comes.
json cents_json(WideCents cents);
// A whole number in decimal text (as PostgreSQL writes a numeric sum).
WideCents wide_cents_from_text(std::string_view text);

// One counted key of the sign-in throttle.
struct ThrottleCount {
    long long failures = 0;   // checks counted as failed (running ones included)
    std::int64_t last_ms = 0;  // the last of them, milliseconds since 1970
    bool operator==(const ThrottleCount&) const = default;
};

struct ClearedCompany {
    int events = 0;
    int documents = 0;
    int customers = 0;
    long long next_number = 1;
};

class CloudStore {
  public:
    virtual ~CloudStore() = default;

    // ---- accounts -------------------------------------------------------
    // User names are compared without case.
    virtual std::optional<CompanyRecord> find_company(const std::string& username) = 0;
    virtual std::optional<CompanyRecord> company_by_token(const std::string& token_hash) = 0;
    // False when the user name is taken.
    virtual bool insert_company(const NewCompany& c) = 0;
    // The master account's password as started; it is never suspended.
    virtual void set_master_password(std::int64_t company, const std::string& hash) = 0;
    virtual void touch(std::int64_t company, const std::string& now) = 0;
    // Stores a sign-in token and keeps only the company's `keep` newest.
    virtual void add_token(std::int64_t company, const std::string& token_hash,
                           const std::string& now, std::size_t keep) = 0;

    // ---- the company's log ------------------------------------------------
    // Runs `fn` in one transaction holding the company's counters and
    // commits them with it; an exception rolls everything back. ApiError
    // 401 when the company no longer exists.
    virtual void write_company(std::int64_t company,
                               const std::function<void(CompanyWrite&)>& fn) = 0;
    // Events after `since_seq` not sent by `device_id`, in seq order;
    // `limit` < 0: all.
    virtual std::unique_ptr<EventCursor> pull(std::int64_t company, const std::string& device_id,
                                              long long since_seq, long long limit) = 0;
    // The id -> number map and the next number.
    virtual std::pair<json, long long> invoice_numbers(std::int64_t company) = 0;

    // ---- the operator's -----------------------------------------------------
    // Companies whose user or company name contains `search` (no case; all
    // when empty), by company name.
    virtual json companies(const std::string& search) = 0;
    virtual json company_stats(const std::string& active_since) = 0;
    // Documents (not estimates) of one month over all companies: count, cents.
    virtual std::pair<long long, WideCents> month_revenue(const std::string& month) = 0;
    virtual void set_notes(std::int64_t company, const std::string& notes) = 0;
    // A new password; the company's devices sign in again.
    virtual void set_password(std::int64_t company, const std::string& hash) = 0;
    virtual void set_suspended(std::int64_t company, bool suspended) = 0;
    virtual void remove_company(std::int64_t company) = 0;
    virtual json company_documents(std::int64_t company) = 0;
    virtual json company_monthly(std::int64_t company) = 0;
    // Empties a company's log and records; its counters and number map stay.
    virtual ClearedCompany clear_company(std::int64_t company) = 0;

    // ---- the sign-in throttle's counts, one row per key ---------------------
    // One transaction over the counts of `keys` (zero for a key without a
    // row): `change` sees them in the order of `keys` and may change them;
    // what it changed is stored when it returns. Callers on one database
    // changing the same keys, in any process, take turns, so a count read
    // here is never overtaken before it is written.
    virtual void throttle_update(
        const std::vector<std::string>& keys,
        const std::function<void(std::vector<ThrottleCount>& counts)>& change) = 0;
    // Drops the counts whose last failure is before `before_ms`.
    virtual void throttle_prune(std::int64_t before_ms) = 0;
};

// A LIKE pattern (escape character '\\') matching text that contains `search`.
std::string contains_pattern(const std::string& search);

}  // namespace velmora::cloud
