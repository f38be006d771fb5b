// This computer's own changes against what it pulls: a start never undoes
// them, a change still queued keeps pulled upserts aside until the service's
// order settles them, and a document made here takes a later edit.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/marks.h"
#include "store/records.h"
#include "store/settings.h"
#include "store/sync_queue.h"
#include "store/wipe.h"
#include "support.h"
#include "sync/account_upgrade.h"
#include "sync/engine.h"
#include "sync/outbox.h"
#include "sync/payloads.h"

using namespace velmora;
using namespace velmora::synctest;
using sync::Json;

namespace {

class MarksTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = fresh_db(tmp.db_path());
        creds.set({"tok-123", "comp-1", "Shop", "clerk", "s3cret-pw"});
        engine = std::make_unique<sync::SyncEngine>(engine_config(tmp.db_path(), cloud.base(), creds));
    }
    // The service numbers each pushed event from `next_seq` on (or answers
    // without numbers), and refuses events whose entity is in `refuse`.
    void serve_push(bool numbered, std::int64_t* next_seq, std::string refuse = "") {
        cloud.set_handler([=](const Recorded& r, httplib::Response& res) {
            if (r.path != "/v1/sync/push") {
                res.set_content(R"({"events":[]})", "application/json");
                return;
            }
            Json body = Json::parse(r.body);
            Json seqs = Json::object();
            for (const Json& e : body["events"]) {
                if (!refuse.empty() && e["entity"] == refuse) {
                    res.status = 400;
                    res.set_content(R"({"error":"refused"})", "application/json");
                    return;
                }
                seqs[e["event_id"].get<std::string>()] = (*next_seq)++;
            }
            Json a{{"ok", true}};
            if (numbered) a["seqs"] = seqs;
            res.set_content(a.dump(), "application/json");
        });
    }
    void pull(std::initializer_list<Json> events, std::int64_t since = -1) {
        cloud.set_handler(nullptr);
        cloud.queue_pull(answer(events));
        if (since >= 0) store::set_last_seq(*db, since);
        ASSERT_TRUE(engine->_pull());
    }
    void change_phone_here(const std::string& cid, const std::string& phone) {
        store::WriteGroup g(*db);
        store::CustomerFields c;
        c.first_name = "ANN";
        c.phone = store::format_phone(phone);
        store::upsert_customer(*db, c, 0, cid);
        Json p{{"customer_id", cid}, {"first_name", "ANN"}, {"phone", phone}};
        sync::enqueue(*db, "customer", "upsert", p);
        g.commit();
    }
    std::string phone(const std::string& cid) {
        return text(*db, "SELECT phone FROM customers WHERE customer_id='" + cid + "'");
    }
    static Json customer(std::int64_t seq, const std::string& phone) {
        return event(seq, "customer", "upsert", Json{{"customer_id", "c1"}, {"first_name", "ANN"}, {"phone", phone}});
    }

    TempDir tmp;
    FakeCloud cloud;
    sync::StaticCredentials creds;
    store::DbPtr db;
    std::unique_ptr<sync::SyncEngine> engine;
};

// Changed here after the pull of seq 5, sent, then pulled from zero again
// (the service leaves this computer's own event out): the change stays; a
// later edit of another computer wins over it.
TEST_F(MarksTest, APullFromZeroNeverUndoesAnOwnChange) {
    for (bool numbered : {true, false}) {
        SCOPED_TRACE(numbered ? "the service numbers the push" : "no numbers in the answer");
        ASSERT_TRUE(store::clear_local_database_wipe(*db, nullptr));
        pull({customer(5, "8055550001")});
        change_phone_here("c1", "8055550002");
        std::int64_t next = 7;
        serve_push(numbered, &next);
        ASSERT_TRUE(engine->_flush());
        LogCapture log;
        pull({customer(5, "8055550001")}, 0);
        EXPECT_EQ(phone("c1"), "805-555-0002");
        EXPECT_TRUE(log.has_prefix("[Sync] SKIP older than own change — customer:c1 seq=5"));
        pull({customer(5, "8055550001"), customer(9, "8055550003")}, 0);
        EXPECT_EQ(phone("c1"), "805-555-0003");
    }
}

