// Two desktops of one shop, each with its own database and device id, sync
// through a real velmora-cloud on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "backoffice/account_data.h"
#include "cloud/test_server.h"
#include "documents/doc_store.h"
#include "integration/desktop.h"
#include "store/temp_env.h"  // tests/store

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using test_support::Desktop;
using test_support::number_of;
using test_support::save_document;

// Starts a service with one company and two desktops, a and b, that share a login but differ in
// device id and database. No test here starts a background loop: each calls flush and pull itself,
// so what has reached which desktop follows from the order of the calls.
class SyncWithCloud : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        server.create_company("shop", "pw-123", "Shop One");
        // Empty credentials are enough here, as this client is used only to log in and get the
        // token.
        sync::StaticCredentials probe;
        sync::ApiClient client({server.base_url(), "", ""}, probe);
        auto login = client.api_login("shop", "pw-123");
        ASSERT_TRUE(login.ok) << login.error;
        sync::Credentials c{login.token, login.company_id, login.company_name, "shop", "pw-123"};
        creds = c;
        a = std::make_unique<Desktop>(env.root() / "a", "DESKTOP-1001", server.base_url(), c);
        b = std::make_unique<Desktop>(env.root() / "b", "DESKTOP-2002", server.base_url(), c);
    }

    // Members are destroyed in reverse order, so the desktops go before the server they talk to
    // and the directory that holds their databases.
    test_support::TempEnv env;
    cloud::TestServer server;
    std::unique_ptr<Desktop> a, b;
    // Kept for tests that build a third desktop of the same shop.
    sync::Credentials creds;
};

}  // namespace

TEST_F(SyncWithCloud, DocumentCustomerItemsAndServiceReachTheOtherDesktop) {
    const std::string doc = store::new_uuid();
    {
        auto db = a->db();
        save_document(*db, doc);
        store::Json services = store::get_services(*db);
        // Changes only the local JSON; the new service leaves desktop A as a queued event and is
        // not written to A's own price list here.
        services["Brake Check"] = {{"price", 25.0}, {"cert_fee", 0.0}};
        sync::enqueue(*db, "service", "upsert",
                      sync::service_upsert_payload("Brake Check", services["Brake Check"]));
    }
    ASSERT_TRUE(a->sync_once());
    // B must sync after A, since its pull can bring only what A has already pushed.
    ASSERT_TRUE(b->sync_once());

    auto db = b->db();
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM invoices").getInt(), 1);
    // The document was saved with number 0, so 1 or more shows that a number came back with the
    // pull.
    EXPECT_GE(number_of(*db, doc), 1) << "number assigned by the service";
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM invoice_lines WHERE invoice_id = '" + doc + "'")
                  .getInt(),
              2);
    EXPECT_DOUBLE_EQ(
        db->execAndGet("SELECT price FROM invoice_lines WHERE service = 'Smog Test'").getDouble(),
        60.0);
    EXPECT_EQ(db->execAndGet("SELECT first_name || ' ' || last_name FROM customers").getString(),
              "ANN LEE");
    EXPECT_TRUE(store::get_services(*db).contains("Brake Check"));

    // The pushing desktop learns its number from the service's own event.
    ASSERT_TRUE(a->engine->_pull());
    auto adb = a->db();
    EXPECT_EQ(number_of(*adb, doc), number_of(*db, doc));

    // Applying everything again from zero stores nothing twice.
    ASSERT_TRUE(b->engine->force_pull_from_zero());
    // The document's two lines stay two, so replayed events update the stored rows instead of
    // adding more.
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM invoice_lines").getInt(), 2);
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM customers").getInt(), 1);
}

TEST_F(SyncWithCloud, RepairFetchesTheNumberOfAPendingDocument) {
    const std::string doc = store::new_uuid();
    {
        auto db = a->db();
        save_document(*db, doc);
    }
    // Flush alone, not sync_once(), whose pull could bring the number and leave the repair nothing
    // to do.
    ASSERT_TRUE(a->engine->_flush());
    // Desktop A never pulls; the repair asks the service for the map instead.
    sync::_repair_pending_invoice_numbers(*a->engine);
    auto db = a->db();
    EXPECT_GE(number_of(*db, doc), 1);
    // The repair also marks the row as synced, besides filling in the number.
    EXPECT_EQ(db->execAndGet("SELECT synced FROM invoices").getInt(), 1);
}

TEST_F(SyncWithCloud, DeletionOnOneDesktopRemovesTheDocumentOnTheOther) {
    const std::string doc = store::new_uuid();
    {
        auto db = a->db();
        save_document(*db, doc);
    }
    ASSERT_TRUE(a->sync_once());
    ASSERT_TRUE(b->sync_once());
    // Without this, the -1 expected at the end could mean that the document had never arrived.
    ASSERT_EQ(number_of(*b->db(), doc) > 0, true);
    // The deletion goes straight to the service through A's client, not through A's outbox, so B
    // can learn of it only from its pull.
    auto del = a->engine->client().api_delete_invoice(doc);
    ASSERT_TRUE(del.ok) << del.error;
    ASSERT_TRUE(b->engine->_pull());
    EXPECT_EQ(number_of(*b->db(), doc), -1);
}

