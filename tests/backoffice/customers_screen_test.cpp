// The customers screen in the main window: list and search, the edit dialog,
// the profile window and the deletion, against the stand-in service and with
// no service at all.
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "backoffice/customer_windows.h"
#include "backoffice/customers_screen.h"
#include "backoffice/register.h"
#include "cloud/test_server.h"
#include "doc_fixtures.h"
#include "gui_harness.h"
#include "sync/changes.h"
#include "sync/client.h"
#include "sync/payloads.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmora::backoffice {
namespace {

using testing::count_rows;
using testing::Doc;
using testing::insert_doc;
using testing::insert_line;
using testing::insert_vehicle;
using velmora::testing::click;
using velmora::testing::must_find;
using velmora::testing::process_events;
using velmora::testing::set_text;
using velmora::testing::type_text;
using velmora::testing::wait_until;

// Drives the customers screen inside the real main window and compares what it shows with the
// database behind it. The fixture holds a database handle through which tests insert rows and set
// up failures, while edits and deletions go through the screen and its windows. Message boxes are
// recorded: yes or no answers are queued before the call, and titles and texts are read
// afterwards. Rows added through the handle are unknown to an open screen, so a test refreshes it
// or announces the change as a pull would. The last test signs in to a local server to follow a
// deletion all the way.
class CustomersScreenTest : public velmora::testing::GuiTest {
protected:
    void SetUp() override {
        // The base sets up first, since the screen and the database handle build on it; TearDown
        // goes in reverse and drops the handle first.
        GuiTest::SetUp();
        register_customers_screen();
        db_ = open_db();
    }
    void TearDown() override {
        db_.reset();
        GuiTest::TearDown();
    }
    void add(const std::string& id, const std::string& first, const std::string& last,
             const std::string& company = "", const std::string& phone = "") {
        SQLite::Statement q(*db_,
                            "INSERT INTO customers (customer_id, first_name, last_name, company_name, phone, "
                            "created_at, updated_at) VALUES (?,?,?,?,?,'t','t')");
        int i = 1;
        for (const std::string* s : {&id, &first, &last, &company, &phone}) q.bind(i++, *s);
        q.exec();
    }
    CustomersScreen* open_screen() {
        // An application already open is used again, so a test may call this repeatedly. The cast
        // gives null when the name leads to another type of screen.
        shell::App& a = has_app() ? app() : make_app();
        a.show_screen("customers");
        return dynamic_cast<CustomersScreen*>(a.screen("customers"));
    }
    void select(CustomersScreen* s, const std::string& id) {
        // Found by id, not by position, because sorting, search and pulled changes move the rows.
        for (int r = 0; r < s->model()->rowCount(); ++r)
            if (s->model()->customer_id(r) == id) {
                s->table()->selectRow(r);
                return;
            }
        ADD_FAILURE() << "no row for " << id;
    }
    std::string file(const std::string& name) {
        const auto p = tmp() / name;
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // when its path is returned.
        std::ofstream(p) << "%PDF-1.4";
        return p.string();
    }

    store::DbPtr db_;
};

TEST_F(CustomersScreenTest, ListsSortedAndFiltersAtEachKeystroke) {
    add("c1", "ANN", "ZED", "", "916-555-0100");
    add("c2", "BOB", "", "ACME", "111-111-1111");
    add("c3", "CAL", "MOOR", "555 TOWING");
    CustomersScreen* s = open_screen();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->model()->rowCount(), 3);
    // The sort keys are ACME, MOOR and ZED: c2 has no last name and is placed by its company,
    // while the 555 TOWING of c3 plays no part.
    EXPECT_EQ(s->model()->index(0, CusCompany).data().toString(), "ACME");
    EXPECT_EQ(s->model()->index(2, CusName).data().toString(), "ANN ZED");
    EXPECT_EQ(s->model()->headerData(4, Qt::Horizontal).toString(), "City");
    EXPECT_EQ(s->table()->horizontalHeader()->sectionSize(0), 200);

    QLineEdit* search = must_find<QLineEdit>(s, "_cust_search");
    type_text(search, "5");
    EXPECT_EQ(s->model()->rowCount(), 2);
    type_text(search, "55");
    EXPECT_EQ(s->model()->rowCount(), 2);  // "555" in c3's company and c1's phone
    set_text(search, "nobody");
    EXPECT_EQ(s->model()->rowCount(), 0);
    set_text(search, "");
    EXPECT_EQ(s->model()->rowCount(), 3);

