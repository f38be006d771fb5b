// Outbox, push and pull steps, the loop and the pull from zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>

#include "support.h"
#include "sync/engine.h"

using namespace velmora;
using namespace velmora::synctest;
using sync::Json;

namespace {

// Joins a temporary database, a fake cloud and fixed credentials. Tests mostly call _flush and
// _pull directly on an engine that was never started, so each step runs on the test's thread and
// its result can be checked at once.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = fresh_db(tmp.db_path());
        creds.set({"tok-123", "comp-1", "Shop", "clerk", "s3cret-pw"});
    }
    // Builds an engine over the fixture's database file, server and credentials. The test looks at
    // the result through db, its own handle to the same file.
    std::unique_ptr<sync::SyncEngine> engine() {
        return std::make_unique<sync::SyncEngine>(engine_config(tmp.db_path(), cloud.base(), creds));
    }
    // Adds n events to the outbox. The payload's n counts from 0 in each call, so a test can tell
    // the order of the rows it queued.
    void queue(int n) {
        for (int i = 0; i < n; ++i) {
            Json p = Json::object();
            p["n"] = i;
            sync::enqueue(*db, "service", "upsert", p);
        }
    }
    // Returns the ids in row order, which is the order of queueing and the order in which a push
    // has to send them.
    std::vector<std::string> outbox_ids() {
        std::vector<std::string> ids;
        SQLite::Statement q(*db, "SELECT event_id FROM outbox ORDER BY id");
        while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
        return ids;
    }

    // Declared first and so destroyed last: the database handle and the server are gone before the
    // folder is.
    TempDir tmp;
    FakeCloud cloud;
    sync::StaticCredentials creds;
    store::DbPtr db;
};

TEST_F(EngineTest, EnqueueStoresPayloadAsJsonText) {
    Json p = Json::object();
    p["service_id"] = "s1";
    p["name"] = "Smog Test";
    std::string id = sync::enqueue(*db, "service", "upsert", p);
    // 36 characters is the length of a UUID in its usual text form, with four hyphens.
    EXPECT_EQ(id.size(), 36u);
    // Compares the text itself, so the members must be stored in the order in which they were set.
    EXPECT_EQ(text(*db, "SELECT payload FROM outbox"), p.dump());
    EXPECT_EQ(text(*db, "SELECT entity || '/' || action FROM outbox"), "service/upsert");
    EXPECT_NE(text(*db, "SELECT created_at FROM outbox"), "");
}