// Pulled while the change is still queued: kept aside, then settled by the
// service's number of the change (or dropped without one).
TEST_F(MarksTest, UpsertsPulledWhileTheChangeIsQueuedWaitForItsNumber) {
    struct Case {
        const char* what;
        bool numbered;
        std::int64_t own_seq;  // the number the service gives the change
        const char* phone;
    } cases[] = {
        {"stored before the kept one: the kept one is later and wins", true, 7, "805-555-0008"},
        {"stored after the kept one: the change wins", true, 9, "805-555-0002"},
        {"no number: the change wins", false, 7, "805-555-0002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(store::clear_local_database_wipe(*db, nullptr));
        pull({customer(5, "8055550001")});
        change_phone_here("c1", "8055550002");
        LogCapture log;
        pull({customer(8, "8055550008")});
        EXPECT_EQ(phone("c1"), "805-555-0002");
        EXPECT_TRUE(log.has_prefix("[Sync] KEPT until the own change is sent — customer:c1 seq=8"));
        std::int64_t next = c.own_seq;
        serve_push(c.numbered, &next);
        ASSERT_TRUE(engine->_flush());
        EXPECT_EQ(phone("c1"), c.phone);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM kept_upserts"), 0);
        // And a start keeps what was decided.
        pull({customer(5, "8055550001"), customer(8, "8055550008")}, 0);
        EXPECT_EQ(phone("c1"), c.phone);
    }
}

// A change the service refuses is set aside and no longer counts: the
// record takes what was pulled meanwhile, and later pulls as before.
TEST_F(MarksTest, ARefusedChangeNoLongerCounts) {
    pull({customer(5, "8055550001")});
    change_phone_here("c1", "8055550002");
    pull({customer(8, "8055550008")});
    std::int64_t next = 10;
    serve_push(true, &next, "customer");
    ASSERT_TRUE(engine->_flush());
    EXPECT_EQ(store::count_rejected_events(*db), 1);
    EXPECT_EQ(phone("c1"), "805-555-0008");
    pull({customer(5, "8055550001"), customer(8, "8055550008")}, 0);
    EXPECT_EQ(phone("c1"), "805-555-0008");
}

// The price list is keyed by name: the same service has another id on
// the computer that made it.
TEST_F(MarksTest, AServiceChangedHereKeepsItsPriceOverOlderEventsOfItsName) {
    const Json older = event(3, "service", "upsert",
                             Json{{"service_id", "svc-demo"}, {"name", "Smog Test"}, {"default_price_cents", 5175}});
    pull({older});
    {
        store::WriteGroup g(*db);
        Json list = store::get_services(*db);
        list["Smog Test"]["price"] = 54.99;
        store::set_services(*db, list);
        sync::enqueue(*db, "service", "upsert",
                      Json{{"service_id", "svc-here"}, {"name", "Smog Test"}, {"default_price_cents", 5499}});
        g.commit();
    }
    std::int64_t next = 4;
    serve_push(true, &next);
    ASSERT_TRUE(engine->_flush());
    pull({older}, 0);
    EXPECT_DOUBLE_EQ(store::get_services(*db)["Smog Test"]["price"].get<double>(), 54.99);
}

// A document made here takes another computer's later edit, fields and
// lines, and never an older one; its number is kept when the edit has none,
// and its status is the edit's, as on every other computer.
TEST_F(MarksTest, ADocumentMadeHereTakesALaterEditOnly) {
    insert_doc(*db, doc("mine").with("plate", "1MINE11"));
    SQLite::Statement(*db, "UPDATE invoices SET invoice_number = 12 WHERE invoice_id = 'mine'").exec();
    SQLite::Statement(*db,
                      "INSERT INTO invoice_lines (invoice_id, service, price, remote_item_id)"
                      " VALUES ('mine', 'Smog Test', 30, 'l-mine')")
        .exec();
    sync::enqueue(*db, "invoice", "upsert", Json{{"invoice_id", "mine"}});
    std::int64_t next = 6;
    serve_push(true, &next);
    ASSERT_TRUE(engine->_flush());
    auto edit = [](std::int64_t seq, const char* notes) {
        return event(seq, "invoice", "upsert",
                     Json{{"invoice_id", "mine"}, {"customer_name", "ANN"}, {"notes", notes}, {"status", "DRAFT"}});
    };
    auto line = [](std::int64_t seq, double price) {
        return event(seq, "invoice_item", "upsert", Json{{"invoice_id", "mine"}, {"id", "l-mine"}, {"price", price}});
    };
    pull({edit(4, "older"), line(5, 99)}, 0);
    EXPECT_EQ(text(*db, "SELECT notes FROM invoices WHERE invoice_id='mine'"), "");
    EXPECT_EQ(text(*db, "SELECT price FROM invoice_lines WHERE remote_item_id='l-mine'"), "30.0");
    pull({edit(8, "later"), line(9, 45)}, 0);
    EXPECT_EQ(text(*db, "SELECT notes || '|' || invoice_number || '|' || from_mobile || '|' || status"
                        " FROM invoices WHERE invoice_id='mine'"),
              "later|12|0|DRAFT");
    EXPECT_EQ(text(*db, "SELECT price FROM invoice_lines WHERE remote_item_id='l-mine'"), "45.0");
}

// A document's event that lists its lines removes the others, also lines
// still waiting for it; an event without the list removes nothing.
TEST_F(MarksTest, ADocumentsListedLinesRemoveTheOthers) {
    auto doc_event = [](std::int64_t seq, std::optional<Json> ids) {
        Json p{{"invoice_id", "D"}, {"customer_name", "ANN"}};
        if (ids) p["item_ids"] = *ids;
        return event(seq, "invoice", "upsert", p);
    };
    auto item = [](std::int64_t seq, const char* id) {
        return event(seq, "invoice_item", "upsert", Json{{"invoice_id", "D"}, {"id", id}, {"price", 10}});
    };
    // "early" waits for the document, which does not list it.
    pull({item(1, "early"), doc_event(2, Json::array({"a", "b"})), item(3, "a"), item(4, "b"), item(5, "c")});
    EXPECT_EQ(text(*db, "SELECT group_concat(remote_item_id) FROM (SELECT remote_item_id FROM invoice_lines"
                        " ORDER BY remote_item_id)"),
              "a,b,c");
    pull({doc_event(6, std::nullopt)});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines"), 3);
    pull({doc_event(7, Json::array({"b"}))});
    EXPECT_EQ(text(*db, "SELECT group_concat(remote_item_id) FROM invoice_lines"), "b");
}

// Made here, saved with its lines, then sent again for its number alone
// (a field change that lists no lines): another computer's edit stored
// between the two still takes a line away and changes a price here, as it
// does everywhere; the fields stay this computer's, sent after the edit.
TEST_F(MarksTest, AChangeOfTheFieldsAloneKeepsNoLineOfAnOlderEdit) {
    insert_doc(*db, doc("mine"));
    SQLite::Statement(*db,
                      "INSERT INTO invoice_lines (invoice_id, service, price, remote_item_id)"
                      " VALUES ('mine', 'Smog Test', 30, 'l1'), ('mine', 'Retest', 20, 'l2')")
        .exec();
    sync::enqueue_document(*db, "mine");
    std::int64_t next = 3;
    serve_push(true, &next);
    ASSERT_TRUE(engine->_flush());
    // The number repair's event, still queued when the edit is pulled.
    sync::enqueue(*db, "invoice", "upsert", Json{{"invoice_id", "mine"}, {"notes", "here"}});
    pull({event(10, "invoice", "upsert",
                Json{{"invoice_id", "mine"}, {"notes", "there"}, {"item_ids", Json::array({"l1"})}}),
          event(11, "invoice_item", "upsert", Json{{"invoice_id", "mine"}, {"id", "l1"}, {"price", 35}})});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines"), 2) << "kept aside while the repair is queued";
    next = 12;
    serve_push(true, &next);
    ASSERT_TRUE(engine->_flush());
    EXPECT_EQ(text(*db, "SELECT group_concat(remote_item_id || '=' || price) FROM invoice_lines"), "l1=35.0");
    // Pulled from zero again: the same.
    pull({event(10, "invoice", "upsert",
                Json{{"invoice_id", "mine"}, {"notes", "there"}, {"item_ids", Json::array({"l1"})}}),
          event(11, "invoice_item", "upsert", Json{{"invoice_id", "mine"}, {"id", "l1"}, {"price", 35}})},
         0);
    EXPECT_EQ(text(*db, "SELECT group_concat(remote_item_id || '=' || price) FROM invoice_lines"), "l1=35.0");
}

// A file from before line lists had marks: its documents' marks count for
// their line lists, once.
TEST_F(MarksTest, OldDocumentMarksCountForTheirLineListsOnce) {
    SQLite::Statement(*db, "DELETE FROM sync_state WHERE key = 'line_list_marks'").exec();
    store::raise_record_mark(*db, "invoice:old", 5);
    store::migrate_db(*db);
    store::raise_record_mark(*db, "invoice:new", 9);
    store::migrate_db(*db);
    const auto marks = store::record_marks(*db);
    EXPECT_EQ(marks.at("lines:old"), 5);
    EXPECT_EQ(marks.count("lines:new"), 0u) << "a later change of the fields alone is no line list";
}

// Fleet accounts arrive from the other computers: the details by name
// (never a balance), payments once by their id, whatever pulls them again;
// the balance is the charges held less the payments.
TEST_F(MarksTest, PulledAccountsAndPaymentsGiveOneBalance) {
    insert_doc(*db, doc("chg").with("payment", "Charge").with("company", "acme fleet").with("status", "PAID"));
    auto account = [](std::int64_t seq, const char* city) {
        return event(seq, "account", "upsert",
                     Json{{"company_name", "acme fleet"}, {"city", city}, {"status", "Inactive"}, {"tax_exempt", 1},
                          {"require_po", true}, {"payment_types", Json::array({"CASH", 5})},
                          {"custom_pricing", Json{{"Smog Test", 45}, {"bad", "x"}}}, {"total_owed", 999}});
    };
    auto payment = [](std::int64_t seq, const char* id, std::int64_t cents) {
        return event(seq, "account_payment", "upsert",
                     Json{{"payment_id", id}, {"account_name", "ACME FLEET"}, {"amount_cents", cents},
                          {"date", "2026-12-20"}, {"note", "check"}});
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "pulled again from zero" : "first pull");
        pull({account(3, "OXNARD"), payment(4, "p1", 2000), payment(5, "p2", 500)}, 0);
        EXPECT_EQ(store::stored_balance(*db, "ACME FLEET"), 5000 - 2500);
        EXPECT_EQ(store::derived_balance(*db, "ACME FLEET"), 5000 - 2500);
    }
    EXPECT_EQ(text(*db, "SELECT city || '|' || account_status || tax_exempt || require_po || '|' || payment_types"
                        " || '|' || custom_pricing FROM accounts WHERE company_name = 'ACME FLEET'"),
              R"(OXNARD|Inactive11|["CASH"]|{"Smog Test":45})");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM account_payments"), 2);
}

