#pragma once
// Writing a company's event log and records inside one write transaction:
// the store-level side of a push, a deletion and invoice numbering. Every
// SQL statement these writes need lives behind this class.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmora::cloud {

using nlohmann::json;

class CompanyTxn {
  public:
    // Reads the company's counters; ApiError 401 when it no longer exists.
    CompanyTxn(SQLite::Database& db, std::int64_t company);

    long long next_number() const { return next_number_; }
    long long last_seq() const { return last_seq_; }

    bool holds_event(const std::string& event_id);
    // Appends an event to the log; returns its seq.
    long long append(const std::string& event_id, const std::string& device_id,
                     const std::string& entity, const std::string& action,
                     const std::string& payload);
    // An event the service itself records: every device pulls it.
    long long append_service_event(const std::string& entity, const std::string& action,
                                   const json& payload);

    // The number of a document: the one it already has, else a free number
    // that the pushing device already shows (the counter stays), else the
    // company's next free one. ApiError 409 when the numbers are used up.
    long long number_for(const std::string& invoice_id, long long pushed);

    void store_document(const std::string& invoice_id, long long number, const json& p);
    void store_item(const std::string& item_id, const std::string& invoice_id, const json& p);
    void store_customer(const std::string& customer_id, const json& p);
    void store_vehicle(const std::string& vehicle_id, const json& p);

    // Removes a document and its items; true when the document was stored.
    bool remove_document(const std::string& invoice_id);
    void remove_item(const std::string& item_id);

    struct CustomerRemoval {
        bool known = false;
        std::vector<std::string> documents;
        int vehicles = 0;
    };
    // Removes a customer with its vehicles and documents (and their items).
    CustomerRemoval remove_customer(const std::string& customer_id);

    // Writes the counters back; call once, last.
    void finish();

  private:
    // Statements are prepared once per transaction and reused (a push runs
    // the same few statements for each of its events).
    SQLite::Statement& prepared(const char* sql);
    bool number_taken(long long n);
    int exec2(const char* sql, const std::string& arg);

    SQLite::Database& db_;
    std::int64_t company_;
    SQLite::Statement seen_;
    SQLite::Statement insert_;
    std::string now_;
    long long last_seq_ = 0;
    long long next_number_ = 1;
    std::map<const char*, std::unique_ptr<SQLite::Statement>> cache_;
};

}  // namespace velmora::cloud
