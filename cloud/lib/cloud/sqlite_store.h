#pragma once
// The embedded store: one SQLite file used by one service process. Writes
// take turns on the pool's write mutex, so a company's events are numbered
// in the order their transactions commit.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <string>

#include "cloud/cloud_store.h"
#include "cloud/sqlite_pool.h"

namespace velmora::cloud {

// The SELECT a pull runs: ?1 company row id, ?2 since_seq, ?3 the pulling
// device (its own events are left out), ?4 the limit (-1: none).
inline constexpr const char* kPullSql =
    "SELECT seq, event_id, entity, action, payload FROM events "
    "WHERE company = ?1 AND seq > ?2 AND device_id <> ?3 ORDER BY seq LIMIT ?4";

class SqliteStore : public CloudStore {
  public:
    SqliteStore(std::string path, std::size_t connections);

    const std::string& path() const { return pool_.path(); }

    std::optional<CompanyRecord> find_company(const std::string& username) override;
    std::optional<CompanyRecord> company_by_token(const std::string& token_hash) override;
    bool insert_company(const NewCompany& c) override;
    void set_master_password(std::int64_t company, const std::string& hash) override;
    void touch(std::int64_t company, const std::string& now) override;
    void add_token(std::int64_t company, const std::string& token_hash, const std::string& now,
                   std::size_t keep) override;

    void write_company(std::int64_t company, const std::function<void(CompanyWrite&)>& fn) override;
    std::unique_ptr<EventCursor> pull(std::int64_t company, const std::string& device_id,
                                      long long since_seq, long long limit) override;
    std::pair<json, long long> invoice_numbers(std::int64_t company) override;

    json companies(const std::string& search) override;
    json company_stats(const std::string& active_since) override;
    std::pair<long long, WideCents> month_revenue(const std::string& month) override;
    void set_notes(std::int64_t company, const std::string& notes) override;
    void set_password(std::int64_t company, const std::string& hash) override;
    void set_suspended(std::int64_t company, bool suspended) override;
    void remove_company(std::int64_t company) override;
    json company_documents(std::int64_t company) override;
    json company_monthly(std::int64_t company) override;
    ClearedCompany clear_company(std::int64_t company) override;

    void throttle_update(
        const std::vector<std::string>& keys,
        const std::function<void(std::vector<ThrottleCount>& counts)>& change) override;
    void throttle_prune(std::int64_t before_ms) override;

  private:
    SqlitePool pool_;
};

}  // namespace velmora::cloud
