// The company calls of velmora-cloud over real HTTP on each store: sign-in,
// push and pull, numbering, deletions, isolation between companies and
// suspension.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cloud_client.h"
#include "store_param.h"

namespace velmora::cloud::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// Checks the company calls over HTTP against a service that runs on the store named by the test
// parameter and holds two companies, shop_a and shop_b. A typical test signs in, pushes a batch
// under one device name and pulls under another, because a device's own events are left out of its
// pulls. Expected seqs and invoice numbers are written as literals, so they depend on each test
// starting with an empty log. When counting them, include the events the service adds itself: a
// newly assigned invoice number takes the seq right after its document. Master clients are used to
// look at a company from outside or to suspend it.
class CloudProtocol : public ::testing::TestWithParam<std::string> {
  protected:
    // The order matters: the store is chosen before the server starts, and the accounts are made
    // on the running server. The id kept in company_a is later compared with the one a sign-in
    // answers.
    void SetUp() override {
        VELMORA_USE_STORE(server, GetParam());
        server.start();
        company_a = server.create_company("shop_a", "secret-a", "Shop A");
        company_b = server.create_company("shop_b", "secret-b", "Shop B");
    }

    // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns a client. After a refused login the client is still returned, and the
    // test goes on with failing calls. Each use is a new sign-in, so two clients of the same shop
    // hold different tokens.
    CloudClient signed_in(const std::string& user, const std::string& password) {
        CloudClient c(server);
        Answer a = c.login(user, password);
        EXPECT_EQ(a.status, 200) << a.body;
        return c;
    }
    CloudClient shop_a() { return signed_in("shop_a", "secret-a"); }
    CloudClient shop_b() { return signed_in("shop_b", "secret-b"); }

    // gtest builds a new fixture object for each test, so a test may stop, restart or reconfigure
    // this server without affecting the next one.
    TestServer server;
    std::string company_a, company_b;
};

// ---------------------------------------------------------------------------
// Sign-in

TEST_P(CloudProtocol, SignInAnswersTokenAndCompany) {
    CloudClient c(server);
    Answer a = c.login("shop_a", "secret-a");
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(a.is_json());
    EXPECT_EQ(a.j.at("success"), true);
    std::string token = a.j.at("token");
    EXPECT_EQ(token.size(), 64u);  // 256 bits as hex
    // Only lower-case hex passes: an upper-case letter would give a position instead of npos.
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a.j.at("company_id"), company_a);
    EXPECT_EQ(a.j.at("company_name"), "Shop A");
}

// Both pulls come after the second sign-in, so the test also shows that a new token does not end
// the older one. Several desktops of one shop depend on this.
TEST_P(CloudProtocol, EverySignInGetsItsOwnToken) {
    CloudClient c1(server), c2(server);
    Answer a1 = c1.login("shop_a", "secret-a");
    Answer a2 = c2.login("shop_a", "secret-a");
    ASSERT_EQ(a1.status, 200);
    ASSERT_EQ(a2.status, 200);
    EXPECT_NE(a1.j.at("token"), a2.j.at("token"));
    EXPECT_EQ(c1.pull("DESKTOP-1").status, 200);
    EXPECT_EQ(c2.pull("DESKTOP-2").status, 200);
}

TEST_P(CloudProtocol, RefusedCredentialsAnswer401WithSuccessFalse) {
    CloudClient c(server);
    // Covers a wrong password, an unknown user, an empty password and both empty; each must get
    // the same status. The first entry spells out the pair type, from which the type of the whole
    // list is deduced, so the bare braces after it depend on it.
    for (auto [user, pw] : {std::pair<std::string, std::string>{"shop_a", "wrong-pw"},
                            {"nobody", "secret-a"},
                            {"shop_a", ""},
                            {"", ""}}) {
        Answer a = c.login(user, pw);
        EXPECT_EQ(a.status, 401) << user;
        ASSERT_TRUE(a.is_json()) << a.body;
        EXPECT_EQ(a.j.at("success"), false);
        EXPECT_FALSE(a.j.contains("token"));
    }
}

// The master account belongs to a company of its own, which is why its sign-in answers a
// company_id and its pull works like a shop's.
TEST_P(CloudProtocol, MasterAccountSignsInLikeAShop) {
    CloudClient c(server);
    Answer a = c.login(server.master_user(), server.master_password());
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.j.at("success"), true);
    EXPECT_FALSE(a.j.at("company_id").get<std::string>().empty());
    EXPECT_EQ(c.pull("DESKTOP-M").status, 200);
}

TEST_P(CloudProtocol, CallsWithoutValidCredentialsAreRefused) {
    CloudClient none(server);
    EXPECT_EQ(none.pull("DESKTOP-1").status, 401);
    EXPECT_EQ(none.push("DESKTOP-1", json::array()).status, 401);
    EXPECT_EQ(none.get("/v1/invoice_numbers").status, 401);
    // No such invoice exists, so 401 instead of 404 shows that the credentials are decided before
    // the record is looked up.
    EXPECT_EQ(none.del("/v1/invoices/inv-1").status, 401);
    EXPECT_EQ(none.del("/v1/customers/cust-1").status, 401);

    CloudClient bogus(server);
    // Has the length and the alphabet of an issued token, so nothing in its form gives a reason to
    // refuse it; it is simply not one that was handed out.
    bogus.use_token(std::string(64, 'a'));
    Answer a = bogus.pull("DESKTOP-1");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.j.at("success"), false);

    CloudClient wrong_pw(server);
    wrong_pw.use_password("shop_a", "nope-nope");
    EXPECT_EQ(wrong_pw.pull("DESKTOP-1").status, 401);
}

// No login call is made here: the name and password alone must be enough for both the push and the
// pull. The pull names DESKTOP-2 because DESKTOP-1 would not be shown its own e1.
TEST_P(CloudProtocol, UserNameAndPasswordAuthenticateWithoutToken) {
    CloudClient c(server);
    c.use_password("shop_a", "secret-a");
    EXPECT_EQ(c.push("DESKTOP-1", batch({customer_event("e1", "cust-1")})).status, 200);
    Answer p = c.pull("DESKTOP-2");
    ASSERT_EQ(p.status, 200);
    EXPECT_THAT(p.j.at("events"), SizeIs(1));
}