// An account saved here is not undone by an older pulled edit of it.
TEST_F(MarksTest, AnAccountSavedHereKeepsItsLaterDetails) {
    db->exec("INSERT INTO accounts (company_name, city, updated_at) VALUES ('ACME', 'HERE', 't')");
    sync::enqueue(*db, "account", "upsert", Json{{"company_name", "ACME"}, {"city", "HERE"}});
    std::int64_t next = 9;
    serve_push(true, &next);
    ASSERT_TRUE(engine->_flush());
    pull({event(4, "account", "upsert", Json{{"company_name", "acme"}, {"city", "OLDER"}})}, 0);
    EXPECT_EQ(text(*db, "SELECT city FROM accounts"), "HERE");
    pull({event(12, "account", "upsert", Json{{"company_name", "acme"}, {"city", "LATER"}})}, 0);
    EXPECT_EQ(text(*db, "SELECT city FROM accounts"), "LATER");
}

// A file of the older ledger: its payments of charged accounts become this
// computer's payments, queued once; run again, nothing changes.
TEST_F(MarksTest, TheOldLedgerIsTakenOverOnce) {
    insert_doc(*db, doc("chg").with("payment", "CHARGE").with("company", "ACME"));
    db->exec("DELETE FROM sync_state WHERE key = 'account_ledger_derived'");
    db->exec("UPDATE accounts SET total_owed = 12.34");
    db->exec(
        "INSERT INTO account_history (company_name, entry_date, type, amount, note, invoice_id) VALUES"
        " ('ACME', '2024-05-01', 'charge', 50, '', 'chg'), ('ACME', '2024-05-02', 'payment', 20, 'check 7', ''),"
        " ('ACME', '2024-05-03', 'reversal', 50, '', 'chg'), ('GONE CO', '2024-05-02', 'payment', 9, '', '')");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        if (run) db->exec("DELETE FROM sync_state WHERE key = 'account_ledger_derived'");
        LogCapture log;
        sync::upgrade_old_account_rows(*db);
        EXPECT_EQ(store::stored_balance(*db, "ACME"), 5000 - 2000);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM account_payments"), 1);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox WHERE entity = 'account_payment'"), 1);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM account_history"), 4);  // kept for the record
        if (run == 0) {
            EXPECT_TRUE(log.has_prefix("[Accounts] ACME: balance $12.34 under the old ledger, $30.00"));
            EXPECT_TRUE(log.any_contains("GONE CO"));
        }
    }
    const Json p = Json::parse(text(*db, "SELECT payload FROM outbox WHERE entity = 'account_payment'"));
    EXPECT_EQ(p["amount_cents"], 2000);
    EXPECT_EQ(p["note"], "check 7");
    EXPECT_EQ(p["account_name"], "ACME");
}

