// Merge rules for pulled events, applied through a real pull answer.
#include <gtest/gtest.h>

#include <vector>

#include "store/records.h"
#include "store/settings.h"
#include "support.h"
#include "sync/merge.h"

using namespace velmora;
using namespace velmora::synctest;
using sync::Json;

namespace {

// Feeds scripted cloud answers to the engine's pull step and reads the local SQLite rows
// afterwards to see how each kind of event was merged. A test seeds rows through its own database
// handle, queues an answer on the fake cloud, runs an engine over the same database file, then
// compares columns, row counts and captured log lines. The stored last sequence number lives in
// that file, so events in follow-up pulls within a test carry rising numbers. Replaying numbers
// already applied goes through the pull from zero instead. Item events need their document stored
// first and marked as coming from another device, which is why many tests begin by inserting one.
class MergeTest : public ::testing::Test {
protected:
    // The test keeps this handle open throughout, while each engine is given just the path. What a
    // check reads has therefore gone through the database file, not through memory shared with the
    // engine.
    void SetUp() override { db = fresh_db(tmp.db_path()); }
    // Applies one answer through the engine's pull step.
    void pull(std::initializer_list<Json> events) {
        // The answer must be queued before the engine pulls, because the fake cloud hands it out
        // when the request arrives.
        cloud.queue_pull(answer(events));
        // A new engine for each call, so a second pull in the same test knows about the first
        // through the database alone.
        sync::SyncEngine e(engine_config(tmp.db_path(), cloud.base(), creds));
        // A fatal gtest assertion leaves just this helper. After a failed pull the test body goes
        // on, and its own checks then fail as well.
        ASSERT_TRUE(e._pull());
    }
    // Like pull(), but through force_pull_from_zero(), so that events at or below the stored
    // sequence number are applied once more.
    void pull_again_from_zero(std::initializer_list<Json> events) {
        cloud.queue_pull(answer(events));
        sync::SyncEngine e(engine_config(tmp.db_path(), cloud.base(), creds));
        ASSERT_TRUE(e.force_pull_from_zero());
    }
    // Both arguments are pasted into the SQL text, so an id must not hold a single quote. An id
    // without a row gives the placeholder text of text(), which matches no expected value here.
    std::string col(const std::string& column, const std::string& id) {
        return text(*db, "SELECT " + column + " FROM invoices WHERE invoice_id='" + id + "'");
    }

    // Members are destroyed in reverse order: db, declared last, closes its file before the
    // temporary directory object goes away.
    TempDir tmp;
    FakeCloud cloud;
    // Left as constructed: these tests set no credentials, and the pulls still have to succeed.
    sync::StaticCredentials creds;
    store::DbPtr db;
};

// Builds an invoice payload with the id first and the extra fields copied after it, so an
// invoice_id inside extra would win. Without extra the payload is the bare id, which is how the
// tests send a document that has no status.
Json inv(const std::string& id, Json extra = Json::object()) {
    Json p = Json::object();
    p["invoice_id"] = id;
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
}

// A document made on this machine takes just the number and the synced mark from the cloud; its
// own customer, amount and plate stay. The second half sends the same payload again and expects no
// further write.
TEST_F(MergeTest, DesktopDocumentAdoptsNumberOnlyOnce) {
    insert_doc(*db, doc("desk-1").with("status", "CHARGE").with("payment", "CHARGE"));
    // Name, amount and plate differ from what doc() stores, so an overwrite would show: 1 instead
    // of 5000 cents, ZZZ instead of 7ABC123.
    Json p = inv("desk-1", {{"invoice_number", 17}, {"customer_name", "SOMEONE ELSE"},
                            {"amount_cents", 1}, {"plate", "ZZZ"}, {"status", "CHARGE"}});
    LogCapture log;
    pull({event(1, "invoice", "upsert", p)});
    EXPECT_EQ(col("invoice_number", "desk-1"), "17");
    EXPECT_EQ(col("synced", "desk-1"), "1");
    EXPECT_EQ(col("customer_name", "desk-1"), "JOHN DOE");
    EXPECT_EQ(col("amount_cents", "desk-1"), "5000");
    EXPECT_EQ(col("plate", "desk-1"), "7ABC123");
    EXPECT_EQ(col("from_mobile", "desk-1"), "0");
    EXPECT_TRUE(log.has_line("[Merge] -> desktop invoice, updating num 0 -> 17"));
    EXPECT_TRUE(log.has_line("[Merge] -> updated invoice_number to 17"));
    EXPECT_TRUE(log.has_prefix("[Merge] invoice=desk-1 incoming_num=17 existing="));

    // An unchanged timestamp could also come from a second write within the same clock tick, so
    // the missing log line is checked along with it.
    std::string updated = col("updated_at", "desk-1");
    LogCapture log2;
    // Sequence 2, not 1, so that the repeated payload arrives as a new event and reaches the merge
    // instead of lying behind the stored position.
    pull({event(2, "invoice", "upsert", p)});
    EXPECT_EQ(col("invoice_number", "desk-1"), "17");
    EXPECT_EQ(col("updated_at", "desk-1"), updated);
    EXPECT_FALSE(log2.has_prefix("[Merge] -> updated invoice_number"));
}

// A document made here may still move to a final status when the cloud reports one, and it takes
// the payment method together with that status or not at all.
TEST_F(MergeTest, DesktopDocumentFinalStatusRules) {
    // Traced: CHARGE receiving "paid" with VISA becomes PAID with VISA, so letter case does not
    // matter. A row already PAID with CASH ignores COMPLETE with VISA. An estimate receiving PAID
    // takes both values. DRAFT is not final, so CHARGE with CHARGE stays.
    struct Case {
        std::string local_status, local_payment;
        int is_estimate;
        std::string incoming_status, incoming_payment;
        std::string want_status, want_payment;
    } cases[] = {
        {"CHARGE", "CHARGE", 0, "paid", "VISA", "PAID", "VISA"},
        {"PAID", "CASH", 0, "COMPLETE", "VISA", "PAID", "CASH"},
        {"ESTIMATE", "", 1, "PAID", "CASH", "PAID", "CASH"},
        {"CHARGE", "CHARGE", 0, "DRAFT", "CASH", "CHARGE", "CHARGE"},
    };
    // Counts both documents and events: the first case stores d0 and sends sequence 1. It runs on
    // across the cases because they share one database.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local_status + " <- " + c.incoming_status);
        std::string id = "d" + std::to_string(n);
        insert_doc(*db, doc(id).flags(c.is_estimate, 0).with("status", c.local_status).with("payment", c.local_payment));
        pull({event(++n, "invoice", "finalize",
                    inv(id, {{"status", c.incoming_status}, {"payment_method", c.incoming_payment}}))});
        EXPECT_EQ(col("status", id), c.want_status);
        EXPECT_EQ(col("payment_method", id), c.want_payment);
        // Compared with the seeded flag, not with the new status: the third case ends as PAID with
        // is_estimate still 1.
        EXPECT_EQ(col("is_estimate", id), std::to_string(c.is_estimate));
        EXPECT_EQ(col("synced", id), "1");
    }
}

