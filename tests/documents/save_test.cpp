// The save transaction, loading, deleting and the look-ups over a database.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "documents/doc_store.h"
#include "entry_db_fixture.h"
#include "stub_http.h"
#include "store/accounts.h"
#include "store/records.h"
#include "sync/client.h"
#include "sync/engine.h"
#include "sync/merge.h"
#include "sync/payload.h"
#include "sync/payloads.h"

using namespace velmora;
using namespace velmora::documents;
using velmora::entry::testing::DbTest;

namespace {

// Builds a line with only the fields most tests vary; the rest keep the defaults of LineRecord.
// With plate and vin left blank, as in line("Smog Test", 60.0), the line names no vehicle, so a
// save stores none for it.
LineRecord line(const std::string& service, double price, const std::string& result = "Pass",
                const std::string& plate = "", const std::string& vin = "") {
    LineRecord l;
    l.service = service;
    l.price = price;
    l.result = result;
    l.plate = plate;
    l.vin = vin;
    return l;
}

// Every form made here is the same person with the same phone and date, so repeated saves in one
// test meet the same stored customer. The company and the payment method are left open because
// together they decide whether an issued document is a charge on an account.
FormRecord form(const std::string& company = "", const std::string& pay = "") {
    FormRecord f;
    f.first = "JANE";
    f.last = "ROE";
    f.company = company;
    f.phone = "805-555-0100";
    f.date = "2024-03-05";
    f.pay = pay;
    return f;
}

// One queued outbox row, with its payload already parsed so that tests can compare single values
// instead of JSON text.
struct Event {
    std::string entity, action;
    Json payload;
};

}  // namespace

class SaveTest : public DbTest {
protected:
    // Reads the whole queue, oldest first. Nothing here empties it between saves, so an index
    // counts from the first save of the test and not from the latest one.
    std::vector<Event> events() {
        std::vector<Event> out;
        SQLite::Statement q(*db_, "SELECT entity, action, payload FROM outbox ORDER BY id");
        while (q.executeStep())
            out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(),
                           Json::parse(q.getColumn(2).getString())});
        return out;
    }
    // Takes the value out of the optional without a check, so the document must be stored; a test
    // that expects it gone has to count rows instead.
    Json row(const std::string& id) { return *document_row(*db_, id); }
    // Gives -1.0 when the company has no account row, which keeps a missing account apart from one
    // that is settled at 0.0. The name is compared as stored, so callers pass it in capitals.
    double owed(const std::string& company) {
        SQLite::Statement q(*db_, "SELECT total_owed FROM accounts WHERE company_name=?");
        q.bind(1, company);
        return q.executeStep() ? q.getColumn(0).getDouble() : -1.0;
    }
};

TEST_F(SaveTest, CentsOfTotalsAndItemEvents) {
    std::vector<LineRecord> one{line("Smog Test", 4.35)};
    SaveResult a = save_document(*db_, form(), one, true, "");
    EXPECT_EQ(row(a.invoice_id)["amount_cents"], 435);
    std::vector<LineRecord> two{line("Smog Test", 1.15), line("Smog Test", 0.29)};
    SaveResult b = save_document(*db_, form(), two, true, "");
    EXPECT_EQ(row(b.invoice_id)["amount_cents"], 144);

    // Collected over both saves, so the list also shows that the items are queued in the order of
    // their lines.
    std::vector<std::int64_t> prices;
    for (const auto& e : events())
        if (e.entity == "invoice_item") prices.push_back(e.payload["price"].get<std::int64_t>());
    EXPECT_EQ(prices, (std::vector<std::int64_t>{435, 115, 29}));
}

