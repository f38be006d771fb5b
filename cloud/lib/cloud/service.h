#pragma once
// The cloud service's behaviour, independent of HTTP: accounts and sign-in,
// the company event log (push / pull), invoice numbering, deletions and the
// operator's (master) operations. Every operation takes the credentials found
// in the request's headers and throws ApiError for anything it refuses.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cloud/api_error.h"
#include "cloud/batch.h"
#include "cloud/cloud_store.h"
#include "cloud/crypto.h"
#include "cloud/pull_stream.h"
#include "cloud/sqlite_store.h"
#include "cloud/throttle.h"

namespace velmora::cloud {

using nlohmann::json;

// What a request presents: the x-token, x-username and x-password headers.
struct Credentials {
    std::string token;
    std::string username;
    std::string password;
    // The client's network address (for slowing down password guessing).
    std::string address;
};

struct ServiceConfig {
    // The SQLite file, used when pg_uri is empty.
    std::string db_path;
    // A PostgreSQL connection URI or key=value string; the tables live in
    // the connection's current schema (search_path).
    std::string pg_uri;
    // The operator's account; empty user name: no master account.
    std::string master_user;
    std::string master_password;
    std::string master_company_name = "Master";
    // Most events in one pull answer; 0 or less: no limit.
    int max_events = 0;
    int pbkdf2_iterations = kDefaultPbkdf2Iterations;
    // How failed password checks slow down further ones.
    ThrottleRules throttle;
    std::size_t db_connections = 12;
};

class Service {
  public:
    explicit Service(ServiceConfig config);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const ServiceConfig& config() const { return config_; }
    CloudStore& store() { return *store_; }

    // ---- accounts -------------------------------------------------------
    // Creates a company; throws ApiError 400 for bad fields, 409 when the
    // user name is taken. Returns the new company's `company_id`.
    std::string create_company(const std::string& username, const std::string& password,
                               const std::string& company_name);
    // True when a company with that user name exists.
    bool company_exists(const std::string& username);

    // ---- company calls --------------------------------------------------
    json login(const std::string& username, const std::string& password,
               const std::string& address = {});
    json push(const Credentials& creds, const json& body);
    // The pull answer as JSON text (payloads are embedded as stored).
    std::string pull(const Credentials& creds, const std::string& device_id, long long since_seq);
    // The same answer as a stream; authentication and checks happen here.
    // `limit` > 0: at most that many events (and never more than max_events).
    std::unique_ptr<PullStream> open_pull(const Credentials& creds, const std::string& device_id,
                                          long long since_seq, long long limit = 0);
    json invoice_numbers(const Credentials& creds);
    json delete_invoice(const Credentials& creds, const std::string& invoice_id);
    json delete_customer(const Credentials& creds, const std::string& customer_id);

    // ---- master operations ------------------------------------------------
    json master_companies(const Credentials& creds, const std::string& search);
    json master_revenue(const Credentials& creds);
    json master_create_account(const Credentials& creds, const json& body);
    json master_notes(const Credentials& creds, const std::string& username, const json& body);
    json master_reset_password(const Credentials& creds, const json& body);
    json master_set_suspended(const Credentials& creds, const std::string& username,
                              bool suspended);
    json master_delete_company(const Credentials& creds, const std::string& username);
    json master_company_invoices(const Credentials& creds, const std::string& username);
    json master_company_monthly(const Credentials& creds, const std::string& username);
    json master_clear_events(const Credentials& creds, const std::string& username);

    // Replaces where the failed password checks are counted.
    void set_throttle(std::unique_ptr<PasswordThrottle> throttle) {
        throttle_ = std::move(throttle);
    }

    // For tests: how long a push waits after its batch is committed and
    // before it answers (to let a client time out on a stored batch).
    void set_push_response_delay(std::chrono::milliseconds d) { push_delay_ms_ = d.count(); }

  private:
    using Company = CompanyRecord;

    void ensure_master_account();
    bool check_password(const Company& c, const std::string& stored_hash,
                        const std::string& password);
    // The company whose password this is, nullopt for a wrong pair; ApiError
    // 429 while failed checks from this address make it wait.
    std::optional<Company> password_company(const std::string& username,
                                            const std::string& password,
                                            const std::string& address);
    Company authenticate(const Credentials& creds);
    Company authenticate_master(const Credentials& creds);
    Company target_company(const std::string& username);
    void touch(std::int64_t company_row);

    ServiceConfig config_;
    std::unique_ptr<CloudStore> store_;
    std::atomic<long long> push_delay_ms_{0};
    std::unique_ptr<PasswordThrottle> throttle_;

    // Passwords already checked by PBKDF2: company row -> (stored hash,
    // SHA-256 of a per-process pepper and the password). An entry only
    // counts while the stored hash is unchanged.
    std::mutex verified_mu_;
    std::map<std::int64_t, std::pair<std::string, std::string>> verified_;
    std::string pepper_;
    std::string dummy_hash_;

    // When each company's last_seen_at was last written (at most once a
    // second per company).
    std::mutex touch_mu_;
    std::map<std::int64_t, std::chrono::steady_clock::time_point> touched_;
};

}  // namespace velmora::cloud
