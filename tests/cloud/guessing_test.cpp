// Password guessing over HTTP: after a few failures the service answers 429
// with Retry-After, for sign-in and for calls signed by user name and
// password alike; the right password after the wait still works.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "cloud_client.h"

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

}  // namespace
}  // namespace velmora::cloud::testing