// Saves one issued document whose vehicle details are split over two lines, then checks what is
// queued and what is stored. The two differ: the row has a test result, while the invoice payload
// leaves it out.
TEST_F(SaveTest, EventsInOrderWithTheDocumentValues) {
    // The first line gets only a year and a make, the second only a plate and a VIN. The document
    // is expected to show all four, each taken from the line that has it.
    std::vector<LineRecord> lines{line("Smog Test", 60.0, "Pass", "", ""),
                                  line("Smog Test", 51.75, "Retest", "7ABC123", "1HGCM82633A004352")};
    lines[0].year = "2010";
    lines[0].make = "HONDA";
    lines[1].discount = 2.5;
    SaveResult r = save_document(*db_, form("", "VISA"), lines, false, "");

    auto ev = events();
    // One invoice, two items and one customer. This has to be an ASSERT, since the indexes below
    // would run past the end of a shorter queue.
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].entity, "invoice");
    EXPECT_EQ(ev[1].entity, "invoice_item");
    EXPECT_EQ(ev[2].entity, "invoice_item");
    EXPECT_EQ(ev[3].entity, "customer");
    for (const auto& e : ev) EXPECT_EQ(e.action, "upsert");
    const Json& inv = ev[0].payload;
    EXPECT_EQ(inv["invoice_id"], r.invoice_id);
    // A save hands out no invoice number; a new document goes out with 0.
    EXPECT_EQ(inv["invoice_number"], 0);
    EXPECT_EQ(inv["status"], "PAID");
    EXPECT_EQ(inv["finalized"], true);
    // 60.00 + 51.75 = 111.75. The discount of 2.50 on the second line is not taken off this total;
    // it travels in its own field of the item as 250 cents.
    EXPECT_EQ(inv["amount_cents"], 11175);
    EXPECT_EQ(inv["plate"], "7ABC123");
    EXPECT_EQ(inv["vin"], "1HGCM82633A004352");
    EXPECT_EQ(inv["year"], "2010");
    EXPECT_EQ(inv["make"], "HONDA");
    EXPECT_EQ(inv["customer_name"], "JANE ROE");
    EXPECT_FALSE(inv.contains("test_result"));
    EXPECT_EQ(ev[2].payload["discount"], 250);
    EXPECT_EQ(ev[2].payload["vehicle_id"], "");
    EXPECT_EQ(ev[3].payload["name"], "JANE ROE");
    EXPECT_EQ(ev[3].payload["customer_id"], r.customer_id);

    Json doc = row(r.invoice_id);
    // One line passed and the other is a Retest, which counts as a failure for the document as a
    // whole.
    EXPECT_EQ(doc["test_result"], "FAIL");
    EXPECT_EQ(doc["is_estimate"], 0);
    EXPECT_EQ(doc["synced"], 0);
    EXPECT_EQ(doc["plate"], "7ABC123");
    EXPECT_EQ(doc["year"], "2010");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vehicles WHERE plate='7ABC123'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vehicles"), 1);  // the first line names no vehicle
}

TEST_F(SaveTest, KindsStatusesAndResults) {
    // The estimate flag outranks the payment method and the line results: the second case pays by
    // CHARGE and has a failed line, yet stays an ESTIMATE with a blank result. For issued
    // documents CHARGE is its own status, and the other methods listed give PAID.
    struct Case {
        bool estimate;
        const char* pay;
        std::vector<std::string> results;
        const char* status;
        const char* test_result;
        bool finalized;
    } cases[] = {
        {true, "", {"Pass"}, "ESTIMATE", "", false},
        {true, "CHARGE", {"Fail"}, "ESTIMATE", "", false},
        {false, "CASH", {"Pass", "Pass"}, "PAID", "PASS", true},
        {false, "CHARGE", {"Pass", "Retest"}, "CHARGE", "FAIL", true},
        {false, "VISA", {""}, "PAID", "", true},
    };
    for (const auto& c : cases) {
        std::vector<LineRecord> lines;
        // A blank result stands for a document holding nothing but the card fee, which is no test
        // and so leaves the document's result blank too.
        for (const auto& r : c.results) lines.push_back(line(r.empty() ? kCardFeeService : "Smog Test", 5, r));
        SaveResult r = save_document(*db_, form("", c.pay), lines, c.estimate, "");
        Json doc = row(r.invoice_id);
        EXPECT_EQ(doc["status"], c.status) << c.pay;
        EXPECT_EQ(doc["test_result"], c.test_result) << c.pay;
        EXPECT_EQ(doc["is_estimate"], c.estimate ? 1 : 0);
        // The queue grows from case to case, so the invoice event is found from the end: the
        // latest save added one invoice, one event per line and one customer. After the third case
        // there are 3 + 3 + 4 = 10 events, and with two lines the invoice is at 10 - 2 - 2 = 6.
        EXPECT_EQ(events().at(events().size() - lines.size() - 2).payload["finalized"], c.finalized);
    }
}