TEST_F(EngineTest, PushSendsBatchWithHeadersSeqAndObjectPayloads) {
    queue(3);
    // Read before the push, because a successful one deletes the rows.
    auto ids = outbox_ids();
    auto e = engine();
    ASSERT_TRUE(e->_flush());
    auto pushes = cloud.requests_to("/v1/sync/push");
    ASSERT_EQ(pushes.size(), 1u);
    const Recorded& r = pushes[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("x-token"), "tok-123");
    EXPECT_EQ(r.header("x-username"), "clerk");
    EXPECT_EQ(r.header("x-password"), "s3cret-pw");
    Json body = r.json();
    EXPECT_EQ(body["device_id"], "DESKTOP-TEST");
    ASSERT_EQ(body["events"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const Json& ev = body["events"][i];
        EXPECT_EQ(ev["seq"], i);
        EXPECT_EQ(ev["event_id"], ids[i]);
        EXPECT_EQ(ev["entity"], "service");
        EXPECT_EQ(ev["action"], "upsert");
        // The outbox holds the payload as text, but it must go out as a JSON object and not as a
        // string containing JSON.
        ASSERT_TRUE(ev["payload"].is_object());
        EXPECT_EQ(ev["payload"]["n"], i);
    }
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(EngineTest, EmptyCredentialsSendOnlyContentType) {
    // With nothing to send, the headers must be left out altogether instead of being sent empty.
    creds.set({});
    queue(1);
    auto e = engine();
    ASSERT_TRUE(e->_flush());
    auto r = cloud.requests_to("/v1/sync/push").at(0);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.has_header("x-token"));
    EXPECT_FALSE(r.has_header("x-username"));
    EXPECT_FALSE(r.has_header("x-password"));
}

TEST_F(EngineTest, HundredTwentyEventsDrainAsFiftyFiftyTwenty) {
    queue(120);
    auto ids = outbox_ids();
    auto e = engine();
    // One _flush sends at most one batch of 50, so 120 rows need three passes: 50, 50 and 20. The
    // fourth must also return true, since an empty outbox is not a failure.
    for (int pass = 0; pass < 4; ++pass) ASSERT_TRUE(e->_flush());
    auto pushes = cloud.requests_to("/v1/sync/push");
    ASSERT_EQ(pushes.size(), 3u);  // the fourth pass finds the outbox empty
    std::vector<std::string> sent;
    std::vector<size_t> sizes;
    for (auto& p : pushes) {
        Json b = p.json();
        sizes.push_back(b["events"].size());
        for (size_t i = 0; i < b["events"].size(); ++i) {
            // The seq is the position within its own batch and starts again at 0 in the second and
            // third push.
            EXPECT_EQ(b["events"][i]["seq"], i);
            sent.push_back(b["events"][i]["event_id"]);
        }
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
    // Joined together, the batches give the queued ids in order, so no row was skipped or sent
    // twice at a batch boundary.
    EXPECT_EQ(sent, ids);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(EngineTest, FailedPushKeepsRowsAndResendsSameIdsInOrder) {
    queue(4);
    auto ids = outbox_ids();
    cloud.set_push_answer(500, R"({"error":"boom"})");
    LogCapture log;
    auto e = engine();
    EXPECT_FALSE(e->_flush());
    EXPECT_TRUE(log.has_line("[Sync] Push failed: HTTP 500"));
    // A refused push must leave the rows as they were, ids included, because the retry is built
    // from them.
    EXPECT_EQ(outbox_ids(), ids);
    cloud.set_push_answer(200, R"({"ok":true})");
    ASSERT_TRUE(e->_flush());
    auto pushes = cloud.requests_to("/v1/sync/push");
    ASSERT_EQ(pushes.size(), 2u);
    for (auto& p : pushes) {
        std::vector<std::string> sent;
        Json b = p.json();
        for (auto& ev : b["events"]) sent.push_back(ev["event_id"]);
        // Both requests carry the same ids in the same order. New ids on a retry would make one
        // event look like two if the first request had been processed after all.
        EXPECT_EQ(sent, ids);
    }
    EXPECT_TRUE(outbox_ids().empty());
}

TEST_F(EngineTest, PushOutcomeByAnswer) {
    struct Case {
        int status;
        std::string body;
        bool ok;
    } cases[] = {
        {200, R"({"ok":true})", true},
        {201, R"([1,2])", true},   // any JSON body is success
        {200, R"("fine")", true},
        {200, "not json", false},
        {200, "", false},
        {404, R"({"ok":true})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // A failed case leaves its two rows behind, so the outbox is emptied before the next one.
        SQLite::Statement(*db, "DELETE FROM outbox").exec();
        queue(2);
        cloud.set_push_answer(c.status, c.body);
        auto e = engine();
        // Success takes both a 2xx status and a body that parses as JSON. The content does not
        // matter, but an empty body does not parse and keeps the rows.
        EXPECT_EQ(e->_flush(), c.ok);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox"), c.ok ? 0 : 2);
    }
}

TEST_F(EngineTest, UndecodableRowIsSkippedAndKept) {
    queue(1);
    // Written with SQL because enqueue takes a Json value and so could not store broken text.
    SQLite::Statement(*db,
                      "INSERT INTO outbox (event_id, entity, action, payload, created_at)"
                      " VALUES ('bad-1', 'service', 'upsert', '{not json', 't')")
        .exec();
    // A second good row after the broken one shows that the push goes on past it.
    queue(1);
    auto e = engine();
    ASSERT_TRUE(e->_flush());
    Json b = cloud.requests_to("/v1/sync/push").at(0).json();
    ASSERT_EQ(b["events"].size(), 2u);
    EXPECT_EQ(b["events"][0]["seq"], 0);
    // Numbering follows the events sent, not the rows read, so the skipped row leaves no gap.
    EXPECT_EQ(b["events"][1]["seq"], 1);
    // Only the rows that were sent may be deleted; clearing everything read in the pass would lose
    // this one.
    EXPECT_EQ(outbox_ids(), std::vector<std::string>{"bad-1"});
    ASSERT_TRUE(e->_flush());  // only the bad row: nothing to send
    EXPECT_EQ(cloud.requests_to("/v1/sync/push").size(), 1u);
    EXPECT_EQ(outbox_ids(), std::vector<std::string>{"bad-1"});
}

TEST_F(EngineTest, PullSendsPositionAndStoresHighestSeq) {
    store::set_last_seq(*db, 5);
    Json c = Json::object();
    c["customer_id"] = "c1";
    c["first_name"] = "ANA";
    // The events arrive as 7, 9, 8. The position must become 9, the highest, since storing the
    // last one, 8, would fetch event 9 again.
    cloud.queue_pull(answer({event(7, "customer", "upsert", c), event(9, "customer", "upsert", c),
                             event(8, "customer", "upsert", c)}));
    auto e = engine();
    LogCapture log;
    ASSERT_TRUE(e->_pull());
    auto r = cloud.requests_to("/v1/sync/pull/").at(0);
    EXPECT_EQ(r.path, "/v1/sync/pull/DESKTOP-TEST");
    EXPECT_EQ(r.params.find("since_seq")->second, "5");
    EXPECT_EQ(r.header("x-token"), "tok-123");
    EXPECT_EQ(store::get_last_seq(*db), 9);
    EXPECT_TRUE(log.has_line("[Sync] Pulling since seq=5"));
    EXPECT_TRUE(log.has_line("[Sync] Got 3 events from server"));
    // The log names the keys of a payload but not their values, so customer data such as ANA is
    // not what this line looks for.
    EXPECT_TRUE(log.has_prefix("[Sync]   seq=9 customer/upsert keys=['customer_id', 'first_name']"));
}

TEST_F(EngineTest, SeqAsTextAndPayloadAsText) {
    Json c = Json::object();
    c["customer_id"] = "c-text";
    c["first_name"] = "BO";
    // dump() turns the payload into a string, the second form a pull has to accept besides an
    // object.
    Json ev = event(0, "customer", "upsert", c.dump());
    ev["seq"] = "12";
    Json bad = event(13, "customer", "upsert", "{broken");
    cloud.queue_pull(answer({ev, bad}));
    auto e = engine();
    ASSERT_TRUE(e->_pull());
    // Event 13 has a broken payload, yet its seq still counts, so it is not requested again in
    // each later pull.
    EXPECT_EQ(store::get_last_seq(*db), 13);
    EXPECT_EQ(text(*db, "SELECT first_name FROM customers WHERE customer_id='c-text'"), "BO");
}

TEST_F(EngineTest, SeqWrittenWithZeroFractionIsAWholeNumber) {
    struct Case {
        const char* answer;
        bool ok;
        std::int64_t position;
    } cases[] = {
        {R"({"events":[{"seq":7,"entity":"x","action":"y"},{"seq":9.0,"entity":"x","action":"y"}]})", true, 9},
        // Not whole: that event is skipped alone, the position stays.
        {R"({"events":[{"seq":2.5,"entity":"x","action":"y"}]})", true, 4},
    };
    auto e = engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Sets the start for each case. From 4, the first answer moves the position to 9 because
        // 9.0 counts as 9, and the second leaves it at 4 because 2.5 gives no usable seq.
        store::set_last_seq(*db, 4);
        cloud.queue_pull_text(c.answer, 200);
        EXPECT_EQ(e->_pull(), c.ok);
        EXPECT_EQ(store::get_last_seq(*db), c.position);
    }
}

TEST_F(EngineTest, UnreadableEventsAreSkippedAloneAndTheRestApplied) {
    store::set_last_seq(*db, 2);
    // The elements are numbered from 0. Only #5 is complete. #2 and #3 have a readable seq but a
    // name of the wrong type, #1 and #4 have an unusable seq, and #0 and #6 are not objects.
    const char* answer_text = R"({"events":[
        17,
        {"seq":"x","entity":"customer","action":"upsert","payload":{"customer_id":"c-badseq","first_name":"NO"}},
        {"seq":9,"entity":["customer"],"action":"upsert","payload":{"customer_id":"c-badname","first_name":"NO"}},
        {"seq":4,"entity":"customer","action":7,"payload":{"customer_id":"c-badaction","first_name":"NO"}},
        {"seq":3.5,"entity":"customer","action":"upsert","payload":{"customer_id":"c-frac","first_name":"NO"}},
        {"seq":5,"entity":"customer","action":"upsert","payload":{"customer_id":"c-good","first_name":"YES"}},
        null
    ]})";
    cloud.queue_pull_text(answer_text, 200);
    LogCapture log;
    auto e = engine();
    ASSERT_TRUE(e->_pull());
    // Joins the ids of the whole table, so one wrongly applied event would change the text.
    EXPECT_EQ(text(*db, "SELECT group_concat(customer_id) FROM customers"), "c-good");
    // The highest readable seq, also of an event skipped for its names.
    EXPECT_EQ(store::get_last_seq(*db), 9);
    for (const char* index : {"#0 ", "#1 ", "#2 ", "#3 ", "#4 ", "#6 "})
        EXPECT_TRUE(log.has_prefix(std::string("[Sync] Skipped unreadable event ") + index)) << index;
    // The blank after the number is part of the prefix, so a longer index that starts with the
    // same digit cannot match.
    EXPECT_FALSE(log.has_prefix("[Sync] Skipped unreadable event #5 "));

    // An answer that is not an object with an events array changes nothing.
    for (const char* bad : {R"([{"seq":20}])", R"({"events":{"seq":20}})", R"("events")"}) {
        SCOPED_TRACE(bad);
        cloud.queue_pull_text(bad, 200);
        // The whole answer is refused here, unlike single events above: the pull fails and seq 20
        // is never taken over.
        EXPECT_FALSE(e->_pull());
        EXPECT_EQ(store::get_last_seq(*db), 9);
    }
}

