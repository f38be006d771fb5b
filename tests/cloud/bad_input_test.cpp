// Bad input to velmora-cloud gets a 4xx answer with a JSON error and changes
// nothing, on each store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud_client.h"
#include "store_param.h"

namespace velmora::cloud::testing {
namespace {

using ::testing::SizeIs;

// Fixture for push, pull, delete and master calls that the server must refuse. SetUp() starts a
// server on the store named by the test parameter, signs in as one company, pushes two events and
// keeps the pulled log as text. The tests then send a bad request and hand the Answer to
// expect_refused(), which checks the reply and compares the log and the invoice numbers with that
// first state. An accepted push changes both, so within a test the refusals have to come before
// it.
class CloudBadInput : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        // The store is chosen before start(), and the company has to exist before the client can
        // sign in.
        VELMORA_USE_STORE(server, GetParam());
        server.start();
        server.create_company("shop_a", "secret-a", "Alpha");
        a = std::make_unique<CloudClient>(server);
        // A fatal failure here makes GoogleTest skip the test body, so no refusal is judged
        // against a half-built state.
        ASSERT_EQ(a->login("shop_a", "secret-a").status, 200);
        // One stored document and customer, to see that nothing changes.
        ASSERT_EQ(a->push("DESKTOP-A", batch({customer_event("c1", "cust-1"),
                                              invoice_event("e1", "inv-1", 0, "cust-1")}))
                      .status,
                  200);
        // Pulled as a device that pushes nothing in these tests. The raw text is kept, so a later
        // change in content, order or sequence numbers shows up as a difference.
        baseline = a->pull("DESKTOP-X").body;
    }

    // The refusal is a 4xx with a JSON error, and the company's log,
    // documents and numbers are as they were.
    void expect_refused(const Answer& r, int status) {
        // The expected status is exact: 400, 404, 405 and 413 are not interchangeable.
        EXPECT_EQ(r.status, status) << r.body;
        // value() throws on a discarded document, so a reply that is not JSON has to stop here.
        // ASSERT leaves just this helper; the calling test goes on with its next request.
        ASSERT_TRUE(r.is_json()) << r.body;
        // The default is true so that a reply without a "success" member fails the check instead
        // of passing as a refusal.
        EXPECT_EQ(r.j.value("success", true), false);
        EXPECT_FALSE(r.j.value("error", "").empty());
        expect_unchanged();
    }

    // Also usable without a refusal, but just as long as the test has pushed nothing successfully,
    // since both expectations describe the state left by SetUp().
    void expect_unchanged() {
        EXPECT_EQ(a->pull("DESKTOP-X").body, baseline);
        Answer numbers = a->get("/v1/invoice_numbers");
        // inv-1 was pushed with number 0 and holds number 1; a further entry would mean that a
        // refused invoice was numbered. The extra parentheses keep the macro from splitting the
        // braces at the comma.
        EXPECT_EQ(numbers.j.at("numbers"), (json{{"inv-1", 1}}));
    }

    // Takes a std::string so that the overload sending the text unchanged is picked. The json
    // overload would serialize it and turn bad text into a valid JSON string.
    Answer raw_push(const std::string& body) { return a->post("/v1/sync/push", body); }

    TestServer server;
    // Built in SetUp() because the constructor reads the server's base URL, which is taken after
    // start(). Declared after the server, so it is destroyed first.
    std::unique_ptr<CloudClient> a;
    std::string baseline;
};

TEST_P(CloudBadInput, PushBodyThatIsNotJson) {
    expect_refused(raw_push("this is not json"), 400);
    expect_refused(raw_push(""), 400);
    // Cut off inside the array. The two bodies after it are valid JSON, but not an object.
    expect_refused(raw_push("{\"device_id\": \"D\", \"events\": ["), 400);
    expect_refused(raw_push("[1, 2, 3]"), 400);
    expect_refused(raw_push("\"text\""), 400);
}

