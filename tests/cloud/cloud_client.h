/*
 * Sends requests to a cloud server over HTTP and turns each reply into an Answer with status, raw
 * text and parsed JSON. The client's get, del and post calls add the stored credentials as headers
 * and pass the result through wrap(), so a lost connection or a body that is not JSON becomes a
 * value to test and not an exception. login() stores the token that later calls send. The free
 * functions build events with usable defaults, number them into a batch for push(), and extract
 * sequence numbers and event ids from what pull() returned.
 */
#pragma once
// A small JSON client for the cloud service tests, over real HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "cloud/test_server.h"

namespace velmora::cloud::testing {

using nlohmann::json;

struct Answer {
    int status = 0;  // 0: no answer (connection failed or timed out)
    std::string body;
    // Must be checked with is_json() before value() is called, since that throws on a discarded
    // document. A default-constructed Answer holds JSON null, which counts as JSON; wrap() sets
    // the discarded state itself when there was no reply.
    json j;  // the body parsed, or discarded when it is not JSON
    bool is_json() const { return !j.is_discarded(); }
};

class CloudClient {
  public:
    // Reads the address once, so the server must already have its final base URL.
    explicit CloudClient(const TestServer& server) : CloudClient(server.base_url()) {}
    // "http://127.0.0.1:<port>": a service running in another process.
    explicit CloudClient(const std::string& base_url) : cli_(base_url) {
        // Bounds the wait at 5 seconds to connect and 15 to read, so a server that hangs yields
        // status 0 and not a stuck test.
        cli_.set_connection_timeout(5, 0);
        cli_.set_read_timeout(15, 0);
    }

    httplib::Client& raw() { return cli_; }

    // The library wants seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    void set_read_timeout_ms(int ms) { cli_.set_read_timeout(ms / 1000, (ms % 1000) * 1000); }

    // Standard headers: token and/or user name and password.
    void use_token(std::string token) { token_ = std::move(token); }
    const std::string& token() const { return token_; }
    // Sent with each later request, with no sign-in needed. A token already held is kept and sent
    // as well.
    void use_password(std::string user, std::string password) {
        user_ = std::move(user);
        password_ = std::move(password);
    }
    void clear_credentials() {
        token_.clear();
        user_.clear();
        password_.clear();
    }

    Answer get(const std::string& path) { return wrap(cli_.Get(path.c_str(), headers())); }
    Answer del(const std::string& path) { return wrap(cli_.Delete(path.c_str(), headers())); }
    // Sends the text unchanged, which lets a test post a body that is not valid JSON.
    Answer post(const std::string& path, const std::string& body) {
        return wrap(cli_.Post(path.c_str(), headers(), body, "application/json"));
    }
    Answer post(const std::string& path, const json& body) { return post(path, body.dump()); }

    // Signs in; on success keeps the token for the next calls.
    Answer login(const std::string& user, const std::string& password) {
        // Uses just the given name and password, not the stored credentials, and does not store
        // them. After a failed sign-in an earlier token stays in use.
        httplib::Headers h{{"x-username", user}, {"x-password", password}};
        Answer a = wrap(cli_.Get("/v1/auth/login", h));
        if (a.status == 200 && a.is_json() && a.j.value("success", false)) {
            token_ = a.j.value("token", "");
        }
        return a;
    }

    // The events are passed on as given, without checking or renumbering; use batch() to number
    // them.
    Answer push(const std::string& device, const json& events) {
        return post("/v1/sync/push", json{{"device_id", device}, {"events", events}});
    }
    Answer pull(const std::string& device, long long since = 0) {
        // The device id goes into the path unescaped, so ids with special characters need get()
        // with a path escaped by the caller.
        return get("/v1/sync/pull/" + device + "?since_seq=" + std::to_string(since));
    }

  private:
    httplib::Headers headers() const {
        httplib::Headers h{{"Content-Type", "application/json"}};
        // Empty credentials are left out entirely, so a cleared client sends no such header at
        // all, not an empty one.
        if (!token_.empty()) h.emplace("x-token", token_);
        if (!user_.empty()) h.emplace("x-username", user_);
        if (!password_.empty()) h.emplace("x-password", password_);
        return h;
    }

    static Answer wrap(const httplib::Result& r) {
        Answer a;
        // No reply arrived: the status stays 0 and the JSON is marked discarded, so is_json() is
        // false.
        if (!r) {
            a.j = json(json::value_t::discarded);
            return a;
        }
        a.status = r->status;
        a.body = r->body;
        // The last argument turns exceptions off; an empty or malformed body gives a discarded
        // value.
        a.j = json::parse(r->body, nullptr, false);
        return a;
    }