// The payload a save queues lists the document's lines.
TEST_F(MarksTest, TheQueuedDocumentListsItsLines) {
    insert_doc(*db, doc("q"));
    SQLite::Statement(*db,
                      "INSERT INTO invoice_lines (invoice_id, service, price, remote_item_id)"
                      " VALUES ('q', 'A', 1, 'x1'), ('q', 'B', 2, 'x2')")
        .exec();
    sync::enqueue_document(*db, "q");
    const Json p = Json::parse(text(*db, "SELECT payload FROM outbox WHERE entity='invoice'"));
    EXPECT_EQ(p["item_ids"], Json::array({"x1", "x2"}));
    EXPECT_EQ(text(*db, "SELECT record_key FROM outbox WHERE entity='invoice'"), "invoice:q");
}

// A wipe forgets the high-water mark and the marks with the company.
TEST_F(MarksTest, AWipeForgetsTheMarks) {
    pull({customer(5, "8055550001")});
    change_phone_here("c1", "8055550002");
    std::int64_t next = 7;
    serve_push(true, &next);
    ASSERT_TRUE(engine->_flush());
    EXPECT_EQ(store::get_high_water(*db), 5);
    EXPECT_EQ(store::record_marks(*db).at("customer:c1"), 7);
    ASSERT_TRUE(store::account_switch_wipe(*db, nullptr));
    EXPECT_EQ(store::get_high_water(*db), 0);
    EXPECT_TRUE(store::record_marks(*db).empty());
    pull({customer(5, "8055550001")});
    EXPECT_EQ(phone("c1"), "805-555-0001");
}

}  // namespace