// Builds a pull answer. With an empty has_more the member is left out, which is a different case
// from false: the engine then has to judge by the page size.
Json page(std::initializer_list<Json> events, std::optional<bool> has_more) {
    Json a = answer(events);
    if (has_more) a["has_more"] = *has_more;
    return a;
}

TEST_F(EngineTest, PullAsksForPagesAndHoldsItemsBackUntilTheirDocument) {
    auto cfg = engine_config(tmp.db_path(), cloud.base(), creds);
    // Two events per page make the item at seq 3 and its document at seq 5 arrive in different
    // pages.
    cfg.pull_page = 2;
    sync::SyncEngine e(cfg);
    Json c1{{"customer_id", "c1"}, {"first_name", "A"}};
    Json c2{{"customer_id", "c2"}, {"first_name", "B"}};
    Json item{{"invoice_id", "doc-late"}, {"id", "line-1"}, {"price", 20}};
    // The same line id as the first item with a new price, to show that the held item is applied
    // before this one and does not overwrite it.
    Json item2{{"invoice_id", "doc-late"}, {"id", "line-1"}, {"price", 25}};
    cloud.queue_pull(page({event(1, "customer", "upsert", c1), event(2, "customer", "upsert", c2)}, true));
    cloud.queue_pull(page({event(3, "invoice_item", "upsert", item), event(4, "customer", "upsert", c1)}, true));
    cloud.queue_pull(page({event(5, "invoice", "upsert", Json{{"invoice_id", "doc-late"}, {"customer_name", "A"}}),
                           event(6, "invoice_item", "upsert", item2)},
                          false));
    // The stored position after each page, read on another connection.
    std::vector<std::int64_t> stored;
    std::vector<std::size_t> progress;
    e.set_on_progress([&](std::size_t n) {
        progress.push_back(n);
        // Opens a new connection for each page, so it sees only what the engine has committed by
        // then.
        stored.push_back(store::get_last_seq(*store::get_db(tmp.db_path())));
    });
    ASSERT_TRUE(e._pull());
    auto pulls = cloud.requests_to("/v1/sync/pull/");
    ASSERT_EQ(pulls.size(), 3u);
    std::vector<std::string> since;
    for (auto& r : pulls) {
        since.push_back(r.params.find("since_seq")->second);
        EXPECT_EQ(r.params.find("limit")->second, "2");
    }
    // Requests go on from the highest seq received, while the stored position stays behind at 2 as
    // long as item 3 is held. After an interruption the next pull would therefore start at 2 and
    // receive the item again.
    EXPECT_EQ(since, (std::vector<std::string>{"0", "2", "4"}));
    // Never past the held item (seq 3) until it is applied.
    EXPECT_EQ(stored, (std::vector<std::int64_t>{2, 2, 6}));
    // Counts are running totals over the pages, not the size of each page.
    EXPECT_EQ(progress, (std::vector<std::size_t>{2, 4, 6}));
    // 25 is the price from seq 6. Had the held item from seq 3 been applied last, the line would
    // show 20.
    EXPECT_EQ(text(*db, "SELECT invoice_id || '|' || price FROM invoice_lines"), "doc-late|25.0");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers WHERE customer_id IN ('c1','c2')"), 2);
}