    // A pull that changed data refreshes the list with the search kept.
    set_text(search, "acme");
    // Inserted without the screen knowing, then announced; ACME and ACME WEST both pass the kept
    // search.
    add("c4", "DAN", "", "ACME WEST");
    app()._apply_sync();
    EXPECT_EQ(s->model()->rowCount(), 2);
}

// A pull that changed a few customers applies just those: a new one at its
// sorted place, an edited one in place, a deleted one taken out; the clerk's
// row, the first row in view and the search stay.
TEST_F(CustomersScreenTest, PulledChangesKeepTheClerksPlace) {
    for (int i = 0; i < 60; ++i) {
        char last[8];
        // Steps of ten leave gaps for new names, and the zero padding makes byte order equal
        // number order: c30 is L300, so L301 falls right after it.
        std::snprintf(last, sizeof last, "L%03d", i * 10);
        // None of these phones contains 555, which the search further down depends on.
        add("c" + std::to_string(i), "ANN", last, "", "916-000-" + std::to_string(1000 + i));
    }
    CustomersScreen* s = open_screen();
    QTableView* t = s->table();
    auto row_of = [&](const std::string& id) { return s->model()->row_of(id); };
    auto top_id = [&] { return s->model()->customer_id(t->rowAt(0)); };
    select(s, "c30");
    t->scrollTo(s->model()->index(row_of("c30"), 0), QAbstractItemView::PositionAtTop);
    ASSERT_EQ(top_id(), "c30");

    // Pulled: one new above the view, one new right after c30, c30's phone
    // edited, c5 deleted.
    add("n1", "BO", "L001");
    add("n2", "CY", "L301");
    db_->exec("UPDATE customers SET phone = '916-555-7777' WHERE customer_id = 'c30'");
    db_->exec("DELETE FROM customers WHERE customer_id = 'c5'");
    // The change set is given ids, not data; the screen has to read the rows themselves from the
    // database, so they are written first.
    auto changes = std::make_shared<sync::PassChanges>();
    for (const char* id : {"n1", "n2", "c30"}) changes->customers.change(id);
    changes->customers.remove("c5");
    app()._apply_sync_changes(changes);

    // 60 rows, two added and one deleted.
    ASSERT_EQ(s->model()->rowCount(), 61);
    EXPECT_EQ(s->selected_id(), "c30");
    EXPECT_EQ(top_id(), "c30");
    EXPECT_EQ(s->model()->index(row_of("c30"), CusPhone).data().toString(), "916-555-7777");
    EXPECT_EQ(row_of("n1"), 1);  // after L000
    EXPECT_EQ(row_of("n2"), row_of("c30") + 1);
    EXPECT_EQ(row_of("c5"), -1);

    // A search typed before the change filters the rows that come with it.
    set_text(s->search_entry(), "555");
    ASSERT_EQ(s->model()->rowCount(), 1);
    add("n3", "DEE", "L999", "", "530-555-0000");
    add("n4", "EVA", "L998", "", "530-000-0000");
    auto more = std::make_shared<sync::PassChanges>();
    more->customers.change("n3");
    more->customers.change("n4");
    app()._apply_sync_changes(more);
    ASSERT_EQ(s->model()->rowCount(), 2);
    // n3 has 555 in its phone and sorts as L999 after c30. n4 is hidden by the search but not
    // lost: clearing it shows 63 rows, the earlier 61 plus both.
    EXPECT_EQ(s->model()->customer_id(1), "n3");
    set_text(s->search_entry(), "");
    EXPECT_EQ(s->model()->rowCount(), 63);
    EXPECT_EQ(row_of("n3"), 62);
    EXPECT_EQ(row_of("n4"), 61);

    // Too many to name (a pull from zero): read again on a worker, the
    // clerk's row kept; a change heard meanwhile is not lost.
    select(s, "c40");
    add("n5", "FAY", "L002");
    auto all = std::make_shared<sync::PassChanges>();
    // With this flag the set names no ids, so the list has to be read afresh.
    all->too_many = true;
    app()._apply_sync_changes(all);
    // Added after the reread was asked for, so the worker's result may or may not hold it; the
    // named change has to bring it in without a duplicate. 63 rows plus n5 and n6 make the 65
    // awaited below.
    add("n6", "GUS", "L003");
    auto one = std::make_shared<sync::PassChanges>();
    one->customers.change("n6");
    app()._apply_sync_changes(one);
    ASSERT_TRUE(wait_until([&] { return s->model()->rowCount() == 65; }, 5000));
    // Work still queued when the count was reached gets its turn before the selection is checked.
    process_events();
    EXPECT_EQ(s->selected_id(), "c40");
    EXPECT_GE(row_of("n5"), 0);
    EXPECT_GE(row_of("n6"), 0);
}

