#pragma once
// Every call this program makes to the outside: the cloud service, the vPIC
// VIN decoder and the ZIP look-up. All of them are built by one request
// helper, so TLS settings, the CA set and time-outs cannot differ.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sync/credentials.h"
#include "sync/http.h"

namespace velmora::sync {

using Json = nlohmann::ordered_json;

struct ApiConfig {
    std::string api_base;       // origin of the cloud service, no path
    std::string vpic_api_base;  // origin of the VIN decoder
    std::string ca_bundle;      // deployed CA file, trusted besides the system store
    std::string zip_api_base = {};  // origin of the ZIP look-up
};

// The deployment's addresses and CA bundle.
ApiConfig deployed_api_config();

// Every outside request starts here: the URL, the time-out (times `scale`)
// and the CA set of `cfg`. The clients add their headers and bodies.
HttpRequest outside_request(const ApiConfig& cfg, const char* method, const std::string& url,
                            long timeout_ms, double scale = 1.0);

struct LoginResult {
    bool ok = false;
    std::string error;  // "Login rejected", a status or transport failure...
    bool unreachable = false;  // no answer at all (refused, no route, time-out)
    std::string token, company_id, company_name;
};

// The account a successful sign-in names, to be stored as the credentials.
inline Credentials credentials_from_login(const LoginResult& r, const std::string& username,
                                          const std::string& password) {
    return Credentials{r.token, r.company_id, r.company_name, username, password};
}

struct CallResult {
    bool ok = false;
    long status = 0;
    std::string error;
    Json body;         // parsed answer when it was JSON (also on a refusal)
    std::string text;  // the answer's body as received
};

struct PullPage;  // sync/pull_reader.h

struct PullResult {
    bool ok = false;
    long status = 0;
    std::string error;
    // The answer's `events` as JSON values (read_pull_answer), always an
    // array on success.
    Json events = Json::array();
    // The same events read in place (api_pull, read_pull_page): what the
    // merge reads, on success.
    std::shared_ptr<PullPage> page;
    std::optional<bool> has_more;  // the answer's `has_more`, when it gave one
};

struct NumbersResult {
    bool ok = false;  // status 200, JSON, every number whole
    long status = 0;  // 0 when no answer
    std::string error;
    std::map<std::string, std::int64_t> numbers;
};

struct VinInfo {
    std::string year, make, model;
    bool unreachable = false;  // no answer from the service at all
};

struct CityState {
    std::string city, state;  // upper case
};

// Five ASCII digits: the only ZIP codes looked up.
bool is_five_digit_zip(const std::string& zip);

// Time-outs of the calls, in milliseconds.
inline constexpr long kLoginTimeoutMs = 10000;
inline constexpr long kPushTimeoutMs = 15000;
inline constexpr long kPullTimeoutMs = 15000;
inline constexpr long kNumbersTimeoutMs = 10000;
inline constexpr long kDeleteTimeoutMs = 15000;
inline constexpr long kVinTimeoutMs = 8000;
inline constexpr long kZipTimeoutMs = 3000;

class ApiClient {
  public:
    // `creds` must outlive the client; read again at every call.
    ApiClient(ApiConfig cfg, const CredentialSource& creds);

    // The standard headers from the current credentials.
    HeaderList standard_headers() const;

    LoginResult api_login(const std::string& username, const std::string& password) const;
    // `events`: array of {event_id, seq, entity, action, payload}.
    CallResult api_push(const std::string& device_id, const Json& events) const;
    // `limit` > 0 asks for at most that many events (a page).
    PullResult api_pull(const std::string& device_id, std::int64_t since_seq,
                        std::int64_t limit = 0) const;
    NumbersResult api_invoice_numbers() const;
    CallResult api_delete_invoice(const std::string& invoice_id) const;
    CallResult api_delete_customer(const std::string& customer_id) const;
    VinInfo api_decode_vin(const std::string& vin) const;
    // City and state of a five-digit ZIP code ("/us/" + zip); none on any
    // failure, and nothing is sent for another text. `unreachable`, when
    // given, tells whether the service gave no answer at all.
    std::optional<CityState> api_zip_city_state(const std::string& zip,
                                                bool* unreachable = nullptr) const;

    const ApiConfig& config() const { return cfg_; }
    // Scales every time-out; tests shorten them.
    void set_timeout_scale(double s) { timeout_scale_ = s; }

  private:
    // sync::outside_request with this client's configuration and scale.
    HttpRequest outside_request(const char* method, const std::string& url, long timeout_ms) const;
    // A call to the cloud service: the above with its base and the standard
    // headers.
    HttpRequest service_request(const char* method, const std::string& path, long timeout_ms) const;
    CallResult delete_call(const std::string& path) const;
    ApiConfig cfg_;
    const CredentialSource& creds_;
    double timeout_scale_ = 1.0;
};

// The answers' readers: the body of a vPIC decoding, of the postal-code
// service (the pull answer's is in sync/pull_reader.h).
VinInfo read_vin_answer(const std::string& body);
std::optional<CityState> read_zip_answer(const std::string& body);

// The program's credentials (creds.json in the data folder, keychain store).
// First call creates them; load() them on the interface thread at start.
CredentialStore& program_credentials();

// The program's client: deployment values and program_credentials().
const ApiClient& program_client();

// Shortcuts over program_client(), for the sign-in, delete and VIN callers.
LoginResult api_login(const std::string& username, const std::string& password);
CallResult api_delete_invoice(const std::string& invoice_id);
CallResult api_delete_customer(const std::string& customer_id);
VinInfo api_decode_vin(const std::string& vin);

}  // namespace velmora::sync
