// The pull step over pages: where a line ends, what waits for a document and
// for how long, where the position stays, and payload texts.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "store/sync_queue.h"
#include "support.h"
#include "sync/engine.h"
#include "sync/pull.h"

using namespace velmora;
using namespace velmora::synctest;
using sync::Json;

namespace {

class PullTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = fresh_db(tmp.db_path());
        creds.set({"tok-123", "comp-1", "Shop", "clerk", "s3cret-pw"});
    }
    // Pulls `events` in pages of `page` events through the engine.
    bool pull_in_pages(const std::vector<Json>& events, std::size_t page) {
        auto cfg = engine_config(tmp.db_path(), cloud.base(), creds);
        cfg.pull_page = page;
        for (std::size_t from = 0; from < events.size(); from += page) {
            Json a = Json::object();
            a["events"] = Json::array();
            for (std::size_t i = from; i < std::min(events.size(), from + page); ++i) a["events"].push_back(events[i]);
            a["has_more"] = from + page < events.size();
            cloud.queue_pull(a);
        }
        sync::SyncEngine e(cfg);
        return e._pull();
    }
    void reset() {
        SQLite::Statement(*db, "DELETE FROM invoice_lines").exec();
        SQLite::Statement(*db, "DELETE FROM invoices").exec();
        store::set_last_seq(*db, 0);
    }

    TempDir tmp;
    FakeCloud cloud;
    sync::StaticCredentials creds;
    store::DbPtr db;
};

Json customers(int from, int to) {
    Json out = Json::array();
    for (int s = from; s <= to; ++s)
        out.push_back(event(s, "customer", "upsert",
                            Json{{"customer_id", "c" + std::to_string(s)}, {"first_name", "N"}}));
    return out;
}

// A line's last event says where it is, whichever page its documents come on.
TEST_F(PullTest, ALineEndsWhereItsLastEventPutItWhateverThePageSize) {
    const std::vector<Json> events = {
        event(1, "invoice", "upsert", Json{{"invoice_id", "E"}, {"customer_name", "A"}}),
        event(2, "invoice_item", "upsert", Json{{"invoice_id", "D"}, {"id", "line-1"}, {"price", 10}}),
        event(3, "invoice_item", "upsert", Json{{"invoice_id", "E"}, {"id", "line-1"}, {"price", 20}}),
        event(4, "customer", "upsert", Json{{"customer_id", "c4"}, {"first_name", "N"}}),
        event(5, "invoice", "upsert", Json{{"invoice_id", "D"}, {"customer_name", "B"}}),
    };
    for (std::size_t page : {1u, 2u, 3u, 5u}) {
        SCOPED_TRACE("pages of " + std::to_string(page));
        reset();
        ASSERT_TRUE(pull_in_pages(events, page));
        EXPECT_EQ(text(*db, "SELECT invoice_id || '|' || price FROM invoice_lines WHERE remote_item_id='line-1'"),
                  "E|20.0");
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines"), 1);
    }
}

// The document event carries no test result: a pulled invoice takes it from
// its lines by the save's rule, whatever order and pages they come in.
TEST_F(PullTest, APulledInvoiceTakesItsResultFromItsLines) {
    auto doc = [](int seq, const char* id, const char* status = "FINAL") {
        return event(seq, "invoice", "upsert", Json{{"invoice_id", id}, {"status", status}});
    };
    auto line = [](int seq, const char* doc_id, const char* line_id, const char* result) {
        return event(seq, "invoice_item", "upsert",
                     Json{{"invoice_id", doc_id}, {"id", line_id}, {"service", "Smog Test"},
                          {"price", 10}, {"result", result}});
    };
    const std::vector<Json> events = {
        doc(1, "passed"),
        line(2, "passed", "p1", "Pass"),
        line(3, "later-fail", "f1", "Pass"),  // before its document
        doc(4, "later-fail"),
        line(5, "later-fail", "f2", "Fail"),
        doc(6, "retest"),
        line(7, "retest", "r1", "Retest"),
        line(8, "retest", "r2", "Pass"),
        doc(9, "estimate", "ESTIMATE"),
        line(10, "estimate", "e1", "Fail"),
        doc(11, "no-result"),
        line(12, "no-result", "n1", ""),
        // A Fail line turned into a Pass by its later event.
        doc(13, "mended"),
        line(14, "mended", "m1", "Fail"),
        line(15, "mended", "m1", "Pass"),
    };
    for (std::size_t page : {1u, 2u, 5u, 15u}) {
        SCOPED_TRACE("pages of " + std::to_string(page));
        reset();
        ASSERT_TRUE(pull_in_pages(events, page));
        EXPECT_EQ(text(*db, "SELECT group_concat(invoice_id || '=' || test_result, ' ')"
                            " FROM (SELECT * FROM invoices ORDER BY invoice_id)"),
                  "estimate= later-fail=FAIL mended=PASS no-result= passed=PASS retest=FAIL");
    }
}

