#pragma once
// The SQLite store's write transaction on a company's log and records.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cloud/cloud_store.h"

namespace velmora::cloud {

class SqliteCompanyWrite : public CompanyWrite {
  public:
    // Reads the company's counters; ApiError 401 when it no longer exists.
    // The caller holds the store's write transaction.
    SqliteCompanyWrite(SQLite::Database& db, std::int64_t company);

    long long next_number() const override { return next_number_; }
    long long last_seq() const override { return last_seq_; }

    std::optional<long long> held_seq(const std::string& event_id) override;
    long long append(const std::string& event_id, const std::string& device_id,
                     const std::string& entity, const std::string& action,
                     const std::string& payload) override;
    long long number_for(const std::string& invoice_id, long long pushed) override;

    void store_document(const std::string& invoice_id, long long number, const json& p) override;
    void store_item(const std::string& item_id, const std::string& invoice_id,
                    const json& p) override;
    void store_customer(const std::string& customer_id, const json& p) override;
    void store_vehicle(const std::string& vehicle_id, const json& p) override;

    bool remove_document(const std::string& invoice_id) override;
    void remove_item(const std::string& item_id) override;
    CustomerRemoval remove_customer(const std::string& customer_id) override;

    // Writes the counters back; called once, last.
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
