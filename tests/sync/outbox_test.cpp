// Refused events set aside, their queuing again, and server deletes kept
// until the service has them.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "store/settings.h"
#include "store/sync_queue.h"
#include "support.h"
#include "sync/engine.h"
#include "sync/payloads.h"
#include "sync/requeue.h"

using namespace velmora;
using namespace velmora::synctest;
using sync::Json;

namespace {

// Queues events in the outbox, lets the engine flush them to a fake service, and checks which were
// sent, which stay queued and which are set aside. When a batch is refused, the engine sends an
// empty batch to learn whether the events or the request itself are at fault; if the events are,
// it splits the batch until the refused ones stand alone in outbox_rejected. Requeuing builds such
// an event again from the current rows and puts it back in the outbox. Pending deletes go out in
// the same flush, and until the service has them, pulled upserts of those records are skipped.
class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = fresh_db(tmp.db_path());
        creds.set({"tok-1", "comp-1", "Shop", "clerk", "pw"});
    }
    // Bound to the fixture's own cloud. Tests that start a separate FakeCloud for each case build
    // their engine themselves with that service's address.
    std::unique_ptr<sync::SyncEngine> engine() {
        auto e = std::make_unique<sync::SyncEngine>(engine_config(tmp.db_path(), cloud.base(), creds));
        e->client().set_timeout_scale(0.02);  // a 15 s call gives up after 300 ms
        return e;
    }
    // Returns the event id, which the tests compare with what was sent or left over. The bad mark
    // travels in the payload, so a handler can recognise the event in whatever batch it arrives.
    std::string queue(const std::string& tag, bool bad = false) {
        Json p = Json::object();
        p["tag"] = tag;
        if (bad) p["bad"] = true;
        return sync::enqueue(*db, "service", "upsert", p);
    }
    // Collects the first column of each row. The order is whatever the SQL asks for, so checks on
    // order need an ORDER BY.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        SQLite::Statement q(*db, sql);
        while (q.executeStep()) out.push_back(q.getColumn(0).getString());
        return out;
    }

    TempDir tmp;
    FakeCloud cloud;
    sync::StaticCredentials creds;
    store::DbPtr db;
};

// The service refuses, in JSON, every batch holding an event marked bad.
void refuse_bad_events(FakeCloud& cloud, std::vector<std::string>& accepted, int status = 400) {
    // accepted is held by reference and has to outlive the handler; the test declares it before
    // the service for that reason. status is copied.
    cloud.set_handler([&accepted, status](const Recorded& r, httplib::Response& res) {
        if (r.path != "/v1/sync/push") {
            res.set_content(R"({"events":[]})", "application/json");
            return;
        }
        Json b = r.json();
        // Searches the whole batch before accepting anything, so a batch is taken completely or
        // not at all.
        for (const Json& ev : b["events"]) {
            if (ev["payload"].contains("bad")) {
                // The answer names the first bad event in the batch, which lets a test tell which
                // request a stored answer belongs to.
                res.status = status;
                res.set_content(R"({"error":"invalid event )" + ev["event_id"].get<std::string>() +
                                    R"("})",
                                "application/json");
                return;
            }
        }
        for (const Json& ev : b["events"]) accepted.push_back(ev["event_id"]);
        res.set_content(R"({"ok":true})", "application/json");
    });
}

// The service takes an empty batch and refuses, in JSON, every event.
void refuse_every_event(FakeCloud& cloud, int status) {
    cloud.set_handler([status](const Recorded& r, httplib::Response& res) {
        // Taking the empty batch is what makes the engine blame the events; if that were refused
        // too, they would stay queued.
        const bool refuse = r.path == "/v1/sync/push" && !r.json()["events"].empty();
        res.status = refuse ? status : 200;
        res.set_content(refuse ? R"({"error":"refused"})" : R"({"ok":true})", "application/json");
    });
}

// Bodies of the push requests in the order they arrived, which the tests index to tell the first
// batch from the empty one after it.
std::vector<Json> pushed_batches(const FakeCloud& cloud) {
    std::vector<Json> out;
    for (const Recorded& r : cloud.requests_to("/v1/sync/push")) out.push_back(r.json());
    return out;
}