    httplib::Client cli_;
    std::string token_, user_, password_;
};

// A master client for `server`.
inline CloudClient master_client(const TestServer& server) {
    CloudClient c(server);
    c.use_password(server.master_user(), server.master_password());
    return c;
}

// Event builders in the form the desktop pushes.
inline json invoice_event(const std::string& event_id, const std::string& invoice_id,
                          long long number = 0, const std::string& customer_id = "cust-1",
                          long long amount_cents = 4999, const std::string& date = "2025-03-14",
                          const std::string& status = "PAID") {
    // With number 0 the service assigns one. The status decides two members: "ESTIMATE" gives an
    // empty payment method and finalized false, any other status gives "CASH" and true.
    return json{{"event_id", event_id},
                {"seq", 0},
                {"entity", "invoice"},
                {"action", "upsert"},
                {"payload",
                 {{"invoice_id", invoice_id},
                  {"invoice_number", number},
                  {"customer_id", customer_id},
                  {"customer_name", "JANE DOE"},
                  {"first_name", "JANE"},
                  {"last_name", "DOE"},
                  {"company_name", ""},
                  {"invoice_date", date},
                  {"plate", "7ABC123"},
                  {"vin", "1HGCM82633A004352"},
                  {"year", "2003"},
                  {"make", "HONDA"},
                  {"model", "ACCORD"},
                  {"amount_cents", amount_cents},
                  {"payment_method", status == "ESTIMATE" ? "" : "CASH"},
                  {"status", status},
                  {"finalized", status != "ESTIMATE"},
                  {"notes", "front counter"}}}};
}

inline json item_event(const std::string& event_id, const std::string& item_id,
                       const std::string& invoice_id, long long price_cents = 4999,
                       long long discount_cents = 0, const std::string& name = "Smog Test") {
    // Price and discount are whole cents although their names do not say so: 4999 is 49.99.
    return json{{"event_id", event_id},
                {"seq", 1},
                {"entity", "invoice_item"},
                {"action", "upsert"},
                {"payload",
                 {{"item_id", item_id},
                  {"invoice_id", invoice_id},
                  {"vehicle_id", ""},
                  {"name", name},
                  {"price", price_cents},
                  {"vin", "1HGCM82633A004352"},
                  {"plate", "7ABC123"},
                  {"odometer", "123456"},
                  {"year", "2003"},
                  {"make", "HONDA"},
                  {"model", "ACCORD"},
                  {"result", "Pass"},
                  {"cert", "XY123"},
                  {"discount", discount_cents}}}};
}

inline json customer_event(const std::string& event_id, const std::string& customer_id,
                           const std::string& first = "JANE", const std::string& last = "DOE") {
    // The full name is joined from both parts, so the defaults give "JANE DOE"; an empty part
    // would leave a stray space.
    return json{{"event_id", event_id},
                {"seq", 2},
                {"entity", "customer"},
                {"action", "upsert"},
                {"payload",
                 {{"customer_id", customer_id},
                  {"name", first + " " + last},
                  {"first_name", first},
                  {"last_name", last},
                  {"company_name", ""},
                  {"phone", "(805) 555-0100"},
                  {"email", "jane@example.com"},
                  {"address", "1 MAIN ST"},
                  {"city", "VENTURA"},
                  {"state", "CA"},
                  {"zip", "93001"}}}};
}

// Numbers the batch's `seq` members 0, 1, 2, ... as the desktop does.
inline json batch(std::initializer_list<json> events) {
    // Starts as an array so that an empty batch is sent as [] and not as null.
    json a = json::array();
    int i = 0;
    // Copies each event, because the elements of an initializer list are const, then overwrites
    // the seq set by the builder.
    for (json e : events) {
        e["seq"] = i++;
        a.push_back(std::move(e));
    }
    return a;
}

// Keeps the order of the answer. at() throws when "events" is missing, for instance when an error
// answer is passed in.
inline std::vector<long long> seqs_of(const json& pull_answer) {
    std::vector<long long> out;
    for (const auto& e : pull_answer.at("events")) out.push_back(e.at("seq").get<long long>());
    return out;
}

// An event without an id yields an empty string, so positions still line up with those of
// seqs_of().
inline std::vector<std::string> event_ids_of(const json& pull_answer) {
    std::vector<std::string> out;
    for (const auto& e : pull_answer.at("events")) out.push_back(e.value("event_id", ""));
    return out;
}

// Pulled events by event id: the seq each came with (an id pulled twice fails
// the test).
inline std::map<std::string, long long> seq_by_event_id(const json& events) {
    // Takes the events array itself, not the whole pull answer as the two functions above do. For
    // a repeated id the first seq is kept and the failure is recorded without stopping the test.
    std::map<std::string, long long> out;
    for (const auto& e : events) {
        const std::string id = e.value("event_id", "");
        EXPECT_TRUE(out.emplace(id, e.at("seq").get<long long>()).second) << id << " pulled twice";
    }
    return out;
}

}  // namespace velmora::cloud::testing
