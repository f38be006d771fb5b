// The customers screen's data: order, search, the edit's rules and event,
// the profile and the local deletion.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "backoffice/customers_data.h"
#include "backoffice/customers_model.h"
#include "doc_fixtures.h"
#include "store/db.h"
#include "store/sync_queue.h"
#include "sync/engine.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmora::backoffice {
namespace {

using testing::count_rows;
using testing::Doc;
using testing::insert_doc;
using testing::insert_line;
using testing::insert_vehicle;

// Tests the customers data layer against a real SQLite file, without any window. Rows are inserted
// directly, then read through load_customers, CustomersModel or load_customer_profile, so that
// order, search text and totals can be compared exactly. Edits pass through
// normalize_customer_edit before save_customer_edit, which writes the row and queues an outbox
// event together. Deletion tests use a trigger that raises an error to show that a failure leaves
// the tables as they were, and then check which queued events and pending deletes remain.
class CustomersData : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        const std::filesystem::path p = tmp_.path().toStdString() + "/local.db";
        store::init_db(p);
        store::migrate_db(p);
        db_ = store::get_db(p);
    }
    void add(const std::string& id, const std::string& first, const std::string& last,
             const std::string& company, const std::string& phone = "", const std::string& email = "",
             const std::string& city = "") {
        SQLite::Statement q(*db_,
                            "INSERT INTO customers (customer_id, first_name, last_name, company_name, phone, "
                            "email, city, created_at, updated_at) VALUES (?,?,?,?,?,?,?,'t','t')");
        int i = 1;
        // The order of the pointers has to match the column list above, since the placeholders are
        // bound by position.
        for (const std::string* s : {&id, &first, &last, &company, &phone, &email, &city}) q.bind(i++, *s);
        q.exec();
    }
    std::vector<std::string> ids_for(const std::string& query) {
        // Goes through the model rather than load_customers, so the result is what the list would
        // show, in its order.
        CustomersModel m;
        m.refresh(*db_, normalize_query(query));
        std::vector<std::string> out;
        for (int r = 0; r < m.rowCount(); ++r) out.push_back(m.customer_id(r));
        return out;
    }
    std::string path(const std::string& name) { return tmp_.path().toStdString() + "/" + name; }

    // Declared before db_, so that db_ is destroyed first and the directory is removed after the
    // fixture's handle is gone.
    QTemporaryDir tmp_;
    store::DbPtr db_;
};

// The keys compared are ACME, BAKER, BOB, ZED and adams, in that order, while the insertion order
// is different, so a list left unsorted fails.
TEST_F(CustomersData, SortKeyIsLastNameElseCompanyElseFirstInByteOrder) {
    add("c-first-only", "ZED", "", "");
    add("c-company", "", "", "ACME");
    add("c-last", "ANNA", "BAKER", "ZZZ CORP");  // the company is not looked at
    add("c-lower", "x", "adams", "");            // lower case sorts after upper case bytes
    add("c-first-b", "BOB", "", "");
    std::vector<std::string> search;
    // search is filled in step with the rows: entry i is the text that queries are matched against
    // for row i.
    const auto rows = load_customers(*db_, search);
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.customer_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c-company", "c-last", "c-first-b", "c-first-only", "c-lower"}));
    ASSERT_EQ(search.size(), rows.size());
    EXPECT_EQ(rows[1].cells[CusName], "ANNA BAKER");
    EXPECT_EQ(rows[0].cells[CusName], "");
    // Name, company and phone in lower case, joined by blanks; the trailing blank is there because
    // the phone is empty.
    EXPECT_EQ(search[1], "anna baker zzz corp ");
}

