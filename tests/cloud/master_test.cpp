// The operator's (master) operations of velmora-cloud over real HTTP on each
// store, each with its refusal when the master credentials are missing or
// wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/text.h"
#include "cloud_client.h"
#include "store_param.h"

namespace velmora::cloud::testing {
namespace {

using ::testing::SizeIs;

// Each test sends real requests to its own server on the store named by the test parameter. Shops
// push events to build up documents, the operator client `m` then makes a master call, and the
// outcome is read back through the company list, a shop's sign-in or a shop's pull.
// all_master_calls and send carry one table of calls into the tests of refusal and of acceptance,
// so an operation added to the table is covered by both. CloudMasterStart builds its servers
// itself, because its tests need the master account configured before start().
class CloudMaster : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        // These tests count refusals of every operator call; the waits that
        // many wrong passwords bring are tested on their own.
        ThrottleRules lenient;
        // With the documented 5 per pair, the refusal test would break: its wrong master password
        // is sent once for each of the 12 calls, and from the sixth on the answer would be 429
        // instead of 401.
        lenient.pair.free_failures = 1000;
        // Failures under different names add up for one address, and the clients of a test share
        // theirs, so this limit has to be raised as well.
        lenient.address.free_failures = 1000;
        server.set_throttle_rules(lenient);
        // The store, like the throttle rules, is chosen before start(). Creating companies and
        // building the master client come after it, once the server is running.
        VELMORA_USE_STORE(server, GetParam());
        server.start();
        server.create_company("shop_a", "secret-a", "Alpha Smog");
        server.create_company("shop_b", "secret-b", "Bravo Auto");
        m = std::make_unique<CloudClient>(master_client(server));
    }

    // Signs in and returns the client, whose later calls go by the token it got. EXPECT is used
    // because ASSERT cannot stand in a function that returns a value, so after a failed sign-in
    // the test still goes on.
    CloudClient shop(const std::string& user, const std::string& pw) {
        CloudClient c(server);
        EXPECT_EQ(c.login(user, pw).status, 200);
        return c;
    }

    // Finds a company in the unfiltered list. A name not in the list gives null json, which tests
    // check with is_null() to show that a company is absent; reading a field of that null with
    // at() throws and so fails the test.
    json company(const std::string& user) {
        Answer a = m->get("/v1/master/companies");
        EXPECT_EQ(a.status, 200);
        for (const auto& c : a.j.at("companies")) {
            if (c.at("username") == user) return c;
        }
        return json();
    }

    TestServer server;
    // A pointer, because the client is made in SetUp only after the server has started. Declared
    // after `server`, it is destroyed before it.
    std::unique_ptr<CloudClient> m;
};

TEST_P(CloudMaster, CompaniesListsEveryCompanyWithItsFields) {
    CloudClient a = shop("shop_a", "secret-a");
    ASSERT_EQ(
        a.push("D1", batch({invoice_event("e1", "inv-1"), invoice_event("e2", "inv-2")})).status,
        200);
    Answer r = m->get("/v1/master/companies");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_THAT(r.j.at("companies"), SizeIs(3));  // the master's own company too
    json c = company("shop_a");
    ASSERT_FALSE(c.is_null());
    EXPECT_EQ(c.at("company_name"), "Alpha Smog");
    EXPECT_EQ(c.at("invoice_count"), 2);
    EXPECT_EQ(c.at("is_suspended"), false);
    EXPECT_EQ(c.at("admin_notes"), "");
    // Only the length is checked: twenty characters fit a stamp such as 2025-03-14T09:26:53Z.
    EXPECT_EQ(c.at("created_at").get<std::string>().size(), 20u);
    // Only the date part is compared, since the two stamps are taken at different moments.
    EXPECT_EQ(c.at("last_seen_at").get<std::string>().substr(0, 10), now_iso().substr(0, 10));
    EXPECT_EQ(company("shop_b").at("last_seen_at"), "");

    const json& s = r.j.at("stats");
    // shop_b counts in the total but not among the active, as it was created and has not signed
    // in.
    EXPECT_EQ(s.at("total_companies"), 3);
    EXPECT_EQ(s.at("active_7d"), 2);  // shop_a and the master
    EXPECT_EQ(s.at("total_invoices"), 2);
    EXPECT_EQ(s.at("suspended_count"), 0);
}