// A document saved here keeps the result its save stored.
TEST_F(PullTest, ADocumentSavedHereKeepsItsResult) {
    SQLite::Statement(*db, "INSERT INTO invoices (invoice_id, invoice_number, test_result, from_mobile,"
                           " created_at, updated_at) VALUES ('mine', 7, 'PASS', 0, 'x', 'x')").exec();
    SQLite::Statement(*db, "INSERT INTO invoice_lines (invoice_id, result, remote_item_id)"
                           " VALUES ('mine', 'Pass', 'mine-1')").exec();
    ASSERT_TRUE(pull_in_pages({event(1, "invoice_item", "upsert",
                                     Json{{"invoice_id", "mine"}, {"id", "other"}, {"result", "Fail"}})},
                              1));
    EXPECT_EQ(text(*db, "SELECT test_result FROM invoices WHERE invoice_id='mine'"), "PASS");
}

// Items of a document deleted after them are settled at once: nothing
// waits for a document that is gone, and the position moves on.
TEST_F(PullTest, ItemsOfADeletedDocumentNeverWait) {
    std::vector<Json> events = {
        event(1, "customer", "upsert", Json{{"customer_id", "cx"}, {"first_name", "GONE"}}),
        // The line comes before its document, the document is deleted.
        event(2, "invoice_item", "upsert", Json{{"invoice_id", "D"}, {"id", "early"}, {"price", 5}}),
        event(3, "invoice", "upsert", Json{{"invoice_id", "D"}, {"customer_id", "cx"}}),
        event(4, "invoice_item", "upsert", Json{{"invoice_id", "D"}, {"id", "l-1"}, {"price", 10}}),
        event(5, "invoice_item", "upsert", Json{{"invoice_id", "F"}, {"id", "l-2"}, {"price", 10}}),
        event(6, "invoice", "delete", Json{{"invoice_id", "D"}}),
        event(7, "invoice", "delete", Json{{"invoice_id", "F"}}),
        event(8, "customer", "delete", Json{{"customer_id", "cx"}}),
    };
    for (const Json& c : customers(9, 14)) events.push_back(c);
    LogCapture log;
    std::vector<std::int64_t> stored;
    auto cfg = engine_config(tmp.db_path(), cloud.base(), creds);
    cfg.pull_page = 4;
    for (std::size_t from = 0; from < events.size(); from += 4) {
        Json a = Json::object();
        a["events"] = Json::array();
        for (std::size_t i = from; i < std::min(events.size(), from + 4); ++i) a["events"].push_back(events[i]);
        a["has_more"] = from + 4 < events.size();
        cloud.queue_pull(a);
    }
    sync::SyncEngine e(cfg);
    e.set_on_progress([&](std::size_t) { stored.push_back(store::get_last_seq(*store::get_db(tmp.db_path()))); });
    ASSERT_TRUE(e._pull());
    // The item of F (never stored) waits only until F's delete.
    EXPECT_EQ(stored, (std::vector<std::int64_t>{4, 8, 12, 14}));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines"), 0);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices"), 0);
    EXPECT_TRUE(log.has_line("[Item] SKIP — document deleted: invoice=F item_id=l-2 seq=5"));
    EXPECT_FALSE(log.has_prefix("[Sync] invoice_item merge FAILED"));
}

// An item whose document does not come waits a number of events, not of
// pages; then it is applied as an item of a missing document.
TEST_F(PullTest, AnItemWaitsForItsDocumentAtMostTheWindowOfEvents) {
    struct Case {
        const char* what;
        std::size_t doc_at;  // the document's event, after the item's
        bool stored;
    } cases[] = {
        {"within the window", 3, true},
        {"at its last event", 4, true},
        {"past it", 5, false},
    };
    for (const Case& c : cases) {
        for (std::size_t page : {1u, 2u, 10u}) {
            SCOPED_TRACE(std::string(c.what) + ", pages of " + std::to_string(page));
            reset();
            Json events = Json::array();
            events.push_back(event(1, "invoice_item", "upsert", Json{{"invoice_id", "D"}, {"id", "w"}, {"price", 5}}));
            for (std::size_t i = 1; i <= 6; ++i)
                events.push_back(i == c.doc_at ? event(1 + i, "invoice", "upsert", Json{{"invoice_id", "D"}})
                                               : event(1 + i, "service", "upsert",
                                                       Json{{"service_id", "s"}, {"name", "Wash"}}));
            sync::PassCut cut;
            cut.held_window = 4;
            for (std::size_t k = 0; k < 7; ++k) cut.pages.push_back(page);
            LogCapture log;
            EXPECT_EQ(sync::apply_pull_pass(*db, events, 0, cut), 7);
            EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines WHERE remote_item_id='w'"), c.stored ? 1 : 0);
            EXPECT_EQ(log.has_prefix("[Sync] Held item seq=1: its document D did not come within 4 events"),
                      !c.stored);
        }
    }
}

