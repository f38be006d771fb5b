// The operator's client: exact headers and query against a recording server,
// and every call against the stand-in service (encoding, refusals, answers).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include "cloud/test_server.h"
#include "support.h"
#include "sync/client.h"
#include "sync/master_client.h"

using namespace velmora;
using namespace velmora::synctest;
using sync::Json;

namespace {

// Gives the current month in local time as year and month, for example "2024-03", which is seven
// characters and a terminator in the 16-byte buffer. The fixture dates its pushed documents with
// it, and the monthly answer is compared with it.
std::string this_month() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m", &tm);
    return buf;
}

// --- Headers, body and query, as received -------------------------------

TEST(MasterClientWire, HeadersBodiesAndQuery) {
    FakeCloud cloud;
    sync::MasterClient client({cloud.base(), "", ""});
    // The space inside the password checks that the header carries the value unchanged, neither
    // trimmed nor encoded.
    const sync::MasterCredentials m{"operator", "op pass"};

    // The order of these five calls matters: the checks below pick the recorded requests by index,
    // so a call added or moved here shifts them.
    ASSERT_TRUE(client.master_companies(m, "   ").ok);
    ASSERT_TRUE(client.master_companies(m, "  alpha  ").ok);
    ASSERT_TRUE(client.master_create_account(m, "shop1", "secret1", "Shop One").ok);
    ASSERT_TRUE(client.master_set_suspended(m, "shop1", true).ok);
    ASSERT_TRUE(client.master_delete_company(m, "shop1").ok);

    const std::vector<Recorded> got = cloud.requests();
    // Fatal on purpose, since the lines below index up to got[4].
    ASSERT_EQ(got.size(), 5u);
    for (const Recorded& r : got) {
        EXPECT_EQ(r.header("x-username"), "operator") << r.path;
        EXPECT_EQ(r.header("x-password"), "op pass") << r.path;
        EXPECT_FALSE(r.has_header("x-token")) << r.path;
    }
    // A blank search sends no parameter; a search is sent trimmed.
    EXPECT_EQ(got[0].path, "/v1/master/companies");
    EXPECT_TRUE(got[0].params.empty());
    // Must stop the test when the parameter is absent, because the next line dereferences what
    // find returns.
    ASSERT_EQ(got[1].params.count("search"), 1u);
    EXPECT_EQ(got[1].params.find("search")->second, "alpha");
    // Only a call with a JSON body says so; its values are text.
    EXPECT_FALSE(got[0].has_header("Content-Type"));
    EXPECT_EQ(got[2].method, "POST");
    EXPECT_EQ(got[2].path, "/v1/master/create_account");
    EXPECT_EQ(got[2].header("Content-Type"), "application/json");
    // Both sides are parsed JSON, so the order of the keys in the body does not matter.
    EXPECT_EQ(got[2].json(),
              Json::parse(R"({"username":"shop1","password":"secret1","company_name":"Shop One"})"));
    EXPECT_EQ(got[3].path, "/v1/master/company/shop1/suspend");
    EXPECT_FALSE(got[3].has_header("Content-Type"));
    EXPECT_EQ(got[4].method, "DELETE");
    EXPECT_EQ(got[4].path, "/v1/master/company/shop1");
}

TEST(MasterClientWire, NothingIsSentWithoutMasterCredentials) {
    FakeCloud cloud;
    sync::MasterClient client({cloud.base(), "", ""});
    // The three incomplete pairs: both empty, no password, no name. Either half missing is enough
    // to refuse the call.
    for (const sync::MasterCredentials& m :
         {sync::MasterCredentials{"", ""}, sync::MasterCredentials{"operator", ""},
          sync::MasterCredentials{"", "op-pass"}}) {
        const sync::CompaniesResult c = client.master_companies(m, "");
        EXPECT_FALSE(c.ok);
        // Status 0 stands for a call that got no HTTP answer, as in the time-out test below, so
        // callers can tell it from a refusal by the service.
        EXPECT_EQ(c.status, 0);
        EXPECT_FALSE(c.error.empty());
        EXPECT_FALSE(client.master_revenue(m).ok);
        EXPECT_FALSE(client.master_clear_events(m, "shop1").ok);
    }
    // This shows that the refusals above came from the client itself; without it, a failed answer
    // from the server could pass the same checks.
    EXPECT_TRUE(cloud.requests().empty());
}