// Refused events must not hold back the others: eleven are queued, some marked bad, and one flush
// has to sort them out. The cases cover neighbours (2 and 3), one near the end (9) and a single
// one (6), under both 400 and 422.
TEST_F(OutboxTest, RefusedEventsAreSetAsideAndTheRestGoesOutInOrder) {
    struct Case {
        int status;
        std::set<int> refused;  // indexes of the 11 queued events
    } cases[] = {{400, {2, 3, 9}}, {422, {2, 3, 9}}, {400, {6}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // The cases share one database, so both tables are emptied; rows left from the last case
        // would mix into the lists compared below.
        SQLite::Statement(*db, "DELETE FROM outbox").exec();
        SQLite::Statement(*db, "DELETE FROM outbox_rejected").exec();
        std::vector<std::string> good, bad;
        // Each id goes into one of two lists in queue order, and both outcomes are later compared
        // in that order.
        for (int i = 0; i < 11; ++i) {
            const bool refused = c.refused.count(i) > 0;
            (refused ? bad : good).push_back(queue("e" + std::to_string(i), refused));
        }
        std::vector<std::string> accepted;
        // A fresh service for each case starts with no recorded requests, so the batch indexes and
        // counts below belong to this case.
        FakeCloud service;
        refuse_bad_events(service, accepted, c.status);
        LogCapture log;
        auto e = std::make_unique<sync::SyncEngine>(engine_config(tmp.db_path(), service.base(), creds));
        // True although events were refused: they have been dealt with, and nothing is left to
        // send again.
        EXPECT_TRUE(e->_flush());
        EXPECT_EQ(accepted, good);
        EXPECT_TRUE(column("SELECT event_id FROM outbox").empty());
        EXPECT_EQ(column("SELECT event_id FROM outbox_rejected ORDER BY id"), bad);
        for (const std::string& id : bad) EXPECT_TRUE(log.has_line("[Sync] Push rejected: " + id));
        auto rejected = store::list_rejected_events(*db);
        ASSERT_EQ(rejected.size(), c.refused.size());
        EXPECT_EQ(rejected[0].status, c.status);
        // The stored answer names the event itself, so it belongs to a refusal in which this event
        // was the first bad one.
        EXPECT_EQ(rejected[0].answer, R"({"error":"invalid event )" + bad[0] + R"("})");
        EXPECT_EQ(rejected[0].entity, "service");
        // A std::set is sorted, so its first element is the lowest refused index: for {2, 3, 9}
        // the expected tag is e2.
        EXPECT_EQ(Json::parse(rejected[0].payload)["tag"], "e" + std::to_string(*c.refused.begin()));
        EXPECT_NE(rejected[0].rejected_at, "");
        const std::vector<Json> batches = pushed_batches(service);
        // The full batch, the empty one and at least one part of the split. Stopping here also
        // keeps the index 1 below within bounds.
        ASSERT_GE(batches.size(), 3u);
        // Right after the first refusal, and only then, an empty batch from
        // the same device: the service takes it, so events were at fault.
        EXPECT_EQ(batches[1]["events"], Json::array());
        EXPECT_EQ(batches[1]["device_id"], "DESKTOP-TEST");
        int empty = 0;
        for (const Json& b : batches) {
            EXPECT_EQ(b["device_id"], "DESKTOP-TEST");
            empty += b["events"].empty();
            // Every batch sent was numbered from 0.
            for (std::size_t i = 0; i < b["events"].size(); ++i) EXPECT_EQ(b["events"][i]["seq"], i);
        }
        EXPECT_EQ(empty, 1);
        // The empty batch was accepted, so these refusals count against the events and not against
        // the request.
        EXPECT_EQ(e->request_refusals().count, 0u);
    }
}

// When even the empty batch is refused, the fault lies with the request, for example its device.
// Splitting would then set aside each event in turn, so the engine must stop and keep the queue as
// it is.
TEST_F(OutboxTest, ARefusalOfTheRequestItselfKeepsEveryEventQueued) {
    for (int status : {400, 422}) {
        SCOPED_TRACE(status);
        // The round before ended with an empty outbox, so these three ids are the whole queue.
        const std::vector<std::string> ids = {queue("a"), queue("b"), queue("c")};
        FakeCloud service;
        service.set_push_answer(status, R"({"error":"unknown device_id"})");
        LogCapture log;
        auto e = std::make_unique<sync::SyncEngine>(engine_config(tmp.db_path(), service.base(), creds));
        // Two passes on one engine show that the refusals add up and that a refused pass leaves
        // the queue fit for the next.
        for (int pass = 1; pass <= 2; ++pass) {
            SCOPED_TRACE(pass);
            std::string error;
            EXPECT_FALSE(e->_flush(&error));
            EXPECT_NE(error.find("HTTP " + std::to_string(status)), std::string::npos) << error;
            EXPECT_EQ(column("SELECT event_id FROM outbox ORDER BY id"), ids);
            EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox_rejected"), 0);
            const sync::RequestRefusals refusals = e->request_refusals();
            // Counted once per pass, although both the batch and the empty batch were refused in
            // it.
            EXPECT_EQ(refusals.count, static_cast<std::uint64_t>(pass));
            EXPECT_EQ(refusals.status, status);
            EXPECT_EQ(refusals.answer, R"({"error":"unknown device_id"})");
        }
        // Each pass: the batch, then the empty batch from the same device;
        // nothing halved.
        const std::vector<Json> batches = pushed_batches(service);
        // Two passes of two requests each. Even indexes hold the three events, odd ones none; a
        // split would show up as further or smaller batches.
        ASSERT_EQ(batches.size(), 4u);
        for (std::size_t i = 0; i < batches.size(); ++i) {
            EXPECT_EQ(batches[i]["device_id"], "DESKTOP-TEST");
            EXPECT_EQ(batches[i]["events"].size(), i % 2 == 0 ? ids.size() : 0u);
        }
        EXPECT_FALSE(log.has_prefix("[Sync] Push rejected"));
        EXPECT_TRUE(log.has_prefix("[Sync] Push refused as a whole (HTTP " + std::to_string(status) +
                                   "): {\"error\":\"unknown device_id\"}"));

        // Once the service takes the device again, the same events go out.
        service.set_push_answer(200, R"({"ok":true})");
        EXPECT_TRUE(e->_flush());
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox"), 0);
    }
}

// A status other than 400 or 422, a body that is not the service's JSON, or no answer in time says
// nothing about the events. The flush fails, and nothing may be set aside or counted as a refusal.
TEST_F(OutboxTest, EveryOtherFailureKeepsTheBatchQueued) {
    struct Case {
        int status;
        const char* body;
        int delay_ms;
    } cases[] = {
        {500, R"({"error":"x"})", 0}, {502, R"({"error":"x"})", 0}, {401, R"({"error":"x"})", 0},
        {403, R"({"error":"x"})", 0}, {404, R"({"error":"x"})", 0}, {405, R"({"error":"x"})", 0},
        {408, R"({"error":"x"})", 0}, {429, R"({"error":"x"})", 0},
        // A wrong address or a proxy: 400 or 422 that is not the service's JSON.
        {400, "<html><body>Bad Request</body></html>", 0}, {422, "Unprocessable", 0},
        {400, R"({"error":"late"})", 1000},  // time-out: no answer in time
    };
    const std::vector<std::string> ids = {queue("a"), queue("b", true), queue("c")};
    // Uses the engine with shortened time-outs: the last case answers after 1000 ms, well past the
    // 300 ms limit, without making the test wait for the full one.
    auto e = engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // The case is copied into the handler, which may still be sleeping on a server thread
        // after the engine has given up.
        cloud.set_handler([c](const Recorded&, httplib::Response& res) {
            if (c.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
            res.status = c.status;
            // The header says JSON even for the HTML and plain text bodies, so the engine has to
            // judge by the body itself.
            res.set_content(c.body, "application/json");
        });
        EXPECT_FALSE(e->_flush());
        // Nothing leaves the queue in any case, so one set of ids serves the whole loop.
        EXPECT_EQ(column("SELECT event_id FROM outbox ORDER BY id"), ids);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox_rejected"), 0);
        EXPECT_EQ(e->request_refusals().count, 0u);  // not known to be refused
    }
}

// Once splitting has begun, a failure that is no refusal must end the pass. Going on would set
// events aside on the word of a service that is not working properly.
TEST_F(OutboxTest, AFailureWhileHalvingStopsThePassAndKeepsTheRest) {
    const std::vector<std::string> ids = {queue("a"), queue("b", true), queue("c"), queue("d")};
    // The whole batch is refused; then either the empty batch or the first
    // half meets a 503, and every later batch would be refused.
    struct Case {
        const char* name;
        int empty_status, later_status;
    } cases[] = {{"the empty batch", 503, 400}, {"the first half", 200, 503}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        cloud.set_handler([&calls, c](const Recorded& r, httplib::Response& res) {
            const std::size_t n = r.json()["events"].size();
            // Request 1 with all four events gets 400. After that an empty batch gets empty_status
            // and any other batch later_status. In the first case the pass ends at the empty
            // batch; in the second that gets 200 and the first half meets the 503.
            res.status = ++calls == 1 && n == 4 ? 400 : n == 0 ? c.empty_status : c.later_status;
            res.set_content(res.status == 200 ? R"({"ok":true})" : R"({"error":"x"})", "application/json");
        });
        auto e = engine();
        EXPECT_FALSE(e->_flush());
        // No batch with events was accepted, so all four must still be there in their old order.
        EXPECT_EQ(column("SELECT event_id FROM outbox ORDER BY id"), ids);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox_rejected"), 0);
    }
}

// Queuing a refused event again must send what is stored now, not the payload that was refused. A
// delete has no row to read from, so it goes back with its old contents.
TEST_F(OutboxTest, QueuingAgainRebuildsFromTheCurrentRows) {
    // A document with one line, its customer and a service, each refused.
    insert_doc(*db, doc("doc-1"));
    SQLite::Statement(*db,
                      "INSERT INTO customers (customer_id, first_name, last_name, created_at,"
                      " updated_at) VALUES ('cust-doc-1', 'JOHN', 'DOE', 't', 't')")
        .exec();
    SQLite::Statement(*db,
                      "INSERT INTO invoice_lines (invoice_id, service, price, discount,"
                      " remote_item_id) VALUES ('doc-1', 'Smog Test', 30, 0, 'line-1')")
        .exec();
    Json services = store::get_services(*db);
    services["Smog Test"]["service_id"] = "svc-1";
    store::set_services(*db, services);
    // Queues three events from the rows above: the document, its line and its customer. With the
    // two service events that makes the five expected in outbox_rejected.
    sync::enqueue_document(*db, "doc-1");
    sync::enqueue(*db, "service", "upsert",
                  sync::service_upsert_payload("Smog Test", services["Smog Test"]));
    // No such service is stored, so this event can be queued again just from its own payload.
    sync::enqueue(*db, "service", "delete", Json{{"service_id", "svc-gone"}, {"name", "Old Wash"}});
    refuse_every_event(cloud, 400);
    ASSERT_TRUE(engine()->_flush());
    ASSERT_EQ(count(*db, "SELECT COUNT(*) FROM outbox_rejected"), 5);

    // Saved again here after the refusal.
    SQLite::Statement(*db, "UPDATE invoices SET amount_cents = 7777, notes = 'newer'").exec();
    SQLite::Statement(*db, "UPDATE invoice_lines SET price = 45.5, discount = 5").exec();
    SQLite::Statement(*db, "UPDATE customers SET phone = '8055550199'").exec();
    // The list is a local copy, so the new price counts only once set_services() has written it
    // back.
    services["Smog Test"]["price"] = 59.5;
    store::set_services(*db, services);

    // The list is read once before the loop, so requeuing, which removes rows from
    // outbox_rejected, does not disturb the iteration.
    for (const store::RejectedEvent& r : store::list_rejected_events(*db)) {
        SCOPED_TRACE(r.entity + "/" + r.action);
        sync::RequeueResult q = sync::requeue_rejected_event(*db, r.id);
        ASSERT_TRUE(q.ok) << q.error;
        // The rebuilt event gets an id of its own and is not a resend of the refused one.
        EXPECT_NE(q.event_id, r.event_id);
    }
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox_rejected"), 0);
    // Keyed by entity and action. The five events have five different keys, so a size of 5 means
    // that each came back and none replaced another.
    std::map<std::string, Json> queued;
    SQLite::Statement q(*db, "SELECT entity || '/' || action, payload FROM outbox ORDER BY id");
    while (q.executeStep()) queued[q.getColumn(0).getString()] = Json::parse(q.getColumn(1).getString());
    ASSERT_EQ(queued.size(), 5u);
    EXPECT_EQ(queued["invoice/upsert"]["amount_cents"], 7777);
    EXPECT_EQ(queued["invoice/upsert"]["notes"], "newer");
    EXPECT_EQ(queued["invoice_item/upsert"]["item_id"], "line-1");
    // Rows hold dollars and payloads cents: 45.5 becomes 4550 and the discount of 5 becomes 500.
    EXPECT_EQ(queued["invoice_item/upsert"]["price"], 4550);
    EXPECT_EQ(queued["invoice_item/upsert"]["discount"], 500);
    EXPECT_EQ(queued["customer/upsert"]["phone"], "805-555-0199");
    EXPECT_EQ(queued["customer/upsert"]["name"], "JOHN DOE");
    EXPECT_EQ(queued["service/upsert"]["default_price_cents"], 5950);
    EXPECT_EQ(queued["service/delete"], (Json{{"service_id", "svc-gone"}, {"name", "Old Wash"}}));
}

// An upsert cannot be rebuilt once its row is gone. The attempt must then change nothing: the
// event stays set aside, and nothing half-built enters the outbox.
TEST_F(OutboxTest, QueuingAgainARecordThatIsGoneKeepsItSetAside) {
    insert_doc(*db, doc("doc-gone"));
    sync::enqueue(*db, "invoice", "upsert", sync::invoice_payload(sync::load_invoice_fields(*db, "doc-gone")));
    refuse_every_event(cloud, 422);
    ASSERT_TRUE(engine()->_flush());
    SQLite::Statement(*db, "DELETE FROM invoices").exec();
    auto rejected = store::list_rejected_events(*db);
    ASSERT_EQ(rejected.size(), 1u);
    sync::RequeueResult r = sync::requeue_rejected_event(*db, rejected[0].id);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "the document is no longer stored");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox_rejected"), 1);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox"), 0);
    // An id that is not in the table is reported as a failure too.
    EXPECT_FALSE(sync::requeue_rejected_event(*db, rejected[0].id + 100).ok);
    // An event that can no longer be rebuilt leaves the list by being deleted explicitly.
    store::delete_rejected_event(*db, rejected[0].id);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox_rejected"), 0);
}