// Two pulls from zero waiting for each other: each caller hears only its
// own pull's pages, the engine's callback hears both.
TEST_F(EngineTest, EachPullFromZeroReportsItsOwnPagesToItsCaller) {
    // Events 1 to 4 make up the first pull and event 5 the second, so the reported counts reveal
    // which pull a caller was given.
    auto cfg = engine_config(tmp.db_path(), cloud.base(), creds);
    cfg.pull_page = 2;
    sync::SyncEngine e(cfg);
    auto cust = [](int i) {
        return event(i, "customer", "upsert", Json{{"customer_id", "c" + std::to_string(i)}, {"first_name", "N"}});
    };
    // The first pull to run gets two pages, the second one short page.
    cloud.queue_pull(page({cust(1), cust(2)}, true));
    cloud.queue_pull(page({cust(3), cust(4)}, false));
    cloud.queue_pull(page({cust(5)}, false));
    // Guards the three vectors, because the callbacks run on the threads of two concurrent pulls.
    std::mutex mu;
    std::vector<std::size_t> a, b, all;
    e.set_on_progress([&](std::size_t n) {
        std::lock_guard<std::mutex> g(mu);
        all.push_back(n);
    });
    // Makes a progress callback that appends to the given vector. It keeps a reference, so the
    // vector must outlive the pull; the get() calls below make sure of that.
    auto into = [&](std::vector<std::size_t>& v) {
        return [&](std::size_t n) {
            std::lock_guard<std::mutex> g(mu);
            v.push_back(n);
        };
    };
    std::future<bool> fa = std::async(std::launch::async, [&] { return e.force_pull_from_zero(nullptr, into(a)); });
    std::future<bool> fb = std::async(std::launch::async, [&] { return e.force_pull_from_zero(nullptr, into(b)); });
    ASSERT_TRUE(fa.get());
    ASSERT_TRUE(fb.get());
    // Which thread goes first is not fixed, so both assignments are accepted. The pull with two
    // pages reports 2 and then 4, and the other reports 1: its count starts afresh.
    const std::vector<std::size_t> two{2, 4}, one{1};
    EXPECT_TRUE((a == two && b == one) || (a == one && b == two)) << a.size() << " / " << b.size();
    // Sorted so that the check does not depend on the order in which the reports came in.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::size_t>{1, 2, 4}));
}

