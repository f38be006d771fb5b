// Every statement of a save, a pull and a wipe made to fail in turn: what
// fails leaves nothing half-done, and the next attempt ends exactly where a
// run without faults ends.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "documents/doc_store.h"
#include "store/wipe.h"
#include "state_dump.h"
#include "store/db.h"
#include "sync/engine.h"

using namespace velmora;
using robust::state_dump;
using Json = nlohmann::ordered_json;

namespace {

// Makes a save, a pull and a wipe fail at one SQL statement at a time and compares the database
// they leave with that of a run without faults. A test supplies how to prepare a database, the
// operation and, where partial progress is allowed, a retry. The operation first runs on a clean
// database, which gives the number of statements and the expected end state; then statement 1, 2
// and so on fails, each time on a newly prepared database. States are compared as text dumps with
// random ids and times masked, so two separate runs can be equal.
class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Static because SetUp later points TEMP into this test's folder, which TearDown removes.
        // Where the library reads TEMP, asking again in the next test could give a folder that is
        // gone.
        static const std::filesystem::path base = std::filesystem::temp_directory_path();
        dir_ = base / ("velmora-faults-" + std::to_string(rd()));
        std::filesystem::create_directories(dir_ / "tmp");
        ::setenv("APPDATA", (dir_ / "roaming").c_str(), 1);
        ::setenv("LOCALAPPDATA", (dir_ / "local").c_str(), 1);
        ::setenv("TEMP", (dir_ / "tmp").c_str(), 1);
    }
    void TearDown() override {
        std::printf("[faults] %ld statement faults injected\n", faults_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Schema first, then migrations, then the test's own rows. A ":memory:" database starts empty,
    // so nothing a failed run left behind reaches the next value of n.
    store::DbPtr fresh(const std::function<void(store::Db&)>& prepare) {
        auto db = store::get_db(":memory:");
        store::init_db(*db);
        store::migrate_db(*db);
        if (prepare) prepare(*db);
        return db;
    }

    // Runs `op` once without faults, then once per statement it takes with
    // that statement failing. `op` returns false (or throws) on failure.
    void every_statement_fails(const std::function<void(store::Db&)>& prepare,
                               const std::function<bool(store::Db&)>& op,
                               const std::function<bool(store::Db&)>& retry,
                               bool every_document_has_lines = true) {
        auto clean = fresh(prepare);
        // 0 matches no statement: the run is counted but nothing fails. Statements are numbered
        // from 1 in the loop below.
        clean->fail_nth_statement(0);
        ASSERT_TRUE(op(*clean));
        const long statements = clean->statements_started();
        clean->stop_fault_injection();
        const std::string expected = state_dump(*clean);
        // Guards the loop itself: if the counter stayed near 0, the loop would hardly run and the
        // test would pass without proving anything.
        ASSERT_GT(statements, 3);

        for (long n = 1; n <= statements; ++n) {
            SCOPED_TRACE("statement " + std::to_string(n) + " of " + std::to_string(statements));
            auto db = fresh(prepare);
            const std::string before = state_dump(*db);
            db->fail_nth_statement(n);
            bool ok = false;
            try {
                ok = op(*db);
            } catch (const std::exception&) {
                ok = false;
            }
            // Statement n must really have been reached. A run that took fewer statements than the
            // clean one would otherwise count as a fault survived.
            ASSERT_TRUE(db->fault_injected());
            // Injection has to end here, since the checks and the second attempt below run
            // statements of their own.
            db->stop_fault_injection();
            ++faults_;
            EXPECT_EQ(robust::scalar(*db, "SELECT COUNT(*) FROM pragma_integrity_check "
                                          "WHERE integrity_check <> 'ok'"), 0);
            EXPECT_TRUE(db->getHandle() && sqlite3_get_autocommit(db->getHandle()))
                << "a transaction was left open";
            // The second flag, lines_queued, is off: the prepared document had its outbox emptied,
            // and pulled lines have no queued event to look for.
            EXPECT_EQ(robust::broken_links(*db, {every_document_has_lines, false}), std::vector<std::string>{});
            // An operation may absorb a failed statement and still report success, but then its
            // result must equal the clean run's in full.
            if (ok) {
                EXPECT_EQ(state_dump(*db), expected) << "reported success with a different result";
                continue;
            }
            // Without a separate retry the operation is all or nothing, so a failure must leave
            // the state from before it. With one, chunks stored before the fault may stay and only
            // the end state counts.
            if (retry == nullptr) {
                EXPECT_EQ(state_dump(*db), before) << "half-done";
            }
            ASSERT_TRUE((retry ? retry : op)(*db));
            EXPECT_EQ(state_dump(*db), expected) << "the next attempt ended elsewhere";
        }
    }

    std::filesystem::path dir_;
    long faults_ = 0;
};

documents::LineRecord line(const std::string& service, double price, const std::string& plate) {
    documents::LineRecord l;
    l.service = service;
    l.price = price;
    l.result = "Pass";
    l.plate = plate;
    l.vin = "1HGCM82633A004352";
    l.make = "HONDA";
    return l;
}

documents::FormRecord charge_form() {
    documents::FormRecord f;
    f.first = "JANE";
    f.last = "ROE";
    f.company = "ACME FLEET";
    f.phone = "805-555-0100";
    f.date = "2024-03-05";
    f.pay = "CHARGE";
    f.notes = "two cars";
    return f;
}

// Leaves one document that counts as already synced and hands its id back, so that a later save
// can edit it.
void save_existing(store::Db& db, std::string* id) {
    std::vector<documents::LineRecord> lines{line("Smog Test", 40, "7ABC123")};
    *id = documents::save_document(db, charge_form(), lines, true, "").invoice_id;
    // As after a push and the pull that confirmed it.
    db.exec("DELETE FROM outbox");
    // Goes with the emptied outbox: broken_links reports an unsynced local document that has no
    // queued event, and synced = 1 takes this one out of that check.
    db.exec("UPDATE invoices SET synced = 1");
}

}  // namespace