TEST_P(CloudProtocol, CallsUpdateLastSeen) {
    CloudClient m = master_client(server);
    // Reads the time with the master's credentials, so that looking at it does not itself count as
    // a call of shop_b. The at(0) throws when the search finds no company, which fails the test.
    auto last_seen = [&](const std::string& user) {
        Answer a = m.get("/v1/master/companies?search=" + user);
        EXPECT_EQ(a.status, 200);
        return a.j.at("companies").at(0).at("last_seen_at").get<std::string>();
    };
    EXPECT_EQ(last_seen("shop_b"), "");
    // Signs in by password without a login call, so the single pull below is what must move
    // last_seen_at from empty to a time.
    CloudClient b(server);
    b.use_password("shop_b", "secret-b");
    EXPECT_EQ(b.pull("DESKTOP-1").status, 200);
    std::string seen = last_seen("shop_b");
    EXPECT_EQ(seen.size(), 20u) << seen;  // YYYY-MM-DDTHH:MM:SSZ
    EXPECT_EQ(seen.back(), 'Z');
}

// ---------------------------------------------------------------------------
// Push and pull

TEST_P(CloudProtocol, PushedEventsReachTheOtherDeviceInOrderButNotTheirOwn) {
    CloudClient a = shop_a();
    json events = batch({customer_event("ev-1", "cust-1"),
                         json{{"event_id", "ev-2"},
                              {"entity", "service"},
                              {"action", "upsert"},
                              {"payload",
                               {{"service_id", "svc-1"},
                                {"name", "Truck Check"},
                                {"service_type", ""},
                                {"default_price_cents", 2500},
                                {"cert_fee_cents", 0}}}},
                         json{{"event_id", "ev-3"},
                              {"entity", "service"},
                              {"action", "delete"},
                              {"payload", {{"service_id", "svc-0"}, {"name", "Old"}}}}});
    Answer pushed = a.push("DESKTOP-A", events);
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    EXPECT_EQ(pushed.j.at("accepted"), 3);

    Answer other = a.pull("DESKTOP-B", 0);
    ASSERT_EQ(other.status, 200) << other.body;
    ASSERT_THAT(other.j.at("events"), SizeIs(3));
    // The batch holds no invoice, so no number announcement comes between the events and the seqs
    // are exactly 1, 2, 3.
    EXPECT_THAT(seqs_of(other.j), ElementsAre(1, 2, 3));
    EXPECT_THAT(event_ids_of(other.j), ElementsAre("ev-1", "ev-2", "ev-3"));
    for (int i = 0; i < 3; ++i) {
        const json& e = other.j["events"][i];
        EXPECT_EQ(e.at("entity"), events[i].at("entity"));
        EXPECT_EQ(e.at("action"), events[i].at("action"));
        ASSERT_TRUE(e.at("payload").is_object());
        // Payloads must come back as they were sent, including the one of the delete event, whose
        // name field is kept too.
        EXPECT_EQ(e.at("payload"), events[i].at("payload"));
    }

    // The same client and token saw all three events as DESKTOP-B a moment ago. What hides them
    // now is the device name in the call, not the account.
    Answer own = a.pull("DESKTOP-A", 0);
    ASSERT_EQ(own.status, 200);
    EXPECT_THAT(own.j.at("events"), SizeIs(0));

    // And back the other way, from the last position each device holds.
    CloudClient b = shop_a();
    ASSERT_EQ(b.push("DESKTOP-B", batch({customer_event("ev-4", "cust-2", "JOHN", "ROE"),
                                         customer_event("ev-5", "cust-3", "ANN", "LEE")}))
                  .status,
              200);
    // DESKTOP-A asks from 0 and still gets only 4 and 5, since 1 to 3 are its own. DESKTOP-B asks
    // from 3 and gets nothing, because everything above 3 is its own.
    Answer to_a = a.pull("DESKTOP-A", 0);
    EXPECT_THAT(seqs_of(to_a.j), ElementsAre(4, 5));
    Answer to_b = b.pull("DESKTOP-B", 3);
    EXPECT_THAT(to_b.j.at("events"), SizeIs(0));
}

TEST_P(CloudProtocol, PullReturnsOnlyEventsAboveSinceSeq) {
    CloudClient a = shop_a();
    json events = json::array();
    for (int i = 0; i < 10; ++i) {
        events.push_back(customer_event("e" + std::to_string(i), "c" + std::to_string(i)));
    }
    ASSERT_EQ(a.push("DESKTOP-A", events).status, 200);
    Answer p = a.pull("DESKTOP-B", 6);
    EXPECT_THAT(seqs_of(p.j), ElementsAre(7, 8, 9, 10));
    EXPECT_EQ(p.j.at("last_seq"), 10);
    EXPECT_THAT(a.pull("DESKTOP-B", 10).j.at("events"), SizeIs(0));
    // A position beyond the end of the log gives an empty list, not an error.
    EXPECT_THAT(a.pull("DESKTOP-B", 999).j.at("events"), SizeIs(0));
}

TEST_P(CloudProtocol, PullWithoutSinceSeqStartsAtZero) {
    CloudClient a = shop_a();
    ASSERT_EQ(a.push("DESKTOP-A", batch({customer_event("e1", "c1")})).status, 200);
    Answer p = a.get("/v1/sync/pull/DESKTOP-B");
    ASSERT_EQ(p.status, 200);
    EXPECT_THAT(p.j.at("events"), SizeIs(1));
}

// Two sign-ins and two device names still draw from one counter per company. The third device,
// which pushed nothing, is needed to see all three events, as DESKTOP-A or DESKTOP-B would miss
// its own.
TEST_P(CloudProtocol, SequenceGrowsWithOrderOfArrival) {
    CloudClient a = shop_a();
    CloudClient b = shop_a();
    ASSERT_EQ(a.push("DESKTOP-A", batch({customer_event("a1", "c1")})).status, 200);
    ASSERT_EQ(b.push("DESKTOP-B", batch({customer_event("b1", "c2")})).status, 200);
    ASSERT_EQ(a.push("DESKTOP-A", batch({customer_event("a2", "c3")})).status, 200);
    Answer p = a.pull("DESKTOP-C");
    EXPECT_THAT(event_ids_of(p.j), ElementsAre("a1", "b1", "a2"));
    EXPECT_THAT(seqs_of(p.j), ElementsAre(1, 2, 3));
}