TEST_P(CloudBadInput, PushWithMissingFields) {
    // A valid event is the starting point, so each request below differs from an acceptable one in
    // the part under test.
    json good = invoice_event("n1", "inv-2");
    expect_refused(a->post("/v1/sync/push", json{{"events", batch({good})}}), 400);
    expect_refused(a->post("/v1/sync/push", json{{"device_id", "DESKTOP-A"}}), 400);
    expect_refused(a->post("/v1/sync/push", json{{"device_id", "DESKTOP-A"}, {"events", 5}}), 400);
    expect_refused(a->post("/v1/sync/push", json{{"device_id", 12}, {"events", batch({good})}}),
                   400);
    // Removes one envelope member at a time from a fresh copy; the trace tells which one was
    // missing if the check fails.
    for (const char* field : {"event_id", "entity", "action", "payload"}) {
        json ev = good;
        ev.erase(field);
        SCOPED_TRACE(field);
        expect_refused(a->push("DESKTOP-A", batch({ev})), 400);
    }
    json no_id = good;
    no_id["payload"].erase("invoice_id");
    expect_refused(a->push("DESKTOP-A", batch({no_id})), 400);
    // An id that is present but empty counts as missing, both for the customer's own id and for
    // the invoice an item belongs to.
    json no_customer = customer_event("n2", "");
    expect_refused(a->push("DESKTOP-A", batch({no_customer})), 400);
    json item = item_event("n3", "item-1", "");
    expect_refused(a->push("DESKTOP-A", batch({item})), 400);
}

TEST_P(CloudBadInput, PushWithWrongTypes) {
    json ev = invoice_event("n1", "inv-2");
    ev["payload"]["invoice_number"] = "twelve";
    expect_refused(a->push("DESKTOP-A", batch({ev})), 400);
    // A number of the right type is not enough: negative and fractional invoice numbers are
    // refused as well.
    ev["payload"]["invoice_number"] = -3;
    expect_refused(a->push("DESKTOP-A", batch({ev})), 400);
    ev["payload"]["invoice_number"] = 1.5;
    expect_refused(a->push("DESKTOP-A", batch({ev})), 400);
    // Rebuilt from scratch, because the bad invoice_number left from above would cause the refusal
    // by itself and hide the check on amount_cents.
    ev = invoice_event("n1", "inv-2");
    ev["payload"]["amount_cents"] = json::array();
    expect_refused(a->push("DESKTOP-A", batch({ev})), 400);
    ev = invoice_event("n1", "inv-2");
    ev["payload"] = 42;
    expect_refused(a->push("DESKTOP-A", batch({ev})), 400);
    // A payload may also arrive as JSON text, so this case is text that does not parse, unlike the
    // plain number before it.
    ev["payload"] = "{not an object";
    expect_refused(a->push("DESKTOP-A", batch({ev})), 400);
    ev = item_event("n2", "item-1", "inv-1");
    ev["payload"]["price"] = "a lot";
    expect_refused(a->push("DESKTOP-A", batch({ev})), 400);
    ev = invoice_event("n1", "inv-2");
    ev["event_id"] = 7;
    expect_refused(a->push("DESKTOP-A", batch({ev})), 400);
}

// The refusal names what was wrong.
void expect_error_names(const Answer& r, const std::string& what) {
    // A missing "error" member reads as an empty string, in which the name is not found, so that
    // fails too.
    EXPECT_NE(r.j.value("error", "").find(what), std::string::npos) << r.body;
}