TEST_F(CustomersScreenTest, EditDialogRulesAndSave) {
    add("c1", "ANN", "LEE", "", "916-555-0100");
    CustomersScreen* s = open_screen();
    EXPECT_EQ(s->_edit_selected_customer(), nullptr);  // no selection: nothing
    select(s, "c1");
    CustomerEditDialog* d = s->_edit_selected_customer();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), "Edit Customer");
    EXPECT_EQ(d->size(), QSize(480, 420));
    EXPECT_EQ(d->entry("last")->text(), "LEE");

    // Leaving Phone formats it; seven digits stay as typed.
    d->activateWindow();
    // Qt gives keyboard focus to widgets of the active window, so without this wait leaving the
    // phone field might not trigger the formatting.
    ASSERT_TRUE(wait_until([&] { return d->isActiveWindow(); }));
    d->entry("phone")->setFocus();
    set_text(d->entry("phone"), "1-530-555-0199");
    d->entry("email")->setFocus();
    process_events();
    EXPECT_EQ(d->entry("phone")->text(), "530-555-0199");
    set_text(d->entry("phone"), "5550199");
    // Called directly, because the focus is already on the email field and no focus change would
    // call it.
    d->format_phone_entry();
    EXPECT_EQ(d->entry("phone")->text(), "5550199");

    // All names blank: "Required", nothing stored, the dialog stays.
    for (const char* f : {"first", "last", "company"}) set_text(d->entry(f), "  ");
    EXPECT_FALSE(d->save());
    ASSERT_EQ(dialogs().calls_of("warning").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("warning")[0].title, "Required");
    EXPECT_EQ(dialogs().calls_of("warning")[0].text, "Enter at least a name or company.");
    EXPECT_EQ(count_rows(*db_, "outbox"), 0);
    EXPECT_TRUE(d->isVisible());

    // The pointer turns null when Qt deletes the dialog, so the check below works whether the
    // dialog was destroyed or just hidden.
    QPointer<CustomerEditDialog> alive(d);
    set_text(d->entry("first"), "bea");
    set_text(d->entry("phone"), "15305550199");
    click(must_find<QPushButton>(d, "_ce_save"));
    process_events();
    EXPECT_TRUE(!alive || !alive->isVisible());
    // The last name still holds the blanks from the refused save and is stored empty; the leading
    // 1 of the phone is dropped.
    EXPECT_EQ(db_->execAndGet("SELECT first_name || '|' || last_name || '|' || phone FROM customers").getString(),
              "BEA||530-555-0199");
    EXPECT_EQ(count_rows(*db_, "outbox"), 1);
    EXPECT_EQ(s->model()->index(0, CusName).data().toString(), "BEA");
}

TEST_F(CustomersScreenTest, FailedEditSaveNamesTheDatabaseAndKeepsTheDialog) {
    add("c1", "ANN", "", "");
    CustomersScreen* s = open_screen();
    select(s, "c1");
    CustomerEditDialog* d = s->_edit_selected_customer();
    ASSERT_NE(d, nullptr);
    // An ordinary trigger is stored in the database file and fires for whichever connection does
    // the update; a TEMP one would exist on this handle's connection alone.
    db_->exec("CREATE TRIGGER no_edit BEFORE UPDATE ON customers BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
    set_text(d->entry("first"), "NEW");
    EXPECT_FALSE(d->save());
    const auto errors = dialogs().calls_of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].text.contains("local database")) << errors[0].text.toStdString();
    EXPECT_TRUE(errors[0].text.contains("database is locked"));
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(count_rows(*db_, "outbox"), 0);
    d->close();
}

TEST_F(CustomersScreenTest, ProfileShowsHistoryAndTotalInvoiced) {
    add("c1", "ANN", "LEE", "ACME");
    insert_doc(*db_, Doc{.id = "d1", .number = 12, .date = "2024-02-01", .plate = "7ABC123", .customer_id = "c1",
                         .amount_cents = 150000});
    insert_doc(*db_, Doc{.id = "d2", .date = "2024-03-01", .customer_id = "c1", .amount_cents = 2575,
                         .payment_method = "CHARGE"});
    // The estimate is the newest entry in the history but adds nothing to the total, which is
    // 150000 plus 2575 cents.
    insert_doc(*db_, Doc{.id = "d3", .date = "2024-04-01", .customer_id = "c1", .amount_cents = 99999, .is_estimate = 1});
    CustomersScreen* s = open_screen();
    EXPECT_EQ(s->_open_customer_profile(), nullptr);
    select(s, "c1");
    CustomerProfileWindow* w = s->_open_customer_profile();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle(), "Customer: ANN LEE");
    EXPECT_EQ(w->history()->rowCount(), 3);
    EXPECT_EQ(w->history()->item(0, 0)->text(), "ESTIMATE");
    EXPECT_EQ(w->history()->item(2, 2)->text(), "12");
    EXPECT_EQ(w->history()->item(2, 5)->text(), "$1,500.00");
    EXPECT_EQ(w->total_label()->text(), "Total Invoiced: $1,525.75");
    // In the program's table style, at the zoom of the moment and after a change.
    process_events();
    velmora::testing::expect_table_style(w->history());
    app()._zoom_in();
    velmora::testing::expect_table_style(w->history());
    w->close();
}