TEST(MasterClientWire, AnswersReadWithTheirDefaults) {
    FakeCloud cloud;
    sync::MasterClient client({cloud.base(), "", ""});
    const sync::MasterCredentials m{"operator", "op-pass"};
    // One row per answer: what the server sends, and the result and exact error text expected from
    // the client. The text is compared whole, so rewording a message in the client breaks the row.
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::string error;
    };
    auto answer = [&cloud](int status, std::string body) {
        // The handler runs later, after this lambda has returned, so it holds its own copies of
        // the status and the body.
        cloud.set_handler([status, body](const Recorded&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
    };

    // No stats: the count of the list; missing fields take their defaults.
    answer(200, R"({"companies":[{"username":"a"},{"username":"b","company_name":"B",
                  "invoice_count":7,"is_suspended":true,"last_seen_at":"2024-03-01T00:00:00Z",
                  "created_at":"2023-01-02T03:04:05Z","admin_notes":"n"}, 5]})");
    sync::CompaniesResult c = client.master_companies(m, "");
    ASSERT_TRUE(c.ok) << c.error;
    // The list sent has three entries, but the last is the number 5 and not an object; it is
    // skipped and the two real ones are kept.
    ASSERT_EQ(c.companies.size(), 2u);
    EXPECT_EQ(c.companies[0].company_name, "");
    EXPECT_EQ(c.companies[0].invoice_count, 0);
    EXPECT_FALSE(c.companies[0].is_suspended);
    EXPECT_EQ(c.companies[1].invoice_count, 7);
    EXPECT_TRUE(c.companies[1].is_suspended);
    EXPECT_EQ(c.companies[1].admin_notes, "n");
    // With no stats in the answer, the total falls back to the two companies read, while the other
    // figures stay at zero.
    EXPECT_EQ(c.stats.total_companies, 2);
    EXPECT_EQ(c.stats.active_7d, 0);
    EXPECT_EQ(c.stats.total_invoices, 0);
    EXPECT_EQ(c.stats.suspended_count, 0);

    answer(200, R"({"stats":{"total_companies":40,"active_7d":3,"total_invoices":900,"suspended_count":2}})");
    c = client.master_companies(m, "");
    ASSERT_TRUE(c.ok);
    EXPECT_TRUE(c.companies.empty());
    // The other way round: stats are present and the list is missing. The total is the service's
    // 40, not the count of the empty list.
    EXPECT_EQ(c.stats.total_companies, 40);
    EXPECT_EQ(c.stats.active_7d, 3);
    EXPECT_EQ(c.stats.total_invoices, 900);
    EXPECT_EQ(c.stats.suspended_count, 2);

    // Failures: error status (with the service's reason), a body that is not
    // JSON where the answer is read; a success answer not read elsewhere.
    const Case cases[] = {
        {401, R"({"success":false,"error":"master credentials refused"})", false,
         "HTTP 401: master credentials refused"},
        {500, "oops", false, "HTTP 500"},
        {404, "", false, "HTTP 404"},
        {200, "<html>", false, "The service's answer is not a JSON object"},
        {200, "[1,2]", false, "The service's answer is not a JSON object"},
        {200, R"({"this_month_invoices":12,"this_month_cents":"4550"})", true, ""},
    };
    for (const Case& k : cases) {
        // Each row is tried on two calls: the revenue call, which reads the body, and the notes
        // call, which does not. A 200 with "<html>" therefore fails the first and passes the
        // second.
        answer(k.status, k.body);
        const sync::RevenueResult r = client.master_revenue(m);
        EXPECT_EQ(r.ok, k.ok) << k.body;
        EXPECT_EQ(r.error, k.error) << k.body;
        EXPECT_EQ(r.status, k.status);
        if (k.ok) {
            EXPECT_EQ(r.this_month_invoices, 12);
            // The amount was sent as the text "4550" and is still read as a number.
            EXPECT_EQ(r.this_month_cents, 4550);
        }
        // The notes call reads nothing: only the status decides.
        EXPECT_EQ(client.master_save_notes(m, "a", "x").ok, k.status < 400) << k.body;
    }

    answer(200, R"({"events_deleted":9})");
    sync::ClearEventsResult e = client.master_clear_events(m, "a");
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.events_deleted, 9);
    // The answer carried no such field, so this is the client's default.
    EXPECT_EQ(e.invoice_sequence, "preserved");
}