// Fleet accounts and their payments are taken and type-checked; a payment's
// amount is whole cents (a correction is negative).
TEST_P(CloudBadInput, AccountsAndPaymentsAreTypeChecked) {
    auto ev = [](const char* id, const char* entity, json payload) {
        return json{{"event_id", id}, {"entity", entity}, {"action", "upsert"}, {"payload", std::move(payload)}};
    };
    // Shows the accepted forms: tax_exempt as 1, payment types as an array of strings and custom
    // prices as numbers. The cases below each break one of them.
    const json good_account{{"company_name", "ACME FLEET"}, {"city", "OXNARD"}, {"tax_exempt", 1},
                            {"payment_types", json::array({"CASH"})}, {"custom_pricing", {{"Smog Test", 45}}}};
    const json good_payment{{"payment_id", "pay-1"}, {"account_name", "ACME FLEET"}, {"amount_cents", -500},
                            {"date", "2026-12-20"}, {"note", "correction"}};
    // One row replaces one member of the matching good payload. A payment's amount is held to a
    // stricter rule than an invoice's: the text "100" is refused here, while an invoice may carry
    // "4999" as text.
    struct Case {
        const char* entity;
        const char* member;
        json value;
    } cases[] = {
        {"account", "company_name", ""},
        {"account", "city", 5},
        {"account", "tax_exempt", "yes"},
        {"account", "payment_types", "CASH"},
        {"account", "payment_types", json::array({1})},
        {"account", "custom_pricing", {{"Smog Test", "45"}}},
        {"account_payment", "payment_id", ""},
        {"account_payment", "account_name", ""},
        {"account_payment", "amount_cents", 12.5},
        {"account_payment", "amount_cents", "100"},
        {"account_payment", "amount_cents", nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entity) + "." + c.member + " = " + c.value.dump());
        json p = std::string(c.entity) == "account" ? good_account : good_payment;
        p[c.member] = c.value;
        // Ids run b1, b2, ... so that no case can be mistaken for a repeat of an earlier event.
        Answer r = a->push("DESKTOP-A", batch({ev(("b" + std::to_string(++n)).c_str(), c.entity, p)}));
        expect_refused(r, 400);
    }
    // Both payloads pass unaltered, which shows that the rows above were refused for the replaced
    // member. It comes last because it changes the log that expect_refused() compares.
    Answer ok = a->push("DESKTOP-A", batch({ev("g1", "account", good_account), ev("g2", "account_payment", good_payment)}));
    EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_P(CloudBadInput, InvoiceNumbersOutsideTheRangeAreRefused) {
    // The accepted top is 1000000000000000, so 1000000000000001 is the first value over it.
    // 18446744073709551615 does not fit a signed 64-bit integer and would turn into -1 if cast to
    // one. The lowest long long is written as a subtraction because its digits without the sign do
    // not fit the type.
    for (json number : {json(9223372036854775807LL), json(1000000000000001LL), json(-1),
                        json(18446744073709551615ULL), json("9223372036854775807"),
                        json(-9223372036854775807LL - 1)}) {
        SCOPED_TRACE(number.dump());
        json ev = invoice_event("n1", "inv-2");
        ev["payload"]["invoice_number"] = number;
        Answer r = a->push("DESKTOP-A", batch({ev}));
        expect_refused(r, 400);
        expect_error_names(r, "invoice_number");
    }
    // The largest number the desktop can show is kept as it is.
    json top = invoice_event("n2", "inv-3", 1000000000000000LL);
    // Exactly at the limit, one less than the second refused value. The answer has to return the
    // same number, not a newly assigned one.
    Answer ok = a->push("DESKTOP-A", batch({top}));
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.j.at("numbers").at("inv-3"), 1000000000000000LL);
}