TEST_P(CloudProtocol, ResentBatchIsNotStoredAgain) {
    CloudClient a = shop_a();
    json events =
        batch({customer_event("e1", "c1"), customer_event("e2", "c2"), customer_event("e3", "c3")});
    Answer first = a.push("DESKTOP-A", events);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.j.at("accepted"), 3);
    // Recognition goes by event_id. The answer is still 200, so a client that repeats a batch can
    // treat it as delivered and move on.
    Answer again = a.push("DESKTOP-A", events);
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.j.at("accepted"), 0);
    EXPECT_EQ(again.j.at("duplicates"), 3);

    // Partly new: only the new event is stored.
    json more = events;
    more.push_back(customer_event("e4", "c4"));
    Answer third = a.push("DESKTOP-A", more);
    EXPECT_EQ(third.j.at("accepted"), 1);
    EXPECT_EQ(third.j.at("duplicates"), 3);

    Answer p = a.pull("DESKTOP-B");
    EXPECT_THAT(event_ids_of(p.j), ElementsAre("e1", "e2", "e3", "e4"));
}

// The check against stored events must also see those stored earlier in the same batch: the second
// "same" counts as a duplicate although neither was held before the push.
TEST_P(CloudProtocol, EventRepeatedInsideOneBatchIsStoredOnce) {
    CloudClient a = shop_a();
    Answer r =
        a.push("DESKTOP-A", batch({customer_event("same", "c1"), customer_event("same", "c1")}));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.j.at("accepted"), 1);
    EXPECT_EQ(r.j.at("duplicates"), 1);
    EXPECT_THAT(a.pull("DESKTOP-B").j.at("events"), SizeIs(1));
}

TEST_P(CloudProtocol, PushAnswersTheSeqOfEachEventOfTheBatch) {
    CloudClient a = shop_a();
    ASSERT_EQ(a.push("DESKTOP-A", batch({customer_event("c0", "cust-0")})).status, 200);
    // inv-1 gets a number, announced by the service's own event right after
    // e1 (seq 3, not one of the batch's); inv-2 keeps its free number 5.
    Answer r = a.push("DESKTOP-A",
                      batch({invoice_event("e1", "inv-1"), item_event("e2", "item-1", "inv-1"),
                             customer_event("e3", "cust-1"), invoice_event("e4", "inv-2", 5)}));
    ASSERT_EQ(r.status, 200) << r.body;
    // c0 took seq 1, so e1 gets 2, the announcement of inv-1's number 3, and e2, e3 and e4 get 4,
    // 5 and 6. The announcement does not appear here because the client did not send it.
    EXPECT_EQ(r.j.at("seqs"), (json{{"e1", 2}, {"e2", 4}, {"e3", 5}, {"e4", 6}}));
    EXPECT_EQ(r.j.at("last_seq"), 6);
    const auto pulled = seq_by_event_id(a.pull("DESKTOP-B").j.at("events"));
    // Six events: c0, the four of the batch and one announcement. inv-2 came with its own free
    // number and adds none.
    EXPECT_EQ(pulled.size(), 6u);
    for (const auto& [id, seq] : r.j.at("seqs").items()) {
        ASSERT_EQ(pulled.count(id), 1u) << id;
        EXPECT_EQ(seq, pulled.at(id)) << id;
    }
}

