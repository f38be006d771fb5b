// Password guessing over HTTP: after a few failures the service answers 429
// with Retry-After, for sign-in and for calls signed by user name and
// password alike; the right password after the wait still works.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "cloud_client.h"
#include "store_param.h"

namespace velmora::cloud::testing {
namespace {

class CloudGuessing : public ::testing::Test {
  protected:
    void SetUp() override {
        ThrottleRules rules;
        rules.pair = {3, std::chrono::seconds(1), std::chrono::seconds(2),
                      std::chrono::seconds(600)};
        server.set_throttle_rules(rules);
        server.start();
        server.create_company("shop_a", "secret-a", "Alpha");
        server.create_company("shop_b", "secret-b", "Beta");
    }

    static long long retry_after(const httplib::Result& r) {
        return r && r->has_header("Retry-After") ? std::stoll(r->get_header_value("Retry-After"))
                                                 : -1;
    }

    httplib::Result login(const std::string& user, const std::string& password) {
        httplib::Client cli(server.base_url());
        return cli.Get("/v1/auth/login", {{"x-username", user}, {"x-password", password}});
    }

    TestServer server;
};

TEST_F(CloudGuessing, FailuresLeadTo429WithRetryAfterAndTheRightPasswordWorksAfterTheWait) {
    for (int i = 0; i < 3; ++i) {
        auto r = login("shop_a", "guess-" + std::to_string(i));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
    }
    // Now even the right password waits: a guesser learns nothing.
    auto held = login("shop_a", "secret-a");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 429) << held->body;
    long long wait = retry_after(held);
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 2);
    EXPECT_THAT(held->body, ::testing::HasSubstr("try again in"));
    // Another shop behind the same address is not held up.
    auto other = login("shop_b", "secret-b");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);

    std::this_thread::sleep_for(std::chrono::seconds(wait));
    auto ok = login("shop_a", "secret-a");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << ok->body;
    // The success cleared the count: three wrong ones are again only 401.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(login("shop_a", "nope")->status, 401);
}

TEST_F(CloudGuessing, WaitsGrowToTheirBound) {
    std::vector<long long> waits;
    for (int round = 0; round < 3; ++round) {
        for (;;) {
            auto r = login("shop_a", "wrong");
            ASSERT_TRUE(r);
            if (r->status == 429) {
                waits.push_back(retry_after(r));
                std::this_thread::sleep_for(std::chrono::seconds(waits.back()));
                break;
            }
            ASSERT_EQ(r->status, 401);
        }
    }
    EXPECT_EQ(waits, (std::vector<long long>{1, 2, 2}));
}

TEST_F(CloudGuessing, CallsSignedByPasswordAreThrottledButTokensAreNot) {
    CloudClient token_holder(server);
    ASSERT_EQ(token_holder.login("shop_a", "secret-a").status, 200);
    CloudClient stale(server);
    stale.use_password("shop_a", "old-password");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stale.pull("DESKTOP-S").status, 401);
    Answer held = stale.push("DESKTOP-S", batch({customer_event("e1", "c1")}));
    EXPECT_EQ(held.status, 429) << held.body;
    // A desktop signed in with its token goes on syncing meanwhile.
    EXPECT_EQ(token_holder.push("DESKTOP-T", batch({customer_event("e2", "c2")})).status, 200);
    // Operator calls are password calls too, counted under the master's name.
    CloudClient m = master_client(server);
    EXPECT_EQ(m.get("/v1/master/revenue").status, 200);
}

// The documented counts (5 per pair, 20 per address) with waits long enough
// that however long a burst takes to arrive, no guess of it is let through
// by a wait that ran out.
class CloudParallelGuessing : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        VELMORA_USE_STORE(server, GetParam());
        ThrottleRules rules;
        rules.pair.first_wait = rules.pair.longest_wait = std::chrono::seconds(120);
        rules.address.first_wait = rules.address.longest_wait = std::chrono::seconds(120);
        server.set_throttle_rules(rules);
        server.start();
        server.create_company("kiosk", "secret-k", "Kiosk");
    }

    struct Tally {
        int checked = 0;  // 401: the password was compared
        int held = 0;     // 429
        int other = 0;
    };

    // `n` sign-ins sent at the same moment, each on its own connection.
    Tally send_at_once(int n, const std::function<std::string(int)>& name_of) {
        std::atomic<int> checked{0}, held{0}, other{0};
        std::barrier start(n);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                httplib::Client cli(server.base_url());
                cli.set_read_timeout(60, 0);
                const std::string name = name_of(i);
                start.arrive_and_wait();
                int status = 0;
                // A connection refused at accept (too many from one address:
                // no answer, or 503) is sent again: every guess gets its answer.
                for (int tries = 0; (status == 0 || status == 503) && tries < 500; ++tries) {
                    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    auto r = cli.Get("/v1/auth/login",
                                     {{"x-username", name}, {"x-password", "guess"}});
                    status = r ? r->status : 0;
                }
                (status == 401 ? checked : status == 429 ? held : other)++;
            });
        }
        for (auto& t : threads) t.join();
        return {checked.load(), held.load(), other.load()};
    }

    TestServer server;
};

TEST_P(CloudParallelGuessing, FourHundredGuessesAtOnceCheckNoMoreThanTheDocumentedCount) {
    const Tally pair = send_at_once(400, [](int) { return std::string("kiosk"); });
    EXPECT_EQ(pair.checked, 5);
    EXPECT_EQ(pair.held, 395);
    EXPECT_EQ(pair.other, 0);
    // The right password waits too.
    httplib::Client cli(server.base_url());
    auto r = cli.Get("/v1/auth/login", {{"x-username", "kiosk"}, {"x-password", "secret-k"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
}

TEST_P(CloudParallelGuessing, FourHundredNamesAtOnceFromOneAddressCheckNoMoreThanItsCount) {
    const Tally names = send_at_once(400, [](int i) { return "name" + std::to_string(i); });
    EXPECT_EQ(names.checked, 20);
    EXPECT_EQ(names.held, 380);
    EXPECT_EQ(names.other, 0);
}

TEST_P(CloudParallelGuessing, NamesNoAccountCanHaveAreRefusedAndCounted) {
    // Not UTF-8, a Kelvin sign for the K, a dotted capital I: 401 like any
    // wrong name (never 500, never the account "kiosk"), each counted.
    const std::string names[] = {"kio\xffsk", "\xe2\x84\xaaiosk", "k\xc4\xb0osk"};
    for (const std::string& name : names) {
        httplib::Client cli(server.base_url());
        for (int i = 0; i < 5; ++i) {
            auto r = cli.Get("/v1/auth/login", {{"x-username", name}, {"x-password", "secret-k"}});
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 401) << r->body;
        }
        auto held = cli.Get("/v1/auth/login", {{"x-username", name}, {"x-password", "secret-k"}});
        ASSERT_TRUE(held);
        EXPECT_EQ(held->status, 429) << held->body;
    }
    // Counted for the address too: fifteen so far, five more and it waits.
    for (int i = 0; i < 5; ++i) {
        httplib::Client cli(server.base_url());
        cli.Get("/v1/auth/login", {{"x-username", "n" + std::to_string(i)}, {"x-password", "x"}});
    }
    CloudClient kiosk(server);
    EXPECT_EQ(kiosk.login("kiosk", "secret-k").status, 429);
}

VELMORA_INSTANTIATE_ON_STORES(CloudParallelGuessing);

}  // namespace
}  // namespace velmora::cloud::testing