TEST_F(EngineTest, PagesWithoutHasMoreEndOnAShortPageAndAFailedPageKeepsThePosition) {
    auto cfg = engine_config(tmp.db_path(), cloud.base(), creds);
    cfg.pull_page = 2;
    sync::SyncEngine e(cfg);
    auto cust = [](int i) {
        return event(i, "customer", "upsert", Json{{"customer_id", "c" + std::to_string(i)}, {"first_name", "N"}});
    };
    struct Case {
        const char* name;
        // Bodies with their status, in the order in which the server hands them out.
        std::vector<std::pair<std::string, int>> answers;
        bool ok;
        std::size_t calls;
        std::int64_t position;
    };
    // Without has_more, a page of exactly 2 events means there may be more, and another size ends
    // the pull, including the 4 events from a service that ignores the limit. An explicit false
    // ends it even on a full page. When the second page fails, the pull fails but keeps position 2
    // from the first.
    const std::vector<Case> cases = {
        {"full page then a short one", {{page({cust(1), cust(2)}, {}).dump(), 200}, {page({cust(3)}, {}).dump(), 200}}, true, 2, 3},
        {"full page then an empty one", {{page({cust(1), cust(2)}, {}).dump(), 200}, {page({}, {}).dump(), 200}}, true, 2, 2},
        {"a service that ignores the limit", {{page({cust(1), cust(2), cust(3), cust(4)}, {}).dump(), 200}}, true, 1, 4},
        {"has_more false on a full page", {{page({cust(1), cust(2)}, false).dump(), 200}}, true, 1, 2},
        {"second page fails", {{page({cust(1), cust(2)}, true).dump(), 200}, {R"({"error":"x"})", 500}}, false, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store::set_last_seq(*db, 0);
        // The server's request list grows over the cases, so only the difference belongs to this
        // one.
        const std::size_t before = cloud.requests_to("/v1/sync/pull/").size();
        for (auto& [body, status] : c.answers) cloud.queue_pull_text(body, status);
        EXPECT_EQ(e._pull(), c.ok);
        // The number of calls equals the number of answers queued in each case, so none is left
        // over for the next.
        EXPECT_EQ(cloud.requests_to("/v1/sync/pull/").size() - before, c.calls);
        EXPECT_EQ(store::get_last_seq(*db), c.position);
    }
}

TEST_F(EngineTest, ItemBeforeItsDocumentStoresBoth) {
    Json item = Json::object();
    item["invoice_id"] = "doc-x";
    item["id"] = "item-1";
    item["service"] = "Smog Test";
    item["price"] = 49.75;
    Json inv = Json::object();
    inv["invoice_id"] = "doc-x";
    inv["invoice_number"] = 3;
    inv["customer_name"] = "ACME CO";
    inv["status"] = "paid";
    // The item has the lower seq and comes first, so within a page too it has to wait for its
    // document.
    cloud.queue_pull(answer({event(1, "invoice_item", "upsert", item), event(2, "invoice", "upsert", inv)}));
    auto e = engine();
    ASSERT_TRUE(e->_pull());
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices WHERE invoice_id='doc-x'"), 1);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines WHERE invoice_id='doc-x'"), 1);
    EXPECT_EQ(text(*db, "SELECT price FROM invoice_lines"), "49.75");
}