TEST_P(CloudProtocol, PushAnswersTheFirstSeqOfEventsItHeldAlready) {
    CloudClient a = shop_a();
    // Stored: e1 1, inv-1's number 2, e2 3, e3 4; then e4 5, e5 6, inv-5's
    // number 7; then e6 8.
    const json first = batch(
        {invoice_event("e1", "inv-1"), customer_event("e2", "c2"), customer_event("e3", "c3")});
    // The steps run in order on one log, so each row's seqs depend on the rows before it;
    // inserting or moving a row shifts the later numbers. `seqs` has one entry per distinct id,
    // which is why the last batch of three events names only two.
    struct Step {
        const char* what;
        json events;
        json seqs;
        long long accepted;
    } steps[] = {
        {"new", first, {{"e1", 1}, {"e2", 3}, {"e3", 4}}, 3},
        {"resent", first, {{"e1", 1}, {"e2", 3}, {"e3", 4}}, 0},
        {"held and new mixed",
         batch({customer_event("e4", "c4"), customer_event("e2", "c2"),
                invoice_event("e5", "inv-5"), invoice_event("e1", "inv-1")}),
         {{"e4", 5}, {"e2", 3}, {"e5", 6}, {"e1", 1}},
         2},
        {"repeated inside the batch",
         batch(
             {customer_event("e6", "c6"), customer_event("e6", "c6"), customer_event("e3", "c3")}),
         {{"e6", 8}, {"e3", 4}},
         1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        Answer r = a.push("DESKTOP-A", s.events);
        ASSERT_EQ(r.status, 200) << r.body;
        // An event held already is answered with its old seq, not left out: in the third step e2
        // still gives 3 while e4 beside it gets 5. The repeated e1 there must not announce inv-1's
        // number again, or e6 would get 9 instead of 8.
        EXPECT_EQ(r.j.at("seqs"), s.seqs);
        EXPECT_EQ(r.j.at("accepted"), s.accepted);
    }
    // Each event once, under the seq every answer named.
    const auto pulled = seq_by_event_id(a.pull("DESKTOP-B").j.at("events"));
    // e1 to e6 plus the numbers of inv-1 and inv-5.
    EXPECT_EQ(pulled.size(), 8u);
    for (const Step& s : steps) {
        for (const auto& [id, seq] : s.seqs.items()) {
            ASSERT_EQ(pulled.count(id), 1u) << id;
            EXPECT_EQ(seq, pulled.at(id)) << s.what << ": " << id;
        }
    }
}

TEST_P(CloudProtocol, PushAnswerHasItsMembersInOneOrder) {
    CloudClient a = shop_a();
    // The empty batch must stay first: last_seq 0 and next_invoice_number 1 hold only while
    // nothing is stored. In the second case e2 gets seq 1, its number announcement 2 and e1 3, yet
    // e1 is written first, so the ids are ordered by name and not by arrival.
    struct Case {
        const char* what;
        json events;
        std::string body;
    } cases[] = {
        {"empty", json::array(),
         R"({"accepted":0,"duplicates":0,"last_seq":0,"next_invoice_number":1,"numbers":{},)"
         R"("seqs":{},"success":true})"},
        {"two events", batch({invoice_event("e2", "inv-1"), customer_event("e1", "c1")}),
         R"({"accepted":2,"duplicates":0,"last_seq":3,"next_invoice_number":2,)"
         R"("numbers":{"inv-1":1},"seqs":{"e1":3,"e2":1},"success":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer r = a.push("DESKTOP-A", c.events);
        ASSERT_EQ(r.status, 200) << r.body;
        // Compares the raw text, since comparing parsed objects would accept the members in a
        // different order or with other spacing.
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_P(CloudProtocol, PayloadSentAsTextIsStoredAsObject) {
    CloudClient a = shop_a();
    json ev = customer_event("e1", "c1");
    json payload = ev["payload"];
    // dump() makes the payload a JSON string holding the object's text. The pull must give back
    // the parsed object, equal to the one kept in `payload`.
    ev["payload"] = payload.dump();
    ASSERT_EQ(a.push("DESKTOP-A", batch({ev})).status, 200);
    Answer p = a.pull("DESKTOP-B");
    ASSERT_TRUE(p.j["events"][0]["payload"].is_object());
    EXPECT_EQ(p.j["events"][0]["payload"], payload);
}

TEST_P(CloudProtocol, ItemsArePulledInTheirPulledForm) {
    CloudClient a = shop_a();
    ASSERT_EQ(a.push("DESKTOP-A", batch({invoice_event("e1", "inv-1"),
                                         item_event("e2", "item-1", "inv-1", 1999, 150)}))
                  .status,
              200);
    Answer p = a.pull("DESKTOP-B");
    // Points into p.j, so p must stay alive and unchanged while it is used, and the loop must take
    // its elements by reference. With copies the pointer would dangle after the loop.
    const json* item = nullptr;
    for (const auto& e : p.j["events"]) {
        if (e["entity"] == "invoice_item") item = &e;
    }
    ASSERT_NE(item, nullptr) << p.body;
    const json& pl = (*item)["payload"];
    EXPECT_EQ(pl.at("id"), "item-1");
    EXPECT_EQ(pl.at("invoice_id"), "inv-1");
    EXPECT_EQ(pl.at("price_cents"), 1999);
    EXPECT_FALSE(pl.contains("price"));  // the pushed cents are not left as dollars
    // The discount was pushed as 150 and is pulled as 1.5, a hundredth of it, while the price
    // stays in whole cents as 1999 under another name. The two fields are converted differently.
    EXPECT_DOUBLE_EQ(pl.at("discount").get<double>(), 1.5);
    // A missing qty is accepted and counts as one; a different value fails.
    EXPECT_EQ(pl.value("qty", 1), 1);
    EXPECT_EQ(pl.at("name"), "Smog Test");
    EXPECT_EQ(pl.at("plate"), "7ABC123");
    EXPECT_EQ(pl.at("odometer"), "123456");
    EXPECT_EQ(pl.at("result"), "Pass");
    EXPECT_EQ(pl.at("cert"), "XY123");
}

TEST_P(CloudProtocol, MaxEventsSplitsThePullIntoPasses) {
    TestServer small;
    VELMORA_USE_STORE(small, GetParam());
    // Set before start(), on a server of this test's own, so the fixture's server keeps its usual
    // page size.
    small.set_max_events(2);
    small.start();
    small.create_company("shop", "secret-s", "Shop");
    CloudClient c(small);
    ASSERT_EQ(c.login("shop", "secret-s").status, 200);
    json events = json::array();
    for (int i = 0; i < 5; ++i) {
        events.push_back(customer_event("e" + std::to_string(i), "c" + std::to_string(i)));
    }
    ASSERT_EQ(c.push("DESKTOP-A", events).status, 200);
    std::vector<long long> all;
    long long pos = 0;
    int passes = 0;
    // With five events and at most two per page, the pulls give 1 and 2, then 3 and 4, then 5,
    // then an empty page that ends the loop before it is counted: three passes. Moving pos to the
    // last seq received is what lets the loop end; otherwise the first page would come back
    // forever.
    for (;;) {
        Answer p = c.pull("DESKTOP-B", pos);
        ASSERT_EQ(p.status, 200);
        auto s = seqs_of(p.j);
        EXPECT_LE(s.size(), 2u);
        if (s.empty()) break;
        all.insert(all.end(), s.begin(), s.end());
        pos = s.back();
        ++passes;
    }
    EXPECT_THAT(all, ElementsAre(1, 2, 3, 4, 5));
    EXPECT_EQ(passes, 3);
}

TEST_P(CloudProtocol, LimitAsksForPagesNoLargerThanMaxEvents) {
    TestServer small;
    VELMORA_USE_STORE(small, GetParam());
    small.set_max_events(3);
    small.start();
    small.create_company("shop", "secret-s", "Shop");
    CloudClient c(small);
    ASSERT_EQ(c.login("shop", "secret-s").status, 200);
    json events = json::array();
    for (int i = 0; i < 5; ++i) events.push_back(customer_event("e" + std::to_string(i), "c" + std::to_string(i)));
    ASSERT_EQ(c.push("DESKTOP-A", events).status, 200);
    // The query text is appended to a URL that already has its question mark, so each one starts
    // with an ampersand. Five events are stored and no page can hold more than three, so something
    // is left over in every row.
    struct Case {
        const char* query;
        std::vector<long long> seqs;
        bool has_more;
    } cases[] = {
        {"&limit=2", {1, 2}, true},      // the smaller of limit and --max-events
        {"&limit=10", {1, 2, 3}, true},
        {"&limit=0", {1, 2, 3}, true},   // 0: no limit of its own
        {"", {1, 2, 3}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.query);
        Answer p = c.get(std::string("/v1/sync/pull/DESKTOP-B?since_seq=0") + k.query);
        ASSERT_EQ(p.status, 200) << p.body;
        EXPECT_EQ(seqs_of(p.j), k.seqs);
        EXPECT_EQ(p.j.at("has_more"), k.has_more);
    }
    // The page is full with 4 and 5, yet nothing follows them. has_more must therefore come from
    // what is left in the log, not from the page having reached its limit.
    Answer last = c.get("/v1/sync/pull/DESKTOP-B?since_seq=3&limit=2");
    EXPECT_EQ(seqs_of(last.j), (std::vector<long long>{4, 5}));
    EXPECT_EQ(last.j.at("has_more"), false);
    // A negative or non-numeric limit is refused with 400; it is not read as 0, which would
    // quietly mean no limit of its own.
    for (const char* bad : {"&limit=-1", "&limit=two"})
        EXPECT_EQ(c.get(std::string("/v1/sync/pull/DESKTOP-B?since_seq=0") + bad).status, 400) << bad;
}

// ---------------------------------------------------------------------------
// Invoice numbers

TEST_P(CloudProtocol, NumbersAreAssignedFromOneAndAnnouncedToEveryDevice) {
    CloudClient a = shop_a();
    Answer r = a.push("DESKTOP-A",
                      batch({invoice_event("e1", "inv-1"), item_event("e2", "item-1", "inv-1"),
                             customer_event("e3", "cust-1")}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.j.at("numbers").at("inv-1"), 1);
    ASSERT_EQ(a.push("DESKTOP-A", batch({invoice_event("e4", "inv-2")})).status, 200);

    // The pushing device gets the number through an invoice event carrying
    // the whole document, not through its own events.
    Answer own = a.pull("DESKTOP-A");
    ASSERT_EQ(own.status, 200);
    // DESKTOP-A pushed four events and pulls none of them; the two it gets are the announcements
    // for inv-1 and inv-2. This is also why the second one can be expected to carry number 2.
    ASSERT_THAT(own.j.at("events"), SizeIs(2)) << own.body;
    const json& e1 = own.j["events"][0];
    EXPECT_EQ(e1.at("entity"), "invoice");
    EXPECT_EQ(e1.at("action"), "upsert");
    // Built with the same helper as the push, so the comparison covers every field of the document
    // and not just the number. Only the payload is taken, so the event id "x" plays no part.
    json expected = invoice_event("x", "inv-1")["payload"];
    expected["invoice_number"] = 1;
    EXPECT_EQ(e1.at("payload"), expected);
    EXPECT_EQ(own.j["events"][1]["payload"]["invoice_number"], 2);

    // Another device sees the pushed document with its number filled in.
    Answer other = a.pull("DESKTOP-B");
    // Counts the events of inv-1 that DESKTOP-B sees. The pushed document and the announcement
    // both match, so at least one is required, and every match must carry number 1, never the
    // pushed 0.
    int with_one = 0;
    for (const auto& e : other.j["events"]) {
        if (e["entity"] == "invoice" && e["payload"]["invoice_id"] == "inv-1") {
            EXPECT_EQ(e["payload"]["invoice_number"], 1);
            ++with_one;
        }
    }
    EXPECT_GE(with_one, 1);

    Answer map = a.get("/v1/invoice_numbers");
    ASSERT_EQ(map.status, 200);
    EXPECT_EQ(map.j.at("numbers"), (json{{"inv-1", 1}, {"inv-2", 2}}));
}

TEST_P(CloudProtocol, LaterPushWithNumberZeroKeepsTheAssignedNumber) {
    CloudClient a = shop_a();
    ASSERT_EQ(a.push("DESKTOP-A", batch({invoice_event("e1", "inv-1")})).status, 200);
    // A second save (and the desktop's number repair) send number 0 again.
    json again = invoice_event("e2", "inv-1", 0, "cust-1", 7777);
    // e2 is a new event id, so it is stored as a further save of inv-1 and not refused as a
    // duplicate. Its 0 means "no number known", and the answer names the 1 already assigned.
    Answer r = a.push("DESKTOP-A", batch({again}));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.j.at("numbers").at("inv-1"), 1);

    Answer other = a.pull("DESKTOP-B");
    for (const auto& e : other.j["events"]) {
        EXPECT_EQ(e["payload"]["invoice_number"], 1) << e.dump();
    }
    // The pushing device learns the number again, with the new content.
    Answer own = a.pull("DESKTOP-A");
    // Calling back() on an empty array is undefined, so emptiness must stop the test here. The
    // last element is the newest announcement because pulls come in seq order.
    ASSERT_FALSE(own.j["events"].empty());
    EXPECT_EQ(own.j["events"].back()["payload"]["invoice_number"], 1);
    EXPECT_EQ(own.j["events"].back()["payload"]["amount_cents"], 7777);

    EXPECT_EQ(a.get("/v1/invoice_numbers").j.at("numbers"), (json{{"inv-1", 1}}));
    ASSERT_EQ(a.push("DESKTOP-A", batch({invoice_event("e3", "inv-2")})).status, 200);
    // It gets 2, not 3: saving inv-1 again used up no number.
    EXPECT_EQ(a.get("/v1/invoice_numbers").j["numbers"]["inv-2"], 2);
}

TEST_P(CloudProtocol, DocumentPushedWithItsNumberIsNotAnnouncedAgain) {
    CloudClient a = shop_a();
    ASSERT_EQ(a.push("DESKTOP-A", batch({invoice_event("e1", "inv-1")})).status, 200);
    // The sender already shows the right number, so there is nothing to tell it. Compare a push
    // with 0, which is answered by a second announcement.
    ASSERT_EQ(a.push("DESKTOP-A", batch({invoice_event("e2", "inv-1", 1)})).status, 200);
    Answer own = a.pull("DESKTOP-A");
    EXPECT_THAT(own.j.at("events"), SizeIs(1));  // only the first assignment
}

TEST_P(CloudProtocol, EstimatesAreNumberedToo) {
    CloudClient a = shop_a();
    Answer r =
        a.push("DESKTOP-A",
               batch({invoice_event("e1", "est-1", 0, "cust-1", 1000, "2025-03-14", "ESTIMATE")}));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.j.at("numbers").at("est-1"), 1);
}

// inv-2 held number 2 and is deleted, but inv-3 gets 3. The next number therefore cannot be worked
// out from the documents that still exist; it has to be counted separately.
TEST_P(CloudProtocol, NumbersAreNeverReusedAfterDeletion) {
    CloudClient a = shop_a();
    ASSERT_EQ(
        a.push("DESKTOP-A", batch({invoice_event("e1", "inv-1"), invoice_event("e2", "inv-2")}))
            .status,
        200);
    ASSERT_EQ(a.del("/v1/invoices/inv-2").status, 200);
    Answer r = a.push("DESKTOP-A", batch({invoice_event("e3", "inv-3")}));
    EXPECT_EQ(r.j.at("numbers").at("inv-3"), 3);
    Answer map = a.get("/v1/invoice_numbers");
    EXPECT_EQ(map.j["numbers"]["inv-1"], 1);
    EXPECT_EQ(map.j["numbers"]["inv-3"], 3);
}

TEST_P(CloudProtocol, PushedNumberAboveTheCounterIsKeptAndTheCounterStepsOverIt) {
    CloudClient a = shop_a();
    // Leaves the counter at 2, so the 3 pushed next lies above it with a gap below.
    ASSERT_EQ(a.push("DESKTOP-A", batch({invoice_event("e1", "inv-1")})).status, 200);
    Answer kept = a.push("DESKTOP-A", batch({invoice_event("e2", "inv-7", 3)}));
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_EQ(kept.j.at("numbers").at("inv-7"), 3);
    // The counter did not jump: the next documents get 2, then 4 (3 is held).
    EXPECT_EQ(kept.j.at("next_invoice_number"), 2);
    Answer r =
        a.push("DESKTOP-A", batch({invoice_event("e3", "inv-a"), invoice_event("e4", "inv-b")}));
    EXPECT_EQ(r.j.at("numbers"), (json{{"inv-a", 2}, {"inv-b", 4}}));
    // A number already held by another document is not given twice.
    Answer taken = a.push("DESKTOP-A", batch({invoice_event("e5", "inv-c", 2)}));
    // The pushed 2 belongs to inv-a by now. The push is not refused; inv-c gets the next free
    // number instead, which is 5 because 2, 3 and 4 are held.
    EXPECT_EQ(taken.j.at("numbers").at("inv-c"), 5);
}

TEST_P(CloudProtocol, TheCounterNeverPassesTheLargestNumber) {
    CloudClient a = shop_a();
    // Writes the counter straight into the store, since no test could push that many documents.
    // The server is running meanwhile, so this works only if a push takes the counter from the
    // store and not from a copy in memory.
    run_on_store(server, "UPDATE companies SET next_invoice_number = $1 WHERE username = $2",
                 {"999999999999999", "shop_a"});
    Answer r =
        a.push("DESKTOP-A", batch({invoice_event("e1", "inv-1"), invoice_event("e2", "inv-2")}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.j.at("numbers"),
              (json{{"inv-1", 999999999999999LL}, {"inv-2", 1000000000000000LL}}));
    // Used up: refused, nothing stored, the counter stays where it was.
    Answer full = a.push("DESKTOP-A", batch({invoice_event("e3", "inv-3")}));
    EXPECT_EQ(full.status, 409) << full.body;
    Answer map = a.get("/v1/invoice_numbers");
    // Still two: the refused inv-3 left no entry. The counter rests one above the largest number,
    // at 1000000000000001, and that is how the next push finds the range used up.
    EXPECT_EQ(map.j.at("count"), 2);
    EXPECT_EQ(map.j.at("next_invoice_number"), 1000000000000001LL);
    // A document that already has its number is still stored.
    EXPECT_EQ(a.push("DESKTOP-A", batch({invoice_event("e4", "inv-1")})).status, 200);
}

TEST_P(CloudProtocol, InvoiceNumberMapAnswersExactly200) {
    CloudClient a = shop_a();
    Answer empty = a.get("/v1/invoice_numbers");
    EXPECT_EQ(empty.status, 200);
    // A company without documents gets an empty object, not null and not a 404, so a client can
    // read the map the same way from its first day.
    EXPECT_EQ(empty.j.at("numbers"), json::object());
}

// ---------------------------------------------------------------------------
// A client that times out after its batch was stored

TEST_P(CloudProtocol, BatchResentAfterTimeoutCreatesNoSecondCopyNorNumber) {
    CloudClient a = shop_a();
    json events = batch({invoice_event("e1", "inv-1"), item_event("e2", "item-1", "inv-1"),
                         customer_event("e3", "cust-1")});

    // The answer is held back for 1500 ms while the client waits only 300 ms, so the client gives
    // up and sees status 0, as if the push had failed.
    server.set_push_response_delay(std::chrono::milliseconds(1500));
    a.set_read_timeout_ms(300);
    Answer lost = a.push("DESKTOP-A", events);
    EXPECT_EQ(lost.status, 0) << "the client should have timed out";

    // Both settings are put back before the batch is sent again; otherwise the second answer would
    // be late in the same way and the test could not read it.
    server.set_push_response_delay(std::chrono::milliseconds(0));
    a.set_read_timeout_ms(15000);
    Answer again = a.push("DESKTOP-A", events);
    ASSERT_EQ(again.status, 200) << again.body;
    // None accepted and three duplicates prove that the first batch was stored although its sender
    // never heard of it.
    EXPECT_EQ(again.j.at("accepted"), 0);
    EXPECT_EQ(again.j.at("duplicates"), 3);

    Answer other = a.pull("DESKTOP-B");
    // A multiset, because a second copy of e1 must show up as a count of two; a plain set would
    // hide it.
    std::multiset<std::string> ids;
    int invoices = 0, items = 0, customers = 0;
    for (const auto& e : other.j["events"]) {
        ids.insert(e.value("event_id", ""));
        if (e["entity"] == "invoice") ++invoices;
        if (e["entity"] == "invoice_item") ++items;
        if (e["entity"] == "customer") ++customers;
        if (e["entity"] == "invoice") {
            EXPECT_EQ(e["payload"]["invoice_number"], 1);
        }
    }
    EXPECT_EQ(ids.count("e1"), 1u);
    EXPECT_EQ(ids.count("e2"), 1u);
    EXPECT_EQ(ids.count("e3"), 1u);
    EXPECT_EQ(invoices, 2);  // the pushed document and the number announcement
    EXPECT_EQ(items, 1);
    EXPECT_EQ(customers, 1);
    EXPECT_EQ(a.get("/v1/invoice_numbers").j.at("numbers"), (json{{"inv-1", 1}}));

    ASSERT_EQ(a.push("DESKTOP-A", batch({invoice_event("e4", "inv-2")})).status, 200);
    // Number 2 shows that the batch sent twice used up only one number.
    EXPECT_EQ(a.get("/v1/invoice_numbers").j["numbers"]["inv-2"], 2);
}

TEST_P(CloudProtocol, SameBatchSentConcurrentlyIsStoredOnce) {
    json events = batch({invoice_event("e1", "inv-1"), item_event("e2", "item-1", "inv-1")});
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. The results are read after every thread has joined.
    std::vector<Answer> answers(6);
    // Signed in once: six password checks at once would be one more than a
    // pair may run before the sixth waits.
    CloudClient signed_in = shop_a();
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            CloudClient c(server);
            c.use_token(signed_in.token());
            answers[i] = c.push("DESKTOP-A", events);
        });
    }
    for (auto& t : threads) t.join();
    CloudClient a = shop_a();
    Answer p = a.pull("DESKTOP-B");
    EXPECT_THAT(p.j.at("events"), SizeIs(3));  // invoice, its number, item
    // Every answer names the seqs of the one stored copy.
    const auto pulled = seq_by_event_id(p.j.at("events"));
    // Whichever push stored the batch, the others must find its events and name the same seqs. An
    // answer without them would leave that sender not knowing where its events stand.
    for (const Answer& r : answers) {
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.j.at("seqs"), (json{{"e1", pulled.at("e1")}, {"e2", pulled.at("e2")}}));
    }
    EXPECT_EQ(a.get("/v1/invoice_numbers").j.at("numbers"), (json{{"inv-1", 1}}));
}