// Defaults for documents first seen in a pull: the status is stored in upper case, a missing one
// becomes DRAFT, and the estimate flag follows the status.
TEST_F(MergeTest, NewDocumentStatusAndEstimateFlag) {
    pull({event(1, "invoice", "upsert", inv("m-est", {{"status", "estimate"}})),
          event(2, "invoice", "upsert", inv("m-none")),
          event(3, "invoice", "upsert", inv("m-num", {{"invoice_number", "21"}, {"amount_cents", 1999}}))});
    EXPECT_EQ(col("status", "m-est"), "ESTIMATE");
    EXPECT_EQ(col("is_estimate", "m-est"), "1");
    EXPECT_EQ(col("status", "m-none"), "DRAFT");
    EXPECT_EQ(col("is_estimate", "m-none"), "0");
    // A row created by the pull is marked from_mobile, unlike desk-1 above, which existed here and
    // kept 0. That mark later decides whether item events may write its lines.
    EXPECT_EQ(col("from_mobile", "m-none"), "1");
    EXPECT_EQ(col("synced", "m-none"), "1");
    // The number was sent as the string "21" and the amount as the number 1999; both forms are
    // read.
    EXPECT_EQ(col("invoice_number", "m-num"), "21");
    EXPECT_EQ(col("amount_cents", "m-num"), "1999");
}

// The split goes by words and does not recognise a company: ACME becomes the first name and TOWING
// the last, while customer_name keeps the whole text.
TEST_F(MergeTest, CompanyNameOfTwoWordsIsSplit) {
    pull({event(1, "invoice", "upsert", inv("m-1", {{"customer_name", "ACME TOWING"}}))});
    EXPECT_EQ(col("first_name", "m-1"), "ACME");
    EXPECT_EQ(col("last_name", "m-1"), "TOWING");
    EXPECT_EQ(col("customer_name", "m-1"), "ACME TOWING");
    // No customer id: found or made by name.
    std::string cid = col("customer_id", "m-1");
    // Looks the customer up by the id stored in the document, so a document pointing at a customer
    // that was not written fails here.
    EXPECT_EQ(text(*db, "SELECT first_name || '|' || last_name FROM customers WHERE customer_id='" + cid + "'"),
              "ACME|TOWING");
}

