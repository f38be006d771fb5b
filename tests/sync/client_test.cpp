// Calls to the cloud service and the VIN decoder, against a scripted server.
#include <gtest/gtest.h>

#include "support.h"
#include "sync/client.h"
#include "sync/pull_reader.h"

using namespace velmora;
using namespace velmora::synctest;
using sync::Json;

namespace {

// Runs an ApiClient against a FakeCloud. Both service addresses given to the client lead to the
// same fake server, so a handler tells cloud calls from VIN calls by their path.
class ClientTest : public ::testing::Test {
protected:
    ClientTest() : client({cloud.base(), cloud.base(), ""}, creds) {}
    // Sets one fixed answer for the requests that follow, until the next call replaces it. The
    // status and body are captured by value because the handler runs after this method has
    // returned.
    void reply(int status, std::string body) {
        cloud.set_handler([status, body](const Recorded&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
    }
    // The order of these members matters: the client is built from cloud.base() and creds, so both
    // must be constructed before it and destroyed after it.
    FakeCloud cloud;
    sync::StaticCredentials creds;
    sync::ApiClient client;
};

TEST_F(ClientTest, LoginSendsTypedValuesOnly) {
    // Stored values that differ from the typed ones, so a login that fell back on them would show
    // up in the recorded headers.
    creds.set({"old-token", "c", "n", "stored-user", "stored-pw"});
    reply(200, R"({"success":true,"token":"T1","company_id":"C1","company_name":"Shop"})");
    sync::LoginResult r = client.api_login("typed", "pw typed");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.token, "T1");
    EXPECT_EQ(r.company_id, "C1");
    EXPECT_EQ(r.company_name, "Shop");
    Recorded rec = cloud.requests().at(0);
    EXPECT_EQ(rec.method, "GET");
    EXPECT_EQ(rec.path, "/v1/auth/login");
    EXPECT_EQ(rec.header("x-username"), "typed");
    EXPECT_EQ(rec.header("x-password"), "pw typed");
    // The old token must stay out of a login, since the call is there to obtain a new one.
    EXPECT_FALSE(rec.has_header("x-token"));
}

TEST_F(ClientTest, LoginOutcomes) {
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::string error;
        std::string company_name;
    } cases[] = {
        {200, R"({"success":false,"token":"T","company_id":"C"})", false, "Login rejected", ""},
        {200, R"({"token":"T","company_id":"C"})", false, "Login rejected", ""},
        {200, R"({"success":true,"token":"T","company_id":"C"})", true, "", ""},
        {200, R"({"success":true,"token":"T","company_id":42,"company_name":null})", true, "", ""},
        {200, R"({"success":true,"company_id":"C"})", false, "Login answer lacks token or company_id", ""},
        {200, R"({"success":true,"token":"T"})", false, "Login answer lacks token or company_id", ""},
        {200, "<html>", false, "Login answer is not a JSON object", ""},
        {401, R"({"success":true,"token":"T","company_id":"C"})", false, "HTTP 401", ""},
    };
    // The success member has to be true and both token and company_id present. A numeric
    // company_id such as 42 is accepted, and a null company_name reads as empty. The 401 row
    // carries a perfectly good body to show that the status is checked as well.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        reply(c.status, c.body);
        sync::LoginResult r = client.api_login("u", "p");
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.error, c.error);
        if (c.ok) EXPECT_EQ(r.company_name, c.company_name);
        else EXPECT_TRUE(r.token.empty());
    }
}

TEST_F(ClientTest, InvoiceNumberMap) {
    struct Case {
        int status;
        std::string body;
        bool ok;
        size_t size;
    } cases[] = {
        {200, R"({"numbers":{"a":57,"b":3.0}})", true, 2},
        {200, R"({})", true, 0},
        {200, R"({"numbers":{"a":"57"}})", false, 0},
        {200, R"({"numbers":{"a":5.5}})", false, 0},
        {200, R"({"numbers":[1]})", false, 0},
        {201, R"({"numbers":{"a":57}})", false, 0},
        {500, "err", false, 0},
    };
    // One unusable value spoils the whole map: 3.0 is whole and passes as a number, but "57" and
    // 5.5 make the call fail with no entries. An object without numbers is a success with an empty
    // map, and 201 fails although its body is the same kind as a good one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        reply(c.status, c.body);
        sync::NumbersResult r = client.api_invoice_numbers();
        EXPECT_EQ(r.ok, c.ok);
        // The status is passed on in failed results too, so a caller can tell a refused request
        // from an unreadable answer.
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.numbers.size(), c.size);
    }
    reply(200, R"({"numbers":{"doc-1":57}})");
    EXPECT_EQ(client.api_invoice_numbers().numbers.at("doc-1"), 57);
    EXPECT_EQ(cloud.requests().back().path, "/v1/invoice_numbers");
}