// ---------------------------------------------------------------------------
// Deletions

TEST_P(CloudProtocol, DeletingADocumentRecordsADeleteEventForEveryDevice) {
    CloudClient a = shop_a();
    ASSERT_EQ(a.push("DESKTOP-A",
                     batch({invoice_event("e1", "inv-1"), item_event("e2", "item-1", "inv-1")}))
                  .status,
              200);
    Answer before = a.pull("DESKTOP-B");
    // The position after the pushes, so that the pulls below can show only what the deletion adds.
    long long pos = seqs_of(before.j).back();

    Answer d = a.del("/v1/invoices/inv-1");
    ASSERT_EQ(d.status, 200) << d.body;

    // The delete call names no device, so nobody counts as its sender and DESKTOP-A must see the
    // event as well. There is one event for the document and none for its item.
    for (const char* device : {"DESKTOP-A", "DESKTOP-B"}) {
        Answer p = a.pull(device, pos);
        ASSERT_THAT(p.j.at("events"), SizeIs(1)) << device << " " << p.body;
        EXPECT_EQ(p.j["events"][0]["entity"], "invoice");
        EXPECT_EQ(p.j["events"][0]["action"], "delete");
        EXPECT_EQ(p.j["events"][0]["payload"]["invoice_id"], "inv-1");
    }
    // Gone from the service: a second delete does not find it.
    EXPECT_EQ(a.del("/v1/invoices/inv-1").status, 404);
    CloudClient m = master_client(server);
    EXPECT_THAT(m.get("/v1/master/company/shop_a/invoices").j.at("invoices"), SizeIs(0));
}