// Saving: a charge is an issued CHARGE document of a company, its account
// made when missing; nothing else touches an account.
TEST_F(SaveTest, ChargeAccountCases) {
    // Makes new lines for each save, because save_document writes item ids into the vector it is
    // given. Reusing one vector would carry the ids of one document into the next.
    auto lines = [] { return std::vector<LineRecord>{line("Smog Test", 60.0)}; };
    auto l = lines();
    save_document(*db_, form("acme fleet", "CHARGE"), l, true, "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 0) << "an estimate is no charge";
    l = lines();
    // Lower case and a trailing blank must still lead to the account ACME FLEET; otherwise one
    // company could end up with several accounts.
    SaveResult r = save_document(*db_, form("acme fleet ", "CHARGE"), l, false, "");
    EXPECT_DOUBLE_EQ(owed("ACME FLEET"), 60.0);
    l = lines();
    save_document(*db_, form("", "CHARGE"), l, false, "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 1) << "CHARGE without a company";
    l = lines();
    save_document(*db_, form("BETA", "CASH"), l, false, "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 1) << "paid in cash";
    EXPECT_EQ(count("SELECT COUNT(*) FROM account_history"), 0);
    // The account row outlives its only document: the balance is 0.0 here, not the -1.0 that owed
    // gives for a missing account.
    delete_document_rows(*db_, r.invoice_id);
    EXPECT_DOUBLE_EQ(owed("ACME FLEET"), 0.0);
}

// Each sequence of saves, payments, deletions and pulled events, with the
// balance after every step (worked out by hand): stored and counted anew
// from the documents and payments.
TEST_F(SaveTest, AccountBalancesFollowTheirDocumentsAndPayments) {
    // Issue and Estimate save over the case's current document, so a later step can turn one into
    // the other. PulledPaid brings a document in through the sync merge instead of a local save.
    enum Kind { Issue, Estimate, Pay, Delete, DeleteCustomer, PulledPaid };
    // Amounts are in dollars as typed, balances in cents. A positive balance is owed by the
    // company and a negative one is its credit; beta stays 0 in the steps that don't set it.
    struct Step {
        Kind kind;
        double amount = 60.0;
        const char* company = "ACME";
        const char* pay = "CHARGE";
        bool second_document = false;
        store::Cents acme = 0, beta = 0;  // balances after the step
    };
    // The balance is the sum of the issued charges minus the sum of the payments, whatever order
    // they came in. In the overpaid case 60 - 100 leaves -40, and the second charge of 30 brings
    // it to -10, or -1000 cents. Going back to an estimate removes the charge but not the payment,
    // hence -6000 in the first case.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"pay, back to estimate, issue again: owed once",
         {{Issue, 60, "ACME", "CHARGE", false, 6000}, {Pay, 60, "ACME", "", false, 0},
          {Estimate, 60, "ACME", "CHARGE", false, -6000}, {Issue, 60, "ACME", "CHARGE", false, 0}}},
        {"pay, lower, raise back",
         {{Issue, 60, "ACME", "CHARGE", false, 6000}, {Pay, 60, "ACME", "", false, 0},
          {Issue, 40, "ACME", "CHARGE", false, -2000}, {Issue, 60, "ACME", "CHARGE", false, 0}}},
        {"overpaid: a credit, then a new charge",
         {{Issue, 60, "ACME", "CHARGE", false, 6000}, {Pay, 100, "ACME", "", false, -4000},
          {Issue, 30, "ACME", "CHARGE", true, -1000}}},
        {"paid, then deleted: the payment stays a credit",
         {{Issue, 60, "ACME", "CHARGE", false, 6000}, {Pay, 60, "ACME", "", false, 0},
          {Delete, 0, "ACME", "", false, -6000}}},
        {"the customer deleted with the document",
         {{Issue, 60, "ACME", "CHARGE", false, 6000}, {DeleteCustomer, 0, "ACME", "", false, 0}}},
        {"moved to another company, then to cash",
         {{Issue, 60, "ACME", "CHARGE", false, 6000}, {Issue, 60, "BETA", "CHARGE", false, 0, 6000},
          {Issue, 60, "BETA", "cash", false, 0, 0}}},
        {"a correction is a negative payment",
         {{Issue, 60, "ACME", "CHARGE", false, 6000}, {Pay, 80, "ACME", "", false, -2000},
          {Pay, -20, "ACME", "", false, 0}}},
        {"pulled from another computer, marked PAID",
         {{PulledPaid, 60, "ACME", "CHARGE", false, 6000}, {Pay, 25, "ACME", "", false, 3500}}},
    };
    // Counts on across the cases, so no two payments of the test share an id.
    int paid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without documents, payments or accounts. The outbox is not emptied, as
        // only balances are looked at here.
        db_->exec("DELETE FROM accounts; DELETE FROM account_payments; DELETE FROM invoice_lines; "
                  "DELETE FROM invoices; DELETE FROM customers");
        // Empty at first, so the first save makes a new document; the steps after it save under
        // the id that came back.
        std::string id;
        int n = 0;
        for (const auto& s : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++n));
            std::vector<LineRecord> lines{line("Smog Test", s.amount)};
            switch (s.kind) {
            case Issue:
            case Estimate:
                // Saved under an empty id to get a document of its own, while id goes on naming
                // the first one.
                if (s.second_document)
                    save_document(*db_, form(s.company, s.pay), lines, false, "");
                else
                    id = save_document(*db_, form(s.company, s.pay), lines, s.kind == Estimate, id).invoice_id;
                break;
            case Pay:
                // The amount may be negative: a step of -20 is stored as -2000 cents and raises
                // the balance again, from -2000 to 0.
                store::insert_payment(*db_, {"pay-" + std::to_string(++paid), s.company, sync::to_cents(s.amount),
                                             "2024-03-06", ""});
                break;
            case Delete:
                delete_document_rows(*db_, id);
                break;
            case DeleteCustomer: {  // as pulled: the service deletes the documents first
                // Must be read before the document is deleted, since row needs the document to be
                // there.
                const std::string cid = row(id)["customer_id"];
                auto doc = sync::own_json(Json{{"invoice_id", id}}.dump());
                sync::_delete_invoice(*db_, sync::Payload(doc->root()));
                auto customer = sync::own_json(Json{{"customer_id", cid}}.dump());
                sync::_delete_customer(*db_, sync::Payload(customer->root()));
                break;
            }
            case PulledPaid: {
                // The payload spells the company "acme" and the method "Charge", and the amount
                // must still count for ACME. Its status PAID doesn't settle anything: the balance
                // is 6000 until a payment is stored, and 6000 - 2500 = 3500 after it.
                id = "pulled-1";
                auto doc = sync::own_json(Json{{"invoice_id", id},
                                               {"invoice_number", 7},
                                               {"customer_name", "JANE ROE"},
                                               {"company_name", "acme"},
                                               {"amount_cents", sync::to_cents(s.amount)},
                                               {"payment_method", "Charge"},
                                               {"status", "PAID"},
                                               {"finalized", 1}}
                                              .dump());
                sync::_merge_invoice(*db_, sync::Payload(doc->root()));
                break;
            }
            }
            // Both companies are checked after every step, so a charge that moves must leave the
            // old account as well as reach the new one. The derived balance is compared even
            // without an account row; the stored one exists only with a row, and BETA has none in
            // most cases.
            for (const auto& [company, cents] : {std::pair{"ACME", s.acme}, std::pair{"BETA", s.beta}}) {
                EXPECT_EQ(store::derived_balance(*db_, company), cents) << company;
                if (count(std::string("SELECT COUNT(*) FROM accounts WHERE company_name='") + company + "'") > 0) {
                    EXPECT_EQ(store::stored_balance(*db_, company), cents) << company;
                }
            }
        }
    }
}

