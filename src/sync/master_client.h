#pragma once
// The operator's calls under /v1/master/: one client for the dashboard, the
// company window and the settings page. Every call takes the master
// credentials; nothing is read from the stored ones here. Blocking: callers
// on the interface thread run it on a worker.
#include <cstdint>
#include <string>
#include <vector>

#include "sync/client.h"

namespace velmora::sync {

struct MasterCredentials {
    std::string username;
    std::string password;
};

// Plain outcome of a call whose answer is not read.
struct MasterResult {
    bool ok = false;
    long status = 0;    // 0 when no answer (or refused before sending)
    std::string error;  // the failure's text for the user
};

struct MasterCompany {
    std::string company_name;
    std::string username;
    std::int64_t invoice_count = 0;
    bool is_suspended = false;
    std::string last_seen_at;
    std::string created_at;
    std::string admin_notes;
};

struct MasterStats {
    std::int64_t total_companies = 0;  // the number listed when the answer has none
    std::int64_t active_7d = 0;
    std::int64_t total_invoices = 0;
    std::int64_t suspended_count = 0;
};

struct CompaniesResult : MasterResult {
    std::vector<MasterCompany> companies;
    MasterStats stats;
};

struct RevenueResult : MasterResult {
    std::int64_t this_month_invoices = 0;
    std::int64_t this_month_cents = 0;
};

struct MasterInvoice {
    std::int64_t invoice_number = 0;
    std::string invoice_date, customer_name, first_name, last_name, plate, service_type, service;
    std::int64_t amount_cents = 0;
    std::string payment_method;
    bool is_estimate = false;
};

struct InvoicesResult : MasterResult {
    std::vector<MasterInvoice> invoices;
};

struct MonthlyEntry {
    std::string month;  // "YYYY-MM"
    std::int64_t invoice_count = 0;
    std::int64_t total_cents = 0;
};

struct MonthlyResult : MasterResult {
    std::vector<MonthlyEntry> monthly;
};

struct ClearEventsResult : MasterResult {
    std::int64_t events_deleted = 0;
    std::string invoice_sequence = "preserved";
};

// Time-outs of the master calls, in milliseconds.
inline constexpr long kMasterTimeoutMs = 15000;
inline constexpr long kMasterInvoicesTimeoutMs = 20000;

class MasterClient {
  public:
    // Uses the base address and CA bundle of `cfg`.
    explicit MasterClient(ApiConfig cfg);

    // GET /v1/master/companies; `search` is trimmed, and sent only when
    // something is left.
    CompaniesResult master_companies(const MasterCredentials& m, const std::string& search) const;
    RevenueResult master_revenue(const MasterCredentials& m) const;
    MasterResult master_create_account(const MasterCredentials& m, const std::string& username,
                                       const std::string& password,
                                       const std::string& company_name) const;
    MasterResult master_save_notes(const MasterCredentials& m, const std::string& username,
                                   const std::string& notes) const;
    MasterResult master_reset_password(const MasterCredentials& m, const std::string& username,
                                       const std::string& new_password) const;
    // `suspend` false: unsuspend.
    MasterResult master_set_suspended(const MasterCredentials& m, const std::string& username,
                                      bool suspend) const;
    MasterResult master_delete_company(const MasterCredentials& m,
                                       const std::string& username) const;
    InvoicesResult master_company_invoices(const MasterCredentials& m,
                                           const std::string& username) const;
    MonthlyResult master_company_monthly(const MasterCredentials& m,
                                         const std::string& username) const;
    // Deletes the company's events, documents and customers on the service;
    // its invoice numbering goes on.
    ClearEventsResult master_clear_events(const MasterCredentials& m,
                                          const std::string& username) const;

    const ApiConfig& config() const { return cfg_; }
    // Scales every time-out; tests shorten them.
    void set_timeout_scale(double s) { timeout_scale_ = s; }

  private:
    struct Answer;
    // Sends one call; `path` is already encoded. `read` tells whether the
    // answer must be a JSON object.
    Answer call(const MasterCredentials& m, const char* method, const std::string& path,
                const Json* body, long timeout_ms, bool read, const HeaderList& query = {}) const;

    ApiConfig cfg_;
    double timeout_scale_ = 1.0;
};

// The master credentials of the signed-in account.
MasterCredentials master_credentials_of(const Credentials& c);

// The program's master client (deployment values).
const MasterClient& program_master_client();

}  // namespace velmora::sync