// Without a selection a warning is shown and nothing is deleted; with one, the queued No leaves
// the customer row in place.
TEST_F(CustomersScreenTest, DeleteWithoutSelectionOrAnswerNoChangesNothing) {
    add("c1", "ANN", "", "");
    CustomersScreen* s = open_screen();
    s->_delete_selected_customer();
    ASSERT_EQ(dialogs().calls_of("warning").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("warning")[0].title, "No Selection");
    EXPECT_EQ(dialogs().calls_of("warning")[0].text, "Select a customer first.");
    select(s, "c1");
    dialogs().queue_yes_no(false);
    s->_delete_selected_customer();
    EXPECT_EQ(count_rows(*db_, "customers"), 1);
}

// The question warns, Return answers No, and its ⚠ line follows the
// document count.
TEST_F(CustomersScreenTest, DeleteQuestionWarnsDefaultsToNoAndCountsTheDocuments) {
    // A customer without documents gets no note at all; with three, the count is part of the text.
    struct Case {
        int docs;
        const char* note;
    };
    for (const Case c : {Case{0, ""}, Case{3, "\n\n⚠ This customer has 3 invoice(s) that will also be deleted."}}) {
        db_->exec("DELETE FROM invoices; DELETE FROM customers");
        // With no first or last name, the question shows the company.
        add("c1", "", "", "ACME");
        for (int i = 0; i < c.docs; ++i) insert_doc(*db_, Doc{.customer_id = "c1"});
        CustomersScreen* s = open_screen();
        // The rows were replaced through the test's own handle, and on the second round the window
        // is already open with the old list.
        s->_refresh_customers();
        select(s, "c1");
        // Drops the calls of the round before, so the single question expected below belongs to
        // this round.
        dialogs().clear();
        dialogs().queue_yes_no(false);
        s->_delete_selected_customer();
        const auto q = dialogs().calls_of("yes_no");
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].title, "Delete Customer");
        EXPECT_EQ(q[0].icon, "warning");
        EXPECT_FALSE(q[0].default_yes);
        EXPECT_EQ(q[0].text, QStringLiteral("Permanently delete customer:\n\n    ACME\n") + QString::fromUtf8(c.note) +
                                 "\n\nThis will remove them from BOTH this computer and the server,\nalong with "
                                 "all their vehicles and invoices.\n\nThis CANNOT be undone. Continue?");
    }
}

// Nothing here starts a service. The server step fails, the local deletion goes ahead all the
// same, and the message reports both.
TEST_F(CustomersScreenTest, UnreachableServiceStillDeletesLocallyAndSaysPartially) {
    add("c1", "ANN", "LEE");
    add("c2", "BOB", "");
    insert_vehicle(*db_, "c1", "VIN1", "P1", "2010", "FORD", "F150", "t");
    const std::string own = file("invoice_ANN_LEE.pdf");
    const std::string shared = file("invoice_shared.pdf");
    insert_doc(*db_, Doc{.id = "d1", .customer_id = "c1", .pdf_path = own});
    insert_doc(*db_, Doc{.id = "d2", .customer_id = "c1", .pdf_path = shared});
    // A path whose file is missing must not stop the deletion.
    insert_doc(*db_, Doc{.id = "d3", .customer_id = "c1", .pdf_path = (tmp() / "already-gone.pdf").string()});
    // Puts a document of c2 on the same file as d2, so removing c1 has to leave that file in
    // place.
    insert_doc(*db_, Doc{.id = "d4", .customer_id = "c2", .pdf_path = shared});
    insert_line(*db_, "d1", "VIN1", "P1", "2010", "FORD", "F150");
    CustomersScreen* s = open_screen();
    select(s, "c1");
    dialogs().queue_yes_no(true);
    s->_delete_selected_customer();
    const auto w = dialogs().calls_of("warning");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].title, "Partially Deleted");
    EXPECT_TRUE(w[0].text.startsWith("Customer 'ANN LEE' deleted locally.\n\nWarnings:\nServer: ")) << w[0].text.toStdString();
    EXPECT_EQ(count_rows(*db_, "customers"), 1);
    EXPECT_EQ(count_rows(*db_, "invoices"), 1);
    EXPECT_EQ(count_rows(*db_, "invoice_lines"), 0);
    EXPECT_EQ(count_rows(*db_, "vehicles"), 0);
    EXPECT_EQ(count_rows(*db_, "outbox"), 0);  // deletions are not queued
    // The service never answered: the engine sends the delete again later.
    EXPECT_EQ(db_->execAndGet("SELECT kind || ':' || record_id FROM pending_deletes").getString(), "customer:c1");
    EXPECT_FALSE(std::filesystem::exists(own));
    EXPECT_TRUE(std::filesystem::exists(shared));  // still the other customer's document
    EXPECT_EQ(s->model()->rowCount(), 1);
}