// Deletes the service does not have yet are repeated with each flush. A 2xx or a 404 ends one,
// since the record is gone either way, while a 503 keeps it for the next pass.
TEST_F(OutboxTest, PendingDeletesAreSentEachPassUntilTheServiceHasThem) {
    // Recording the delete already counts as one attempt, so the 503 in the first pass brings it
    // to the 2 checked below.
    store::add_pending_delete(*db, store::kDeleteInvoice, "doc-9", "offline");
    store::add_pending_delete(*db, store::kDeleteCustomer, "cust-9", "offline");
    // The handler holds this map by reference, so changing an entry later changes the service's
    // answer without installing a new handler.
    std::map<std::string, int> answer = {{"/v1/invoices/doc-9", 503}, {"/v1/customers/cust-9", 404}};
    cloud.set_handler([&answer](const Recorded& r, httplib::Response& res) {
        auto it = answer.find(r.path);
        res.status = it == answer.end() ? 200 : it->second;
        res.set_content("{}", "application/json");
    });
    auto e = engine();
    EXPECT_TRUE(e->_flush());  // nothing queued: the pass still sends the deletes
    ASSERT_EQ(cloud.requests_to("/v1/invoices/").size(), 1u);
    EXPECT_EQ(cloud.requests_to("/v1/invoices/")[0].method, "DELETE");
    EXPECT_EQ(cloud.requests_to("/v1/customers/").size(), 1u);
    // 404 ends the customer's; the refused one stays with its attempts.
    auto left = store::list_pending_deletes(*db);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].record_id, "doc-9");
    EXPECT_EQ(left[0].attempts, 2);
    EXPECT_EQ(left[0].last_error, "HTTP 503");

    answer["/v1/invoices/doc-9"] = 204;
    EXPECT_TRUE(e->_flush());
    EXPECT_EQ(cloud.requests_to("/v1/invoices/").size(), 2u);
    EXPECT_TRUE(store::list_pending_deletes(*db).empty());
    EXPECT_TRUE(e->_flush());
    // Still 2 after a third pass: a finished delete is not sent again.
    EXPECT_EQ(cloud.requests_to("/v1/invoices/").size(), 2u);
}