TEST(MasterClientWire, TimeOutAndNoConnectionAreFailures) {
    FakeCloud cloud;
    cloud.set_handler([](const Recorded&, httplib::Response& res) {
        // Four times the client's 150 ms limit, so the client gives up well before the answer is
        // sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        res.set_content("{}", "application/json");
    });
    sync::MasterClient slow({cloud.base(), "", ""});
    slow.set_timeout_scale(0.01);  // 150 ms
    const sync::MasterCredentials m{"operator", "op-pass"};
    sync::MasterResult r = slow.master_set_suspended(m, "a", false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());

    // A local port where no server is expected, so the connection itself fails instead of timing
    // out on an answer.
    sync::MasterClient dead({"http://127.0.0.1:9", "", ""});
    EXPECT_FALSE(dead.master_company_monthly(m, "a").ok);
}

// --- Against the stand-in service ---------------------------------------

class MasterClientCloud : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the server starts, so that no request goes unlogged. The lock is needed
        // because the server may call this while the test is reading the log.
        server.set_request_log([this](const std::string& line) {
            std::lock_guard<std::mutex> g(mu);
            log.push_back(line);
        });
        server.start();
        server.create_company("ann+b@shop", "secret-1", "Ann's Smog");
        server.create_company("bravo", "secret-2", "Bravo Auto");
        client = std::make_unique<sync::MasterClient>(sync::ApiConfig{server.base_url(), "", ""});
        m = {server.master_user(), server.master_password()};
    }
    // The service writes its log line once the answer is out: wait a little.
    bool logged(const std::string& part) {
        // Up to 200 rounds of 10 ms, so about two seconds before giving up.
        for (int i = 0; i < 200; ++i) {
            {
                // The inner block frees the lock before the sleep; held across it, the server
                // could not add the awaited line.
                std::lock_guard<std::mutex> g(mu);
                for (const std::string& l : log)
                    if (l.find(part) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard<std::mutex> g(mu);
        // Each logged line is reported as a failure of its own, to show what did arrive. A miss
        // thus already fails the test, so this helper is no use for checking that a line is
        // absent.
        for (const std::string& l : log) ADD_FAILURE() << "logged: " << l;
        return false;
    }
    // The pointer leads into the result passed in and is valid only until that result is
    // reassigned or destroyed. It is null when the user name is not in the list.
    const sync::MasterCompany* find(const sync::CompaniesResult& r, const std::string& user) {
        for (const auto& c : r.companies)
            if (c.username == user) return &c;
        return nullptr;
    }
    // Two invoices and an estimate of this month, pushed by the shop itself.
    void push_documents(const std::string& user, const std::string& pw) {
        sync::StaticCredentials creds({"", "", "", user, pw});
        sync::ApiClient shop({server.base_url(), "", ""}, creds);
        // The first day exists in every month, so the date is valid whenever the test runs.
        const std::string day = this_month() + "-01";
        Json events = Json::array();
        int seq = 0;
        // The two invoices add up to 6500 + 4025 = 10525 cents. The estimate's 9900 is there to
        // show up if a sum wrongly includes it.
        for (auto [id, cents, estimate] : {std::tuple{"inv-1", 6500, false},
                                          std::tuple{"inv-2", 4025, false},
                                          std::tuple{"est-1", 9900, true}}) {
            Json p = {{"invoice_id", id},     {"invoice_number", 0},
                      {"customer_id", "c1"},  {"customer_name", "ANN LEE"},
                      {"invoice_date", day},  {"plate", "8ABC123"},
                      {"amount_cents", cents}, {"payment_method", estimate ? "" : "CASH"},
                      {"status", estimate ? "ESTIMATE" : "PAID"}, {"finalized", !estimate}};
            // Event ids derive from the document ids, such as "ev-inv-1", so a second push for the
            // same company would repeat them.
            events.push_back({{"event_id", std::string("ev-") + id}, {"seq", seq++},
                              {"entity", "invoice"}, {"action", "upsert"}, {"payload", p}});
        }
        const sync::CallResult r = shop.api_push("DESKTOP-1", events);
        // A fatal check in a helper leaves only the helper; the calling test goes on.
        ASSERT_TRUE(r.ok) << r.error;
    }

    // The log outlives the server, which writes to it until it stops.
    std::mutex mu;
    // Read and written under mu only. Members are destroyed in reverse order of declaration, so
    // the server below goes first.
    std::vector<std::string> log;
    velmora::cloud::TestServer server;
    std::unique_ptr<sync::MasterClient> client;
    sync::MasterCredentials m;
};

TEST_F(MasterClientCloud, UserNameGoesAsOneEncodedSegment) {
    push_documents("ann+b@shop", "secret-1");
    const sync::MonthlyResult mon = client->master_company_monthly(m, "ann+b@shop");
    ASSERT_TRUE(mon.ok) << mon.error;
    EXPECT_TRUE(logged("GET /v1/master/company/ann%2Bb%40shop/monthly 200"));
    // All the documents are of one month, so there is one row; it counts the two invoices and
    // leaves out the estimate.
    ASSERT_EQ(mon.monthly.size(), 1u);
    EXPECT_EQ(mon.monthly[0].month, this_month());
    EXPECT_EQ(mon.monthly[0].invoice_count, 2);
    EXPECT_EQ(mon.monthly[0].total_cents, 10525);

    // A slash stays inside the segment: the service finds the route and
    // refuses the name, rather than seeing a longer path.
    const sync::MasterResult slash = client->master_save_notes(m, "a/b", "x");
    EXPECT_FALSE(slash.ok);
    EXPECT_EQ(slash.status, 400);
    EXPECT_TRUE(logged("POST /v1/master/company/a%2Fb/notes 400"));
    const sync::MasterResult dots = client->master_delete_company(m, "..");
    EXPECT_FALSE(dots.ok);
    // Dots normally stay as they are in a URL, but a bare ".." segment could be resolved as a step
    // up the path, so they are encoded here. The searched text ends before the status, so
    // whichever code the service answers will match.
    EXPECT_TRUE(logged("DELETE /v1/master/company/%2E%2E "));
}

TEST_F(MasterClientCloud, EveryOperationAgainstTheService) {
    push_documents("bravo", "secret-2");
    sync::CompaniesResult list = client->master_companies(m, "");
    ASSERT_TRUE(list.ok) << list.error;
    EXPECT_EQ(list.companies.size(), 3u);  // the master's own company too
    EXPECT_EQ(list.stats.total_companies, 3);
    // This total counts documents, the estimate included, whereas the revenue below counts only
    // the two invoices.
    EXPECT_EQ(list.stats.total_invoices, 3);
    ASSERT_NE(find(list, "bravo"), nullptr);
    EXPECT_EQ(find(list, "bravo")->invoice_count, 3);
    EXPECT_EQ(find(list, "bravo")->company_name, "Bravo Auto");

    // Finds "bravo" from a padded, upper-case part of its name: the search is trimmed, ignores
    // case and matches partially.
    list = client->master_companies(m, "  BRAV ");
    ASSERT_TRUE(list.ok);
    ASSERT_EQ(list.companies.size(), 1u);
    EXPECT_EQ(list.companies[0].username, "bravo");

    const sync::RevenueResult rev = client->master_revenue(m);
    ASSERT_TRUE(rev.ok) << rev.error;
    EXPECT_EQ(rev.this_month_invoices, 2);
    EXPECT_EQ(rev.this_month_cents, 10525);

    const sync::InvoicesResult docs = client->master_company_invoices(m, "bravo");
    ASSERT_TRUE(docs.ok) << docs.error;
    ASSERT_EQ(docs.invoices.size(), 3u);
    int estimates = 0;
    for (const auto& d : docs.invoices) {
        EXPECT_EQ(d.customer_name, "ANN LEE");
        // All three were pushed with number 0, so a number above zero has been given since.
        EXPECT_GT(d.invoice_number, 0);
        estimates += d.is_estimate ? 1 : 0;
    }
    EXPECT_EQ(estimates, 1);

    ASSERT_TRUE(client->master_create_account(m, "charlie", "secret-3", "Charlie's").ok);
    // The name was taken by the call just before, so the service answers with a conflict.
    const sync::MasterResult taken = client->master_create_account(m, "charlie", "secret-3", "C");
    EXPECT_FALSE(taken.ok);
    EXPECT_EQ(taken.status, 409);
    EXPECT_NE(taken.error.find("HTTP 409"), std::string::npos);

    ASSERT_TRUE(client->master_save_notes(m, "charlie", "pays late").ok);
    ASSERT_TRUE(client->master_set_suspended(m, "charlie", true).ok);
    list = client->master_companies(m, "charlie");
    ASSERT_EQ(list.companies.size(), 1u);
    EXPECT_EQ(list.companies[0].admin_notes, "pays late");
    EXPECT_TRUE(list.companies[0].is_suspended);
    EXPECT_EQ(list.stats.suspended_count, 1);
    // Lifted before the password is tried, so that the login below depends on the new password
    // alone.
    ASSERT_TRUE(client->master_set_suspended(m, "charlie", false).ok);
    ASSERT_TRUE(client->master_reset_password(m, "charlie", "new-secret").ok);
    sync::StaticCredentials probe;
    // Logs in as the shop itself, through the ordinary client with empty stored credentials, to
    // prove that the reset took effect.
    EXPECT_TRUE(sync::ApiClient({server.base_url(), "", ""}, probe).api_login("charlie", "new-secret").ok);

    const sync::ClearEventsResult cleared = client->master_clear_events(m, "bravo");
    ASSERT_TRUE(cleared.ok) << cleared.error;
    EXPECT_GE(cleared.events_deleted, 3);  // the pushed ones and the service's own
    // Looks for the word within the text, as the service may say more than the client's bare
    // default.
    EXPECT_NE(cleared.invoice_sequence.find("preserved"), std::string::npos);
    EXPECT_TRUE(client->master_company_invoices(m, "bravo").invoices.empty());

    ASSERT_TRUE(client->master_delete_company(m, "charlie").ok);
    // Charlie existed until the line above, so the 404 confirms the deletion.
    EXPECT_EQ(client->master_company_monthly(m, "charlie").status, 404);
}

TEST_F(MasterClientCloud, RefusedForAnyOtherAccount) {
    // Two ways to be refused: the operator's name with a wrong password, and a valid shop account
    // that is not the operator.
    for (const sync::MasterCredentials& other :
         {sync::MasterCredentials{server.master_user(), "wrong-pass"},
          sync::MasterCredentials{"bravo", "secret-2"}}) {
        const sync::CompaniesResult r = client->master_companies(other, "");
        EXPECT_FALSE(r.ok);
        EXPECT_GE(r.status, 400);
        EXPECT_TRUE(r.companies.empty());
        EXPECT_FALSE(client->master_set_suspended(other, "bravo", true).ok);
    }
    // Asked with the real credentials, to confirm that the refused suspensions changed nothing.
    const sync::CompaniesResult still = client->master_companies(m, "bravo");
    ASSERT_EQ(still.companies.size(), 1u);
    EXPECT_FALSE(still.companies[0].is_suspended);
}

}  // namespace