TEST_P(CloudProtocol, DeletingUnknownRecordsAnswers404AndRecordsNothing) {
    CloudClient a = shop_a();
    Answer d1 = a.del("/v1/invoices/no-such-invoice");
    EXPECT_EQ(d1.status, 404);
    EXPECT_EQ(d1.j.at("success"), false);
    EXPECT_EQ(a.del("/v1/customers/no-such-customer").status, 404);
    // A failed delete must leave no event, or every device would be told to drop a record the
    // service never had.
    EXPECT_THAT(a.pull("DESKTOP-B").j.at("events"), SizeIs(0));
}

TEST_P(CloudProtocol, DeletingACustomerDeletesItsVehiclesAndDocuments) {
    CloudClient a = shop_a();
    json vehicle{{"event_id", "v1"},
                 {"entity", "vehicle"},
                 {"action", "upsert"},
                 {"payload",
                  {{"vehicle_id", "veh-1"},
                   {"customer_id", "cust-1"},
                   {"vin", "1HGCM82633A004352"},
                   {"plate", "7ABC123"}}}};
    // cust-1 owns a vehicle and two documents. cust-2 with inv-3 is there to show that the
    // deletion stops at the customer it names.
    ASSERT_EQ(a.push("DESKTOP-A", batch({customer_event("c1", "cust-1"), vehicle,
                                         invoice_event("i1", "inv-1", 0, "cust-1"),
                                         item_event("t1", "item-1", "inv-1"),
                                         invoice_event("i2", "inv-2", 0, "cust-1"),
                                         customer_event("c2", "cust-2", "JOHN", "ROE"),
                                         invoice_event("i3", "inv-3", 0, "cust-2")}))
                  .status,
              200);
    long long pos = seqs_of(a.pull("DESKTOP-B").j).back();

    Answer d = a.del("/v1/customers/cust-1");
    ASSERT_EQ(d.status, 200) << d.body;
    EXPECT_EQ(d.j.at("invoices_deleted"), 2);
    EXPECT_EQ(d.j.at("vehicles_deleted"), 1);

    Answer p = a.pull("DESKTOP-B", pos);
    // Two documents and the customer make three; the vehicle is counted in the answer but gets no
    // event of its own.
    ASSERT_THAT(p.j.at("events"), SizeIs(3)) << p.body;
    // The two documents may come in either order, so they are collected in a set. The customer's
    // delete must follow them: a device applying events in seq order removes the documents before
    // their owner.
    std::set<std::string> deleted_docs;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(p.j["events"][i]["entity"], "invoice");
        EXPECT_EQ(p.j["events"][i]["action"], "delete");
        deleted_docs.insert(p.j["events"][i]["payload"]["invoice_id"].get<std::string>());
    }
    EXPECT_EQ(deleted_docs, (std::set<std::string>{"inv-1", "inv-2"}));
    EXPECT_EQ(p.j["events"][2]["entity"], "customer");
    EXPECT_EQ(p.j["events"][2]["action"], "delete");
    EXPECT_EQ(p.j["events"][2]["payload"]["customer_id"], "cust-1");

    CloudClient m = master_client(server);
    Answer docs = m.get("/v1/master/company/shop_a/invoices");
    ASSERT_THAT(docs.j.at("invoices"), SizeIs(1));
    EXPECT_EQ(docs.j["invoices"][0]["invoice_id"], "inv-3");
    EXPECT_EQ(a.del("/v1/customers/cust-1").status, 404);
    EXPECT_EQ(a.del("/v1/invoices/inv-1").status, 404);
}