TEST_P(CloudBadInput, MistypedMembersAreRefusedByName) {
    struct Case {
        json event;
        const char* member;
        json value;
    };
    // Each row puts a value of the wrong JSON type, or text that is no number or flag, into one
    // member of an otherwise good event. The event id n1 can be used again and again because a
    // refused event is not stored.
    const std::vector<Case> cases = {
        {invoice_event("n1", "inv-2"), "invoice_id", 5},
        {invoice_event("n1", "inv-2"), "customer_id", 17},
        {invoice_event("n1", "inv-2"), "first_name", json::array({"JANE"})},
        {invoice_event("n1", "inv-2"), "notes", json{{"a", 1}}},
        {invoice_event("n1", "inv-2"), "amount_cents", true},
        {invoice_event("n1", "inv-2"), "finalized", "yes"},
        {item_event("n1", "item-2", "inv-1"), "item_id", 99},
        {item_event("n1", "item-2", "inv-1"), "discount", "some"},
        {item_event("n1", "item-2", "inv-1"), "name", false},
        {customer_event("n1", "cust-2"), "customer_id", 2},
        {customer_event("n1", "cust-2"), "phone", 8055550100LL},
    };
    for (const Case& c : cases) {
        // The member is replaced in a copy, since the cases are const.
        json ev = c.event;
        ev["payload"][c.member] = c.value;
        SCOPED_TRACE(std::string(c.member) + " = " + c.value.dump());
        Answer r = a->push("DESKTOP-A", batch({ev}));
        expect_refused(r, 400);
        // The status alone could come from another check; finding the member's name in the error
        // ties the refusal to the value that was changed.
        expect_error_names(r, c.member);
    }
    json service{{"event_id", "n1"},
                 {"entity", "service"},
                 {"action", "upsert"},
                 {"payload", {{"service_id", "svc-1"}, {"name", "Smog"}, {"cert_fee_cents", "x"}}}};
    Answer r = a->push("DESKTOP-A", batch({service}));
    expect_refused(r, 400);
    expect_error_names(r, "cert_fee_cents");
}

