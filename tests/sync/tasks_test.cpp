// Invoice-number repair, start-up sync and background sync.
#include <gtest/gtest.h>

#include "support.h"
#include "sync/tasks.h"

using namespace velmora;
using namespace velmora::synctest;
using sync::Json;

namespace {

// Drives the invoice-number repair, the start-up sync and the background sync against a fake cloud
// server and a fresh database for each test. A test inserts invoices, sets what the server will
// answer, calls one task with the engine, then checks the rows, the outbox, the log lines and the
// requests the server recorded. The test's own connection and the engine use the same database
// path, so what a task writes can be read back through the fixture.
class TasksTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = fresh_db(tmp.db_path());
        creds.set({"tok", "c", "", "u", "pw"});
        engine = std::make_unique<sync::SyncEngine>(engine_config(tmp.db_path(), cloud.base(), creds));
    }
    std::string num(const std::string& id) {
        // Joins number and synced flag so one comparison covers both: "57/1" is number 57 with
        // synced set, "0/0" an invoice the repair left alone.
        return text(*db, "SELECT invoice_number || '/' || synced FROM invoices WHERE invoice_id='" + id + "'");
    }
    // Counts the posted functions and runs them, as the interface thread would.
    sync::PostFn post() {
        // The function runs before the post returns, so tests can check the counter and their
        // callback's effect without an event loop.
        return [this](std::function<void()> fn) {
            ++posted;
            fn();
        };
    }
    // Members are destroyed in reverse order, so the engine and the database handle go before the
    // credentials, server and directory they were set up with.
    TempDir tmp;
    FakeCloud cloud;
    sync::StaticCredentials creds;
    store::DbPtr db;
    std::unique_ptr<sync::SyncEngine> engine;
    int posted = 0;
};

TEST_F(TasksTest, RepairSetsKnownNumbersAndQueuesMissingOnce) {
    insert_doc(*db, doc("known-doc"));
    insert_doc(*db, doc("missing-1").with("status", ""));
    insert_doc(*db, doc("estimate-1").flags(1, 0).with("status", "ESTIMATE"));
    insert_doc(*db, doc("numbered"));
    // Another device's draft, unknown to the map: never sent from here.
    insert_doc(*db, doc("mobile-draft").flags(0, 1).with("status", "DRAFT"));
    // Already numbered, so it is neither fixed nor missing: the map holds two numbers, yet only
    // known-doc counts as fixed.
    SQLite::Statement(*db, "UPDATE invoices SET invoice_number=9 WHERE invoice_id='numbered'").exec();
    std::atomic<int> map_calls{0};
    std::mutex mu;
    std::vector<Json> pushed;
    cloud.set_handler([&](const Recorded& r, httplib::Response& res) {
        if (r.path == "/v1/invoice_numbers") {
            Json n = Json{{"known-doc", 57}, {"numbered", 9}};
            // The first answer lacks missing-1 and later ones give it 58, so the repair gets that
            // number only by asking again after its push.
            if (map_calls++ > 0) n["missing-1"] = 58;
            res.set_content(Json{{"numbers", n}}.dump(), "application/json");
        } else if (r.path == "/v1/sync/push") {
            // The handler runs on the server's side while the test thread waits in the repair,
            // hence the lock here and the atomic call counter.
            std::lock_guard<std::mutex> g(mu);
            Json body = r.json();
            for (auto& e : body["events"]) pushed.push_back(e);
            res.set_content("{}", "application/json");
        } else {
            res.set_content(R"({"events":[]})", "application/json");
        }
    });
    LogCapture log;
    sync::_repair_pending_invoice_numbers(*engine);
    EXPECT_EQ(num("known-doc"), "57/1");
    EXPECT_EQ(num("missing-1"), "58/1");
    EXPECT_EQ(num("estimate-1"), "0/0");
    EXPECT_TRUE(log.has_line("[Repair] Server has 2 assigned numbers"));
    EXPECT_TRUE(log.has_line("[Repair]   known-do -> #57"));
    EXPECT_TRUE(log.has_line("[Repair] Fixed 1 invoices."));
    EXPECT_TRUE(log.has_line("[Repair] 2 still missing — pushing to server..."));
    EXPECT_TRUE(log.has_line("[Repair]   missing- -> #58"));
    ASSERT_EQ(pushed.size(), 2u);
    std::map<std::string, Json> by_id;
    for (auto& e : pushed) {
        EXPECT_EQ(e["entity"], "invoice");
        EXPECT_EQ(e["action"], "upsert");
        // Keyed by invoice id so the checks don't depend on the order of the pushed events.
        by_id[e["payload"]["invoice_id"]] = e["payload"];
    }
    EXPECT_EQ(by_id["missing-1"]["invoice_number"], 0);
    // The row was inserted with an empty status, and the pushed payload carries PAID in its place.
    EXPECT_EQ(by_id["missing-1"]["status"], "PAID");
    EXPECT_EQ(by_id["missing-1"]["finalized"], 1);
    EXPECT_EQ(by_id["estimate-1"]["finalized"], 0);
    EXPECT_EQ(by_id.count("mobile-draft"), 0u);
    EXPECT_EQ(num("mobile-draft"), "0/0");
    EXPECT_EQ(text(*db, "SELECT status FROM invoices WHERE invoice_id='mobile-draft'"), "DRAFT");
    // Both queued events have left the outbox after the accepted push.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(TasksTest, RefusedMapChangesNothing) {
    insert_doc(*db, doc("p1"));
    cloud.set_numbers(Json::object(), 500);
    LogCapture log;
    sync::_repair_pending_invoice_numbers(*engine);
    EXPECT_TRUE(log.has_line("[Repair] Server returned 500"));
    EXPECT_EQ(num("p1"), "0/0");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox"), 0);
    EXPECT_TRUE(cloud.requests_to("/v1/sync/push").empty());
}