// ---------------------------------------------------------------------------
// Isolation between companies

TEST_P(CloudProtocol, CompaniesNeverSeeEachOthersEvents) {
    CloudClient a = shop_a();
    CloudClient b = shop_b();
    ASSERT_EQ(
        a.push("DESKTOP-A", batch({invoice_event("a1", "inv-a"), customer_event("a2", "cust-a")}))
            .status,
        200);
    EXPECT_THAT(b.pull("DESKTOP-B").j.at("events"), SizeIs(0));
    EXPECT_EQ(b.get("/v1/invoice_numbers").j.at("numbers"), json::object());

    // Each company numbers on its own, from 1, and counts its own sequence.
    Answer rb = b.push("DESKTOP-B", batch({invoice_event("b1", "inv-b")}));
    EXPECT_EQ(rb.j.at("numbers").at("inv-b"), 1);
    Answer pb = b.pull("DESKTOP-X");
    for (const auto& e : pb.j["events"]) EXPECT_EQ(e["payload"]["invoice_id"], "inv-b");
    // shop_a's log already holds three events, so a seq shared by both companies would start
    // higher here.
    EXPECT_EQ(seqs_of(pb.j).front(), 1);

    // The same event id in another company is another event.
    Answer rb2 = b.push("DESKTOP-B", batch({customer_event("a2", "cust-b")}));
    // shop_a has stored an event "a2" already. Accepting it here shows that duplicates are looked
    // for within one company only; otherwise one shop could lose events to another's ids.
    EXPECT_EQ(rb2.j.at("accepted"), 1);
}