// A delete that cannot be written leaves the document and its charge.
TEST_F(SaveTest, AFailedDeleteKeepsTheDocumentAndItsCharge) {
    std::vector<LineRecord> lines{line("Smog Test", 60.0)};
    SaveResult r = save_document(*db_, form("ACME", "CHARGE"), lines, false, "");
    // RAISE(ABORT) undoes only the statement that fired the trigger. Whatever else the deletion
    // has changed by then, such as lines or the balance, comes back only if delete_document_rows
    // rolls back its own transaction. A TEMP trigger belongs to this connection alone, so the
    // deletion has to run on db_.
    db_->exec("CREATE TEMP TRIGGER injected BEFORE DELETE ON invoices "
              "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    EXPECT_THROW(delete_document_rows(*db_, r.invoice_id), std::exception);
    db_->exec("DROP TRIGGER injected");
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_lines"), 1);
    EXPECT_DOUBLE_EQ(owed("ACME"), 60.0);
}

// The first save fills in the ids, the second is given the same vector and must keep them. That
// way a line pushed again updates the item already known under its id instead of adding another.
TEST_F(SaveTest, LinesKeepTheirItemIdsAcrossSaves) {
    std::vector<LineRecord> lines{line("Smog Test", 60.0), line("Clean Truck OBDII", 120.0)};
    SaveResult first = save_document(*db_, form(), lines, true, "");
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_FALSE(lines[0].remote_item_id.empty());
    ASSERT_NE(lines[0].remote_item_id, lines[1].remote_item_id);
    const std::vector<std::string> ids{lines[0].remote_item_id, lines[1].remote_item_id};

    // Turns the estimate into an issued document under the same id. The lines are replaced and not
    // added to, so the count below stays at 2.
    save_document(*db_, form("", "CASH"), lines, false, first.invoice_id);
    auto loaded = load_document(*db_, first.invoice_id);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->lines.size(), 2u);
    EXPECT_EQ(loaded->lines[0].remote_item_id, ids[0]);
    EXPECT_EQ(loaded->lines[1].remote_item_id, ids[1]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_lines"), 2);

    std::vector<std::string> pushed;
    for (const auto& e : events())
        if (e.entity == "invoice_item") pushed.push_back(e.payload["item_id"]);
    // Two saves of two lines queue four item events, the same pair of ids twice.
    EXPECT_EQ(pushed, (std::vector<std::string>{ids[0], ids[1], ids[0], ids[1]}));
}

TEST_F(SaveTest, ResaveKeepsTheStoredNumberAndIdentity) {
    std::vector<LineRecord> lines{line("Smog Test", 60.0)};
    SaveResult r = save_document(*db_, form(), lines, true, "");
    // Sets what a save doesn't assign itself: a number and the synced mark. The old dates matter
    // as well: with fresh ones, two saves close together could carry the same updated_at and the
    // check that it changes would prove nothing.
    db_->exec("UPDATE invoices SET invoice_number=42, synced=1, created_at='2020-01-02T03:04:05', "
              "updated_at='2020-01-02T03:04:05' WHERE invoice_id='" + r.invoice_id + "'");
    SaveResult again = save_document(*db_, form("", "AMEX"), lines, false, r.invoice_id);
    EXPECT_EQ(row(r.invoice_id)["created_at"], "2020-01-02T03:04:05");
    EXPECT_NE(row(r.invoice_id)["updated_at"], "2020-01-02T03:04:05");
    EXPECT_EQ(again.invoice_id, r.invoice_id);
    EXPECT_EQ(again.invoice_number, 42);
    Json doc = row(r.invoice_id);
    EXPECT_EQ(doc["invoice_number"], 42);
    // An edit has to be pushed again, so the synced mark is cleared.
    EXPECT_EQ(doc["synced"], 0);
    EXPECT_EQ(doc["is_estimate"], 0);
    // The first save queued events 0 to 2 (invoice, item, customer), so index 3 is the invoice of
    // the second save.
    EXPECT_EQ(events().at(3).entity, "invoice");
    EXPECT_EQ(events().at(3).payload["invoice_number"], 42);
}

// The document save's match keeps what a blank would erase; typed text still wins.
TEST_F(SaveTest, BlanksKeepWhatTheMatchedCustomerAndVehicleStore) {
    store::CustomerFields stored{"JOHN", "SMITH", "", "805-555-0199", "old@example.com",
                                 "1 MAIN ST", "SLO", "CA", "93401"};
    const std::string cid = store::upsert_customer(*db_, stored);
    store::upsert_vehicle(*db_, cid, "1HGCM82633A004352", "7ABC123", "HONDA", "ACCORD", "2003");

    // Filled by hand because form() would set a phone, and the point is that the phone and address
    // stay blank.
    FormRecord walk_in;
    walk_in.first = "JOHN";
    walk_in.last = "SMITH";
    walk_in.email = "NEW@EXAMPLE.COM";
    walk_in.date = "2024-03-05";
    // Only the plate can lead to the stored vehicle, as the VIN is blank. The typed model CIVIC
    // replaces ACCORD, while the blank VIN and year keep their stored values.
    std::vector<LineRecord> lines{line("Smog Test", 60.0, "Pass", "7ABC123", "")};
    lines[0].make = "HONDA";
    lines[0].model = "CIVIC";
    SaveResult r = save_document(*db_, walk_in, lines, true, "");
    EXPECT_EQ(r.customer_id, cid);

    auto c = customer_by_id(*db_, cid);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)["phone"], "805-555-0199");
    EXPECT_EQ((*c)["address"], "1 MAIN ST");
    EXPECT_EQ((*c)["zip"], "93401");
    EXPECT_EQ((*c)["email"], "NEW@EXAMPLE.COM");  // typed: overwrites
    auto v = vehicle_by_plate(*db_, "7ABC123");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["vin"], "1HGCM82633A004352");
    EXPECT_EQ((*v)["year"], "2003");
    EXPECT_EQ((*v)["model"], "CIVIC");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vehicles"), 1);

    // Copied, because events() returns a temporary vector and a reference to its last element
    // would dangle after this statement.
    const Event last = events().back();
    const Json& ev = last.payload;
    EXPECT_EQ(last.entity, "customer");
    // The event carries the customer as stored after the merge, not the form as typed; a blank
    // phone sent out here would spread the loss that the merge avoids.
    EXPECT_EQ(ev["phone"], "805-555-0199");
    EXPECT_EQ(ev["city"], "SLO");
    EXPECT_EQ(ev["email"], "NEW@EXAMPLE.COM");
}