TEST_F(EngineTest, ChangeCallbackOnlyForRecognisedEvents) {
    std::atomic<int> calls{0};
    auto e = engine();
    e->set_on_change([&] { ++calls; });
    // An unknown entity and a known entity with an unknown action. Neither changes data, so there
    // is no callback, but the position still moves to 6 and they are not fetched again.
    cloud.queue_pull(answer({event(4, "mystery", "upsert", Json::object()),
                             event(6, "invoice", "archive", Json::object())}));
    ASSERT_TRUE(e->_pull());
    EXPECT_EQ(store::get_last_seq(*db), 6);
    EXPECT_EQ(calls.load(), 0);
    // A customer deletion without an id deletes nothing but is a change.
    cloud.queue_pull(answer({event(7, "customer", "delete", Json::object())}));
    ASSERT_TRUE(e->_pull());
    // The callback fires for a recognised event even when no row was affected.
    EXPECT_EQ(calls.load(), 1);
    // An empty answer: position stays, no callback.
    LogCapture log;
    ASSERT_TRUE(e->_pull());
    EXPECT_TRUE(log.has_line("[Sync] No new events."));
    EXPECT_EQ(store::get_last_seq(*db), 7);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(EngineTest, CallbackFailureIsIgnored) {
    auto e = engine();
    // The exception must not leave _pull: the events are already applied, and a broken listener
    // should not make them count as failed.
    e->set_on_change([] { throw std::runtime_error("ui gone"); });
    cloud.queue_pull(answer({event(2, "customer", "delete", Json::object())}));
    EXPECT_TRUE(e->_pull());
    EXPECT_EQ(store::get_last_seq(*db), 2);
}

TEST_F(EngineTest, FailingEventIsRolledBackAloneAndOthersStay) {
    // A vehicle whose customer is not stored fails; the events around it stay.
    Json c1 = Json::object();
    c1["customer_id"] = "c1";
    c1["first_name"] = "A";
    Json veh = Json::object();
    veh["customer_id"] = "nobody";
    veh["vehicle_id"] = "v1";
    veh["plate"] = "1AAA111";
    Json c2 = Json::object();
    c2["customer_id"] = "c2";
    c2["first_name"] = "B";
    Json bad_inv = Json::object();
    bad_inv["invoice_id"] = "doc-bad";
    // Text where a number is expected, so that a failure in the invoice path is covered besides
    // the one in the vehicle path.
    bad_inv["invoice_number"] = "twelve";
    cloud.queue_pull(answer({event(1, "customer", "upsert", c1), event(2, "vehicle", "upsert", veh),
                             event(3, "invoice", "upsert", bad_inv), event(4, "customer", "upsert", c2)}));
    LogCapture log;
    auto e = engine();
    ASSERT_TRUE(e->_pull());
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers WHERE customer_id IN ('c1','c2')"), 2);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM vehicles"), 0);
    // Nothing of the failed invoice may stay behind, not even a row without its number.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices"), 0);
    // The position passes the two failed events as well. Holding it at 1 would fetch them again in
    // each pull and stop progress at the same place.
    EXPECT_EQ(store::get_last_seq(*db), 4);
    // Two prefixes, because a failed invoice is reported differently from a failed vehicle.
    EXPECT_TRUE(log.has_prefix("[Sync] vehicle/upsert apply FAILED: "));
    EXPECT_TRUE(log.has_prefix("[Sync] invoice merge FAILED: "));
}

TEST_F(EngineTest, SmallChunksGiveTheSameResult) {
    auto cfg = engine_config(tmp.db_path(), cloud.base(), creds);
    // Seven events in chunks of 2 make three full chunks and a rest of one, so the last,
    // incomplete chunk must be committed as well.
    cfg.apply_chunk = 2;
    sync::SyncEngine e(cfg);
    Json events = Json::array();
    for (int i = 1; i <= 7; ++i) {
        Json c = Json::object();
        c["customer_id"] = "c" + std::to_string(i);
        c["first_name"] = "N" + std::to_string(i);
        events.push_back(event(i, "customer", "upsert", c));
    }
    Json a = Json::object();
    a["events"] = events;
    cloud.queue_pull(a);
    ASSERT_TRUE(e._pull());
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers"), 7);
    EXPECT_EQ(store::get_last_seq(*db), 7);
}