TEST_F(SyncWithCloud, ALineDiscountKeepsItsValueOnTheNextDesktop) {
    const std::string doc = store::new_uuid();
    {
        auto db = a->db();
        // 5.00 dollars is queued as 500 cents and must be stored as 5.00 again on B. A missed
        // conversion on either side would show as 500 or 0.05.
        save_document(*db, doc, 5.00);
        // Pushed in cents.
        SQLite::Statement q(*db, "SELECT payload FROM outbox WHERE entity = 'invoice_item'");
        // Guards against a loop that finds no smog test line and so compares nothing.
        bool seen = false;
        while (q.executeStep()) {
            auto p = sync::Json::parse(q.getColumn(0).getString());
            if (p["name"] == "Smog Test") {
                EXPECT_EQ(p["discount"], 500);
                seen = true;
            }
        }
        EXPECT_TRUE(seen);
    }
    ASSERT_TRUE(a->sync_once());
    ASSERT_TRUE(b->sync_once());
    auto db = b->db();
    EXPECT_DOUBLE_EQ(
        db->execAndGet("SELECT discount FROM invoice_lines WHERE service = 'Smog Test'").getDouble(),
        5.00);
    // The fee line was saved with no discount, so the smog line's 5.00 must not spread to the
    // document's other line.
    EXPECT_DOUBLE_EQ(
        db->execAndGet("SELECT discount FROM invoice_lines WHERE service = 'Credit Card Fee'")
            .getDouble(),
        0.0);
    // And again after every start's pull from zero.
    ASSERT_TRUE(b->engine->force_pull_from_zero());
    EXPECT_DOUBLE_EQ(
        db->execAndGet("SELECT discount FROM invoice_lines WHERE service = 'Smog Test'").getDouble(),
        5.00);
}

TEST_F(SyncWithCloud, AnEventTheServiceRefusesIsSetAsideAndTheOthersArrive) {
    const std::string doc = store::new_uuid();
    {
        auto db = a->db();
        // Names no document for the item, and is queued ahead of the good ones to show that a
        // refusal does not block the events behind it.
        sync::enqueue(*db, "invoice_item", "upsert", {{"item_id", "orphan"}, {"name", "No Document"}});
        save_document(*db, doc);
    }
    ASSERT_TRUE(a->sync_once());
    {
        auto db = a->db();
        // An empty outbox means the refused event has left the queue as well, so later passes do
        // not send it again.
        EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM outbox").getInt(), 0);
        // The refused event is kept with the status the service answered, here 400.
        EXPECT_EQ(db->execAndGet("SELECT entity || ':' || status FROM outbox_rejected").getString(),
                  "invoice_item:400");
    }
    ASSERT_TRUE(b->sync_once());
    auto db = b->db();
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM invoice_lines WHERE invoice_id = '" + doc + "'")
                  .getInt(),
              2);
}

TEST_F(SyncWithCloud, ANewDesktopPullsEverythingInSmallPages) {
    std::vector<std::string> docs;
    {
        auto db = a->db();
        for (int i = 0; i < 3; ++i) {
            docs.push_back(store::new_uuid());
            // 1.25 has an exact binary form, so the SQL below can compare it with =. Only the smog
            // line of each document gets it, hence 3 of the 6 lines.
            save_document(*db, docs.back(), 1.25);
        }
    }
    while (a->db()->execAndGet("SELECT COUNT(*) FROM outbox").getInt() > 0) ASSERT_TRUE(a->engine->_flush());
    // Pages of two events: lines often arrive a page before their document.
    Desktop c(env.root() / "c", "DESKTOP-3003", server.base_url(), creds, 2);
    std::size_t pages = 0;
    // Counts the progress calls made during the pull, to show that it really ran in several pages.
    c.engine->set_on_progress([&](std::size_t) { ++pages; });
    ASSERT_TRUE(c.engine->force_pull_from_zero());
    auto db = c.db();
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM invoices").getInt(), 3);
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM invoice_lines").getInt(), 6);
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM invoice_lines WHERE discount = 1.25").getInt(), 3);
    EXPECT_GE(pages, 6u);
    // The same result as one answer of everything.
    ASSERT_TRUE(b->engine->force_pull_from_zero());
    // Both desktops must end at the same position in the event stream, whatever their page size.
    EXPECT_EQ(store::get_last_seq(*db), store::get_last_seq(*b->db()));
    EXPECT_EQ(b->db()->execAndGet("SELECT COUNT(*) FROM invoice_lines").getInt(), 6);
}

