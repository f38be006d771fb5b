/*
 * Builds, sends and reads the HTTP calls to the cloud service, the VIN decoder and the ZIP
 * look-up. Each request starts in the free outside_request; service_request adds the headers from
 * the credentials current at that moment. Results with an ok flag get it last, once the answer has
 * passed its checks, so an early return leaves it false. The free functions at the end forward to
 * one shared client, created on first use.
 */
#include "sync/client.h"
#include "sync/pull_reader.h"

#include <cmath>

#include "platform/deployment.h"
#include "platform/paths.h"
#include "platform/secret_store.h"
#include "platform/json_read.h"
#include "store/records.h"
#include "sync/merge_util.h"

namespace velmora::sync {
namespace {

// The request paths begin with a slash, so a base must not end in one; several trailing slashes
// all go.
std::string strip_slash(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string failure_text(const HttpResponse& r) {
    // Without an answer there is no status to show, only the transport's error text. An answered
    // 503 gives "HTTP 503".
    if (!r.ok) return r.error;
    return "HTTP " + std::to_string(r.status);
}

}  // namespace

ApiClient::ApiClient(ApiConfig cfg, const CredentialSource& creds)
    : cfg_(std::move(cfg)), creds_(creds) {
    // Works on the member, because the parameter has already been moved from.
    cfg_.api_base = strip_slash(cfg_.api_base);
    cfg_.vpic_api_base = strip_slash(cfg_.vpic_api_base);
    cfg_.zip_api_base = strip_slash(cfg_.zip_api_base);
}

HttpRequest outside_request(const ApiConfig& cfg, const char* method, const std::string& url,
                            long timeout_ms, double scale) {
    HttpRequest req;
    req.method = method;
    req.url = url;
    // Rounded, and never below 1 ms: 8000 at scale 0.5 gives 4000, while 10 at scale 0.01 would
    // round to 0 and becomes 1.
    req.timeout_ms =
        std::max(1L, static_cast<long>(std::lround(static_cast<double>(timeout_ms) * scale)));
    req.ca_bundle = cfg.ca_bundle;
    return req;
}

HttpRequest ApiClient::outside_request(const char* method, const std::string& url,
                                       long timeout_ms) const {
    // The qualifier is needed: inside the class the plain name finds this method and hides the
    // free function.
    return sync::outside_request(cfg_, method, url, timeout_ms, timeout_scale_);
}

HttpRequest ApiClient::service_request(const char* method, const std::string& path,
                                       long timeout_ms) const {
    HttpRequest req = outside_request(method, cfg_.api_base + path, timeout_ms);
    req.headers = standard_headers();
    return req;
}

HeaderList ApiClient::standard_headers() const {
    // One copy serves all three headers, so they come from the same read. An empty field sends no
    // header.
    const Credentials c = creds_.current();
    HeaderList h{{"Content-Type", "application/json"}};
    if (!c.token.empty()) h.emplace_back("x-token", c.token);
    if (!c.username.empty()) h.emplace_back("x-username", c.username);
    if (!c.password.empty()) h.emplace_back("x-password", c.password);
    return h;
}

LoginResult ApiClient::api_login(const std::string& username, const std::string& password) const {
    LoginResult out;
    // Not service_request, which would send the stored credentials instead of the ones being
    // tried.
    HttpRequest req = outside_request("GET", cfg_.api_base + "/v1/auth/login", kLoginTimeoutMs);
    req.headers = {{"x-username", username}, {"x-password", password}};
    HttpResponse r = http_send(req);
    if (!r.success()) {
        out.error = failure_text(r);
        // Set only when no answer came; an answer with status 500 leaves it false.
        out.unreachable = !r.ok;
        return out;
    }
    Json j = platform::parse_json_bounded(r.body);
    if (j.is_discarded() || !j.is_object()) {
        out.error = "Login answer is not a JSON object";
        return out;
    }
    auto s = j.find("success");
    // Only a JSON true counts: 1 or the text "true" is a rejection.
    if (s == j.end() || !s->is_boolean() || !s->get<bool>()) {
        out.error = "Login rejected";
        return out;
    }
    out.token = member_text(j, "token");
    out.company_id = member_text(j, "company_id");
    // Both are required. The token is cleared so that a failed sign-in hands out none.
    if (out.token.empty() || out.company_id.empty()) {
        out.token.clear();
        out.error = "Login answer lacks token or company_id";
        return out;
    }
    // Not checked: a sign-in succeeds with an empty company name too.
    out.company_name = member_text(j, "company_name");
    out.ok = true;
    return out;
}

CallResult ApiClient::api_push(const std::string& device_id, const Json& events) const {
    CallResult out;
    Json body = Json::object();
    body["device_id"] = device_id;
    body["events"] = events;
    HttpRequest req = service_request("POST", "/v1/sync/push", kPushTimeoutMs);
    req.body = body.dump();
    HttpResponse r = http_send(req);
    // Kept before the success check, so that the caller has the status and raw text of a refusal
    // as well.
    out.status = r.status;
    out.text = r.body;
    if (!r.success()) {
        out.error = failure_text(r);
        // The push step tells a refusal of the service from a proxy's page.
        if (r.ok) {
            Json j = platform::parse_json_bounded(r.body);
            // For any other body out.body stays null, and the text still holds what came.
            if (!j.is_discarded()) out.body = std::move(j);
        }
        return out;
    }
    out.body = platform::parse_json_bounded(r.body);
    if (out.body.is_discarded()) {
        // Swaps the parser's discarded marker for a plain null, which callers can handle like
        // other JSON.
        out.body = nullptr;
        out.error = "Push answer is not JSON";
        return out;
    }
    out.ok = true;
    return out;
}

PullResult ApiClient::api_pull(const std::string& device_id, std::int64_t since_seq,
                              std::int64_t limit) const {
    PullResult out;
    HttpRequest req =
        service_request("GET", "/v1/sync/pull/" + encode_path_segment(device_id), kPullTimeoutMs);
    req.query = {{"since_seq", std::to_string(since_seq)}};
    // A limit of 0 or less leaves the parameter out, so no page size is requested.
    if (limit > 0) req.query.emplace_back("limit", std::to_string(limit));
    HttpResponse r = http_send(req);
    out.status = r.status;
    if (!r.success()) {
        out.error = failure_text(r);
        return out;
    }
    // An unreadable page returns with ok still false, although the status shows that an answer
    // came.
    if (!read_pull_page(r.body, out)) return out;
    out.ok = true;
    return out;
}

NumbersResult ApiClient::api_invoice_numbers() const {
    NumbersResult out;
    HttpRequest req = service_request("GET", "/v1/invoice_numbers", kNumbersTimeoutMs);
    HttpResponse r = http_send(req);
    out.status = r.status;
    if (!r.ok) {
        out.error = r.error;
        return out;
    }
    // Exactly 200 is needed; a 204 fails with "HTTP 204".
    if (r.status != 200) {
        out.error = "HTTP " + std::to_string(r.status);
        return out;
    }
    Json j = platform::parse_json_bounded(r.body);
    if (j.is_discarded() || !j.is_object()) {
        out.error = "Invoice number map is not a JSON object";
        return out;
    }
    auto m = j.find("numbers");
    // A missing or null `numbers` is a success with an empty map.
    if (m != j.end() && !m->is_null()) {
        if (!m->is_object()) {
            out.error = "Invoice number map's numbers is not an object";
            return out;
        }
        for (auto it = m->begin(); it != m->end(); ++it) {
            const Json& v = it.value();
            std::int64_t n = 0;
            // Whole numbers written as floats count too: 41.0 is stored as 41, while 41.5 fails.
            if (v.is_number_integer()) {
                n = v.get<std::int64_t>();
            } else if (auto whole =
                           v.is_number_float() ? exact_integer(v.get<double>()) : std::nullopt) {
                n = *whole;
            } else {
                // One bad entry fails the whole answer. The entries read so far are dropped, so
                // that no caller works with part of the map.
                out.numbers.clear();
                out.error =
                    "Invoice number for " + it.key() + " is not a whole number: " + v.dump();
                return out;
            }
            out.numbers[it.key()] = n;
        }
    }
    out.ok = true;
    return out;
}

CallResult ApiClient::delete_call(const std::string& path) const {
    CallResult out;
    HttpResponse r = http_send(service_request("DELETE", path, kDeleteTimeoutMs));
    out.status = r.status;
    if (!r.success()) {
        out.error = failure_text(r);
        return out;
    }
    Json j = platform::parse_json_bounded(r.body);
    // The status alone confirms the deletion: an empty or non-JSON body leaves out.body null and
    // the call still succeeds.
    if (!j.is_discarded()) out.body = std::move(j);
    out.ok = true;
    return out;
}

CallResult ApiClient::api_delete_invoice(const std::string& invoice_id) const {
    // Encoding keeps an id with a slash in it, such as "A/7", within one path segment.
    return delete_call("/v1/invoices/" + encode_path_segment(invoice_id));
}

CallResult ApiClient::api_delete_customer(const std::string& customer_id) const {
    return delete_call("/v1/customers/" + encode_path_segment(customer_id));
}

VinInfo ApiClient::api_decode_vin(const std::string& vin) const {
    VinInfo empty;
    HttpRequest req = outside_request(
        "GET", cfg_.vpic_api_base + "/api/vehicles/DecodeVin/" + encode_path_segment(vin), kVinTimeoutMs);
    req.query = {{"format", "json"}};
    HttpResponse r = http_send(req);
    if (!r.success()) {
        // The fields are empty on both kinds of failure; this flag tells no answer from an error
        // status.
        empty.unreachable = !r.ok;
        return empty;
    }
    return read_vin_answer(r.body);
}

// Scans the Results rows, each a Variable and Value pair, for the three names wanted. If a name
// occurs twice, the later row wins.
VinInfo read_vin_answer(const std::string& body) {
    VinInfo empty;
    Json j = platform::parse_json_bounded(body);
    if (j.is_discarded() || !j.is_object()) return empty;
    auto res = j.find("Results");
    if (res == j.end() || !res->is_array()) return empty;
    VinInfo out;
    for (const Json& row : *res) {
        // A row that is no object voids the whole answer, including values already found; a row
        // without a text Variable is merely skipped.
        if (!row.is_object()) return empty;
        auto var = row.find("Variable");
        if (var == row.end() || !var->is_string()) continue;
        auto val = row.find("Value");
        // Value may be text or a number: "2019" and 2019 both give 2019. Null or missing leaves it
        // empty, which also blanks an earlier value.
        std::string value;
        if (val != row.end() && val->is_string())
            value = val->get<std::string>();
        else if (val != row.end() && val->is_number())
            value = val->dump();
        const std::string& name = var->get_ref<const std::string&>();
        if (name == "Model Year")
            out.year = value;
        else if (name == "Make")
            out.make = value;
        else if (name == "Model")
            out.model = value;
    }
    return out;
}

bool is_five_digit_zip(const std::string& zip) {
    // The longer form "12345-6789" fails here, and "12a45" in the loop.
    if (zip.size() != 5) return false;
    for (char c : zip)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<CityState> ApiClient::api_zip_city_state(const std::string& zip,
                                                       bool* unreachable) const {
    // Cleared first, so that a text that is never sent does not look like an outage.
    if (unreachable) *unreachable = false;
    // An empty base turns the look-up off.
    if (!is_five_digit_zip(zip) || cfg_.zip_api_base.empty()) return std::nullopt;
    HttpResponse r = http_send(outside_request("GET", cfg_.zip_api_base + "/us/" + zip, kZipTimeoutMs));
    if (unreachable) *unreachable = !r.ok;
    if (!r.success()) return std::nullopt;
    return read_zip_answer(r.body);
}

std::optional<CityState> read_zip_answer(const std::string& body) {
    Json j = platform::parse_json_bounded(body);
    // Covers a failed parse as well, since a discarded value is not an object.
    if (!j.is_object()) return std::nullopt;
    auto places = j.find("places");
    if (places == j.end() || !places->is_array() || places->empty()) return std::nullopt;
    // Only the first place is used when a ZIP code lists several.
    const Json& p = (*places)[0];
    if (!p.is_object()) return std::nullopt;
    auto city = p.find("place name");
    auto state = p.find("state abbreviation");
    // Both must be text, so a result never carries a city without its state field.
    if (city == p.end() || state == p.end() || !city->is_string() || !state->is_string())
        return std::nullopt;
    return CityState{store::to_upper(city->get<std::string>()),
                     store::to_upper(state->get<std::string>())};
}

ApiConfig deployed_api_config() {
    const auto& d = platform::deployment();
    ApiConfig cfg;
    cfg.api_base = d.api_base;
    cfg.vpic_api_base = d.vpic_api_base;
    cfg.ca_bundle = d.ca_bundle;
    cfg.zip_api_base = d.zip_api_base;
    return cfg;
}

CredentialStore& program_credentials() {
    // Declared before the store: statics are destroyed in reverse order, so the secrets outlive
    // it.
    static platform::KeychainSecretStore secrets;
    static CredentialStore store(platform::creds_path(), secrets);
    return store;
}

const ApiClient& program_client() {
    // The client keeps a reference to the credentials. Evaluating the argument finishes their
    // construction first, so they are also destroyed after the client.
    static const ApiClient client(deployed_api_config(), program_credentials());
    return client;
}

LoginResult api_login(const std::string& username, const std::string& password) {
    return program_client().api_login(username, password);
}
// Sent with the stored credentials, unlike api_login, which uses only its arguments.
CallResult api_delete_invoice(const std::string& invoice_id) {
    return program_client().api_delete_invoice(invoice_id);
}
CallResult api_delete_customer(const std::string& customer_id) {
    return program_client().api_delete_customer(customer_id);
}
// Goes to the decoder without any credential headers.
VinInfo api_decode_vin(const std::string& vin) {
    return program_client().api_decode_vin(vin);
}

}  // namespace velmora::sync