// Until the service has a deletion, its answers may still carry the record, and applying them
// would bring back what was deleted here. The skip also covers what hangs on the record: lines of
// the document, vehicles of the customer and documents naming that customer.
TEST_F(OutboxTest, PulledUpsertsOfAPendingDeleteAreSkipped) {
    store::add_pending_delete(*db, store::kDeleteInvoice, "doc-del");
    store::add_pending_delete(*db, store::kDeleteCustomer, "cust-del");
    // Builds the same answer for both pulls. Event 5 is a document that is not deleted itself but
    // belongs to the deleted customer; event 6 has no tie to either and must get through.
    auto events = [] {
        return answer({event(1, "invoice", "upsert", Json{{"invoice_id", "doc-del"}, {"customer_name", "A B"}}),
                       event(2, "invoice_item", "upsert", Json{{"invoice_id", "doc-del"}, {"id", "l-1"}}),
                       event(3, "customer", "upsert", Json{{"customer_id", "cust-del"}, {"first_name", "C"}}),
                       event(4, "vehicle", "upsert", Json{{"customer_id", "cust-del"}, {"plate", "1X"}}),
                       event(5, "invoice", "upsert",
                             Json{{"invoice_id", "doc-of-del"}, {"customer_id", "cust-del"}}),
                       event(6, "invoice", "upsert", Json{{"invoice_id", "doc-kept"}, {"customer_name", "K"}})});
    };
    auto e = engine();
    LogCapture log;
    cloud.queue_pull(events());
    ASSERT_TRUE(e->force_pull_from_zero());
    EXPECT_EQ(column("SELECT invoice_id FROM invoices"), std::vector<std::string>{"doc-kept"});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines"), 0);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers WHERE customer_id = 'cust-del'"), 0);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM vehicles"), 0);
    // Skipped events count as handled, so the position reaches 6. The second attempt below
    // therefore has to pull from zero to see them again.
    EXPECT_EQ(store::get_last_seq(*db), 6);
    EXPECT_TRUE(log.has_prefix("[Sync] Skipped invoice/upsert: the document doc-del is deleted here"));

    // Once the service has the deletions, the same events apply again.
    ASSERT_TRUE(e->_flush());
    EXPECT_TRUE(store::list_pending_deletes(*db).empty());
    cloud.queue_pull(events());
    ASSERT_TRUE(e->force_pull_from_zero());
    // doc-del, doc-of-del and doc-kept: with the pending deletes gone, nothing holds the first two
    // back.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices"), 3);
}