TEST_P(CloudMaster, SearchMatchesUserNameAndCompanyName) {
    // Returns the user names found, in the order of the answer. The query goes into the URL as it
    // is, so callers must percent-encode special characters themselves.
    auto names = [&](const std::string& query) {
        Answer r = m->get("/v1/master/companies?search=" + query);
        EXPECT_EQ(r.status, 200);
        std::vector<std::string> out;
        for (const auto& c : r.j.at("companies")) out.push_back(c.at("username"));
        return out;
    };
    EXPECT_EQ(names("shop_a"), std::vector<std::string>{"shop_a"});
    // The user name shop_b does not contain this word, so the match can only come from the company
    // name, Bravo Auto.
    EXPECT_EQ(names("bravo"), std::vector<std::string>{"shop_b"});  // case-insensitive
    EXPECT_EQ(names("SHOP").size(), 2u);
    EXPECT_TRUE(names("zzz").empty());
    // Taken as a LIKE wildcard, the percent sign would match every company; no result shows that
    // it is compared as a plain character.
    EXPECT_TRUE(names("%25").empty());                    // a literal percent sign
    // Pasted into the SQL text, the quote would end the string and the OR would match every row.
    // Treated as a value, it is just a text that no company's name contains.
    EXPECT_TRUE(names("%27%20OR%201%3D1%20--").empty());  // ' OR 1=1 --
    EXPECT_EQ(names("").size(), 3u);
    // The statistics cover every company whatever the search.
    EXPECT_EQ(m->get("/v1/master/companies?search=bravo").j["stats"]["total_companies"], 3);
}

TEST_P(CloudMaster, RevenueCountsThisMonthsInvoices) {
    CloudClient a = shop("shop_a", "secret-a");
    CloudClient b = shop("shop_b", "secret-b");
    // The first ten characters are the date as YYYY-MM-DD, the form in which invoice dates are
    // sent.
    std::string today = now_iso().substr(0, 10);
    // Only the first of these three counts: the second is dated 2001 and the third is an estimate.
    ASSERT_EQ(a.push("D1", batch({invoice_event("e1", "inv-1", 0, "c", 1250, today),
                                  invoice_event("e2", "inv-2", 0, "c", 999, "2001-01-05"),
                                  invoice_event("e3", "est-1", 0, "c", 5000, today, "ESTIMATE")}))
                  .status,
              200);
    // This event has the same id, e1, as one from shop_a and must still be counted, so event ids
    // are told apart by company.
    ASSERT_EQ(b.push("D2", batch({invoice_event("e1", "inv-9", 0, "c", 100, today)})).status, 200);
    Answer r = m->get("/v1/master/revenue");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.j.at("this_month_invoices"), 2);
    // 1250 from shop_a plus 100 from shop_b. Counting the estimate would give 6350, counting the
    // old invoice 2349.
    EXPECT_EQ(r.j.at("this_month_cents"), 1350);
}

TEST_P(CloudMaster, CreateAccountMakesAShopThatCanSignIn) {
    Answer r = m->post(
        "/v1/master/create_account",
        json{{"username", "newshop"}, {"password", "pass123"}, {"company_name", "New Shop"}});
    // Any status below 300 passes, so the test does not depend on whether creation answers 200 or
    // 201.
    ASSERT_LT(r.status, 300) << r.body;
    EXPECT_EQ(r.j.at("success"), true);
    CloudClient c(server);
    Answer login = c.login("newshop", "pass123");
    ASSERT_EQ(login.status, 200);
    EXPECT_EQ(login.j.at("company_name"), "New Shop");
    // The id given at creation must be the one the shop sees at sign-in.
    EXPECT_EQ(login.j.at("company_id"), r.j.at("company_id"));
    EXPECT_EQ(company("newshop").at("company_name"), "New Shop");

    // The name is taken by the account made above, so a second creation is a conflict, although
    // password and company name differ.
    EXPECT_EQ(
        m->post("/v1/master/create_account",
                json{{"username", "newshop"}, {"password", "other123"}, {"company_name", "Again"}})
            .status,
        409);
    // Five characters are too few. The table in all_master_calls creates an account with six,
    // 123456, which is accepted, so the limit lies between the two.
    EXPECT_EQ(m->post("/v1/master/create_account",
                      json{{"username", "short"}, {"password", "12345"}, {"company_name", "S"}})
                  .status,
              400);
    // The password is long enough here, which leaves the missing company_name as the reason for
    // the refusal.
    EXPECT_EQ(m->post("/v1/master/create_account",
                      json{{"username", "nocompany"}, {"password", "123456"}})
                  .status,
              400);
    EXPECT_EQ(
        m->post("/v1/master/create_account",
                json{{"username", "bad name"}, {"password", "123456"}, {"company_name", "Bad"}})
            .status,
        400);
    // A refused creation must not leave a half-made company behind.
    EXPECT_TRUE(company("short").is_null());
    EXPECT_TRUE(company("nocompany").is_null());
}

