#pragma once
// The baselines of the cloud benchmarks: the statements a push and a pull
// come down to, issued by one client directly on the service's database
// (SQLite through SQLiteCpp, PostgreSQL through libpq), without HTTP, JSON
// or the service's checks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::cloud::bench {

// One pushed event, read out of a push body beforehand.
struct DirectEvent {
    std::string event_id, entity, action, payload;
    std::string key;     // invoice_id, item_id or customer_id
    std::string parent;  // an item's invoice_id
    // A document's columns.
    std::string customer_id, invoice_date, customer_name, first_name, last_name, plate,
        payment_method, status, item_name;
    long long amount_cents = 0;
};

// The events of each push body (as bench_events.h makes them).
std::vector<std::vector<DirectEvent>> direct_batches(const std::vector<std::string>& bodies);

class DirectStore {
  public:
    virtual ~DirectStore() = default;
    // One push's write transaction for the company with row id `company`:
    // counters read under the company's lock, the events checked against
    // the stored ones (per event on SQLite, in one statement per batch on
    // PostgreSQL, as the service does) and inserted, documents numbered, the document, line
    // and customer tables written, the number announced, counters written.
    virtual void push(std::int64_t company, const std::string& device,
                      const std::vector<DirectEvent>& events) = 0;
    // The pull's SELECT from sequence 0, every row read; returns the rows and
    // adds the bytes of the text columns to `bytes`.
    virtual long long pull(std::int64_t company, const std::string& device,
                           std::size_t& bytes) = 0;
    // How many events the company's log holds.
    virtual long long count_events(std::int64_t company) = 0;
    // The row id of the company with this user name.
    virtual std::int64_t company_row(const std::string& username) = 0;
};

std::unique_ptr<DirectStore> direct_sqlite(const std::string& db_path);
std::unique_ptr<DirectStore> direct_postgres(const std::string& conninfo);

}  // namespace velmora::cloud::bench