// One document event can also write a customer and a vehicle. A later event for the same document
// changes what it brings and leaves stored vehicle details in place.
TEST_F(MergeTest, PulledDocumentKeepsStoredVehicleWhenBlankAndMakesCustomer) {
    // The id is sent with spaces around it and stored trimmed; otherwise the second event, which
    // sends it without spaces, would make a second customer.
    pull({event(1, "invoice", "upsert",
                inv("m-2", {{"customer_id", " cust-9 "}, {"first_name", "ANA"}, {"plate", "8XYZ999"},
                            {"vin", "1HGCM82633A004352"}, {"make", "HONDA"}}))});
    EXPECT_EQ(text(*db, "SELECT first_name FROM customers WHERE customer_id='cust-9'"), "ANA");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM vehicles WHERE customer_id='cust-9' AND plate='8XYZ999'"), 1);
    // Leaves out vin and make altogether. HONDA must survive while the new notes are stored.
    pull({event(2, "invoice", "upsert",
                inv("m-2", {{"customer_id", "cust-9"}, {"first_name", "ANA"}, {"plate", ""}, {"notes", "n2"}}))});
    EXPECT_EQ(col("plate", "m-2"), "8XYZ999");
    EXPECT_EQ(col("make", "m-2"), "HONDA");
    EXPECT_EQ(col("notes", "m-2"), "n2");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers WHERE customer_id='cust-9'"), 1);
}

// Number and amount have to be read before anything is written. Otherwise a document that fails to
// parse would leave behind the customer or vehicle it brought along.
TEST_F(MergeTest, DocumentThatCannotBeReadWritesNothing) {
    // A customer matched by name already stored, so a second document of the
    // same name would use it.
    pull({event(1, "invoice", "upsert", inv("m-named", {{"customer_name", "OLGA PARK"}}))});
    // Taken after the first pull, so OLGA PARK is part of the baseline and any increase comes from
    // a bad document.
    const std::int64_t customers = count(*db, "SELECT COUNT(*) FROM customers");
    // The cases cover different ways to a customer: by id, by a new name, and with no name at all.
    // Two of them also carry a plate or a vin, so a vehicle written too early would be noticed.
    struct Case {
        const char* what;
        Json doc;
    } cases[] = {
        {"number not a number, customer by id",
         inv("bad-1", {{"invoice_number", "twelve"}, {"customer_id", "cust-bad-1"}, {"first_name", "A"}})},
        {"amount not a number, customer by id",
         inv("bad-2", {{"amount_cents", "lots"}, {"customer_id", "cust-bad-2"}, {"first_name", "B"},
                       {"plate", "2BAD222"}})},
        {"amount not a number, new customer by name",
         inv("bad-3", {{"amount_cents", "lots"}, {"customer_name", "NEW PERSON"}, {"vin", "VIN3"}})},
        {"amount not a number, nameless customer", inv("bad-4", {{"amount_cents", Json::array()}})},
    };
    // The seeding pull used sequence 1, so the first bad document goes out as 2.
    std::int64_t seq = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // pull() asserts success: an unreadable document fails alone and does not fail the page.
        pull({event(++seq, "invoice", "upsert", c.doc)});
        EXPECT_TRUE(log.has_prefix("[Sync] invoice merge FAILED: "));
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices WHERE invoice_id LIKE 'bad-%'"), 0);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers"), customers);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM vehicles"), 0);
        // The position moves past the bad event, so one unreadable document does not hold up the
        // events after it.
        EXPECT_EQ(store::get_last_seq(*db), seq);
    }
}

// Contrast with an unreadable document, which is skipped: when the database refuses a write after
// the document row went in, skipping would leave half a document. The whole page is rolled back
// and the pull reports failure.
TEST_F(MergeTest, WriteRefusedAfterTheDocumentFailsThePageInsteadOfHalfOfIt) {
    // Nothing in the schema refuses a document's customer once the document
    // went in; a trigger stands in for whatever might.
    SQLite::Statement(*db,
                      "CREATE TRIGGER refuse_customer BEFORE INSERT ON customers"
                      " WHEN NEW.customer_id = 'cust-refused'"
                      " BEGIN SELECT RAISE(ABORT, 'refused'); END")
        .exec();
    // Braces with auto give an initializer_list of Json, the type pull() and answer() take. Its
    // array lives as long as the variable, so the same events can be sent twice. The refused
    // document sits in the middle, which tests both the event applied before it and the one after
    // it.
    auto events = {event(1, "customer", "upsert", Json{{"customer_id", "c-first"}, {"first_name", "A"}}),
                   event(2, "invoice", "upsert",
                         inv("d-refused", {{"customer_id", "cust-refused"}, {"first_name", "R"}})),
                   event(3, "invoice", "upsert", inv("d-after", {{"customer_id", "c-first"}}))};
    {
        LogCapture log;
        cloud.queue_pull(answer(events));
        sync::SyncEngine e(engine_config(tmp.db_path(), cloud.base(), creds));
        // Calls the engine directly because pull() asserts success, and here the pull has to
        // return false.
        EXPECT_FALSE(e._pull());
        EXPECT_TRUE(log.has_prefix("[Sync] Pull failed: "));
    }
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices"), 0);
    // c-first was handled before the refusal, yet it must be gone too.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers"), 0);
    // The position stays at 0, which lets the later pull apply the same sequence numbers.
    EXPECT_EQ(store::get_last_seq(*db), 0);
    // Once nothing refuses it, the same answer applies whole.
    SQLite::Statement(*db, "DROP TRIGGER refuse_customer").exec();
    pull(events);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices"), 2);
    EXPECT_EQ(text(*db, "SELECT first_name FROM customers WHERE customer_id='cust-refused'"), "R");
    EXPECT_EQ(store::get_last_seq(*db), 3);
}