// Checks the storage functions alone, without an engine or a service.
TEST(SyncQueueStore, RejectMovesTheRowAndPendingDeletesCountAttempts) {
    TempDir tmp;
    auto db = fresh_db(tmp.db_path());
    const std::string id = sync::enqueue(*db, "customer", "upsert", Json{{"customer_id", "c1"}});
    // The outbox row has its own number, separate from the event id, and rejecting goes by that
    // number. With one event queued the query needs no condition.
    const std::int64_t row = count(*db, "SELECT id FROM outbox");
    EXPECT_TRUE(store::reject_outbox_event(*db, row, 422, "{\"error\":\"x\"}"));
    // The first call moved the row, so the second finds nothing and returns false without adding
    // another rejected event.
    EXPECT_FALSE(store::reject_outbox_event(*db, row, 422, "again"));  // no longer queued
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox"), 0);
    ASSERT_EQ(store::count_rejected_events(*db), 1);
    auto r = store::get_rejected_event(*db, store::list_rejected_events(*db)[0].id);
    ASSERT_TRUE(r);
    // The move keeps the event id and the payload text as they were queued.
    EXPECT_EQ(r->event_id, id);
    EXPECT_EQ(r->payload, R"({"customer_id":"c1"})");
    EXPECT_EQ(r->status, 422);

    store::add_pending_delete(*db, store::kDeleteCustomer, "c1", "first");
    // The same kind and id again updates the existing entry: attempts go from 1 to 2 and the newer
    // error replaces the older.
    store::add_pending_delete(*db, store::kDeleteCustomer, "c1", "second");
    EXPECT_TRUE(store::is_pending_delete(*db, store::kDeleteCustomer, "c1"));
    // The kind is part of the key, so a document with the same id as a deleted customer is not
    // held back.
    EXPECT_FALSE(store::is_pending_delete(*db, store::kDeleteInvoice, "c1"));
    auto p = store::list_pending_deletes(*db);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].attempts, 2);
    EXPECT_EQ(p[0].last_error, "second");
    store::remove_pending_delete(*db, store::kDeleteCustomer, "c1");
    EXPECT_TRUE(store::list_pending_deletes(*db).empty());
}

}  // namespace