TEST_F(CustomersScreenTest, FailedLocalDeletionKeepsRowsAndFiles) {
    add("c1", "ANN", "");
    const std::string pdf = file("invoice_ANN.pdf");
    insert_doc(*db_, Doc{.id = "d1", .customer_id = "c1", .pdf_path = pdf});
    // The trigger fires when a vehicle row is deleted, so the customer needs a vehicle for the
    // failure to happen; the insert below is not affected.
    db_->exec("CREATE TRIGGER keep BEFORE DELETE ON vehicles BEGIN SELECT RAISE(ABORT, 'locked'); END");
    insert_vehicle(*db_, "c1", "VIN1", "P1", "2010", "FORD", "F150", "t");
    CustomersScreen* s = open_screen();
    select(s, "c1");
    dialogs().queue_yes_no(true);
    s->_delete_selected_customer();
    const auto w = dialogs().calls_of("warning");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].title, "Not Deleted");
    EXPECT_TRUE(w[0].text.contains("\nLocal: ")) << w[0].text.toStdString();
    // Files may go only once the rows are gone; otherwise a failed deletion would leave documents
    // pointing at nothing.
    EXPECT_TRUE(std::filesystem::exists(pdf));
    EXPECT_EQ(count_rows(*db_, "invoices"), 1);
    EXPECT_EQ(count_rows(*db_, "customers"), 1);
}

TEST_F(CustomersScreenTest, DeletionReachesTheServiceAndSaysDeleted) {
    cloud::TestServer server;
    server.start();
    server.create_company("shop1", "secret1", "Shop One");
    // Signing in needs no earlier credentials; the token it returns is what the later calls use.
    sync::StaticCredentials none;
    const auto r = sync::ApiClient({server.base_url(), "", ""}, none).api_login("shop1", "secret1");
    ASSERT_TRUE(r.ok) << r.error;
    store_credentials({.token = r.token, .company_id = r.company_id, .company_name = r.company_name,
                       .username = "shop1", .password = "secret1"});
    set_api_base(server.base_url());
    add("c1", "ANN", "LEE");
    // The service knows the customer from an earlier push.
    sync::StaticCredentials signed_in({.token = r.token, .company_id = r.company_id});
    // Built by hand in the form of a queued event and pushed straight to the server, so the local
    // outbox stays empty.
    nlohmann::ordered_json ev = {{"event_id", store::new_uuid()}, {"seq", 0}, {"entity", "customer"},
                                 {"action", "upsert"},
                                 {"payload", sync::customer_payload("c1", "ANN LEE", {.first_name = "ANN", .last_name = "LEE"})}};
    const auto pushed = sync::ApiClient({server.base_url(), "", ""}, signed_in)
                            .api_push("DESKTOP-TEST", nlohmann::ordered_json::array({ev}));
    ASSERT_TRUE(pushed.ok) << pushed.error;
    CustomersScreen* s = open_screen();
    select(s, "c1");
    dialogs().queue_yes_no(true);
    s->_delete_selected_customer();
    // A warning would mean that the deletion was not complete; adding its text as a failure shows
    // the reason.
    for (const auto& w : dialogs().calls_of("warning")) ADD_FAILURE() << w.text.toStdString();
    const auto i = dialogs().calls_of("info");
    ASSERT_EQ(i.size(), 1u);
    EXPECT_EQ(i[0].title, "Deleted");
    EXPECT_EQ(i[0].text, "Customer 'ANN LEE' and all their data deleted from server and this computer.");
    EXPECT_EQ(count_rows(*db_, "customers"), 0);
    // The service took the delete and nothing had been queued for c1, so there is nothing to send
    // again.
    EXPECT_EQ(count_rows(*db_, "pending_deletes"), 0);
}

}  // namespace
}  // namespace velmora::backoffice