// A single name field is trimmed and cut at the first space: "  MARY ANN SMITH " gives MARY and
// ANN SMITH. The ten phone digits are regrouped as 805-555-0199, and the id loses its outer
// spaces.
TEST_F(MergeTest, CustomerMergeSplitsNameAndFormatsPhone) {
    Json c = Json::object();
    c["customer_id"] = " c-1 ";
    c["name"] = "  MARY ANN SMITH ";
    c["phone"] = "(805) 555 0199";
    c["city"] = "VENTURA";
    LogCapture log;
    pull({event(1, "customer", "upsert", c)});
    // Joining the columns checks them in one comparison. In SQLite, || with a NULL operand gives
    // NULL, so a column left NULL would fail it as well.
    EXPECT_EQ(text(*db, "SELECT first_name || '|' || last_name || '|' || phone || '|' || city || '|' || synced"
                        " FROM customers WHERE customer_id='c-1'"),
              "MARY|ANN SMITH|805-555-0199|VENTURA|1");
    EXPECT_TRUE(log.has_line("[Sync]   -> customer cid='c-1' first='MARY' last='ANN SMITH' company=''"));
    EXPECT_TRUE(log.has_line("[Sync]   -> customer upsert result cid='c-1'"));
}

// Deleting a customer takes the vehicles along, but a document stays on record even though it
// still names that customer.
TEST_F(MergeTest, CustomerDeletionRemovesVehiclesFirstAndKeepsDocuments) {
    store::CustomerFields bob;
    bob.first_name = "BOB";
    store::upsert_customer(*db, bob, 0, "c-del");
    store::upsert_vehicle(*db, "c-del", "VIN1", "PLATE1", "", "", "");
    insert_doc(*db, doc("doc-of-bob"));
    // No WHERE is needed: the document just inserted is the one row in the table.
    SQLite::Statement(*db, "UPDATE invoices SET customer_id='c-del'").exec();
    pull({event(1, "customer", "delete", Json{{"customer_id", "c-del"}})});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers WHERE customer_id='c-del'"), 0);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM vehicles"), 0);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices WHERE invoice_id='doc-of-bob'"), 1);
}

// A vehicle without an owner is dropped without failing the page, so the second vehicle in the
// same answer is still stored. Its year is sent as a number and read back as the text 2019.
TEST_F(MergeTest, VehicleNeedsCustomerId) {
    store::CustomerFields bob;
    bob.first_name = "BOB";
    store::upsert_customer(*db, bob, 0, "c-v");
    pull({event(1, "vehicle", "upsert", Json{{"plate", "NOOWNER"}}),
          event(2, "vehicle", "upsert",
                Json{{"vehicle_id", "veh-1"}, {"customer_id", "c-v"}, {"plate", "P1"}, {"year", 2019}})});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM vehicles"), 1);
    EXPECT_EQ(text(*db, "SELECT plate || '|' || year FROM vehicles WHERE vehicle_id='veh-1'"), "P1|2019");
}

// Services are kept in an object keyed by name, with prices in dollars, while events carry cents:
// 4999 becomes 49.99 and the string "825" becomes 8.25. One service_id may end up under two names,
// and deletion by id has to find both.
TEST_F(MergeTest, ServiceMergeAndDeletion) {
    // The second event keeps the id but changes the name and has an unreadable fee, which zeroes
    // its price too. The third has no id and must leave no entry.
    pull({event(1, "service", "upsert",
                Json{{"service_id", "sv-1"}, {"name", "Smog Test"}, {"default_price_cents", 4999},
                     {"cert_fee_cents", "825"}}),
          event(2, "service", "upsert",
                Json{{"service_id", "sv-1"}, {"name", "Smog Check"}, {"default_price_cents", 12.9},
                     {"cert_fee_cents", "x"}}),
          event(3, "service", "upsert", Json{{"name", "No Id"}})});
    Json list = store::get_services(*db);
    ASSERT_TRUE(list.contains("Smog Test"));
    // The entry was in the default list already, so the event updates it in place instead of
    // removing and appending it. The check relies on Json keeping insertion order.
    EXPECT_EQ(list.begin().key(), "Smog Test");  // kept its place
    EXPECT_DOUBLE_EQ(list["Smog Test"]["price"].get<double>(), 49.99);
    EXPECT_DOUBLE_EQ(list["Smog Test"]["cert_fee"].get<double>(), 8.25);
    ASSERT_TRUE(list.contains("Smog Check"));  // renamed elsewhere: two entries
    EXPECT_DOUBLE_EQ(list["Smog Check"]["price"].get<double>(), 0.0);  // unreadable fee: both 0
    // The new name was appended, so it is the last entry, and it carries the same id.
    EXPECT_EQ(list.back()["service_id"], "sv-1");
    EXPECT_FALSE(list.contains("No Id"));
    size_t before = list.size();

    // The name matches neither entry, so both have to be found through sv-1; the list shrinks by
    // two.
    pull({event(4, "service", "delete", Json{{"service_id", "sv-1"}, {"name", "Other"}})});
    list = store::get_services(*db);
    EXPECT_FALSE(list.contains("Smog Test"));
    EXPECT_FALSE(list.contains("Smog Check"));
    EXPECT_EQ(list.size(), before - 2);
}