TEST_F(EngineTest, BadAnswerLeavesOutboxAndPosition) {
    // The same answer to push: JSON with 2xx is a successful push whatever
    // it holds, so only the first two cases fail the push as well.
    struct Case {
        const char* name;
        std::string body;
        int status;
        bool push_fails;
    } cases[] = {
        {"server error", R"({"events":[]})", 500, true},
        {"not json", "<html>oops</html>", 200, true},
        {"json array", R"([{"seq":1}])", 200, false},
        {"events not array", R"({"events":{"seq":1}})", 200, false},
    };
    // These two rows serve the whole loop: a push is attempted only in cases where it has to fail,
    // so they are never sent.
    queue(2);
    store::set_last_seq(*db, 11);
    auto e = engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.queue_pull_text(c.body, c.status);
        // Push and pull get the same answer, which shows where their rules differ: a push needs
        // just JSON, a pull needs an object with an events array.
        cloud.set_push_answer(c.status, c.body);
        LogCapture log;
        EXPECT_FALSE(e->_pull());
        EXPECT_TRUE(log.has_prefix("[Sync] Pull failed: "));
        // The array and object cases contain seq 1, which must not replace the stored 11.
        EXPECT_EQ(store::get_last_seq(*db), 11);
        if (c.push_fails) {
            EXPECT_FALSE(e->_flush());
            EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox"), 2);
        }
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers"), 0);
    }
}

TEST_F(EngineTest, AnswerWithoutEventsIsNoEvents) {
    cloud.queue_pull_text(R"({"note":"nothing"})");
    store::set_last_seq(*db, 3);
    auto e = engine();
    // A missing events member is read as an empty list and succeeds, unlike an events member of
    // the wrong type.
    EXPECT_TRUE(e->_pull());
    EXPECT_EQ(store::get_last_seq(*db), 3);
}

TEST_F(EngineTest, SilentServerTimesOutAndChangesNothing) {
    cloud.set_handler([](const Recorded&, httplib::Response& res) {
        // Longer than the shortened timeout of 300 ms, so the client gives up before an answer
        // that would have been valid.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        res.set_content(R"({"events":[]})", "application/json");
    });
    queue(1);
    store::set_last_seq(*db, 4);
    auto e = engine();
    e->client().set_timeout_scale(0.02);  // 15 s -> 300 ms
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(e->_pull());
    EXPECT_FALSE(e->_flush());
    // Two calls that time out take about 600 ms. Waiting for the answers would take 2 x 1200 =
    // 2400 ms and go over the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    EXPECT_EQ(store::get_last_seq(*db), 4);
    // The server may or may not have processed a push that timed out, so the row has to stay for a
    // retry.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox"), 1);
}

TEST_F(EngineTest, PullFromZeroWaitsForRunningPullThenStartsAtZero) {
    // Fulfilled once the first pull's request has reached the server. Together with release it
    // holds that pull open for as long as the test needs.
    std::promise<void> entered;
    std::atomic<bool> release{false};
    std::atomic<int> pulls{0};
    cloud.set_handler([&](const Recorded& r, httplib::Response& res) {
        if (r.path.rfind("/v1/sync/pull/", 0) != 0) {
            res.set_content("{}", "application/json");
            return;
        }
        // Only the first request takes this branch. That matters for the promise too, as setting
        // it twice would throw.
        if (pulls++ == 0) {
            entered.set_value();
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            Json c = Json::object();
            c["customer_id"] = "c50";
            res.set_content(answer({event(50, "customer", "upsert", c)}).dump(), "application/json");
            return;
        }
        res.set_content(R"({"events":[]})", "application/json");
    });
    store::set_last_seq(*db, 40);
    auto e = engine();
    std::thread first([&] { e->_pull(); });
    // Without this wait the pull from zero might start first, and the test would not show any
    // waiting.
    entered.get_future().wait();
    std::future<bool> again = std::async(std::launch::async, [&] { return e->force_pull_from_zero(); });
    // Gives the second pull time to send a request if it did not wait for the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(again.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release = true;
    // The lambdas refer to e and release, so the thread is joined before the results are checked.
    first.join();
    EXPECT_TRUE(again.get());
    auto reqs = cloud.requests_to("/v1/sync/pull/");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].params.find("since_seq")->second, "40");
    // The first pull delivered seq 50, yet the second asks from 0. Resetting the position before
    // the first pull had ended would let that pull overwrite the zero.
    EXPECT_EQ(reqs[1].params.find("since_seq")->second, "0");
}

