/*
 * Turns each operator action into one HTTP call and unpacks the JSON answer into plain structs.
 * The calls meet in MasterClient::call, which adds the credentials headers, sends the request and
 * settles ok, status and error. Methods that read an answer copy that outcome into their result
 * first and go on to the body only when it is ok. The small readers are lenient: a missing or
 * mistyped member becomes empty, zero or false and does not fail the call. The calls are const and
 * keep nothing, credentials included, for the next one.
 */
#include "sync/master_client.h"

#include <cmath>

#include "platform/deployment.h"
#include "platform/json_read.h"
#include "store/records.h"
#include "sync/merge_util.h"

namespace velmora::sync {
namespace {

std::string strip_slash(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Missing, null or not a number: 0. Text of a number is taken as well.
std::int64_t count_of(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return 0;
    // Integers are taken directly, without a detour through double that could lose digits.
    if (it->is_number_integer()) return it->get<std::int64_t>();
    const std::optional<double> d = as_number(*it);
    // The bound lies just under 2^53 (about 9.007e15), up to which a double holds every whole
    // number. The text "12.6" gives 13, while "1e16" gives 0.
    if (!d || !std::isfinite(*d) || std::fabs(*d) > 9.0e15) return 0;
    return static_cast<std::int64_t>(std::llround(*d));
}

// Only JSON text is taken: a number gives an empty string here, unlike member_text, which would
// turn it into text.
std::string text_of(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Accepts 1 and 0 as well as true and false. Text counts as false, even "true".
bool flag_of(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    return false;
}

// The answer's array member, empty when it is missing or not an array.
const Json& array_of(const Json& o, const char* key) {
    // Static, so that the reference returned for a missing member stays valid. Otherwise the
    // reference points into `o`, which the caller must keep alive while looping.
    static const Json empty = Json::array();
    auto it = o.find(key);
    return it != o.end() && it->is_array() ? *it : empty;
}

// The user name is encoded so that it stays one segment: "a/b" becomes "a%2Fb". `tail` is appended
// as it is and has to bring its own slash.
std::string company_path(const std::string& username, const char* tail = nullptr) {
    std::string p = "/v1/master/company/" + encode_path_segment(username);
    if (tail) p += tail;
    return p;
}

// Builds a failed result of whichever type the caller returns: `ok` stays false and `status` 0, as
// nothing was sent.
template <class R>
R refused(const std::string& why) {
    R r;
    r.error = why;
    return r;
}

}  // namespace

// What call() gives back. The body may be relied on as an object only when `result.ok` is true and
// the call was made with `read`.
struct MasterClient::Answer {
    MasterResult result;
    Json body;  // the JSON object of the answer, when it was read
};

MasterClient::MasterClient(ApiConfig cfg) : cfg_(std::move(cfg)) {
    cfg_.api_base = strip_slash(cfg_.api_base);
}

// `ok` is set in the last step only, so every earlier return is a failure with its text in
// `error`. The method's caller passes a null `body` for a request without one.
MasterClient::Answer MasterClient::call(const MasterCredentials& m, const char* method,
                                        const std::string& path, const Json* body,
                                        long timeout_ms, bool read,
                                        const HeaderList& query) const {
    Answer a;
    // Without both, the service would only refuse; nothing goes out.
    if (m.username.empty() || m.password.empty()) {
        a.result.error = "Master credentials required: sign in with the master account.";
        return a;
    }
    HttpRequest req = outside_request(cfg_, method, cfg_.api_base + path, timeout_ms, timeout_scale_);
    req.headers = {{"x-username", m.username}, {"x-password", m.password}};
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = body->dump();
    } else {
        // http_send turns the empty value into a bare "Content-Type:", which tells libcurl to
        // leave that header out.
        req.headers.emplace_back("Content-Type", "");
    }
    req.query = query;

    const HttpResponse r = http_send(req);
    // Copied before the checks below, so a refused or unreadable answer still carries its status.
    a.result.status = r.status;
    if (!r.ok) {
        a.result.error = r.error;
        return a;
    }
    if (r.status >= 400) {
        // The service says why in `error`; the status alone when it does not.
        a.result.error = "HTTP " + std::to_string(r.status);
        // A 404 with {"error":"unknown"} gives "HTTP 404: unknown"; an answer that is not such an
        // object gives "HTTP 404".
        const Json e = platform::parse_json_bounded(r.body);
        if (e.is_object()) {
            const std::string why = text_of(e, "error");
            if (!why.empty()) a.result.error += ": " + why;
        }
        return a;
    }
    if (read) {
        a.body = platform::parse_json_bounded(r.body);
        if (a.body.is_discarded() || !a.body.is_object()) {
            // Replaces the discarded or mistyped value, so that `body` is an object even on this
            // failure.
            a.body = Json::object();
            a.result.error = "The service's answer is not a JSON object";
            return a;
        }
    }
    a.result.ok = true;
    return a;
}

CompaniesResult MasterClient::master_companies(const MasterCredentials& m,
                                               const std::string& search) const {
    // The search text goes into the query list, where build_url encodes it.
    const std::string s = store::trim(search);
    HeaderList query;
    if (!s.empty()) query.emplace_back("search", s);
    Answer a = call(m, "GET", "/v1/master/companies", nullptr, kMasterTimeoutMs, true, query);
    CompaniesResult out;
    // Assigns only the MasterResult part, that is ok, status and error; the list and the figures
    // keep their defaults.
    static_cast<MasterResult&>(out) = a.result;
    if (!out.ok) return out;
    const Json& list = array_of(a.body, "companies");
    out.companies.reserve(list.size());
    for (const Json& c : list) {
        // An entry that is not an object is skipped, and the rest of the list is still used.
        if (!c.is_object()) continue;
        MasterCompany mc;
        mc.company_name = text_of(c, "company_name");
        mc.username = text_of(c, "username");
        mc.invoice_count = count_of(c, "invoice_count");
        mc.is_suspended = flag_of(c, "is_suspended");
        mc.last_seen_at = text_of(c, "last_seen_at");
        mc.created_at = text_of(c, "created_at");
        mc.admin_notes = text_of(c, "admin_notes");
        out.companies.push_back(std::move(mc));
    }
    // Set before the answer's own figures are read, so it stands when they lack a total: four
    // entries, one of them not an object, give 3. A total that is present replaces it, and a null
    // one counts as 0.
    out.stats.total_companies = static_cast<std::int64_t>(out.companies.size());
    auto st = a.body.find("stats");
    if (st != a.body.end() && st->is_object()) {
        if (st->contains("total_companies")) out.stats.total_companies = count_of(*st, "total_companies");
        out.stats.active_7d = count_of(*st, "active_7d");
        out.stats.total_invoices = count_of(*st, "total_invoices");
        out.stats.suspended_count = count_of(*st, "suspended_count");
    }
    return out;
}

RevenueResult MasterClient::master_revenue(const MasterCredentials& m) const {
    Answer a = call(m, "GET", "/v1/master/revenue", nullptr, kMasterTimeoutMs, true);
    RevenueResult out;
    static_cast<MasterResult&>(out) = a.result;
    if (!out.ok) return out;
    // Both figures fall back to 0 when the answer leaves them out; that alone does not turn the
    // result into a failure.
    out.this_month_invoices = count_of(a.body, "this_month_invoices");
    out.this_month_cents = count_of(a.body, "this_month_cents");
    return out;
}

MasterResult MasterClient::master_create_account(const MasterCredentials& m,
                                                 const std::string& username,
                                                 const std::string& password,
                                                 const std::string& company_name) const {
    Json body = {{"username", username}, {"password", password}, {"company_name", company_name}};
    // With `read` false the answer's body is not parsed on success, so the status alone decides.
    return call(m, "POST", "/v1/master/create_account", &body, kMasterTimeoutMs, false).result;
}

MasterResult MasterClient::master_save_notes(const MasterCredentials& m,
                                             const std::string& username,
                                             const std::string& notes) const {
    // The name becomes part of the path. An empty one would give "/v1/master/company//notes",
    // which names no company.
    if (username.empty()) return refused<MasterResult>("No company user name");
    Json body = {{"notes", notes}};
    return call(m, "POST", company_path(username, "/notes"), &body, kMasterTimeoutMs, false).result;
}

MasterResult MasterClient::master_reset_password(const MasterCredentials& m,
                                                 const std::string& username,
                                                 const std::string& new_password) const {
    // Here the name travels in the JSON body, not in the path, so it needs no encoding.
    Json body = {{"username", username}, {"new_password", new_password}};
    return call(m, "POST", "/v1/master/reset_password", &body, kMasterTimeoutMs, false).result;
}

MasterResult MasterClient::master_set_suspended(const MasterCredentials& m,
                                                const std::string& username, bool suspend) const {
    if (username.empty()) return refused<MasterResult>("No company user name");
    // The wanted state picks the path, and the POST goes out without a body.
    return call(m, "POST", company_path(username, suspend ? "/suspend" : "/unsuspend"), nullptr,
                kMasterTimeoutMs, false)
        .result;
}

MasterResult MasterClient::master_delete_company(const MasterCredentials& m,
                                                 const std::string& username) const {
    // Without this check the DELETE would go to "/v1/master/company/" with no company in it.
    if (username.empty()) return refused<MasterResult>("No company user name");
    return call(m, "DELETE", company_path(username), nullptr, kMasterTimeoutMs, false).result;
}

InvoicesResult MasterClient::master_company_invoices(const MasterCredentials& m,
                                                     const std::string& username) const {
    if (username.empty()) return refused<InvoicesResult>("No company user name");
    // Uses the longer limit, 20000 ms against the 15000 ms of the other calls.
    Answer a = call(m, "GET", company_path(username, "/invoices"), nullptr,
                    kMasterInvoicesTimeoutMs, true);
    InvoicesResult out;
    static_cast<MasterResult&>(out) = a.result;
    if (!out.ok) return out;
    const Json& list = array_of(a.body, "invoices");
    out.invoices.reserve(list.size());
    for (const Json& d : list) {
        if (!d.is_object()) continue;
        MasterInvoice inv;
        inv.invoice_number = count_of(d, "invoice_number");
        inv.invoice_date = text_of(d, "invoice_date");
        inv.customer_name = text_of(d, "customer_name");
        inv.first_name = text_of(d, "first_name");
        inv.last_name = text_of(d, "last_name");
        inv.plate = text_of(d, "plate");
        inv.service_type = text_of(d, "service_type");
        inv.service = text_of(d, "service");
        inv.amount_cents = count_of(d, "amount_cents");
        inv.payment_method = text_of(d, "payment_method");
        inv.is_estimate = flag_of(d, "is_estimate");
        out.invoices.push_back(std::move(inv));
    }
    return out;
}

MonthlyResult MasterClient::master_company_monthly(const MasterCredentials& m,
                                                   const std::string& username) const {
    if (username.empty()) return refused<MonthlyResult>("No company user name");
    Answer a = call(m, "GET", company_path(username, "/monthly"), nullptr, kMasterTimeoutMs, true);
    MonthlyResult out;
    static_cast<MasterResult&>(out) = a.result;
    if (!out.ok) return out;
    // The loop runs over a reference into `a.body`, so `a` has to outlive it.
    for (const Json& e : array_of(a.body, "monthly")) {
        if (!e.is_object()) continue;
        out.monthly.push_back(
            MonthlyEntry{text_of(e, "month"), count_of(e, "invoice_count"), count_of(e, "total_cents")});
    }
    return out;
}

ClearEventsResult MasterClient::master_clear_events(const MasterCredentials& m,
                                                    const std::string& username) const {
    if (username.empty()) return refused<ClearEventsResult>("No company user name");
    Answer a = call(m, "DELETE", company_path(username, "/events"), nullptr, kMasterTimeoutMs, true);
    ClearEventsResult out;
    static_cast<MasterResult&>(out) = a.result;
    if (!out.ok) return out;
    out.events_deleted = count_of(a.body, "events_deleted");
    auto seq = a.body.find("invoice_sequence");
    // A missing or null member leaves the default "preserved". Text is taken without its quotes,
    // and any other value as its JSON text, so 42 becomes "42".
    if (seq != a.body.end() && !seq->is_null())
        out.invoice_sequence = seq->is_string() ? seq->get<std::string>() : seq->dump();
    return out;
}

MasterCredentials master_credentials_of(const Credentials& c) {
    return MasterCredentials{c.username, c.password};
}

const MasterClient& program_master_client() {
    // Built on the first call, when the deployment values are read; the language makes threads
    // arriving together wait for it. The three values are given by position, so they must follow
    // the order ApiConfig expects.
    static const MasterClient client(ApiConfig{platform::deployment().api_base,
                                               platform::deployment().vpic_api_base,
                                               platform::deployment().ca_bundle});
    return client;
}

}  // namespace velmora::sync
