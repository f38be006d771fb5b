// Payloads of pushed events and the dollars-to-cents rule.
#include <gtest/gtest.h>

#include "store/records.h"
#include "store/settings.h"
#include "support.h"
#include "sync/payloads.h"

using namespace velmora;
using namespace velmora::synctest;
using sync::Json;

namespace {

TEST(Cents, RoundsToNearestCentOnDecimalValue) {
    // The cases lie where binary and decimal disagree. 1.005 is stored slightly below its decimal
    // value, so multiplying by 100 and rounding would give 100, yet 101 is wanted; -2.675 likewise
    // has to give -268. The value 0.125 is exact and shows that a half cent goes away from zero.
    struct Case {
        double dollars;
        std::int64_t cents;
    } cases[] = {{19.99, 1999}, {0.29, 29},   {1.15, 115},   {4.35, 435},   {1.005, 101},
                 {0.125, 13},   {8.25, 825},  {0.0, 0},      {-2.675, -268}, {1234567.89, 123456789},
                 {49.999, 5000}, {0.004, 0},  {1e-7, 0},     {70.0, 7000}};
    for (const Case& c : cases) EXPECT_EQ(sync::to_cents(c.dollars), c.cents) << c.dollars;
}

// A paid invoice that is no estimate. The number, vin, year, make and model stay at their
// defaults, and each test alters its own copy.
sync::InvoiceFields fields() {
    sync::InvoiceFields f;
    f.invoice_id = "inv-1";
    f.customer_id = "cust-1";
    f.customer_name = "ACME";
    f.company_name = "ACME";
    f.invoice_date = "2024-05-01";
    f.plate = "7ABC123";
    f.amount_cents = 4999;
    f.payment_method = "VISA";
    f.status = "PAID";
    f.notes = "n";
    return f;
}

TEST(Payloads, InvoiceMembersInOrderWithTypes) {
    Json p = sync::invoice_payload(fields());
    std::vector<std::string> keys;
    // The expected list is not alphabetical, so this holds only while Json keeps members in the
    // order they were added. Adding or moving a member in the payload has to be matched here.
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"invoice_id", "invoice_number", "customer_id", "customer_name",
                                              "first_name", "last_name", "company_name", "invoice_date",
                                              "plate", "vin", "year", "make", "model", "amount_cents",
                                              "payment_method", "status", "finalized", "notes"}));
    // fields() sets no invoice number, yet the member must be present and be an integer.
    EXPECT_TRUE(p["invoice_number"].is_number_integer());
    EXPECT_EQ(p["amount_cents"], 4999);
    EXPECT_EQ(p["finalized"], true);
    auto est = fields();
    // The flag and the status are changed together, as an estimate carries both; finalized then
    // turns from true to false.
    est.is_estimate = true;
    est.status = "ESTIMATE";
    EXPECT_EQ(sync::invoice_payload(est)["finalized"], false);
}

TEST(Payloads, RepairForm) {
    auto f = fields();
    // The repair form differs from the ordinary payload in three ways: the number 12 is sent as 0,
    // an empty status becomes PAID, and finalized is the integer 1 or 0 instead of a boolean.
    f.invoice_number = 12;
    f.status = "";
    Json p = sync::repair_invoice_payload(f);
    EXPECT_EQ(p["invoice_number"], 0);
    EXPECT_EQ(p["status"], "PAID");
    EXPECT_TRUE(p["finalized"].is_number_integer());
    EXPECT_EQ(p["finalized"], 1);
    // A status that is given, here ESTIMATE, passes through unchanged; only the empty one was
    // replaced.
    f.is_estimate = true;
    f.status = "ESTIMATE";
    EXPECT_EQ(sync::repair_invoice_payload(f)["finalized"], 0);
    EXPECT_EQ(sync::repair_invoice_payload(f)["status"], "ESTIMATE");
}

TEST(Payloads, ItemCentsAndIds) {
    sync::LineFields l;
    l.service = "Smog Test";
    l.price = 19.99;
    l.discount = 4.35;
    l.result = "Pass";
    Json a = sync::invoice_item_payload("inv-1", l);
    Json b = sync::invoice_item_payload("inv-1", l);
    // Line prices are held in dollars and sent in cents: 19.99 becomes 1999 and the discount of
    // 4.35 becomes 435.
    EXPECT_EQ(a["price"], 1999);
    EXPECT_EQ(a["discount"], 435);
    EXPECT_EQ(a["name"], "Smog Test");
    EXPECT_EQ(a["vehicle_id"], "");
    // With remote_item_id empty, each call makes its own 36-character id, so two payloads of the
    // same line differ.
    EXPECT_EQ(a["item_id"].get<std::string>().size(), 36u);
    EXPECT_NE(a["item_id"], b["item_id"]);  // a new id at each save
    // Once the line has a remote id, that id is sent as it stands, so a later save refers to the
    // same item.
    l.remote_item_id = "remote-9";
    EXPECT_EQ(sync::invoice_item_payload("inv-1", l)["item_id"], "remote-9");
}