TEST_P(CloudMaster, NotesAreStoredAsSent) {
    // The outer spaces and the dash outside ASCII are there to show that notes are neither trimmed
    // nor re-encoded on their way to the store and back.
    std::string notes = "  pays late — call first  ";
    Answer r = m->post("/v1/master/company/shop_a/notes", json{{"notes", notes}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(company("shop_a").at("admin_notes"), notes);
    EXPECT_EQ(m->post("/v1/master/company/shop_a/notes", json{{"notes", ""}}).status, 200);
    EXPECT_EQ(company("shop_a").at("admin_notes"), "");
    // Leaving the field out is an error, unlike sending it without text, so a malformed request
    // cannot wipe the notes.
    EXPECT_EQ(m->post("/v1/master/company/shop_a/notes", json::object()).status, 400);
    EXPECT_EQ(m->post("/v1/master/company/nobody/notes", json{{"notes", "x"}}).status, 404);
}

TEST_P(CloudMaster, ResetPasswordReplacesThePasswordAndEndsSessions) {
    // Signed in before the reset, so this client holds a session from the old password, which the
    // reset has to end.
    CloudClient a = shop("shop_a", "secret-a");
    Answer r = m->post("/v1/master/reset_password",
                       json{{"username", "shop_a"}, {"new_password", "fresh-pw"}});
    ASSERT_EQ(r.status, 200) << r.body;
    CloudClient c(server);
    EXPECT_EQ(c.login("shop_a", "secret-a").status, 401);
    EXPECT_EQ(c.login("shop_a", "fresh-pw").status, 200);
    EXPECT_EQ(a.pull("D1").status, 401);  // the old token no longer works

    EXPECT_EQ(m->post("/v1/master/reset_password",
                      json{{"username", "shop_a"}, {"new_password", "12345"}})
                  .status,
              400);
    // The new password is long enough, so the 404 comes from the unknown name.
    EXPECT_EQ(m->post("/v1/master/reset_password",
                      json{{"username", "nobody"}, {"new_password", "123456"}})
                  .status,
              404);
    EXPECT_EQ(m->post("/v1/master/reset_password", json{{"username", "shop_a"}}).status, 400);
}

TEST_P(CloudMaster, SuspendAndUnsuspendShowInTheList) {
    ASSERT_EQ(m->post("/v1/master/company/shop_b/suspend", json::object()).status, 200);
    EXPECT_EQ(company("shop_b").at("is_suspended"), true);
    EXPECT_EQ(m->get("/v1/master/companies").j["stats"]["suspended_count"], 1);
    CloudClient c(server);
    // The password is right, so the answer is 403 rather than the 401 of a failed sign-in.
    EXPECT_EQ(c.login("shop_b", "secret-b").status, 403);
    // Both calls also work without a body.
    ASSERT_EQ(m->post("/v1/master/company/shop_b/unsuspend", std::string()).status, 200);
    EXPECT_EQ(company("shop_b").at("is_suspended"), false);
    EXPECT_EQ(c.login("shop_b", "secret-b").status, 200);
    EXPECT_EQ(m->post("/v1/master/company/nobody/suspend", json::object()).status, 404);
    // The operator's own account stays usable.
    EXPECT_EQ(
        m->post("/v1/master/company/" + server.master_user() + "/suspend", json::object()).status,
        400);
}

TEST_P(CloudMaster, DeleteCompanyRemovesItAndItsData) {
    // This client's token is older than the deletion and is used below to show that sessions go
    // with the company.
    CloudClient b = shop("shop_b", "secret-b");
    ASSERT_EQ(b.push("D1", batch({invoice_event("e1", "inv-1")})).status, 200);
    Answer r = m->del("/v1/master/company/shop_b");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(company("shop_b").is_null());
    CloudClient c(server);
    // After deletion the name answers like any unknown one, with 401, not with the 403 of a
    // suspended shop.
    EXPECT_EQ(c.login("shop_b", "secret-b").status, 401);
    EXPECT_EQ(b.pull("D1").status, 401);
    EXPECT_EQ(m->get("/v1/master/company/shop_b/invoices").status, 404);
    // Deleting a second time finds nothing and says so with 404, rather than repeating the
    // success.
    EXPECT_EQ(m->del("/v1/master/company/shop_b").status, 404);
    EXPECT_EQ(m->del("/v1/master/company/" + server.master_user()).status, 400);

    // The name can be used again, for a new and empty company.
    server.create_company("shop_b", "secret-b2", "Bravo Again");
    CloudClient again(server);
    ASSERT_EQ(again.login("shop_b", "secret-b2").status, 200);
    // The invoice event pushed before the deletion must not turn up in the new company that has
    // the same user name.
    EXPECT_THAT(again.pull("D1").j.at("events"), SizeIs(0));
}

TEST_P(CloudMaster, CompanyInvoicesListTheDocuments) {
    CloudClient a = shop("shop_a", "secret-a");
    ASSERT_EQ(
        a.push("D1", batch({invoice_event("e1", "inv-1", 0, "c", 4999, "2025-03-14"),
                            item_event("e2", "item-1", "inv-1", 3999, 0, "Smog Test"),
                            item_event("e3", "item-2", "inv-1", 1000, 0, "Truck Check"),
                            invoice_event("e4", "est-1", 0, "c", 2500, "2025-03-15", "ESTIMATE")}))
            .status,
        200);
    Answer r = m->get("/v1/master/company/shop_a/invoices");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_THAT(r.j.at("invoices"), SizeIs(2));
    const json& est = r.j["invoices"][0];  // newest date first
    EXPECT_EQ(est.at("is_estimate"), true);
    // Estimates take numbers from the same sequence as invoices: inv-1 was pushed first and got 1,
    // est-1 got 2.
    EXPECT_EQ(est.at("invoice_number"), 2);
    const json& inv = r.j["invoices"][1];
    EXPECT_EQ(inv.at("invoice_number"), 1);
    EXPECT_EQ(inv.at("invoice_date"), "2025-03-14");
    // The test passes no name, plate or payment method; these values come from the defaults of
    // invoice_event.
    EXPECT_EQ(inv.at("customer_name"), "JANE DOE");
    EXPECT_EQ(inv.at("first_name"), "JANE");
    EXPECT_EQ(inv.at("last_name"), "DOE");
    EXPECT_EQ(inv.at("plate"), "7ABC123");
    EXPECT_EQ(inv.at("amount_cents"), 4999);
    EXPECT_EQ(inv.at("payment_method"), "CASH");
    EXPECT_EQ(inv.at("is_estimate"), false);
    // The service text joins the names of the invoice's items with a comma and a space, in the
    // order they were pushed.
    EXPECT_EQ(inv.at("service"), "Smog Test, Truck Check");
    // Only the presence of the field is checked, not its value.
    EXPECT_TRUE(inv.contains("service_type"));
    EXPECT_EQ(m->get("/v1/master/company/nobody/invoices").status, 404);
}

TEST_P(CloudMaster, MonthlyFiguresPerMonth) {
    CloudClient a = shop("shop_a", "secret-a");
    ASSERT_EQ(
        a.push("D1", batch({invoice_event("e1", "i1", 0, "c", 1000, "2025-01-10"),
                            invoice_event("e2", "i2", 0, "c", 2000, "2025-01-20"),
                            invoice_event("e3", "i3", 0, "c", 4000, "2025-02-01"),
                            invoice_event("e4", "i4", 0, "c", 8000, "2025-02-02", "ESTIMATE")}))
            .status,
        200);
    Answer r = m->get("/v1/master/company/shop_a/monthly");
    ASSERT_EQ(r.status, 200) << r.body;
    // The newest month comes first. February is 4000 from one invoice, not 12000 from two, because
    // the estimate is left out; January is 1000 + 2000.
    EXPECT_EQ(r.j.at("monthly"),
              (json{{{"month", "2025-02"}, {"invoice_count", 1}, {"total_cents", 4000}},
                    {{"month", "2025-01"}, {"invoice_count", 2}, {"total_cents", 3000}}}));
    // A known company without invoices gets an empty list, while an unknown name, on the next
    // line, gets 404.
    EXPECT_EQ(m->get("/v1/master/company/shop_b/monthly").j.at("monthly"), json::array());
    EXPECT_EQ(m->get("/v1/master/company/nobody/monthly").status, 404);
}

// Sums at the bounds a push accepts (10^15 cents a document): some 9,000
// documents pass what 64 bits hold. The documents are written straight to
// the store, as ten pushes of a thousand would, to keep the test quick.
TEST_P(CloudMaster, RevenueSumsDoNotOverflowAtTheAcceptedBounds) {
    constexpr long long kTop = 1000000000000000LL;
    struct Part {
        int documents;
        long long cents;
    };
    // The expected sum is held as json so that one case can give an integer and another a
    // floating-point number.
    struct Case {
        const char* what;
        std::vector<Part> parts;
        json sum;
        long long count;
    };
    // The largest signed 64-bit value is 9223372036854775807. The first case gives 9223 x 10^15 +
    // 372036854775806, one below it. The second gives 9300 x 10^15 = 9.3e18, which is past it but
    // still exact as a double. In the third, 9300 documents go past it, 9300 negative ones bring
    // the sum back to 0 and the last leaves 7, over 9300 + 9300 + 1 = 18601 documents.
    const Case cases[] = {
        {"one below the 64-bit top",
         {{9223, kTop}, {1, 372036854775806LL}},
         json(9223372036854775806LL),
         9224},
        {"past the 64-bit top", {{9300, kTop}}, json(9.3e18), 9300},
        {"past it and back", {{9300, kTop}, {9300, -kTop}, {1, 7}}, json(7), 18601},
    };
    // A year and month; with -01 added below, each document is dated the first of this month, so
    // it counts in the revenue and falls into one monthly row.
    const std::string month = current_month();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one server and one company, so rows left from the case before would be
        // added to this sum.
        run_on_store(server, "DELETE FROM documents", {});
        // Numbers the parts of a case so that their ids differ: the first row of each part is
        // doc-0-1, doc-1-1 and so on. Without it the parts would produce the same ids.
        int made = 0;
        for (const Part& p : c.parts) {
            // The recursive query counts from 1 to the number of documents and inserts one row for
            // each step, so thousands of rows take a single statement. For a part of one document,
            // the condition i < 1 fails at once and one row is made.
            run_on_store(server,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(p.documents) +
                             ") INSERT INTO documents (company, invoice_id, invoice_date, "
                             "amount_cents, payload, created_at, updated_at) SELECT (SELECT id FROM "
                             "companies WHERE username = 'shop_a'), 'doc-" +
                             std::to_string(made) + "-' || i, '" + month + "-01', " +
                             std::to_string(p.cents) + ", '{}', 'now', 'now' FROM n",
                         {});
            ++made;
        }
        Answer revenue = m->get("/v1/master/revenue");
        ASSERT_EQ(revenue.status, 200) << revenue.body;
        // Revenue runs over all companies and monthly over one. With documents only in shop_a,
        // both must reach the same sum, so each query is tested at the bound.
        EXPECT_EQ(revenue.j.at("this_month_cents"), c.sum) << revenue.body;
        EXPECT_EQ(revenue.j.at("this_month_invoices"), c.count);
        Answer monthly = m->get("/v1/master/company/shop_a/monthly");
        ASSERT_EQ(monthly.status, 200) << monthly.body;
        ASSERT_THAT(monthly.j.at("monthly"), SizeIs(1));
        EXPECT_EQ(monthly.j["monthly"][0].at("total_cents"), c.sum) << monthly.body;
    }
}

TEST_P(CloudMaster, ClearingEventsKeepsTheNumberSequence) {
    CloudClient a = shop("shop_a", "secret-a");
    CloudClient b = shop("shop_b", "secret-b");
    ASSERT_EQ(a.push("D1", batch({customer_event("c1", "cust-1"),
                                  invoice_event("e1", "inv-1", 0, "cust-1"),
                                  invoice_event("e2", "inv-2", 0, "cust-1")}))
                  .status,
              200);
    ASSERT_EQ(b.push("D9", batch({invoice_event("b1", "inv-b")})).status, 200);
    // The last number in the list is taken as the highest one so far, as a device that has pulled
    // everything would remember it.
    long long last_seq = seqs_of(a.pull("D2").j).back();

    Answer r = m->del("/v1/master/company/shop_a/events");
    ASSERT_EQ(r.status, 200) << r.body;
    // The count can equal the last number because this company's sequence starts at 1 and has no
    // gaps: 3 + 2 = 5. The event of shop_b is not part of it.
    EXPECT_EQ(r.j.at("events_deleted"), last_seq);  // 3 pushed + 2 number events
    ASSERT_TRUE(r.j.contains("invoice_sequence"));
    // Only the word "preserved" is looked for, so the rest of the message may change.
    EXPECT_NE(r.j.at("invoice_sequence").get<std::string>().find("preserved"), std::string::npos);

    EXPECT_THAT(a.pull("D2").j.at("events"), SizeIs(0));
    EXPECT_THAT(m->get("/v1/master/company/shop_a/invoices").j.at("invoices"), SizeIs(0));
    // The customer and invoice records go along with the events, so the shop itself no longer
    // finds them.
    EXPECT_EQ(a.del("/v1/customers/cust-1").status, 404);
    EXPECT_EQ(a.del("/v1/invoices/inv-1").status, 404);

    // Numbering and event sequence go on where they were.
    Answer p = a.push("D1", batch({invoice_event("e3", "inv-3")}));
    // The next number is 3 although invoices 1 and 2 are gone; starting over would hand out
    // numbers that customers already have on paper.
    EXPECT_EQ(p.j.at("numbers").at("inv-3"), 3);
    // Pulls from where a device stood before the clearing. If the sequence began again at 1, such
    // a device, waiting for numbers above 5, would miss the new events.
    Answer after = a.pull("D2", last_seq);
    // Must stop the test when the list is empty, because front() below needs at least one element.
    ASSERT_FALSE(after.j.at("events").empty());
    EXPECT_GT(seqs_of(after.j).front(), last_seq);

    // The other company is untouched.
    EXPECT_THAT(b.pull("D8").j.at("events"), SizeIs(2));
    EXPECT_EQ(m->del("/v1/master/company/nobody/events").status, 404);
}

// ---------------------------------------------------------------------------
// Refusals

struct MasterCall {
    // send knows GET and DELETE; any other value is sent as a POST.
    const char* method;
    std::string path;
    // Null means that a POST carries no body, while json::object() sends an empty object. send
    // ignores it for GET and DELETE.
    json body;
};

// One harmless-looking value per change, such as "intruder" and "hacked", lets the refusal test
// check afterwards that nothing was applied. Order matters when the calls succeed: deleting shop_a
// would turn the later calls on it into 404, so the acceptance test skips that entry and makes the
// call last.
std::vector<MasterCall> all_master_calls() {
    return {
        {"GET", "/v1/master/companies", nullptr},
        {"GET", "/v1/master/companies?search=shop", nullptr},
        {"GET", "/v1/master/revenue", nullptr},
        {"POST", "/v1/master/create_account",
         json{{"username", "intruder"}, {"password", "123456"}, {"company_name", "X"}}},
        {"POST", "/v1/master/company/shop_a/notes", json{{"notes", "hacked"}}},
        {"POST", "/v1/master/reset_password",
         json{{"username", "shop_a"}, {"new_password", "hacked1"}}},
        {"POST", "/v1/master/company/shop_a/suspend", json::object()},
        {"POST", "/v1/master/company/shop_a/unsuspend", json::object()},
        {"DELETE", "/v1/master/company/shop_a", nullptr},
        {"GET", "/v1/master/company/shop_a/invoices", nullptr},
        {"GET", "/v1/master/company/shop_a/monthly", nullptr},
        {"DELETE", "/v1/master/company/shop_a/events", nullptr},
    };
}

Answer send(CloudClient& c, const MasterCall& call) {
    // Copied into a std::string so that == compares the text; on two char pointers it would
    // compare addresses.
    std::string m = call.method;
    if (m == "GET") return c.get(call.path);
    if (m == "DELETE") return c.del(call.path);
    return c.post(call.path, call.body.is_null() ? std::string() : call.body.dump());
}

TEST_P(CloudMaster, EveryMasterOperationIsRefusedWithoutMasterCredentials) {
    CloudClient a = shop("shop_a", "secret-a");
    ASSERT_EQ(a.push("D1", batch({invoice_event("e1", "inv-1")})).status, 200);

    // Five kinds of caller follow: no credentials, a wrong master password, a shop's valid
    // password, a shop's token and the master's own token.
    CloudClient none(server);
    CloudClient wrong(server);
    wrong.use_password(server.master_user(), "not-the-password");
    CloudClient shop_creds(server);
    shop_creds.use_password("shop_a", "secret-a");
    CloudClient shop_token = shop("shop_a", "secret-a");  // a token, no master headers
    CloudClient master_token(server);
    ASSERT_EQ(master_token.login(server.master_user(), server.master_password()).status, 200);

    for (const MasterCall& call : all_master_calls()) {
        SCOPED_TRACE(std::string(call.method) + " " + call.path);
        Answer r1 = send(none, call);
        EXPECT_EQ(r1.status, 401);
        EXPECT_TRUE(r1.is_json());
        // The default is true, so an answer without the success field fails the check too.
        EXPECT_EQ(r1.j.value("success", true), false);
        EXPECT_EQ(send(wrong, call).status, 401);
        // These credentials are valid but belong to a shop, hence 403; the other callers count as
        // not signed in and get 401.
        EXPECT_EQ(send(shop_creds, call).status, 403);
        EXPECT_EQ(send(shop_token, call).status, 401);
        EXPECT_EQ(send(master_token, call).status, 401);  // master calls take no token
    }

    // Nothing was changed by any of them.
    CloudClient check(server);
    // This one sign-in rules out three changes: the password was not reset, the shop not suspended
    // and the company not deleted.
    EXPECT_EQ(check.login("shop_a", "secret-a").status, 200);
    json c = company("shop_a");
    EXPECT_EQ(c.at("admin_notes"), "");
    EXPECT_EQ(c.at("is_suspended"), false);
    EXPECT_EQ(c.at("invoice_count"), 1);
    EXPECT_TRUE(company("intruder").is_null());
    // The pushed invoice and its number event are both still there, so the refused DELETE of the
    // events had no effect.
    EXPECT_THAT(check.pull("D2").j.at("events"), SizeIs(2));
}

TEST_P(CloudMaster, EveryMasterOperationWorksWithMasterCredentials) {
    for (const MasterCall& call : all_master_calls()) {
        SCOPED_TRACE(std::string(call.method) + " " + call.path);
        if (call.path == "/v1/master/company/shop_a") continue;  // deleting comes last
        Answer r = send(*m, call);
        EXPECT_LT(r.status, 300) << r.body;
        EXPECT_TRUE(r.is_json());
    }
    EXPECT_EQ(m->del("/v1/master/company/shop_a").status, 200);
}

// How the configured master account meets what the store holds.
class CloudMasterStart : public ::testing::TestWithParam<std::string> {};

TEST_P(CloudMasterStart, WithoutAConfiguredMasterEveryMasterOperationIsRefused) {
    TestServer server;
    VELMORA_USE_STORE(server, GetParam());
    server.set_master("", "");
    server.start();
    server.create_company("shop_a", "secret-a", "Alpha");
    // Valid shop credentials are used, so the refusals below are about the missing master right
    // and not about a bad password.
    CloudClient c(server);
    c.use_password("shop_a", "secret-a");
    for (const MasterCall& call : all_master_calls()) {
        Answer r = send(c, call);
        EXPECT_EQ(r.status, 403) << call.path;
    }
    // Shops do not depend on the operator: signing in works with no master configured.
    CloudClient shop_client(server);
    EXPECT_EQ(shop_client.login("shop_a", "secret-a").status, 200);
}

TEST_P(CloudMasterStart, MasterPasswordFollowsTheConfiguration) {
    TestServer server;
    VELMORA_USE_STORE(server, GetParam());
    server.set_master("operator", "first-pass");
    server.start();
    {
        // The block ends this client before the server is stopped.
        CloudClient c(server);
        EXPECT_EQ(c.login("operator", "first-pass").status, 200);
    }
    server.stop();
    // Same name, new password: the second start must bring the account in line with the
    // configuration, so that the first password stops working.
    server.set_master("operator", "second-pass");
    server.start();
    CloudClient c(server);
    EXPECT_EQ(c.login("operator", "first-pass").status, 401);
    EXPECT_EQ(c.login("operator", "second-pass").status, 200);
    // Sign-in and calls signed by password are separate paths, so the changed password is tried on
    // both.
    CloudClient m = master_client(server);
    EXPECT_EQ(m.get("/v1/master/companies").status, 200);
}

// A TEST_P suite runs only when it is instantiated, so each suite needs a line of its own here.
VELMORA_INSTANTIATE_ON_STORES(CloudMaster);
VELMORA_INSTANTIATE_ON_STORES(CloudMasterStart);

}  // namespace
}  // namespace velmora::cloud::testing