// A document made here between two transactions of one page takes no
// line of another device.
TEST_F(PullTest, ASaveHereBetweenTwoTransactionsKeepsItsDocumentsLines) {
    const Json events = Json::array({
        event(1, "invoice", "upsert", Json{{"invoice_id", "D"}, {"customer_name", "A"}}),
        event(2, "customer", "upsert", Json{{"customer_id", "c"}, {"first_name", "N"}}),
        event(3, "invoice_item", "upsert", Json{{"invoice_id", "D"}, {"id", "theirs"}, {"price", 9}}),
    });
    sync::PassCut cut;
    cut.chunk = 1;
    cut.breaks = {2};
    cut.at_break = [&](std::size_t) {
        store::DbPtr other = store::get_db(tmp.db_path());
        SQLite::Statement(*other, "UPDATE invoices SET from_mobile = 0 WHERE invoice_id = 'D'").exec();
    };
    LogCapture log;
    sync::apply_pull_pass(*db, events, 0, cut);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines"), 0);
    EXPECT_TRUE(log.has_prefix("[Item] SKIP — document made here: invoice=D"));
}

// The position never goes below where the pull began, also when an item
// without a seq waits and the next page fails.
TEST_F(PullTest, AWaitingItemWithoutSeqAndAFailedPageKeepThePosition) {
    store::set_last_seq(*db, 10);
    Json item = event(0, "invoice_item", "upsert", Json{{"invoice_id", "later"}, {"id", "x"}});
    item.erase("seq");
    Json first = Json::object();
    first["events"] = Json::array({item, customers(11, 11)[0]});
    first["has_more"] = true;
    cloud.queue_pull(first);
    cloud.queue_pull_text(R"({"error":"busy"})", 500);
    sync::SyncEngine e(engine_config(tmp.db_path(), cloud.base(), creds));
    EXPECT_FALSE(e._pull());
    EXPECT_EQ(store::get_last_seq(*db), 10);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers WHERE customer_id='c11'"), 1);
}

// A payload given as the text of a deeply nested value is a text that
// does not decode: its event is applied with an empty payload, on a thread
// stack as small as Windows gives, and the events after it go in.
void* pull_deep_text(void* arg) {
    auto* db = static_cast<store::Db*>(arg);
    Json events = Json::array();
    Json deep = event(1, "customer", "upsert", Json());
    deep["payload"] = std::string(5000, '[') + std::string(5000, ']');
    events.push_back(deep);
    events.push_back(customers(2, 2)[0]);
    sync::apply_pull_events(*db, events, 0, 100);
    return nullptr;
}

TEST_F(PullTest, ADeeplyNestedPayloadTextIsAnEmptyPayload) {
    Json events = Json::array();
    Json deep = event(1, "invoice", "upsert", Json());
    deep["payload"] = std::string(50000, '[') + std::string(50000, ']');
    events.push_back(deep);
    Json deep_object = event(2, "customer", "upsert", Json());
    std::string nested = "{\"first_name\":\"DEEP\",\"x\":";
    for (int i = 0; i < 50000; ++i) nested += "{\"a\":";
    nested += "1" + std::string(50000, '}') + "}";
    deep_object["payload"] = nested;
    events.push_back(deep_object);
    events.push_back(customers(3, 3)[0]);
    sync::apply_pull_events(*db, events, 0, 100);
    EXPECT_EQ(store::get_last_seq(*db), 3);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers WHERE customer_id='c3'"), 1);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers WHERE first_name='DEEP'"), 0);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices"), 0);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_t t;
    reset();
    ASSERT_EQ(pthread_create(&t, &attr, pull_deep_text, db.get()), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(store::get_last_seq(*db), 2);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers WHERE customer_id='c2'"), 1);
}

}  // namespace