TEST_F(ClientTest, DeleteCallsEscapeIdsAndCarryHeaders) {
    creds.set({"tok", "c", "", "user", "pw"});
    // A deletion is answered without a body, so success here depends on the status and not on
    // parsing JSON.
    reply(204, "");
    EXPECT_TRUE(client.api_delete_invoice("inv-1").ok);
    // An id with slashes and dots must not be able to change which resource the request addresses.
    EXPECT_TRUE(client.api_delete_customer("../master/company/x").ok);
    auto reqs = cloud.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "DELETE");
    EXPECT_EQ(reqs[0].path, "/v1/invoices/inv-1");
    EXPECT_EQ(reqs[0].header("x-token"), "tok");
    EXPECT_EQ(reqs[1].path, "/v1/customers/../master/company/x");  // one encoded segment, decoded by the server
    reply(404, "{}");
    sync::CallResult r = client.api_delete_invoice("inv-2");
    // Deleting something the server does not have is reported as a failure, with the status as the
    // error text.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "HTTP 404");
}

TEST_F(ClientTest, DecodeVin) {
    // One handler plays all the answers: a good one, one with a null value, one where Results is
    // an object instead of an array, and status 500 for other ids.
    cloud.set_handler([](const Recorded& r, httplib::Response& res) {
        if (r.path == "/api/vehicles/DecodeVin/1HGCM82633A004352")
            res.set_content(R"({"Results":[{"Variable":"Make","Value":"HONDA"},
                {"Variable":"Model","Value":"Accord"},{"Variable":"Model Year","Value":"2003"},
                {"Variable":"Trim","Value":null}]})", "application/json");
        else if (r.path == "/api/vehicles/DecodeVin/NULLS")
            res.set_content(R"({"Results":[{"Variable":"Make","Value":null}]})", "application/json");
        else if (r.path == "/api/vehicles/DecodeVin/BADSHAPE")
            res.set_content(R"({"Results":{"Make":"X"}})", "application/json");
        else
            res.status = 500;
    });
    // Credentials are set so that the missing headers below prove that the decoder call leaves
    // them out; with empty credentials they would be missing anyway.
    creds.set({"tok", "c", "", "user", "pw"});
    sync::VinInfo v = client.api_decode_vin("1HGCM82633A004352");
    EXPECT_EQ(v.year, "2003");
    EXPECT_EQ(v.make, "HONDA");
    EXPECT_EQ(v.model, "Accord");
    Recorded rec = cloud.requests().at(0);
    EXPECT_EQ(rec.params.find("format")->second, "json");
    EXPECT_FALSE(rec.has_header("x-token"));
    EXPECT_FALSE(rec.has_header("x-password"));
    for (const char* vin : {"NULLS", "BADSHAPE", "UNKNOWN"}) {
        sync::VinInfo e = client.api_decode_vin(vin);
        // The sum is empty only if the three fields are all empty, so this one check covers them
        // together.
        EXPECT_EQ(e.year + e.make + e.model, "") << vin;
    }
    // A client with an unreachable address: a failed connection must come back as empty fields,
    // not as an exception.
    sync::ApiClient dead({"http://127.0.0.1:1", "http://127.0.0.1:1", ""}, creds);
    sync::VinInfo e = dead.api_decode_vin("X");
    EXPECT_EQ(e.year + e.make + e.model, "");
}

}  // namespace

namespace {

TEST(PullReader, KeepsEveryValueAsTheJsonTextGivesIt) {
    // The seq is 2^64 - 1, which fits neither a signed 64-bit integer nor a double without loss.
    // The member "t" holds JSON as a string and must stay a string. The payload lists "b" before
    // "a", so sorting the members would be noticed.
    const std::string text =
        R"({"events":[{"seq":18446744073709551615,"entity":"x","action":"y","payload":)"
        R"({"b":2,"a":[1,-2,2.5,true,false,null,"\u00e9\"q"],"n":{"deep":{"k":"v"}},"t":"{\"s\":1}"}}],)"
        R"("has_more":true,"count":1})";
    velmora::sync::PullResult r;
    ASSERT_TRUE(velmora::sync::read_pull_answer(text, r)) << r.error;
    // A plain parse of the same text is the reference, so the reader has to agree with it on
    // types, escapes and nesting.
    EXPECT_EQ(r.events, velmora::sync::Json::parse(text)["events"]);
    EXPECT_EQ(r.events[0]["payload"].begin().key(), "b");  // member order kept
    ASSERT_TRUE(r.has_more.has_value());
    EXPECT_TRUE(*r.has_more);

    struct Case {
        const char* text;
        bool ok;
        std::size_t events;
        const char* error;
    } cases[] = {
        {R"({})", true, 0, ""},
        {R"({"events":null,"has_more":"yes"})", true, 0, ""},
        {R"({"events":[5,"x",{}]})", true, 3, ""},
        {R"([1])", false, 0, "Pull answer is not a JSON object"},
        {R"({"events":{}})", false, 0, "Pull answer's events is not an array"},
        {R"({"events":[)", false, 0, "Pull answer is not JSON"},
        {"<html>", false, 0, "Pull answer is not JSON"},
        {"", false, 0, "Pull answer is not JSON"},
    };
    // Null or absent events count as none, but another type is an error. Elements are not judged
    // here: 5, "x" and {} are all kept, which gives three events.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        velmora::sync::PullResult p;
        EXPECT_EQ(velmora::sync::read_pull_answer(c.text, p), c.ok);
        EXPECT_EQ(p.events.size(), c.events);
        EXPECT_EQ(p.error, c.error);
        // Only a boolean sets has_more, so the text "yes" leaves it unset just as an absent member
        // does.
        EXPECT_FALSE(p.has_more.has_value());
    }
}

}  // namespace