TEST_F(TasksTest, NothingPendingQueuesNothing) {
    cloud.set_numbers(Json{{"x", 1}, {"y", 2}});
    LogCapture log;
    sync::_repair_pending_invoice_numbers(*engine);
    EXPECT_TRUE(log.has_line("[Repair] Server has 2 assigned numbers"));
    EXPECT_TRUE(log.has_line("[Repair] No pending invoices."));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(TasksTest, BadMapAndNetworkDownLogError) {
    insert_doc(*db, doc("p1"));
    // A text value where a number is needed makes the repair log an error and leave p1 at "0/0".
    cloud.set_numbers(Json{{"p1", "fifty"}});
    LogCapture log;
    sync::_repair_pending_invoice_numbers(*engine);
    EXPECT_TRUE(log.has_prefix("[Repair] Error: "));
    EXPECT_EQ(num("p1"), "0/0");

    // Nothing is expected to listen on this port, so requests fail to connect; the database path
    // is still the fixture's.
    sync::SyncEngine dead(engine_config(tmp.db_path(), "http://127.0.0.1:1", creds));
    LogCapture log2;
    sync::_repair_pending_invoice_numbers(dead);
    EXPECT_TRUE(log2.has_prefix("[Repair] Error: "));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(TasksTest, StartupPullsFromZeroRepairsAndPosts) {
    // A stored position other than zero is needed here: with 0 stored, the since_seq check below
    // would pass even if start-up resumed from it.
    store::set_last_seq(*db, 30);
    insert_doc(*db, doc("p1"));
    cloud.set_numbers(Json{{"p1", 5}});
    bool applied = false;
    sync::_startup_sync(*engine, post(), [&] { applied = true; });
    EXPECT_EQ(cloud.requests_to("/v1/sync/pull/").at(0).params.find("since_seq")->second, "0");
    EXPECT_EQ(num("p1"), "5/1");
    EXPECT_EQ(posted, 1);
    EXPECT_TRUE(applied);
}

TEST_F(TasksTest, StartupAndBackgroundPostEvenWhenEverythingFails) {
    sync::SyncEngine dead(engine_config(tmp.db_path(), "http://127.0.0.1:1", creds));
    LogCapture log;
    int applied = 0;
    sync::_startup_sync(dead, post(), [&] { ++applied; });
    EXPECT_TRUE(log.has_prefix("[Sync] startup sync error: "));
    EXPECT_TRUE(log.has_prefix("[Repair] Error: "));
    sync::_sync_now_background(dead, post(), [&] { ++applied; });
    EXPECT_TRUE(log.has_prefix("[Sync] background sync error: "));
    // One call from each task, although both syncs failed.
    EXPECT_EQ(applied, 2);
    // A failing post is ignored.
    EXPECT_NO_THROW(sync::_sync_now_background(
        dead, [](std::function<void()>) { throw std::runtime_error("no app"); }, [] {}));
}

TEST_F(TasksTest, BackgroundPushesPullsAndRepairs) {
    // Gives the push something to send, as it is expected to be the first request.
    sync::enqueue(*db, "customer", "upsert", Json{{"customer_id", "c"}});
    insert_doc(*db, doc("p1"));
    cloud.set_numbers(Json{{"p1", 8}});
    sync::_sync_now_background(*engine, post(), [] {});
    auto reqs = cloud.requests();
    // Stops the test before the indexing below could run past the end; further requests after the
    // third are allowed.
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].path, "/v1/sync/push");
    EXPECT_EQ(reqs[1].path, "/v1/sync/pull/DESKTOP-TEST");
    EXPECT_EQ(reqs[2].path, "/v1/invoice_numbers");
    EXPECT_EQ(num("p1"), "8/1");
    EXPECT_EQ(posted, 1);
}

}  // namespace