TEST(Payloads, CustomerNamesAndPhone) {
    store::CustomerFields c;
    c.first_name = "ANA";
    c.last_name = "";
    c.phone = "8055550142";
    // An empty last name leaves no trailing space behind the first name.
    EXPECT_EQ(sync::document_customer_event_name(c), "ANA");
    EXPECT_EQ(sync::dialog_customer_event_name(c), "ANA");
    store::CustomerFields none;
    // With no name at all the two functions part: the document form falls back to "Customer", the
    // dialog form stays empty.
    EXPECT_EQ(sync::document_customer_event_name(none), "Customer");
    EXPECT_EQ(sync::dialog_customer_event_name(none), "");
    // The person's name is still set here, so this shows that the company name comes first.
    c.company_name = "ACME";
    EXPECT_EQ(sync::document_customer_event_name(c), "ACME");
    Json p = sync::customer_payload("c1", "ACME", c);
    // Ten bare digits are sent grouped as three, three and four.
    EXPECT_EQ(p["phone"], "805-555-0142");
    // Fixes the number of members, so adding or dropping one has to be reflected here.
    EXPECT_EQ(p.size(), 11u);
}

TEST(Payloads, ServiceEvents) {
    // Prices in the entry are dollars: 49.99 is sent as 4999 and 8.25 as 825. The entry has no
    // service type, which comes out as an empty string and not as a missing member.
    Json entry = Json{{"price", 49.99}, {"cert_fee", 8.25}, {"service_id", "sv-1"}};
    Json up = sync::service_upsert_payload("Smog Test", entry);
    EXPECT_EQ(up["service_id"], "sv-1");
    EXPECT_EQ(up["default_price_cents"], 4999);
    EXPECT_EQ(up["cert_fee_cents"], 825);
    EXPECT_EQ(up["service_type"], "");
    // Without a service_id in the entry, the delete still carries a 36-character id made for it.
    Json noid = sync::service_delete_payload("Wash", Json{{"price", 5}});
    EXPECT_EQ(noid["name"], "Wash");
    EXPECT_EQ(noid["service_id"].get<std::string>().size(), 36u);
}

TEST(Payloads, EnqueueDocumentQueuesInvoiceItemsCustomerInOrder) {
    TempDir tmp;
    auto db = fresh_db(tmp.db_path());
    store::CustomerFields c;
    c.first_name = "JOHN";
    c.last_name = "DOE";
    c.phone = "805 555 0100";
    std::string cid = store::upsert_customer(*db, c);
    insert_doc(*db, doc("d1"));
    // No WHERE is needed because d1 is the only invoice. The link has to be in place before
    // enqueue_document, which is expected to queue this customer last.
    SQLite::Statement(*db, "UPDATE invoices SET customer_id='" + cid + "'").exec();
    SQLite::Statement(*db, "INSERT INTO invoice_lines (invoice_id, service, price) VALUES ('d1','A',10.1)").exec();
    SQLite::Statement(*db, "INSERT INTO invoice_lines (invoice_id, service, price) VALUES ('d1','B',1.15)").exec();
    sync::enqueue_document(*db, "d1");
    std::vector<std::string> kinds;
    std::vector<Json> payloads;
    // Outbox ids give the order of queueing, which is what the test checks.
    SQLite::Statement q(*db, "SELECT entity, payload FROM outbox ORDER BY id");
    while (q.executeStep()) {
        kinds.push_back(q.getColumn(0).getString());
        payloads.push_back(Json::parse(q.getColumn(1).getString()));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"invoice", "invoice_item", "invoice_item", "customer"}));
    EXPECT_EQ(payloads[1]["name"], "A");
    EXPECT_EQ(payloads[1]["price"], 1010);
    EXPECT_EQ(payloads[2]["price"], 115);
    EXPECT_EQ(payloads[3]["customer_id"], cid);
    EXPECT_EQ(payloads[3]["name"], "JOHN DOE");
    // An unknown document throws and leaves the queue at the four rows from before.
    EXPECT_THROW(sync::enqueue_document(*db, "missing"), std::exception);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM outbox"), 4);
}

TEST(Payloads, EnqueuedCustomerEventCarriesTheDocumentsCustomerName) {
    TempDir tmp;
    auto db = fresh_db(tmp.db_path());
    store::CustomerFields c;
    c.first_name = "JOHN";
    c.last_name = "DOE";
    std::string cid = store::upsert_customer(*db, c);
    // The form named a company this time; the row was found by the person key.
    insert_doc(*db, doc("d2").with("company", "DOE TRUCKING"));
    SQLite::Statement(*db, "UPDATE invoices SET customer_id='" + cid + "'").exec();
    sync::enqueue_document(*db, "d2");
    // The stored customer row is JOHN DOE, but the event takes the company typed on the document,
    // while the id remains that of the stored row.
    Json p = Json::parse(text(*db, "SELECT payload FROM outbox WHERE entity='customer'"));
    EXPECT_EQ(p["customer_id"], cid);
    EXPECT_EQ(p["name"], "DOE TRUCKING");
}

}  // namespace