TEST_F(EngineTest, PullFromZeroReportsFailure) {
    cloud.queue_pull_text("nope", 503);
    store::set_last_seq(*db, 8);
    auto e = engine();
    std::string err;
    // The pointer is optional, as the call without arguments in the test above shows; when given,
    // it receives the reason.
    EXPECT_FALSE(e->force_pull_from_zero(&err));
    EXPECT_EQ(err, "HTTP 503");
}

TEST_F(EngineTest, LoopPushesAndPullsAndStopsPromptly) {
    auto cfg = engine_config(tmp.db_path(), cloud.base(), creds);
    // Far longer than the test lasts, so only the first round of the loop runs and the counts of
    // one push and one pull are exact.
    cfg.interval = std::chrono::seconds(30);
    auto e = std::make_unique<sync::SyncEngine>(cfg);
    queue(2);
    e->start();
    EXPECT_TRUE(e->running());
    // Polls for at most about 2 seconds (400 x 5 ms) and ends as soon as the pull is seen.
    for (int i = 0; i < 400 && cloud.requests_to("/v1/sync/pull/").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop pushes before it pulls, so once the pull has been recorded the push must be there
    // too.
    EXPECT_EQ(cloud.requests_to("/v1/sync/push").size(), 1u);
    EXPECT_EQ(cloud.requests_to("/v1/sync/pull/").size(), 1u);
    auto t0 = std::chrono::steady_clock::now();
    e->stop();
    e->join();
    EXPECT_FALSE(e->running());
    // The loop is then waiting out its 30 seconds, so ending within 5 shows that stop interrupts
    // the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(EngineTest, TwoEnginesSideBySideKeepTheirOwnState) {
    TempDir other;
    FakeCloud cloud2;
    auto db2 = fresh_db(other.db_path());
    sync::StaticCredentials creds2({"tok-B", "comp-2", "B", "bee", "pwB"});
    auto cfg2 = engine_config(other.db_path(), cloud2.base(), creds2);
    // Each engine gets its device id from its own configuration, so the two can differ within one
    // process.
    cfg2.device_id = [](store::Db&) { return std::string("DESKTOP-OTHER"); };
    sync::SyncEngine e2(cfg2);
    auto e1 = engine();
    queue(1);
    Json c = Json::object();
    c["customer_id"] = "only-two";
    cloud2.queue_pull(answer({event(3, "customer", "upsert", c)}));
    // One engine only pushes and the other only pulls, so a request or a row on the wrong side
    // points to shared state.
    ASSERT_TRUE(e1->_flush());
    ASSERT_TRUE(e2._pull());
    EXPECT_EQ(cloud.requests_to("/v1/sync/push").size(), 1u);
    EXPECT_EQ(cloud2.requests_to("/v1/sync/pull/").at(0).path, "/v1/sync/pull/DESKTOP-OTHER");
    EXPECT_EQ(cloud2.requests_to("/v1/sync/pull/").at(0).header("x-token"), "tok-B");
    EXPECT_EQ(count(*db2, "SELECT COUNT(*) FROM customers"), 1);
    // The customer went to the second database only; a shared connection or path would put it here
    // as well.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers"), 0);
}

TEST_F(EngineTest, NoLogLineCarriesPasswordOrToken) {
    LogCapture log;
    queue(3);
    // A refusal of the credentials is an obvious place for a log line to quote them, so the push
    // is made to fail with 401.
    cloud.set_push_answer(401, R"({"error":"bad credentials"})");
    Json c = Json::object();
    c["customer_id"] = "c1";
    cloud.queue_pull(answer({event(1, "customer", "upsert", c)}));
    auto e = engine();
    // The results are ignored on purpose: this test is about what a failed push, a good pull and a
    // failed pull write to the log.
    e->_flush();
    e->_pull();
    cloud.queue_pull_text("garbage", 500);
    e->_pull();
    // Without any captured line the two checks below would pass without having looked at anything.
    ASSERT_FALSE(log.lines().empty());
    EXPECT_FALSE(log.any_contains("s3cret-pw"));
    EXPECT_FALSE(log.any_contains("tok-123"));
}

}  // namespace