TEST_P(CloudBadInput, WhatTheDesktopSendsIsAccepted) {
    // Saved document, the number repair's form (flags as 0/1), null members,
    // numbers as their text and a service entry.
    json saved = invoice_event("n1", "inv-2");
    json repaired = invoice_event("n2", "inv-3");
    // A flag may be 0 or 1 as well as true or false, whereas "yes" is refused in the test above.
    repaired["payload"]["finalized"] = 1;
    repaired["payload"]["notes"] = nullptr;
    repaired["payload"]["amount_cents"] = "4999";
    json service{{"event_id", "n3"},
                 {"entity", "service"},
                 {"action", "upsert"},
                 {"payload",
                  {{"service_id", "svc-1"},
                   {"name", "Smog Test"},
                   {"service_type", ""},
                   {"default_price_cents", 4999},
                   {"cert_fee_cents", 825}}}};
    // The invoice inv-2 and its item travel in one batch, with the invoice first. All five events
    // are judged together, so one rejected form would fail the whole push.
    Answer r = a->push("DESKTOP-A", batch({saved, item_event("n4", "item-2", "inv-2"), repaired,
                                           customer_event("n5", "cust-2"), service}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.j.at("accepted"), 5);
}

TEST_P(CloudBadInput, PushWithUnknownEntityRefusesTheWholeBatch) {
    json unknown{{"event_id", "n9"},
                 {"entity", "spaceship"},
                 {"action", "upsert"},
                 {"payload", json::object()}};
    // Good events before and after the bad one are not stored either.
    expect_refused(a->push("DESKTOP-A", batch({invoice_event("n1", "inv-2"), unknown,
                                               customer_event("n2", "cust-2")})),
                   400);
    json odd_action = customer_event("n3", "cust-3");
    // The action is text, so its type is right; the space and the exclamation mark make it
    // unacceptable.
    odd_action["action"] = "Up Sert!";
    expect_refused(a->push("DESKTOP-A", batch({odd_action})), 400);
    // The same good events alone are accepted afterwards.
    Answer ok = a->push("DESKTOP-A", batch({invoice_event("n1", "inv-2")}));
    EXPECT_EQ(ok.status, 200);
    // inv-1 has number 1, so inv-2 gets 2. A higher number would mean that the refused batch,
    // which also held inv-2, had used one up.
    EXPECT_EQ(ok.j.at("numbers").at("inv-2"), 2);
}

TEST_P(CloudBadInput, PushWithOddCharactersInIds) {
    // Covers a space, a path separator, markup, an empty id, a quote, excessive length and a
    // character outside ASCII. That last one is valid UTF-8, which matters because dump() throws
    // on invalid UTF-8 and the request would never be sent.
    for (std::string id : std::vector<std::string>{"DESK TOP", "a/b", "<script>", "", "quote\"d",
                                                   std::string(200, 'x'), "DESKTOP-\xc3\xa9"}) {
        SCOPED_TRACE(id);
        expect_refused(a->push(id, batch({customer_event("n1", "cust-2")})), 400);
    }
    // The device id is good from here on, so the odd character is in the event id, then the
    // invoice id, then the customer id.
    json bad_event_id = customer_event("has space", "cust-2");
    expect_refused(a->push("DESKTOP-A", batch({bad_event_id})), 400);
    json bad_invoice_id = invoice_event("n1", "inv/../2");
    expect_refused(a->push("DESKTOP-A", batch({bad_invoice_id})), 400);
    json bad_customer_id = customer_event("n1", "cust 2");
    expect_refused(a->push("DESKTOP-A", batch({bad_customer_id})), 400);
}

TEST_P(CloudBadInput, OversizedBody) {
    // Well-formed JSON with a good device id and an empty event list. The padding alone is 5 MiB,
    // so the expected status is 413 and not the 400 used for bad content.
    std::string big = "{\"device_id\":\"DESKTOP-A\",\"events\":[],\"pad\":\"" +
                      std::string(5 * 1024 * 1024, 'x') + "\"}";
    expect_refused(raw_push(big), 413);
}

TEST_P(CloudBadInput, TooManyEventsInOnePush) {
    json events = json::array();
    // Ids m0 to m1000 make 1001 distinct events. They are collected in a loop, without batch(), so
    // each keeps the seq of 2 that customer_event() gives it.
    for (int i = 0; i < 1001; ++i) {
        events.push_back(customer_event("m" + std::to_string(i), "cust-" + std::to_string(i)));
    }
    expect_refused(a->push("DESKTOP-A", events), 400);
}

TEST_P(CloudBadInput, PullWithOddPathOrPosition) {
    // The first five have a bad device segment: an escaped space, slash and markup, a broken
    // escape (%zz) and an escaped NUL. An escaped slash must stay part of the id, hence 400 and
    // not the 404 of an unknown route. The rest have a bad position; the last one has twenty
    // digits and exceeds even an unsigned 64-bit integer.
    for (const char* path :
         {"/v1/sync/pull/DESK%20TOP?since_seq=0", "/v1/sync/pull/a%2Fb?since_seq=0",
          "/v1/sync/pull/%zz?since_seq=0", "/v1/sync/pull/%3Cx%3E?since_seq=0",
          "/v1/sync/pull/D%00?since_seq=0", "/v1/sync/pull/DESKTOP-A?since_seq=abc",
          "/v1/sync/pull/DESKTOP-A?since_seq=-1", "/v1/sync/pull/DESKTOP-A?since_seq=1.5",
          "/v1/sync/pull/DESKTOP-A?since_seq=99999999999999999999"}) {
        SCOPED_TRACE(path);
        expect_refused(a->get(path), 400);
    }
}

TEST_P(CloudBadInput, DeleteWithOddPathSegments) {
    // The first four ids decode to characters that an id may not hold and give 400. The last two
    // are well formed but name nothing stored, which gives 404.
    expect_refused(a->del("/v1/invoices/%3Cscript%3E"), 400);
    expect_refused(a->del("/v1/invoices/inv-1%27%3B%20DROP%20TABLE%20events%3B--"), 400);
    expect_refused(a->del("/v1/customers/cust%201"), 400);
    expect_refused(a->del("/v1/invoices/inv-1%2F.."), 400);
    expect_refused(a->del("/v1/invoices/inv-404"), 404);
    expect_refused(a->del("/v1/customers/cust-404"), 404);
}

TEST_P(CloudBadInput, UnknownRoutesAndMethods) {
    expect_refused(a->get("/v1/nothing/here"), 404);
    expect_refused(a->get("/"), 404);
    // Without a device id the path matches no route, so this is 404 and not a 400 about a bad id.
    expect_refused(a->get("/v1/sync/pull/"), 404);
    // From here the paths exist but the method does not fit, which is told apart from an unknown
    // path by 405.
    expect_refused(a->get("/v1/sync/push"), 405);
    expect_refused(a->post("/v1/invoice_numbers", json::object()), 405);
    expect_refused(a->del("/v1/auth/login"), 405);
}

TEST_P(CloudBadInput, MasterCallsWithBadInput) {
    // A second client with the master's credentials. The unchanged check in expect_refused() still
    // goes through the company's own client.
    CloudClient m = master_client(server);
    // expect_refused() sees just shop_a's data, so accounts created by mistake are detected by
    // counting the companies.
    auto companies = [&] { return m.get("/v1/master/companies").j.at("companies").size(); };
    std::size_t before = companies();

    // The explicit std::string is needed: a plain literal converts equally well to std::string and
    // to json, and the call would be ambiguous.
    expect_refused(m.post("/v1/master/create_account", std::string("not json")), 400);
    expect_refused(m.post("/v1/master/create_account", std::string("[]")), 400);
    expect_refused(
        m.post("/v1/master/create_account", json{{"username", "x'; DROP TABLE companies; --"},
                                                 {"password", "123456"},
                                                 {"company_name", "Evil"}}),
        400);
    expect_refused(m.post("/v1/master/create_account",
                          json{{"username", 5}, {"password", "123456"}, {"company_name", "N"}}),
                   400);
    EXPECT_EQ(companies(), before);

    expect_refused(m.post("/v1/master/company/shop_a/notes", std::string("{{")), 400);
    expect_refused(m.post("/v1/master/company/shop_a/notes", json{{"notes", 12}}), 400);
    expect_refused(m.post("/v1/master/company/a%20b/notes", json{{"notes", "x"}}), 400);
    expect_refused(m.post("/v1/master/company/a%2Fb/suspend", json::object()), 400);
    expect_refused(m.get("/v1/master/company/%3Cx%3E/invoices"), 400);
    // If the name were cut at the NUL it would read shop_a and its events would be deleted; the
    // log comparison would show that.
    expect_refused(m.del("/v1/master/company/shop_a%00/events"), 400);
    expect_refused(m.post("/v1/master/reset_password", std::string("nope")), 400);
    expect_refused(m.get("/v1/master/companies?search=" + std::string(300, 'q')), 400);
    // The name is well formed but no such company exists, so the answer is 404 where the malformed
    // names above get 400.
    expect_refused(m.post("/v1/master/company/nobody/notes", json{{"notes", "x"}}), 404);

    Answer list = m.get("/v1/master/companies?search=shop_a");
    // The refused notes calls named shop_a, so its notes must still be empty.
    EXPECT_EQ(list.j["companies"][0]["admin_notes"], "");
    // A fresh client has no token, so this sign-in depends on the password: it proves that the
    // account was neither suspended nor given another one.
    CloudClient check(server);
    EXPECT_EQ(check.login("shop_a", "secret-a").status, 200);
}

TEST_P(CloudBadInput, AnAmountIsAWholeNumberOfCentsStoredAndListedAsOneValue) {
    // Refused: what the two readings (the listing's and the devices') would
    // take differently, or not as a number at all.
    for (json amount : {json("0x10"), json("0.5"), json(0.5), json("1e3"), json(" 16"),
                        json("+16"), json("16 cents"), json("-"), json("inf"), json("1e16"),
                        json(1e16)}) {
        SCOPED_TRACE(amount.dump());
        json ev = invoice_event("n1", "inv-2");
        ev["payload"]["amount_cents"] = amount;
        Answer r = a->push("DESKTOP-A", batch({ev}));
        expect_refused(r, 400);
        expect_error_names(r, "amount_cents");
    }
    // Taken: the document is listed with the amount that is pulled back.
    struct Taken {
        json pushed;
        long long listed;
    };
    const Taken taken[] = {{json("16"), 16}, {json(16.0), 16}, {json("-250"), -250},
                           {json(""), 0}, {json(1000000000000000LL), 1000000000000000LL}};
    CloudClient m = master_client(server);
    int n = 0;
    for (const Taken& t : taken) {
        SCOPED_TRACE(t.pushed.dump());
        // A new document for each value, inv-t0, inv-t1 and so on, so that no round overwrites an
        // earlier one.
        const std::string id = "inv-t" + std::to_string(n++);
        json ev = invoice_event("t" + id, id);
        ev["payload"]["amount_cents"] = t.pushed;
        ASSERT_EQ(a->push("DESKTOP-A", batch({ev})).status, 200);
        // The log is pulled from the start and the newest event is last, so back() is the one just
        // pushed.
        json pulled = a->pull("DESKTOP-X").j.at("events").back();
        // The device gets back what was sent, so the text "16" stays text although it is listed as
        // a number. For 16.0 the comparison is numeric, and 16 would match as well.
        EXPECT_EQ(pulled.at("payload").at("amount_cents"), t.pushed);
        const Answer listed = m.get("/v1/master/company/shop_a/invoices");
        for (const json& d : listed.j.at("invoices")) {
            // The listing covers the company's other documents too, so the row is picked by its
            // id.
            if (d.at("invoice_id") == id) {
                EXPECT_EQ(d.at("amount_cents"), t.listed);
            }
        }
    }
}

TEST_P(CloudBadInput, ANulInsideATextIsRefused) {
    // The length is given because the constructor taking a bare literal stops at the NUL and would
    // yield just "JANE". Four letters, the NUL and three letters make 8.
    const std::string nul("JANE\0DOE", 8);
    json in_value = invoice_event("n1", "inv-2");
    in_value["payload"]["customer_name"] = nul;
    json in_unread = customer_event("n2", "cust-2");
    in_unread["payload"]["remarks"] = nul;  // a member the service does not read
    json in_name = customer_event("n3", "cust-3");
    // Here the NUL is in a member's name and not in its value.
    in_name["payload"][nul] = "x";
    json as_text = customer_event("n4", "cust-4");
    as_text["payload"]["name"] = nul;
    // dump() writes the NUL as an escape, and push() serializes that text once more. The NUL
    // therefore appears only after the inner text has been parsed, so a check on the outer
    // document alone would miss it.
    as_text["payload"] = as_text["payload"].dump();  // the payload sent as text
    for (const json& ev : {in_value, in_unread, in_name, as_text}) {
        SCOPED_TRACE(ev.dump());
        Answer r = a->push("DESKTOP-A", batch({ev}));
        expect_refused(r, 400);
        expect_error_names(r, "NUL");
    }
    CloudClient m = master_client(server);
    expect_refused(m.post("/v1/master/company/shop_a/notes", json{{"notes", nul}}), 400);
    expect_refused(m.post("/v1/master/create_account",
                          json{{"username", "shop_n"}, {"password", std::string("pass\0word", 9)},
                               {"company_name", "N"}}),
                   400);
    expect_refused(m.get("/v1/master/companies?search=a%00b"), 400);
    Answer list = m.get("/v1/master/companies?search=shop_a");
    EXPECT_EQ(list.j["companies"][0]["admin_notes"], "");
}

// TEST_P only defines the tests; this line makes them run, with the parameter that SetUp() reads
// through GetParam().
VELMORA_INSTANTIATE_ON_STORES(CloudBadInput);

}  // namespace
}  // namespace velmora::cloud::testing