// Removes an entry that a fresh database already holds, found by its name, and leaves the rest of
// the default list.
TEST_F(MergeTest, ServiceDeleteByNameRemovesDefaultEntry) {
    ASSERT_TRUE(store::get_services(*db).contains("Smog Test"));
    pull({event(1, "service", "delete", Json{{"service_id", ""}, {"name", "Smog Test"}})});
    Json list = store::get_services(*db);
    EXPECT_FALSE(list.contains("Smog Test"));
    EXPECT_FALSE(list.empty());
}

// Deleting a document clears its lines as well as its row, but the file that pdf_path points to
// stays on disk.
TEST_F(MergeTest, DocumentDeletionRemovesLinesAndRowButNotPdf) {
    insert_doc(*db, doc("gone").flags(0, 1));
    std::filesystem::path pdf = tmp.root() / "gone.pdf";
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the pull runs.
    std::ofstream(pdf) << "%PDF";
    // The path is bound, not pasted into the text, because a temporary path may contain characters
    // that SQL would read differently.
    SQLite::Statement up(*db, "UPDATE invoices SET pdf_path=? WHERE invoice_id='gone'");
    up.bind(1, pdf.string());
    up.exec();
    SQLite::Statement(*db, "INSERT INTO invoice_lines (invoice_id, service) VALUES ('gone','Smog Test')").exec();
    pull({event(1, "invoice", "delete", Json{{"invoice_id", "gone"}})});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices"), 0);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines"), 0);
    EXPECT_TRUE(std::filesystem::exists(pdf));
}

// How the price of a line is worked out from the fields an item may carry. Amounts in cents are
// per unit and multiplied by the quantity, dollar amounts are taken for the whole line, and the
// result is stored in dollars.
TEST_F(MergeTest, ItemPriceRules) {
    insert_doc(*db, doc("doc-p").flags(0, 1));
    // Traced: 250 cents x 2 is 500, stored as 5.0, but 25 dollars with qty 2 stays 25.0. An
    // unreadable cents field gives 0.0 and does not fall back to price 9, whereas a null one falls
    // through to price 7. 33.33 x 3 is 99.99 cents, rounded to 100, so 1.0.
    struct Case {
        const char* name;
        Json payload;
        double price;
        // The default lets a case leave the discount out and still expect 0.0 in the row.
        double discount = 0.0;
    } cases[] = {
        {"unit cents x qty", Json{{"id", "i1"}, {"unit_price_cents", 250}, {"qty", 2}}, 5.0},
        {"price cents x qty", Json{{"id", "i2"}, {"price_cents", "125"}, {"qty", "4"}}, 5.0},
        {"dollars for the line", Json{{"id", "i3"}, {"price", 25}, {"qty", 2}}, 25.0},
        {"unit_price dollars", Json{{"id", "i4"}, {"unit_price", "12.5"}}, 12.5},
        {"qty zero counts one", Json{{"id", "i5"}, {"unit_price_cents", 300}, {"qty", 0}}, 3.0},
        {"qty not a number", Json{{"id", "i6"}, {"unit_price_cents", 300}, {"qty", "many"}}, 3.0},
        {"cents not a number", Json{{"id", "i7"}, {"unit_price_cents", "abc"}, {"price", 9}}, 0.0},
        {"null cents falls through", Json{{"id", "i8"}, {"unit_price_cents", nullptr}, {"price", 7}}, 7.0},
        // A line holds whole cents, rounded half away from zero, its
        // discount too.
        {"dollars to the cent", Json{{"id", "i9"}, {"price", 58.996}, {"discount", 1.004}}, 59.0, 1.0},
        {"half a cent up", Json{{"id", "i10"}, {"unit_price", "12.345"}, {"discount", "0.125"}}, 12.35, 0.13},
        {"cents x qty to the cent", Json{{"id", "i11"}, {"unit_price_cents", 33.33}, {"qty", 3}}, 1.0},
        {"fraction of a cent", Json{{"id", "i12"}, {"price_cents", 0.4}, {"discount", -0.004}}, 0.0, 0.0},
    };
    // The answer is put together by hand because pull() takes an initializer_list, whose length is
    // fixed in the source, while these events come from a loop.
    std::vector<Json> evs;
    int seq = 0;
    // Taken by non-const reference, since the document id is written into each payload here; the
    // later loop reads the ids back from the same cases.
    for (Case& c : cases) {
        c.payload["invoice_id"] = "doc-p";
        evs.push_back(event(++seq, "invoice_item", "upsert", c.payload));
    }
    Json a = Json::object();
    a["events"] = evs;
    cloud.queue_pull(a);
    sync::SyncEngine e(engine_config(tmp.db_path(), cloud.base(), creds));
    ASSERT_TRUE(e._pull());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SQLite::Statement q(*db, "SELECT price, discount FROM invoice_lines WHERE remote_item_id=?");
        q.bind(1, c.payload["id"].get<std::string>());
        ASSERT_TRUE(q.executeStep());
        // Exact comparison on purpose: a stored 58.996, or an amount off by a tiny fraction, would
        // pass a tolerant check but is not a whole number of cents.
        EXPECT_EQ(q.getColumn(0).getDouble(), c.price);
        EXPECT_EQ(q.getColumn(1).getDouble(), c.discount);
    }
}