// The first five customers carry 555 in five different fields, so the first query shows at once
// which fields count; those with it in email or city must stay out.
TEST_F(CustomersData, SearchCoversNameCompanyAndPhoneOnly) {
    add("phone", "AL", "ONE", "", "555-123-0000");
    add("name", "MR", "X555", "", "111-222-3333");
    add("company", "", "", "555 TRUCKING", "");
    add("email", "EM", "AIL", "", "", "five555@mail.com", "");
    add("city", "CI", "TY", "", "", "", "555VILLE");
    add("other", "JO", "DOE", "ACME", "999-999-9999");
    struct Case {
        const char* query;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"555", {"company", "phone", "name"}},  // in list order: "555 TRUCKING", "ONE", "X555"
        {"  Acme ", {"other"}},
        {"jo doe", {"other"}},     // name joined by one space
        {"doe acme", {"other"}},   // across name and company
        {"zzz", {}},
        {"", {"company", "email", "other", "phone", "city", "name"}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids_for(c.query), c.ids) << c.query;

    // Typing on narrows, deleting widens again.
    CustomersModel m;
    m.refresh(*db_, "");
    m.set_query("5");
    m.set_query("55");
    EXPECT_EQ(m.shown(), 3);
    // x does not extend 55, so the model has to look at the full list again and not just at the
    // three rows shown; MR X555 is the hit.
    m.set_query("x");
    EXPECT_EQ(m.shown(), 1);
    m.set_query("");
    EXPECT_EQ(m.shown(), 6);
    EXPECT_EQ(m.customer_id(99), "");
}

// A phone is rewritten with dashes when it has ten digits, or eleven led by a 1, which is dropped.
// Other input is stored untouched, even its blanks, although the other fields are trimmed.
TEST_F(CustomersData, EditRulesTrimUpperCaseAndFormatThePhone) {
    struct Case {
        const char* phone;
        const char* stored;
    };
    const Case phones[] = {
        {"1 (916) 555-0100", "916-555-0100"},
        {"916.555.0100", "916-555-0100"},
        {"555-0100", "555-0100"},      // seven digits: as typed
        {" 5550100 ", " 5550100 "},    // kept exactly, blanks included
        {"2 916 555 0100", "2 916 555 0100"},
    };
    for (const Case& c : phones) {
        CustomerEdit e;
        e.first = "x";
        e.phone = c.phone;
        EXPECT_EQ(normalize_customer_edit(e).phone, c.stored) << c.phone;
    }
    // Filled by position: first, last, company, phone, email, address, city, state, zip. The email
    // is trimmed but keeps its case, while the other texts are upper-cased.
    CustomerEdit e{" john ", " doe", " acme co ", "", " John@Mail.COM ", " 1 main st ", " sacramento ", " ca ", " 95814 "};
    const auto f = normalize_customer_edit(e);
    EXPECT_EQ(f.first_name, "JOHN");
    EXPECT_EQ(f.last_name, "DOE");
    EXPECT_EQ(f.company_name, "ACME CO");
    EXPECT_EQ(f.email, "John@Mail.COM");
    EXPECT_EQ(f.address, "1 MAIN ST");
    EXPECT_EQ(f.city, "SACRAMENTO");
    EXPECT_EQ(f.state, "CA");
    EXPECT_EQ(f.zip, "95814");
    EXPECT_TRUE(has_customer_name(f));
    // A phone alone is not enough to identify a customer, and blank names count as empty once
    // trimmed.
    EXPECT_FALSE(has_customer_name(normalize_customer_edit(CustomerEdit{"  ", "", " ", "555"})));
}

