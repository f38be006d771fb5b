#pragma once
// The shared store: a PostgreSQL database that several service processes
// use at once. Every operation is one transaction on a pooled connection;
// a company's writers take turns on the company's row (see PgCompanyWrite).
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/cloud_store.h"
#include "cloud/pg.h"
#include "cloud/shop_gate.h"

namespace velmora::cloud {

// The page a pull reads at a time (and at most kPullPageBytes of payloads):
// a large pull is never held in memory whole, and its connection goes back
// to the pool between pages.
inline constexpr int kPgPullPage = kPullPageEvents;

class PgStore : public CloudStore {
  public:
    // Connects and creates or brings up to date the tables in the
    // connection's current schema.
    PgStore(std::string conninfo, std::size_t connections);
    ~PgStore() override;

    // A connection taken from the pool for the lifetime of the lease; a
    // broken one is not given back.
    class Lease {
      public:
        Lease(PgStore* store, std::unique_ptr<PgConn> c, bool page_reader, ShopGate::Pass pass)
            : store_(store), c_(std::move(c)), page_reader_(page_reader), pass_(std::move(pass)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        PgConn& operator*() { return *c_; }
        PgConn* operator->() { return c_.get(); }

      private:
        PgStore* store_;
        std::unique_ptr<PgConn> c_;
        bool page_reader_;
        ShopGate::Pass pass_;  // released after the connection
    };
    Lease acquire();
    // For one shop's work: at most kConnectionsPerShop of them at once.
    Lease acquire_for(std::int64_t company);
    // For a page of a pull: the pages of all pulls together leave a few
    // connections free, so writes never wait behind readers.
    Lease acquire_page(std::int64_t company);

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
    Lease take(bool page_reader, ShopGate::Pass pass);
    void release(std::unique_ptr<PgConn> c, bool page_reader);
    // Runs `fn` between BEGIN and COMMIT on one connection; an exception
    // rolls back and is rethrown.
    void transact(const std::function<void(PgConn&)>& fn, const char* begin = "BEGIN");
    void transact(Lease c, const std::function<void(PgConn&)>& fn, const char* begin);

    std::string conninfo_;
    std::size_t pool_size_;
    std::size_t open_count_ = 0;
    std::size_t page_readers_ = 0;
    std::size_t page_reader_cap_ = 1;
    ShopGate gate_{kConnectionsPerShop};
    std::vector<std::unique_ptr<PgConn>> idle_;
    std::mutex mu_;
    std::condition_variable cv_;
};

}  // namespace velmora::cloud