// An item may use other field names: parent_id for the document, item_id for its id, description
// for the service, odo, status and certificate for odometer, result and cert. It carries no
// vehicle, so plate, vin and make come from the document, trimmed.
TEST_F(MergeTest, ItemFieldsFallbacksAndVehicleFromDocument) {
    insert_doc(*db, doc("doc-v").flags(0, 1).with("plate", " 5PLT555 "));
    SQLite::Statement(*db, "UPDATE invoices SET vin=' VINX ', make='FORD'").exec();
    LogCapture log;
    pull({event(1, "invoice_item", "create",
                Json{{"parent_id", "doc-v"}, {"item_id", "abcdef123456"}, {"description", "Truck Check"},
                     {"odo", "12345"}, {"status", "Pass"}, {"certificate", "C-1"}, {"discount", "2.5"}})});
    EXPECT_EQ(text(*db, "SELECT service || '|' || odometer || '|' || result || '|' || cert || '|' || discount"
                        " || '|' || plate || '|' || vin || '|' || make FROM invoice_lines"),
              "Truck Check|12345|Pass|C-1|2.5|5PLT555|VINX|FORD");
    // The log shortens the item id to eight characters, abcdef123456 to abcdef12. With no price
    // field the unit price prints as None, the quantity counts as 1 and the price is 0.
    EXPECT_TRUE(log.has_line("[Item] invoice=doc-v item_id=abcdef12 service='Truck Check' "
                             "unit_price_cents=None qty=1.0 price=0.0"));
    EXPECT_TRUE(log.has_line("[Item]   vehicle: vin='VINX' plate='5PLT555' year='' make='FORD' model=''"));
}

// Events of one page are applied in order, and an item must see its document as the earlier events
// of that page left it. A copy of the document read before the page, or kept after its first
// upsert, would give the wrong plate.
TEST_F(MergeTest, ItemReadsItsDocumentAsTheEventsBeforeItLeftIt) {
    insert_doc(*db, doc("before").flags(0, 1).with("plate", " 1OLD111 "));
    insert_doc(*db, doc("desk"));  // made here
    // In the "twice" case the line must show 3BBB333, not 3AAA333. In "gone" the document was
    // deleted earlier in the page, so the item fails. In "desk" the document was made here and
    // stays so after the cloud confirms it, so the item is skipped.
    struct Case {
        const char* what;
        std::string id;
        std::vector<std::pair<const char*, Json>> before;  // the page's events ahead of the item
        const char* plate;         // the line's; nullptr: no line
        const char* log_prefix;
    } cases[] = {
        {"stored before the page", "before", {}, "1OLD111", "[Item]   vehicle: "},
        {"stored by the page", "same", {{"upsert", inv("same", {{"plate", "2NEW222"}})}}, "2NEW222", "[Item]   vehicle: "},
        {"stored twice by the page", "twice",
         {{"upsert", inv("twice", {{"plate", "3AAA333"}})},
          {"upsert", inv("twice", {{"plate", "3BBB333"}, {"make", "KIA"}})}},
         "3BBB333", "[Item]   vehicle: "},
        {"stored before, blank vehicle in the page", "before", {{"upsert", inv("before", {{"notes", "n"}})}},
         "1OLD111",
         "[Item]   vehicle: "},
        {"stored and deleted by the page", "gone",
         {{"upsert", inv("gone", {{"plate", "4GON444"}})}, {"delete", inv("gone")}}, nullptr,
         "[Sync] invoice_item merge FAILED: "},
        {"made here, confirmed by the page", "desk", {{"upsert", inv("desk", {{"invoice_number", 9}})}}, nullptr,
         "[Item] SKIP — document made here: "},
    };
    // Runs on through the cases, since they share one database and one stored position.
    std::int64_t seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json events = Json::array();
        for (const auto& [action, payload] : c.before)
            events.push_back(event(++seq, "invoice", action, payload));
        // Named after the sequence number reached so far, which rises with each case: line-0 for
        // the first, line-2 for the second. Each case thus finds its own line, also where two
        // cases use the same document.
        const std::string line = std::string("line-") + std::to_string(seq);
        events.push_back(event(++seq, "invoice_item", "upsert",
                               Json{{"invoice_id", c.id}, {"id", line}, {"price", 10}}));
        LogCapture log;
        Json a = Json::object();
        a["events"] = events;
        cloud.queue_pull(a);
        sync::SyncEngine e(engine_config(tmp.db_path(), cloud.base(), creds));
        ASSERT_TRUE(e._pull());
        // text() answers "<no row>" when a query finds nothing, which is what the cases without a
        // line expect.
        EXPECT_EQ(text(*db, "SELECT plate FROM invoice_lines WHERE remote_item_id='" + line + "'"),
                  c.plate ? c.plate : "<no row>");
        EXPECT_TRUE(log.has_prefix(c.log_prefix));
    }
    EXPECT_EQ(text(*db, "SELECT make FROM invoice_lines WHERE invoice_id='twice'"), "KIA");
}