TEST_F(CustomersData, SavedEditWritesTheRowAndQueuesOneEvent) {
    add("c1", "OLD", "NAME", "", "1", "old@x", "OLDCITY");
    // Set to 1 so that the 0 read after the save can come from the save alone.
    db_->exec("UPDATE customers SET synced = 1");
    CustomerEdit e{"ann", "lee", "", "9165550100", "a@b.c", "", "davis", "ca", "95616"};
    save_customer_edit(*db_, "c1", normalize_customer_edit(e));
    const auto c = load_customer(*db_, "c1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->f.first_name, "ANN");
    EXPECT_EQ(c->f.phone, "916-555-0100");
    EXPECT_EQ(c->f.address, "");  // an emptied field erases the stored one
    EXPECT_EQ(db_->execAndGet("SELECT synced FROM customers").getInt(), 0);
    ASSERT_EQ(count_rows(*db_, "outbox"), 1);
    EXPECT_EQ(db_->execAndGet("SELECT entity || '/' || action FROM outbox").getString(), "customer/upsert");
    const auto p = nlohmann::json::parse(db_->execAndGet("SELECT payload FROM outbox").getString());
    EXPECT_EQ(p["customer_id"], "c1");
    // The payload carries the joined name as well as its two parts, and the phone in its stored
    // form.
    EXPECT_EQ(p["name"], "ANN LEE");
    EXPECT_EQ(p["first_name"], "ANN");
    EXPECT_EQ(p["last_name"], "LEE");
    EXPECT_EQ(p["company_name"], "");
    EXPECT_EQ(p["phone"], "916-555-0100");
    EXPECT_EQ(p["email"], "a@b.c");
    EXPECT_EQ(p["city"], "DAVIS");
    EXPECT_EQ(p["state"], "CA");
    EXPECT_EQ(p["zip"], "95616");
    EXPECT_EQ(count_rows(*db_, "customers"), 1);
}

TEST_F(CustomersData, FailedEditStoresNeitherRowNorEvent) {
    add("c1", "OLD", "", "");
    // Makes the queue insert fail. The row must then keep OLD, which needs the update and the
    // event to share one transaction. TEMP is enough, because the save runs on this same
    // connection.
    db_->exec("CREATE TEMP TRIGGER no_outbox BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_THROW(save_customer_edit(*db_, "c1", normalize_customer_edit(CustomerEdit{"new"})), std::exception);
    EXPECT_EQ(load_customer(*db_, "c1")->f.first_name, "OLD");
    EXPECT_EQ(count_rows(*db_, "outbox"), 0);
}

// The estimate is listed between the two invoices by its date but left out of the sum: 123456 plus
// 4950 gives 128406 cents. The invoice paid by CHARGE is counted too.
TEST_F(CustomersData, ProfileListsNewestFirstAndSumsInvoicesOnly) {
    add("c1", "ANN", "LEE", "");
    add("c2", "BOB", "", "");
    insert_doc(*db_, Doc{.id = "old", .number = 7, .date = "2024-01-02", .plate = "1AAA111", .year = "2010",
                         .make = "FORD", .customer_id = "c1", .amount_cents = 123456, .payment_method = "CHARGE"});
    insert_doc(*db_, Doc{.id = "new", .number = 0, .date = "2024-03-01", .year = "2012", .make = "KIA",
                         .model = "SOUL", .customer_id = "c1", .amount_cents = 4950});
    insert_doc(*db_, Doc{.id = "est", .date = "2024-02-01", .customer_id = "c1", .amount_cents = 99900,
                         .is_estimate = 1});
    insert_doc(*db_, Doc{.id = "other", .date = "2024-02-01", .customer_id = "c2", .amount_cents = 100});
    const auto p = load_customer_profile(*db_, "c1");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->docs.size(), 3u);
    EXPECT_EQ(p->docs[0].date, "2024-03-01");
    EXPECT_EQ(p->docs[0].number, "\xE2\x80\x94");
    EXPECT_EQ(p->docs[0].vehicle, "2012 KIA SOUL");
    EXPECT_EQ(p->docs[1].type, "ESTIMATE");
    EXPECT_EQ(p->docs[2].type, "INVOICE");
    EXPECT_EQ(p->docs[2].number, "7");
    // Empty parts are skipped, so a missing model leaves no trailing blank.
    EXPECT_EQ(p->docs[2].vehicle, "2010 FORD");
    EXPECT_EQ(p->docs[2].total, "$1,234.56");
    EXPECT_EQ(p->invoiced_cents, 123456 + 4950);
    EXPECT_FALSE(load_customer_profile(*db_, "gone"));
}

TEST_F(CustomersData, DeletionTakesEverythingOfTheCustomerOrNothing) {
    add("c1", "ANN", "", "");
    add("c2", "BOB", "", "");
    insert_vehicle(*db_, "c1", "VIN1", "P1", "2010", "FORD", "F150", "t");
    insert_vehicle(*db_, "c2", "VIN2", "P2", "2011", "KIA", "SOUL", "t");
    insert_doc(*db_, Doc{.id = "d1", .customer_id = "c1", .pdf_path = path("a.pdf")});
    insert_doc(*db_, Doc{.id = "d2", .customer_id = "c1"});
    insert_doc(*db_, Doc{.id = "d3", .customer_id = "c2"});
    insert_line(*db_, "d1", "VIN1", "P1", "2010", "FORD", "F150");
    insert_line(*db_, "d3", "VIN2", "P2", "2011", "KIA", "SOUL");
    EXPECT_EQ(count_customer_documents(*db_, "c1"), 2);

    // Blocks the removal of the customer row. The counts below then show that vehicles, documents
    // and their lines are all still there, so the whole deletion has to be one transaction.
    db_->exec("CREATE TEMP TRIGGER keep BEFORE DELETE ON customers BEGIN SELECT RAISE(ABORT, 'locked'); END");
    EXPECT_THROW(delete_customer_rows(*db_, "c1"), std::exception);
    EXPECT_EQ(count_rows(*db_, "invoices"), 3);
    EXPECT_EQ(count_rows(*db_, "invoice_lines"), 2);
    EXPECT_EQ(count_rows(*db_, "vehicles"), 2);
    db_->exec("DROP TRIGGER keep");

    const auto paths = delete_customer_rows(*db_, "c1");
    // The paths of the deleted documents come back to the caller; d2 has none and adds no empty
    // entry.
    EXPECT_EQ(paths, std::vector<std::string>{path("a.pdf")});
    EXPECT_EQ(count_rows(*db_, "customers"), 1);
    EXPECT_EQ(count_rows(*db_, "invoices"), 1);
    EXPECT_EQ(count_rows(*db_, "invoice_lines"), 1);
    EXPECT_EQ(count_rows(*db_, "vehicles"), 1);
    EXPECT_EQ(db_->execAndGet("SELECT customer_id FROM vehicles").getString(), "c2");
}

// delete_customer_rows leaves a pending delete in two cases: the service call failed, or events
// for the customer had been queued and a push of them could arrive after the delete and bring the
// customer back. The stored note tells which.
TEST_F(CustomersData, DeletionDropsTheQueuedEventsAndIsSentAgainWhenSomeWereQueued) {
    const std::string server_error = "HTTP 503";
    struct Case {
        const char* what;
        const std::string* server_error;
        // Passed in by the caller and not worked out from the outbox: in the first case events are
        // queued, the flag is false, and no pending delete results.
        bool queued_before;
        const char* pending;  // the pending delete's note; nullptr: none
    } cases[] = {
        {"the service took it, nothing was queued", nullptr, false, nullptr},
        {"the service took it, a push may be on its way", nullptr, true,
         "sent again after the changes that were queued for it"},
        {"the service failed", &server_error, false, "HTTP 503"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db_->exec("DELETE FROM outbox; DELETE FROM pending_deletes; DELETE FROM invoices; DELETE FROM customers");
        add("c1", "ANN", "", "");
        add("c2", "BOB", "", "");
        insert_doc(*db_, Doc{.id = "d1", .customer_id = "c1"});
        insert_doc(*db_, Doc{.id = "d3", .customer_id = "c2"});
        sync::enqueue(*db_, "customer", "upsert", {{"customer_id", "c1"}});
        sync::enqueue(*db_, "invoice", "upsert", {{"invoice_id", "d1"}, {"customer_id", "c1"}});
        // This event names no customer; it belongs to c1 through invoice d1 alone, so the cleanup
        // has to follow the invoice id.
        sync::enqueue(*db_, "invoice_item", "upsert", {{"invoice_id", "d1"}, {"item_id", "i1"}});
        // This event and the next two have to survive. The query below turns them into c2, c2d3
        // and Retest by joining the customer id, invoice id and name found in each payload.
        sync::enqueue(*db_, "customer", "upsert", {{"customer_id", "c2"}});
        sync::enqueue(*db_, "invoice", "upsert", {{"invoice_id", "d3"}, {"customer_id", "c2"}});
        sync::enqueue(*db_, "service", "upsert", {{"service_id", "s1"}, {"name", "Retest"}});
        EXPECT_TRUE(sync::has_queued_customer_events(*db_, "c1"));
        EXPECT_FALSE(sync::has_queued_customer_events(*db_, "c9"));

        delete_customer_rows(*db_, "c1", c.server_error, c.queued_before);
        EXPECT_FALSE(sync::has_queued_customer_events(*db_, "c1"));
        // What is left: the other customer, its document, the price list.
        EXPECT_EQ(db_->execAndGet("SELECT group_concat(k, ',') FROM (SELECT "
                                  "coalesce(json_extract(payload, '$.customer_id'), '') || "
                                  "coalesce(json_extract(payload, '$.invoice_id'), '') || "
                                  "coalesce(json_extract(payload, '$.name'), '') AS k FROM outbox ORDER BY id)")
                      .getString(),
                  "c2,c2d3,Retest");
        const auto pending = store::list_pending_deletes(*db_);
        if (!c.pending) {
            EXPECT_TRUE(pending.empty());
            continue;
        }
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].kind, store::kDeleteCustomer);
        EXPECT_EQ(pending[0].record_id, "c1");
        EXPECT_EQ(pending[0].last_error, c.pending);
    }
}

}  // namespace
}  // namespace velmora::backoffice