// Saves under an id whose rows have vanished. The document comes back under the same id with both
// lines and is reported as recreated, but the number 7 went with the old row, so it starts again
// at 0.
TEST_F(SaveTest, ADocumentDeletedMeanwhileIsStoredAgainUnderItsId) {
    std::vector<LineRecord> lines{line("Smog Test", 60.0), line("Smog Test", 51.75, "Fail")};
    SaveResult r = save_document(*db_, form(), lines, true, "");
    db_->exec("UPDATE invoices SET invoice_number=7 WHERE invoice_id='" + r.invoice_id + "'");
    delete_document_rows(*db_, r.invoice_id);  // as a pulled deletion would

    SaveResult again = save_document(*db_, form(), lines, true, r.invoice_id);
    EXPECT_TRUE(again.recreated);
    EXPECT_EQ(again.invoice_id, r.invoice_id);
    EXPECT_EQ(again.invoice_number, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_lines WHERE invoice_id='" + r.invoice_id + "'"), 2);
}

// A document deleted before its events were pushed: pushed afterwards they
// would store it on the service again and bring it back on every desktop.
TEST_F(SaveTest, DeletingADocumentDropsItsQueuedEventsOnly) {
    // Document a is saved twice with two lines, which queues six invoice and item events; b is
    // saved once with one line. Each of the three saves also queues a customer event, and those
    // must stay, since the customer still exists.
    std::vector<LineRecord> a_lines{line("Smog Test", 60.0), line("Smog Test", 40.0)};
    std::vector<LineRecord> b_lines{line("Smog Test", 50.0)};
    SaveResult a = save_document(*db_, form(), a_lines, true, "");
    SaveResult b = save_document(*db_, form(), b_lines, false, "");
    save_document(*db_, form(), a_lines, false, a.invoice_id);  // an edit queues more
    delete_document_rows(*db_, a.invoice_id);

    int a_events = 0, b_events = 0, customer_events = 0;
    for (const auto& e : events()) {
        if (e.entity == "customer") ++customer_events;
        // Customer payloads have no invoice_id and fall back to an empty string, which matches
        // neither document.
        const std::string doc = e.payload.value("invoice_id", "");
        a_events += doc == a.invoice_id;
        b_events += doc == b.invoice_id;
    }
    // Zero also means that delete_document_rows queues no event of its own naming the document.
    EXPECT_EQ(a_events, 0);
    EXPECT_EQ(b_events, 2);  // its invoice and its line
    EXPECT_EQ(customer_events, 3);
}

// The PDF goes only once the document's rows are gone for good: not when
// the delete fails, not while a caller's transaction could still roll it
// back, and not while another stored document names the file.
TEST_F(SaveTest, ADocumentsPdfGoesOnlyOnceItsDeletionHasCommitted) {
    // Each value sets up one state in which the deletion is called; only in the first may the file
    // disappear.
    enum class How { alone, failing, in_open_transaction, file_shared };
    struct Case {
        const char* what;
        How how;
        bool file_removed;
    } cases[] = {
        {"committed", How::alone, true},
        {"the delete fails", How::failing, false},
        {"inside a transaction that rolls back", How::in_open_transaction, false},
        {"another document names the file", How::file_shared, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db_->exec("DELETE FROM invoice_lines; DELETE FROM invoices");
        const std::string pdf = (dir_ / "local" / "invoice_JANE_ROE_2024-03-05.pdf").string();
        std::ofstream(pdf) << "%PDF-1.4\n";
        std::vector<LineRecord> lines{line("Smog Test", 60.0)}, other_lines{line("Smog Test", 60.0)};
        const SaveResult r = save_document(*db_, form(), lines, false, "");
        // A second document is saved in every case, but it names the file only in file_shared.
        const SaveResult other = save_document(*db_, form(), other_lines, false, "");
        // The path is written straight into the row, as no PDF is made in this test.
        db_->exec("UPDATE invoices SET pdf_path = '" + pdf + "' WHERE invoice_id = '" + r.invoice_id + "'");
        if (c.how == How::file_shared)
            db_->exec("UPDATE invoices SET pdf_path = '" + pdf + "' WHERE invoice_id = '" + other.invoice_id + "'");
        // A call result marked ok is made by hand, so the local part of the deletion runs without
        // any client.
        sync::CallResult taken;
        taken.ok = true;
        if (c.how == How::failing) {
            db_->exec("CREATE TEMP TRIGGER injected BEFORE DELETE ON invoices "
                      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
            EXPECT_THROW(delete_document_here(*db_, r.invoice_id, taken, false), std::exception);
            db_->exec("DROP TRIGGER injected");
        } else if (c.how == How::in_open_transaction) {
            // The deletion joins the transaction that is already open and can't know whether it
            // will commit. Had it removed the file, the rollback would bring back a row naming a
            // PDF that no longer exists.
            store::WriteGroup outer(*db_);
            delete_document_here(*db_, r.invoice_id, taken, false);
            EXPECT_TRUE(std::filesystem::exists(pdf));
            outer.rollback();
        } else {
            delete_document_here(*db_, r.invoice_id, taken, false);
        }
        // Sharing the file protects only the file: the rows of the deleted document go all the
        // same.
        const bool rows_gone = c.how == How::alone || c.how == How::file_shared;
        EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE invoice_id = '" + r.invoice_id + "'"), rows_gone ? 0 : 1);
        EXPECT_EQ(std::filesystem::exists(pdf), !c.file_removed);
        // Clears the file for the next case, which uses the same name. Removing a file that is
        // already gone is no error.
        std::filesystem::remove(pdf);
    }
}

// A failure after the lines are written (in the account the charge makes, or while
// queueing the events) must leave nothing of the save behind.
TEST_F(SaveTest, AFailureAfterTheLinesLeavesNothingBehind) {
    // The trigger fires on the first insert into the named table, so the save is broken once while
    // making the account and once while queueing. Each round must end with all the tables empty,
    // or the next one would start from leftovers.
    for (const char* table : {"accounts", "outbox"}) {
        SCOPED_TRACE(table);
        db_->exec(std::string("CREATE TEMP TRIGGER injected AFTER INSERT ON ") + table +
                  " BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
        std::vector<LineRecord> lines{line("Smog Test", 60.0, "Pass", "7ABC123")};
        const auto before = lines;
        // Both the company and CHARGE are needed: without them no account is made and the first
        // trigger would never fire.
        EXPECT_THROW(save_document(*db_, form("ACME", "CHARGE"), lines, false, ""), std::exception);
        EXPECT_EQ(lines, before);  // no ids handed out for a save that did not happen
        for (const char* t : {"invoices", "invoice_lines", "customers", "vehicles", "accounts",
                              "account_history", "outbox"})
            EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
        db_->exec("DROP TRIGGER injected");
        // The connection is usable and not inside a dangling transaction.
        EXPECT_TRUE(db_->getHandle() != nullptr);
        // Non-zero means that SQLite is in autocommit mode, so the failed save has ended its
        // transaction.
        EXPECT_NE(sqlite3_get_autocommit(db_->getHandle()), 0);
    }
    // A failing re-save leaves the stored document as it was.
    std::vector<LineRecord> lines{line("Smog Test", 60.0)};
    SaveResult r = save_document(*db_, form(), lines, true, "");
    db_->exec("CREATE TEMP TRIGGER injected AFTER INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'x'); END");
    // Differs from the stored document in the number of lines, the total and the kind, so a save
    // that got through in part would show in one of the checks below.
    std::vector<LineRecord> changed{line("Clean Truck OBDII", 120.0), line("Smog Test", 1.0)};
    EXPECT_THROW(save_document(*db_, form("", "VISA"), changed, false, r.invoice_id), std::exception);
    Json doc = row(r.invoice_id);
    EXPECT_EQ(doc["is_estimate"], 1);
    EXPECT_EQ(doc["amount_cents"], 6000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_lines WHERE invoice_id='" + r.invoice_id + "'"), 1);
}

// The card fee is an ordinary stored line: loading gives it back as it was saved, neither dropped
// nor added a second time.
TEST_F(SaveTest, LoadKeepsStoredCardFeeLineAndAllColumns) {
    std::vector<LineRecord> lines{line("Smog Test", 60.0), line(kCardFeeService, 5.0, "")};
    lines[0].odometer = "12345";
    lines[0].cert = "C-9";
    lines[0].discount = 0.0;
    SaveResult r = save_document(*db_, form("", "VISA"), lines, false, "");
    auto d = load_document(*db_, r.invoice_id);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->lines.size(), 2u);
    // Whole records are compared, item ids included. This works because the save has written the
    // ids into lines.
    EXPECT_EQ(d->lines[0], lines[0]);
    EXPECT_EQ(d->lines[1], lines[1]);
    EXPECT_EQ(d->row["payment_method"], "VISA");
    ASSERT_TRUE(d->customer);
    EXPECT_EQ((*d->customer)["phone"], "805-555-0100");
    EXPECT_FALSE(load_document(*db_, "no-such-id"));
}

// Fields are trimmed and put in capitals, except the notes, which are only trimmed. A blank
// vehicle state becomes CA.
TEST_F(SaveTest, NormalizedForm) {
    FormRecord raw;
    raw.first = "  jane ";
    raw.company = " acme ";
    raw.phone = " (805) 555.0100 ";
    raw.veh_state = "  ";
    raw.notes = "  keep Case  ";
    raw.pay = "visa";
    FormRecord f = normalize_form(raw);
    EXPECT_EQ(f.first, "JANE");
    EXPECT_EQ(f.company, "ACME");
    EXPECT_EQ(f.phone, "805-555-0100");
    EXPECT_EQ(f.veh_state, "CA");
    EXPECT_EQ(f.notes, "keep Case");
    EXPECT_EQ(f.pay, "VISA");
    // Seven digits don't make a full number, so the text is left as typed; the ten digits above
    // were regrouped as 805-555-0100.
    raw.phone = "555-0100";
    EXPECT_EQ(normalize_form(raw).phone, "555-0100");
}

TEST_F(SaveTest, LookUps) {
    // Ten customers share the prefix SA, two more than the limit of 8 asked for below, so the
    // limit shows in the result.
    for (int i = 0; i < 10; ++i) {
        store::CustomerFields c;
        c.first_name = "SAM" + std::to_string(i);
        c.last_name = "LEE";
        store::upsert_customer(*db_, c);
    }
    store::CustomerFields solo;
    solo.first_name = "ZOE";
    solo.last_name = "QUINN";
    solo.company_name = "Quinn Hauling";
    solo.city = "OJAI";
    store::upsert_customer(*db_, solo);

    EXPECT_EQ(autocomplete_candidates(*db_, "SA", "", "", 8).size(), 8u);  // at most 8 looked at
    EXPECT_EQ(autocomplete_candidates(*db_, "ZO", "", "", 8).size(), 1u);
    EXPECT_EQ(autocomplete_candidates(*db_, "", "", "QUINN H", 8).size(), 1u);
    EXPECT_EQ(autocomplete_candidates(*db_, "", "", "", 8).size(), 0u);
    // As a raw LIKE pattern "S%" would match all ten SAMs. No result means that the percent sign
    // is taken as a plain character.
    EXPECT_EQ(autocomplete_candidates(*db_, "S%", "", "", 8).size(), 0u);  // no pattern characters
    auto byc = first_customer_by_company(*db_, "quinn hauling");
    ASSERT_TRUE(byc);
    EXPECT_EQ((*byc)["city"], "OJAI");
    EXPECT_TRUE(first_customer_by_names(*db_, "zoe", "quinn"));
    // Both names are required; a blank last name doesn't fall back to the first name alone.
    EXPECT_FALSE(first_customer_by_names(*db_, "zoe", ""));

    // Inserted directly so that one name keeps its mixed case. The look-up must then ignore case
    // on the stored side too, not just put the typed text in capitals.
    db_->exec("INSERT INTO accounts (company_name, updated_at, phone) VALUES ('ZED CO', 'x', '1'), "
              "('ACME', 'x', '2'), ('Mixed Case', 'x', '3')");
    EXPECT_EQ(account_names(*db_), (std::vector<std::string>{"ACME", "Mixed Case", "ZED CO"}));
    EXPECT_EQ((*find_account(*db_, " acme "))["phone"], "2");
    EXPECT_EQ((*find_account(*db_, "mixed case"))["phone"], "3");
    EXPECT_FALSE(find_account(*db_, "nobody"));
}

// ---- ZIP look-up against a local stand-in ----------------------------------

namespace {

// Each ZIP stands for one kind of answer: 93001 is good, 11111 has no places, 22222 is not JSON,
// 33333 lacks the state, 44444 comes late, and other numbers get a 404.
void zip_routes(velmora::entry::testing::StubHttp& zs) {
    zs.get(R"(/us/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const std::string zip = req.matches[1];
        if (zip == "93001")
            res.set_content(R"({"places":[{"place name":"Ventura","state abbreviation":"ca"}]})",
                            "application/json");
        else if (zip == "11111")
            res.set_content(R"({"places":[]})", "application/json");
        else if (zip == "22222")
            res.set_content("not json", "application/json");
        else if (zip == "33333")
            res.set_content(R"({"places":[{"place name":"X"}]})", "application/json");
        else if (zip == "44444")
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        else
            res.status = 404;
    });
}

}  // namespace

// The look-up as the form makes it: through the program's one client.
std::optional<sync::CityState> zip_city_state(const std::string& base, const std::string& zip,
                                              long timeout_ms = sync::kZipTimeoutMs) {
    // Declared before the client, so both the credentials and the settings outlive it.
    sync::StaticCredentials creds;
    sync::ApiConfig cfg;
    cfg.zip_api_base = base;
    sync::ApiClient client(cfg, creds);
    // The client takes a factor and not a time: 300 ms is passed as 300 / kZipTimeoutMs, and the
    // default comes out as 1.
    client.set_timeout_scale(static_cast<double>(timeout_ms) / sync::kZipTimeoutMs);
    return client.api_zip_city_state(zip);
}

TEST(ZipLookup, AnswersAndSilentFailures) {
    velmora::entry::testing::StubHttp zs;
    zip_routes(zs);
    zs.start();
    auto ok = zip_city_state(zs.base(), "93001");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->city, "VENTURA");
    EXPECT_EQ(ok->state, "CA");
    // Four different failures look the same to the caller: an empty optional and no exception.
    for (const char* zip : {"11111", "22222", "33333", "55555"}) EXPECT_FALSE(zip_city_state(zs.base(), zip)) << zip;

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(zip_city_state(zs.base(), "44444", 300));  // slow: given up
    // The stub sleeps for 1500 ms, so an end before 1200 ms shows that the client gave up instead
    // of waiting for the answer. The gap above the 300 ms limit is slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));

    const int before = zs.calls();
    // Too short, too long, with a letter, and empty: anything but five digits is turned away
    // before a request is made, as the unchanged call count shows.
    for (const char* zip : {"9300", "930011", "9300A", ""}) EXPECT_FALSE(zip_city_state(zs.base(), zip));
    EXPECT_EQ(zs.calls(), before);  // nothing asked
}

TEST(ZipLookup, ServiceDown) {
    EXPECT_FALSE(zip_city_state(velmora::entry::testing::StubHttp::dead_base(), "93001", 1000));
    // Plain http to anything but loopback is refused before sending.
    EXPECT_FALSE(zip_city_state("http://example.com", "93001", 1000));
}

// A save on the interface thread's connection while a pull chunk on its own
// connection holds the write lock: the save waits for the chunk and succeeds.
TEST_F(SaveTest, SaveWaitsForAPullChunkHoldingTheWriteLock) {
    // The customer the save will match by name is already stored.
    std::vector<LineRecord> first{line("Smog Test", 10)}, second{line("Smog Test", 20)};
    // Stores the customer JANE ROE before the pull starts.
    save_document(*db_, form(), first, false, "");
    // A second connection to the same database file; the lock between two writers only arises
    // between separate connections.
    auto pull_db = store::get_db(dir_ / "local.db");
    // Set once the chunk has written its events, so the write lock is surely held when the main
    // thread starts its save. Without it the save could get in first and the test would measure
    // nothing.
    std::atomic<bool> holding{false};
    std::thread pull([&] {
        store::WriteGroup chunk(*pull_db);
        Json events = Json::array();
        for (int i = 1; i <= 50; ++i)
            events.push_back({{"seq", i},
                              {"entity", "customer"},
                              {"action", "upsert"},
                              {"payload", {{"customer_id", "p" + std::to_string(i)}, {"first_name", "P"},
                                           {"last_name", std::to_string(i)}}}});
        sync::apply_pull_events(*pull_db, events, 0, 2000);
        holding = true;
        // Keeps the transaction open long enough for the wait to be measurable.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        chunk.commit();
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto t0 = std::chrono::steady_clock::now();
    SaveResult r;
    // The macro catches an exception from the save, so join below is reached either way;
    // destroying a thread that has not been joined would end the whole program.
    EXPECT_NO_THROW(r = save_document(*db_, form(), second, false, ""));
    const auto waited = std::chrono::steady_clock::now() - t0;
    pull.join();
    // The chunk holds on for 500 ms after the signal. The lower bound of 300 leaves room for the
    // polling and for a late wake-up of this thread.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 2);
    // 50 pulled customers and JANE ROE. A 52nd would mean that the second save had failed to match
    // her.
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 51);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE customer_id = (SELECT customer_id FROM invoices LIMIT 1)"), 2);
}