// An item that names no document is skipped with a log line listing its keys in payload order, and
// the pull still succeeds.
TEST_F(MergeTest, ItemWithoutDocumentIdIsSkipped) {
    LogCapture log;
    pull({event(1, "invoice_item", "upsert", Json{{"service", "X"}, {"price", 3}})});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines"), 0);
    EXPECT_TRUE(log.has_line("[Item] SKIP — no invoice_id in payload keys: ['service', 'price']"));
}

// An unknown document fails that item alone: the next item is stored and the position reaches 2,
// past the failed event.
TEST_F(MergeTest, ItemForMissingDocumentFailsAlone) {
    LogCapture log;
    insert_doc(*db, doc("here").flags(0, 1));
    pull({event(1, "invoice_item", "upsert", Json{{"invoice_id", "absent"}, {"id", "i-x"}}),
          event(2, "invoice_item", "upsert", Json{{"invoice_id", "here"}, {"id", "i-y"}})});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines"), 1);
    EXPECT_TRUE(log.has_prefix("[Sync] invoice_item merge FAILED: "));
    EXPECT_EQ(store::get_last_seq(*db), 2);
}

// The item's id identifies the line, not its document. Sent twice it stays one row, and sent with
// another document it moves there with its new price.
TEST_F(MergeTest, ItemWithIdUpdatesAndMovesSameLine) {
    insert_doc(*db, doc("a").flags(0, 1));
    insert_doc(*db, doc("b").flags(0, 1));
    Json it = Json{{"invoice_id", "a"}, {"id", "item-7"}, {"service", "Smog Test"}, {"price", 40}};
    pull({event(1, "invoice_item", "upsert", it), event(2, "invoice_item", "upsert", it)});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines"), 1);
    it["invoice_id"] = "b";
    it["price"] = 45;
    pull({event(3, "invoice_item", "upsert", it)});
    // SQLite turns a REAL into text with a decimal part, hence 45.0 for the 45 that was sent.
    EXPECT_EQ(text(*db, "SELECT invoice_id || '|' || price FROM invoice_lines WHERE remote_item_id='item-7'"),
              "b|45.0");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines"), 1);
}

// Both items have the same contents and differ just in their sequence numbers, 6 and 7. Matching
// by contents would merge them into one line, and adding without any match would give four lines
// after the replay.
TEST_F(MergeTest, ItemsWithoutIdAreNotStoredTwiceOnRepull) {
    Json doc = inv("m-items", {{"customer_name", "ZED"}});
    Json i1 = Json{{"invoice_id", "m-items"}, {"service", "Smog Test"}, {"price", 40}};
    Json i2 = Json{{"invoice_id", "m-items"}, {"service", "Smog Test"}, {"price", 40}};  // same contents
    pull({event(5, "invoice", "upsert", doc), event(6, "invoice_item", "upsert", i1),
          event(7, "invoice_item", "upsert", i2)});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines WHERE invoice_id='m-items'"), 2);
    // Every start applies all events again.
    pull_again_from_zero({event(5, "invoice", "upsert", doc), event(6, "invoice_item", "upsert", i1),
                          event(7, "invoice_item", "upsert", i2)});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines WHERE invoice_id='m-items'"), 2);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines WHERE remote_item_id=''"), 0);
}