TEST_F(FaultTest, NewChargeInvoiceIsWholeOrAbsent) {
    auto op = [](store::Db& db) {
        std::vector<documents::LineRecord> lines{line("Smog Test", 40, "7ABC123"),
                                             line("Truck Check", 25.5, "8XYZ999")};
        documents::save_document(db, charge_form(), lines, false, "");
        return true;
    };
    every_statement_fails(nullptr, op, nullptr);
    EXPECT_GT(faults_, 10);
}

TEST_F(FaultTest, EditedEstimateTurnedInvoiceIsWholeOrAsBefore) {
    static std::string id;
    // Each prepared database gets its own document id. The static variable carries the latest one
    // from prepare to op, which runs on that same database.
    auto prepare = [](store::Db& db) { save_existing(db, &id); };
    auto op = [](store::Db& db) {
        std::vector<documents::LineRecord> lines{line("Smog Test", 40, "7ABC123"),
                                             line("Smog Test", 30, "5DEF456")};
        documents::save_document(db, charge_form(), lines, false, id);
        return true;
    };
    every_statement_fails(prepare, op, nullptr);
}

namespace {

Json ev(std::int64_t seq, const char* entity, const char* action, Json payload) {
    return Json{{"seq", seq}, {"entity", entity}, {"action", action}, {"payload", std::move(payload)}};
}

// One answer touching every rule, in chunks of three events.
Json pull_answer() {
    Json a = Json::array();
    a.push_back(ev(1, "customer", "upsert",
                   {{"customer_id", "c-1"}, {"first_name", "ANN"}, {"last_name", "LEE"},
                    {"phone", "8055550111"}}));
    a.push_back(ev(2, "service", "upsert", {{"service_id", "s-1"}, {"name", "Smog Test"}, {"price", 50}}));
    // With chunks of three, this invoice ends the first chunk (1 to 3) and its item opens the
    // second (4 to 6), so a fault can fall between a document and its line.
    a.push_back(ev(3, "invoice", "upsert",
                   {{"invoice_id", "m-1"}, {"invoice_number", 7}, {"customer_id", "c-1"},
                    {"customer_name", "ANN LEE"}, {"status", "PAID"}, {"amount_cents", 5000},
                    {"invoice_date", "2024-03-01"}, {"plate", "1AAA111"}}));
    a.push_back(ev(4, "invoice_item", "upsert",
                   {{"id", "it-1"}, {"invoice_id", "m-1"}, {"service", "Smog Test"}, {"price", 5000}}));
    a.push_back(ev(5, "vehicle", "upsert",
                   {{"vehicle_id", "v-1"}, {"customer_id", "c-1"}, {"plate", "1AAA111"},
                    {"vin", "1HGCM82633A004352"}}));
    a.push_back(ev(6, "customer", "upsert",
                   {{"customer_id", "c-2"}, {"company_name", "BETA CO"}}));
    a.push_back(ev(7, "invoice", "upsert",
                   {{"invoice_id", "m-2"}, {"invoice_number", 8}, {"customer_id", "c-2"},
                    {"customer_name", "BETA CO"}, {"status", "CHARGE"}, {"amount_cents", 2500}}));
    a.push_back(ev(8, "invoice_item", "upsert",
                   {{"id", "it-2"}, {"invoice_id", "m-2"}, {"service", "Truck Check"}, {"price", 2500}}));
    a.push_back(ev(9, "service", "delete", {{"service_id", "s-1"}, {"name", "Smog Test"}}));
    a.push_back(ev(10, "invoice", "delete", {{"invoice_id", "m-2"}}));
    return a;
}

// What the next pull would bring: the events after the stored position.
bool pull_pass(store::Db& db) {
    Json events = Json::array();
    const std::int64_t since = store::get_last_seq(db);
    // A retry resumes from what is stored: with position 3, events 4 to 10 are handed over; with
    // position 0, all ten are.
    for (const Json& e : pull_answer())
        if (e["seq"].get<std::int64_t>() > since) events.push_back(e);
    sync::apply_pull_events(db, events, since, 3);
    return true;
}

}  // namespace

TEST_F(FaultTest, PullPositionNeverPassesWhatWasApplied) {
    // A pulled document's items come at the end of the answer, so between
    // chunks it may lack them; the position then stays where it was.
    every_statement_fails(nullptr, pull_pass, pull_pass, false);
}

TEST_F(FaultTest, AccountSwitchWipeIsWholeOrAbsent) {
    auto prepare = [](store::Db& db) {
        std::string id;
        save_existing(db, &id);
        std::vector<documents::LineRecord> lines{line("Smog Test", 40, "7ABC123")};
        documents::save_document(db, charge_form(), lines, false, id);
        // By now there is a document, an edit saved after the outbox was emptied and a pull
        // position, so a wipe that stops partway has plenty to leave behind.
        store::set_last_seq(db, 42);
    };
    auto op = [](store::Db& db) { return store::account_switch_wipe(db); };
    every_statement_fails(prepare, op, nullptr);
}