TEST_F(SyncWithCloud, PassesHeldUpByPasswordGuessingKeepTheirEventsAndTryAgain) {
    // The rules are set while the server is stopped, and c is built after the restart so that it
    // takes the running server's address.
    server.stop();
    cloud::ThrottleRules rules;
    rules.pair = {2, std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(600)};
    server.set_throttle_rules(rules);
    server.start();
    // A desktop without a token whose stored password is out of date.
    sync::Credentials stale{"", "", "", "shop", "old-password"};
    Desktop c(env.root() / "c", "DESKTOP-3003", server.base_url(), stale);
    {
        auto db = c.db();
        save_document(*db, store::new_uuid());
    }
    const int queued = c.db()->execAndGet("SELECT COUNT(*) FROM outbox").getInt();
    // With an empty queue, the later comparison with queued would hold without proving anything.
    ASSERT_GT(queued, 0);
    std::string error;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(c.engine->_flush(&error)) << i;
    // The text left after the last of the three passes must be the throttle's 429, not just a
    // wrong password.
    EXPECT_NE(error.find("429"), std::string::npos) << error;
    // Held up, not refused: everything is still queued, nothing set aside.
    EXPECT_EQ(c.db()->execAndGet("SELECT COUNT(*) FROM outbox").getInt(), queued);
    EXPECT_EQ(c.db()->execAndGet("SELECT COUNT(*) FROM outbox_rejected").getInt(), 0);

    // The right password after the wait: the next pass sends it all.
    c.creds_.set({"", "", "", "shop", "pw-123"});
    // Slightly longer than the one-second times in the rules above; an earlier try could still be
    // held up despite the right password.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(c.engine->_flush(&error)) << error;
    EXPECT_EQ(c.db()->execAndGet("SELECT COUNT(*) FROM outbox").getInt(), 0);
}

// A fleet charged at one counter and paid at the other: after one pass each,
// both hold one balance, the same open amounts and the account's details.
TEST_F(SyncWithCloud, AFleetChargedOnOneDesktopAndPaidOnTheOtherOwesTheSameOnBoth) {
    {
        auto db = a->db();
        documents::FormRecord f;
        f.first = "MARIA";
        f.last = "LOPEZ";
        f.company = "Harbor Fleet";
        f.date = "2026-12-18";
        f.pay = "CHARGE";
        // The date moves on after the first save, so 65.00 is charged on 18 December and 40.00 on
        // the 19th.
        for (double price : {65.0, 40.0}) {
            std::vector<documents::LineRecord> lines(1);
            lines[0].service = "Smog Test";
            lines[0].price = price;
            lines[0].result = "Pass";
            documents::save_document(*db, f, lines, false, "");
            f.date = "2026-12-19";
        }
    }
    ASSERT_TRUE(a->sync_once());
    ASSERT_TRUE(b->sync_once());
    {
        auto db = b->db();
        // 6500 + 4000 cents. The company was typed as Harbor Fleet, and its account is found under
        // the upper-case name.
        ASSERT_EQ(store::stored_balance(*db, "HARBOR FLEET"), 10500);
        // Leaves 10500 - 8000 = 2500 cents owing.
        backoffice::post_payment(*db, "HARBOR FLEET", 8000, "check 314", "2026-12-20");
        backoffice::Account acct;
        acct.company_name = "HARBOR FLEET";
        acct.contact_name = "Maria Lopez";
        acct.city = "Ventura";
        acct.require_po = true;
        backoffice::save_account(*db, acct);
    }
    // B goes first this time, because it holds the payment and the account details that A has to
    // pull.
    ASSERT_TRUE(b->sync_once());
    ASSERT_TRUE(a->sync_once());
    std::vector<std::string> seen;
    for (Desktop* d : {a.get(), b.get()}) {
        auto db = d->db();
        EXPECT_EQ(store::stored_balance(*db, "HARBOR FLEET"), 2500);
        // Puts balance, open amounts and account details into one string per desktop, so a single
        // comparison covers them all.
        std::string shown = backoffice::balance_text(store::stored_balance(*db, "HARBOR FLEET"));
        for (const auto& row : backoffice::account_invoices(*db, "HARBOR FLEET"))
            shown += " | " + row.date + " " + row.total + " open " + row.open;
        const auto acct = backoffice::load_account(*db, "HARBOR FLEET");
        ASSERT_TRUE(acct);
        shown += " | " + acct->contact_name + ", " + acct->city + (acct->require_po ? ", PO" : "");
        seen.push_back(shown);
    }
    // The 80.00 settles the older charge of 65.00 first, and the remaining 15.00 goes to the 40.00
    // one, leaving 25.00 open. Invoices are listed newest first.
    EXPECT_EQ(seen[0], "Balance Owed: $25.00 | 2026-12-19 $40.00 open $25.00 | 2026-12-18 $65.00 open $0.00 | "
                       "Maria Lopez, Ventura, PO");
    EXPECT_EQ(seen[1], seen[0]);
}
