#pragma once
// The PostgreSQL store's write transaction on a company's log and records.
//
// The company's row is locked first (SELECT ... FOR NO KEY UPDATE), so
// writers of one company, in any process, take turns: seq numbers are
// handed out under the lock and the transaction commits before the lock
// goes, so commit order is seq order and a pull asking for seq > N can
// never miss an event committed later with a lower number. Writers of other
// companies do not wait.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud_store.h"
#include "cloud/pg.h"

namespace velmora::cloud {

class PgCompanyWrite : public CompanyWrite {
  public:
    // Locks the company's row; the caller has begun the transaction.
    // ApiError 401 when the company no longer exists.
    PgCompanyWrite(PgConn& db, std::int64_t company);

    long long last_seq() const override { return last_seq_; }
    long long next_number() const override { return next_number_; }

    std::optional<long long> held_seq(const std::string& event_id) override;
    std::map<std::string, long long> held_events(
        const std::vector<std::string>& event_ids) override;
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

    // Writes the counters back; called once, last, before the commit.
    void finish();

  private:
    long long exec2(const char* sql, const std::string& arg);

    PgConn& db_;
    std::int64_t company_;
    std::string company_text_;
    std::string now_;
    long long last_seq_ = 0;
    long long next_number_ = 1;
};

}  // namespace velmora::cloud