// Applying a page again from zero must leave the data as it was. The page covers each record kind,
// with parents ahead of what refers to them.
TEST_F(MergeTest, RepeatedAnswerGivesSameState) {
    auto events = {event(1, "customer", "upsert", Json{{"customer_id", "c1"}, {"first_name", "A"}}),
                   event(2, "vehicle", "upsert", Json{{"customer_id", "c1"}, {"vehicle_id", "v1"}, {"plate", "P"}}),
                   event(3, "invoice", "upsert", inv("i1", {{"customer_id", "c1"}, {"plate", "P"}, {"invoice_number", 4}})),
                   event(4, "invoice_item", "upsert", Json{{"invoice_id", "i1"}, {"id", "l1"}, {"price", 10}}),
                   event(5, "service", "upsert", Json{{"service_id", "s1"}, {"name", "Wash"}, {"default_price_cents", 500}})};
    pull(events);
    // Queries at each call, so the same lambda serves before and after the replay. Tables are
    // compared by row count; the service list is compared in full, including its order.
    auto snapshot = [&] {
        return std::to_string(count(*db, "SELECT COUNT(*) FROM customers")) + "/" +
               std::to_string(count(*db, "SELECT COUNT(*) FROM vehicles")) + "/" +
               std::to_string(count(*db, "SELECT COUNT(*) FROM invoices")) + "/" +
               std::to_string(count(*db, "SELECT COUNT(*) FROM invoice_lines")) + "/" +
               store::get_services(*db).dump();
    };
    std::string first = snapshot();
    pull_again_from_zero(events);
    EXPECT_EQ(snapshot(), first);
}

// Without id or name there is nothing to search by, so the customer must get the same id on each
// replay.
TEST_F(MergeTest, NamelessCustomersAreNotAddedAgainOnRepull) {
    // A customer event and a document without customer id or any name.
    auto events = {event(1, "customer", "upsert", Json{{"phone", "8055550100"}, {"city", "OJAI"}}),
                   event(2, "invoice", "upsert", inv("m-noname", {{"amount_cents", 900}}))};
    pull(events);
    // One customer comes from the customer event and one is made for the document. New ids on a
    // replay would raise the count from 2 to 4.
    const std::int64_t customers = count(*db, "SELECT COUNT(*) FROM customers");
    EXPECT_EQ(customers, 2);
    const std::string cid = col("customer_id", "m-noname");
    EXPECT_NE(cid, "");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers WHERE customer_id='" + cid + "'"), 1);
    for (int start = 0; start < 2; ++start) {
        pull_again_from_zero(events);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers"), customers);
        EXPECT_EQ(col("customer_id", "m-noname"), cid);
    }
    EXPECT_EQ(text(*db, "SELECT city FROM customers WHERE phone <> ''"), "OJAI");
}

// Lines of a document made here belong to this machine. The rule has to look at the document the
// event names and also at the document that already holds the line.
TEST_F(MergeTest, ItemEventsNeverTouchLinesOfADocumentMadeHere) {
    insert_doc(*db, doc("desk-doc"));                 // made here
    insert_doc(*db, doc("mob-doc").flags(0, 1));      // from another device
    SQLite::Statement(*db,
                      "INSERT INTO invoice_lines (invoice_id, service, price, remote_item_id)"
                      " VALUES ('desk-doc', 'Smog Test', 30, 'line-here')")
        .exec();
    // The second case is the subtle one: mob-doc accepts item events, but line-here sits on
    // desk-doc. Checking the named document alone would pull the line away from it.
    struct Case {
        const char* what;
        Json item;
    } cases[] = {
        {"same id, same document", Json{{"invoice_id", "desk-doc"}, {"id", "line-here"}, {"price", 99}}},
        {"same id, moved to another document",
         Json{{"invoice_id", "mob-doc"}, {"id", "line-here"}, {"price", 99}}},
        {"new id on the document", Json{{"invoice_id", "desk-doc"}, {"id", "other-id"}, {"price", 5}}},
        {"no id on the document", Json{{"invoice_id", "desk-doc"}, {"price", 5}}},
    };
    std::int64_t seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        pull({event(++seq, "invoice_item", "upsert", c.item)});
        // Read again after each case: the line must still be on desk-doc at 30.0, not at the 99
        // two of the events carry.
        EXPECT_EQ(text(*db, "SELECT invoice_id || '|' || price FROM invoice_lines"
                            " WHERE remote_item_id='line-here'"),
                  "desk-doc|30.0");
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines WHERE invoice_id='desk-doc'"), 1);
        EXPECT_TRUE(log.has_prefix("[Item] SKIP — "));
    }
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines WHERE invoice_id='mob-doc'"), 0);
    // A line of another device's document still follows its events.
    pull({event(++seq, "invoice_item", "upsert",
                Json{{"invoice_id", "mob-doc"}, {"id", "mob-line"}, {"price", 12}})});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoice_lines WHERE invoice_id='mob-doc'"), 1);
}

// The same name must give the same id on each run, since replays rely on it to find rows again,
// and another sequence number must give another id. In the 36-character form the version digit
// follows 8 + 1 + 4 + 1 characters, so it is at index 14.
TEST(NameUuid, StableVersionFive) {
    std::string a = sync::name_uuid("item-seq:6:doc");
    EXPECT_EQ(a, sync::name_uuid("item-seq:6:doc"));
    EXPECT_NE(a, sync::name_uuid("item-seq:7:doc"));
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '5');
}

}  // namespace