TEST_P(CloudProtocol, TokenOfOneCompanyCannotDeleteAnothersRecords) {
    CloudClient a = shop_a();
    CloudClient b = shop_b();
    ASSERT_EQ(a.push("DESKTOP-A", batch({customer_event("a1", "cust-a"),
                                         invoice_event("a2", "inv-a", 0, "cust-a")}))
                  .status,
              200);
    // A record of another company is answered like one that does not exist, so the answer does not
    // reveal that the id is in use.
    EXPECT_EQ(b.del("/v1/invoices/inv-a").status, 404);
    EXPECT_EQ(b.del("/v1/customers/cust-a").status, 404);

    CloudClient m = master_client(server);
    EXPECT_THAT(m.get("/v1/master/company/shop_a/invoices").j.at("invoices"), SizeIs(1));
    Answer pa = a.pull("DESKTOP-Z");
    for (const auto& e : pa.j["events"]) EXPECT_NE(e["action"], "delete");
    // The owner can still delete it, which shows that the two refused calls left the document in
    // place.
    EXPECT_EQ(a.del("/v1/invoices/inv-a").status, 200);
}

// ---------------------------------------------------------------------------
// Suspension

TEST_P(CloudProtocol, SuspendedCompanyIsRefusedUntilUnsuspended) {
    CloudClient a = shop_a();
    CloudClient m = master_client(server);
    ASSERT_EQ(m.post("/v1/master/company/shop_a/suspend", json::object()).status, 200);

    CloudClient fresh(server);
    Answer login = fresh.login("shop_a", "secret-a");
    EXPECT_EQ(login.status, 403);
    EXPECT_EQ(login.j.at("success"), false);
    EXPECT_FALSE(login.j.contains("token"));
    // This token was issued before the suspension, so the state of the company has to be checked
    // on each call and not just at sign-in. The status is 403, not 401: the credentials are right
    // but the company is blocked.
    EXPECT_EQ(a.pull("DESKTOP-A").status, 403);
    EXPECT_EQ(a.push("DESKTOP-A", batch({customer_event("e1", "c1")})).status, 403);
    EXPECT_EQ(a.get("/v1/invoice_numbers").status, 403);
    // No invoice "x" exists, so a 403 shows that suspension is decided before the record is looked
    // up.
    EXPECT_EQ(a.del("/v1/invoices/x").status, 403);
    // The other company goes on.
    EXPECT_EQ(shop_b().pull("DESKTOP-B").status, 200);

    ASSERT_EQ(m.post("/v1/master/company/shop_a/unsuspend", json::object()).status, 200);
    // The old token works again without a new sign-in: suspending a company blocks its tokens but
    // does not end them.
    EXPECT_EQ(a.pull("DESKTOP-A").status, 200);
    EXPECT_EQ(fresh.login("shop_a", "secret-a").status, 200);
}

// ---------------------------------------------------------------------------
// Persistence

TEST_P(CloudProtocol, DataAndCountersSurviveARestart) {
    CloudClient a = shop_a();
    ASSERT_EQ(a.push("DESKTOP-A", batch({invoice_event("e1", "inv-1")})).status, 200);
    // Restarts the same server object on the same store, without creating the accounts again.
    // Everything checked below must therefore come from the store.
    server.stop();
    server.start();
    CloudClient again(server);
    ASSERT_EQ(again.login("shop_a", "secret-a").status, 200);
    EXPECT_THAT(again.pull("DESKTOP-B").j.at("events"), SizeIs(2));
    // Sends one event from before the restart with one new. e1 must still be known as a duplicate,
    // and inv-2 must get number 2 and seq 3, continuing after inv-1 and its announcement.
    Answer r = again.push("DESKTOP-A",
                          batch({invoice_event("e1", "inv-1"), invoice_event("e2", "inv-2")}));
    EXPECT_EQ(r.j.at("duplicates"), 1);
    EXPECT_EQ(r.j.at("numbers").at("inv-2"), 2);
    EXPECT_EQ(seqs_of(again.pull("DESKTOP-B", 2).j).front(), 3);
}

// The TEST_P bodies above run only through this line, which supplies the store names that
// GetParam() returns. A test added to the suite needs nothing more to run on each store.
VELMORA_INSTANTIATE_ON_STORES(CloudProtocol);

}  // namespace
}  // namespace velmora::cloud::testing
