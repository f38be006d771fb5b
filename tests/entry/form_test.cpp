// The entry form: fields, keyboard rules, lines and payment, look-ups and
// the calendar, driven through its widgets.
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <QScrollBar>
#include <QWheelEvent>

#include "ui/calendar.h"
#include "form_fixture.h"
#include "platform/deployment.h"
#include "store/records.h"
#include "ui/theme.h"
#include "store/settings.h"
#include "stub_http.h"

using namespace velmora;
using namespace velmora::entry;
using namespace velmora::documents;
using namespace velmora::ui;
using velmora::entry::testing::EntryFormTest;
using velmora::entry::testing::StubHttp;
using velmora::testing::click;
using velmora::testing::find;
using velmora::testing::must_find;
using velmora::testing::press_key;
using velmora::testing::process_events;
using velmora::testing::run_soon;
using velmora::testing::type_text;
using velmora::testing::wait_until;

namespace {

// A 17-character VIN shared by the seeded vehicle, the typed input and the scan strings. The
// decoder stubs mostly answer with HONDA and 2003, the same make and year that the seed stores for
// it, so a test that must tell the two sources apart has to switch one of them off.
const char* const kVin = "1HGCM82633A004352";

// Stores one customer and one vehicle linked to that customer through the id that upsert_customer
// returns. Because of the link, a look-up by plate can fill the name and address fields as well as
// the vehicle fields. The company name stays empty, so this customer can be matched by person but
// not by company.
void seed_customer_and_vehicle(store::Db& db) {
    store::CustomerFields c;
    c.first_name = "MARIA";
    c.last_name = "LOPEZ";
    c.company_name = "";
    c.phone = "805-555-0123";
    c.email = "MARIA@EXAMPLE.COM";
    c.address = "12 OAK ST";
    c.city = "OXNARD";
    c.state = "CA";
    c.zip = "93030";
    const std::string id = store::upsert_customer(db, c);
    store::upsert_vehicle(db, id, kVin, "7ABC123", "HONDA", "ACCORD", "2003");
}

}  // namespace

// Checks a freshly opened form in two passes: first that each widget can be found under its object
// name, then the default values. The object names are looked up as strings, so renaming a widget
// breaks this test at run time and not at compile time.
TEST_F(EntryFormTest, LayoutHasEveryFieldWithItsDefaults) {
    auto& s = open_form();
    for (const char* name :
         {"_f_plate", "_f_vstate", "_f_vin", "_f_year", "_f_make", "_f_model", "_f_odo", "_f_first",
          "_f_last", "_f_company", "_f_po", "_f_addr", "_f_zip", "_f_city", "_f_state", "_f_phone",
          "_f_email", "_f_cert", "_f_disc", "_inv_date_var"})
        must_find<QLineEdit>(&s, QLatin1String(name));
    for (const char* name : {"_f_acct_id", "_f_svc", "_f_result", "_f_pay"})
        must_find<QComboBox>(&s, QLatin1String(name));
    must_find<QPlainTextEdit>(&s, QStringLiteral("_f_notes"));
    auto* tree = must_find<QTreeWidget>(&s, QStringLiteral("_lines_tree"));
    ASSERT_EQ(tree->columnCount(), 6);
    const char* heads[] = {"VIN", "Service", "Result", "Cert #", "Discount", "Price"};
    // Pixel widths in the same order as the headings; the loop below pairs both arrays with the
    // column index, so a new column needs an entry in each and a higher count above.
    const int widths[] = {130, 180, 60, 100, 75, 80};
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(tree->headerItem()->text(c), QLatin1String(heads[c]));
        EXPECT_EQ(tree->columnWidth(c), widths[c]);
    }
    // Group titles are searched for one by one, so their order is free and additional groups are
    // tolerated. The button bar below is compared as a whole vector, so there the order and the
    // exact set count.
    std::vector<QString> groups;
    for (auto* g : s.findChildren<QGroupBox*>()) groups.push_back(g->title());
    for (const char* t : {"Vehicle Info", "Customer Info", "Address", "Notes", "Add Service Line",
                          "Service Lines", "Payment"})
        EXPECT_NE(std::find(groups.begin(), groups.end(), QLatin1String(t)), groups.end()) << t;
    std::vector<QString> buttons;
    for (auto* b : must_find<QWidget>(&s, QStringLiteral("_ee_buttonbar"))->findChildren<QPushButton*>())
        buttons.push_back(b->text());
    EXPECT_EQ(buttons, (std::vector<QString>{"DOCUMENT LIST", "SAVE ESTIMATE", "ISSUE", "PRINT PDF",
                                             "DELETE", "CLEAR"}));
    // Widths follow the character counts: VIN (24) is wider than the plate (12).
    EXPECT_GT(s._f_vin->width(), s._f_plate->width());
    EXPECT_GT(s._f_addr->width(), s._f_email->width());

    EXPECT_EQ(s._ee_type_lbl->text(), "NEW ESTIMATE");
    EXPECT_EQ(s._ee_num_lbl->text(), "");
    // The date comes from the harness clock, which stands at 2024-03-05, so the expected text does
    // not depend on the day the test runs.
    EXPECT_EQ(s.inv_date(), "2024-03-05");
    EXPECT_EQ(s._inv_date_entry->text(), "2024-03-05");
    EXPECT_TRUE(s._inv_date_entry->isReadOnly());
    EXPECT_EQ(s._f_vstate->text(), "CA");
    EXPECT_EQ(s._f_result->currentText(), "Pass");
    // Index -1 means that no payment method is chosen. Other tests rely on this start state,
    // because a card method would add a fee line.
    EXPECT_EQ(s._f_pay->currentIndex(), -1);
    EXPECT_EQ(s._f_svc->currentText(), "Smog Test");
    EXPECT_EQ(s._f_svc->count(), 3);
    EXPECT_EQ(s._total_lbl->text(), "Total: $0.00");
    EXPECT_EQ(s._ee_total_big->text(), "TOTAL: $0.00");
    EXPECT_EQ(s._f_pay->count(), 7);
    EXPECT_EQ(s._f_pay->itemText(6), "CHARGE");
}

// Covers the ways text can reach a field: key strokes, setText from the program and insert as a
// paste does. Each must end in capitals, while the notes box keeps its text as typed.
TEST_F(EntryFormTest, UpperCaseOnEveryChangeWithTheCursorInPlace) {
    auto& s = open_form();
    type_text(s._f_first, QStringLiteral("maria"));
    EXPECT_EQ(text(s._f_first), "MARIA");
    // With the cursor after MA, typing x must give MAXRIA and leave the cursor at 3. Replacing the
    // whole text to capitalise it would send the cursor to the end, at 6, unless the position is
    // put back.
    s._f_first->setCursorPosition(2);
    QTest::keyClicks(s._f_first, QStringLiteral("x"));
    EXPECT_EQ(text(s._f_first), "MAXRIA");
    EXPECT_EQ(s._f_first->cursorPosition(), 3);
    s._f_city->setText(QStringLiteral("san luis obispo"));  // set by the program
    EXPECT_EQ(text(s._f_city), "SAN LUIS OBISPO");
    s._f_addr->setFocus();
    s._f_addr->insert(QStringLiteral("1 main st"));  // as a paste inserts
    EXPECT_EQ(text(s._f_addr), "1 MAIN ST");
    type_text(s._f_notes, QStringLiteral("call before noon"));
    EXPECT_EQ(s._f_notes->toPlainText(), "call before noon");
}

// Ten digits are regrouped as 3-3-4 whatever the punctuation, and a leading 1 before ten digits is
// dropped. Other input stays exactly as typed: seven digits are too few, and eleven digits
// beginning with 2 do not qualify.
TEST_F(EntryFormTest, PhoneFormattingOnLeaveAndReturn) {
    auto& s = open_form();
    struct Case {
        const char* typed;
        const char* shown;
    } cases[] = {{"(805) 555 0100", "805-555-0100"},
                 {"805.555.0100", "805-555-0100"},
                 {"1 805 555 0100", "805-555-0100"},
                 {"5550100", "5550100"},
                 {"2 805 555 0100", "2 805 555 0100"}};
    for (const auto& c : cases) {
        velmora::testing::set_text(s._f_phone, QLatin1String(c.typed));
        leave(s._f_phone);
        EXPECT_EQ(text(s._f_phone), c.shown) << c.typed;
    }
    // Return has to format the number just as leaving the field does, and the collected form must
    // carry the formatted text and not the bare digits.
    velmora::testing::set_text(s._f_phone, QStringLiteral("8055550199"));
    press_key(s._f_phone, Qt::Key_Return);
    EXPECT_EQ(text(s._f_phone), "805-555-0199");
    EXPECT_EQ(s._collect_form().phone, "805-555-0199");
}

// Return in a field first runs that field's own handler and then moves the focus. Both effects are
// checked on the VIN: the decoded values are present and the focus stands on Year.
TEST_F(EntryFormTest, ReturnRunsTheFieldsHandlerThenMovesFocus) {
    StubHttp vpic;
    vpic.get(R"(/api/vehicles/DecodeVin/(\w+))", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"Results":[{"Variable":"Model Year","Value":"2003"},
                                     {"Variable":"Make","Value":"HONDA"},
                                     {"Variable":"Model","Value":"Accord"}]})",
                      "application/json");
    });
    vpic.start();
    use_vin_decoder(vpic.base());
    auto& s = open_form();
    type_text(s._f_vin, QLatin1String(kVin));
    press_key(s._f_vin, Qt::Key_Return);
    EXPECT_EQ(text(s._f_year), "2003");
    EXPECT_EQ(text(s._f_model), "ACCORD");
    EXPECT_EQ(QApplication::focusWidget(), s._f_year);  // next in focus order
    // Moving the focus also leaves the VIN field, which is a second occasion to decode. The count
    // of 1 shows that one Return leads to a single request.
    EXPECT_EQ(vpic.calls(), 1);

    // Plain entries move on as well; the notes box takes Return as a line break.
    s._f_first->setFocus();
    press_key(s._f_first, Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), s._f_last);
    s._f_notes->setFocus();
    type_text(s._f_notes, QStringLiteral("a"));
    press_key(s._f_notes, Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), s._f_notes);
    EXPECT_EQ(s._f_notes->toPlainText(), "a\n");
}

// Changes a value of each kind, clicks the clear button and compares with the defaults. The
// service is the one choice expected to survive; the lines, the payment method, the date and the
// id of the document being edited are all reset.
TEST_F(EntryFormTest, ClearKeepsTheServiceChoiceAndResetsTheRest) {
    auto& s = open_form();
    choose(s._f_svc, QStringLiteral("Clean Truck Opacity"));
    type_text(s._f_first, QStringLiteral("ann"));
    s._f_vstate->setText(QStringLiteral("NV"));
    choose(s._f_result, QStringLiteral("Fail"));
    s._add_line();
    choose(s._f_pay, QStringLiteral("VISA"));
    s.set_inv_date(QStringLiteral("2023-01-01"));
    // The id of the document being edited is held by the application and not by the form, so
    // clearing has to reset it there too. If it stayed, the blank form would still count as an
    // edit of that document.
    app()._editing_id = "some-id";
    click(must_find<QPushButton>(&s, QStringLiteral("btn_clear")));
    EXPECT_EQ(s._f_svc->currentText(), "Clean Truck Opacity");
    EXPECT_EQ(text(s._f_first), "");
    EXPECT_EQ(text(s._f_vstate), "CA");
    EXPECT_EQ(s._f_result->currentText(), "Pass");
    EXPECT_EQ(s._f_pay->currentIndex(), -1);
    EXPECT_EQ(s.inv_date(), "2024-03-05");
    EXPECT_TRUE(s.lines().empty());
    EXPECT_EQ(s._lines_tree->topLevelItemCount(), 0);
    EXPECT_EQ(s._total_lbl->text(), "Total: $0.00");
    EXPECT_EQ(app()._editing_id, "");
    EXPECT_EQ(s._collect_form().veh_state, "CA");
    // A blank vehicle state is collected as CA. The previous check saw CA as the field's text;
    // this one proves that the fallback also works when the field itself is empty.
    s._f_vstate->clear();
    EXPECT_EQ(s._collect_form().veh_state, "CA");
}

// Opens the entry screen with an id that was never stored, while the form still holds typed text.
// The form has to drop both the old text and the id, so that nothing left over is mixed into a new
// estimate.
TEST_F(EntryFormTest, ShowingAMissingDocumentLeavesANewForm) {
    auto& s = open_form();
    type_text(s._f_first, QStringLiteral("left over"));
    app().show_screen("estimate_entry", {{QStringLiteral("invoice_id"), QStringLiteral("gone")}});
    EXPECT_EQ(text(s._f_first), "");
    EXPECT_EQ(app()._editing_id, "");
    EXPECT_EQ(s._ee_type_lbl->text(), "NEW ESTIMATE");
}

// Follows one line from the entry fields into the record and the table row, then checks which
// fields are emptied for the next vehicle. The expected cuts are 8 characters for the make
// (MERCEDESBZ becomes MERCEDES) and 10 for the model (SPRINTER2500 becomes SPRINTER25).
TEST_F(EntryFormTest, AddLinePricesCutsAndClearsTheVehicleFields) {
    auto& s = open_form();
    s._f_vin->setText(QLatin1String(kVin));
    s._f_plate->setText(QStringLiteral("7ABC123"));
    s._f_odo->setText(QStringLiteral("123456"));
    s._f_year->setText(QStringLiteral("2019"));
    s._f_make->setText(QStringLiteral("MERCEDESBZ"));
    s._f_model->setText(QStringLiteral("SPRINTER2500"));
    s._f_cert->setText(QStringLiteral("CX1"));
    s._f_disc->setText(QStringLiteral("4.995"));  // kept on the line as 5.00
    s._f_vstate->setText(QStringLiteral("NV"));
    click(must_find<QPushButton>(&s, QStringLiteral("btn_add_line")));
    ASSERT_EQ(s.lines().size(), 1u);
    const LineRecord& l = s.lines()[0];
    EXPECT_EQ(l.make, "MERCEDES");
    EXPECT_EQ(l.model, "SPRINTER25");
    EXPECT_EQ(l.plate, "7ABC123");
    EXPECT_EQ(l.odometer, "123456");
    // The record holds the price after the discount: 60.00 for the smog test less the rounded 5.00
    // gives 55.00. The discount is stored beside it for display and must not be subtracted again
    // when the total is formed.
    EXPECT_EQ(l.price, 55.0);
    EXPECT_EQ(l.discount, 5.0);
    auto* row = s._lines_tree->topLevelItem(0);
    EXPECT_EQ(row->text(0), QLatin1String(kVin));
    EXPECT_EQ(row->text(1), "Smog Test");
    EXPECT_EQ(row->text(2), "Pass");
    EXPECT_EQ(row->text(3), "CX1");
    EXPECT_EQ(row->text(4), "$5.00");
    EXPECT_EQ(row->text(5), "$55.00");
    // The fields have a type derived from QLineEdit, and the casts give the braced list one common
    // element type for the loop.
    for (QLineEdit* e : {static_cast<QLineEdit*>(s._f_vin), static_cast<QLineEdit*>(s._f_plate),
                         static_cast<QLineEdit*>(s._f_odo), static_cast<QLineEdit*>(s._f_year),
                         static_cast<QLineEdit*>(s._f_make), static_cast<QLineEdit*>(s._f_model),
                         static_cast<QLineEdit*>(s._f_cert), static_cast<QLineEdit*>(s._f_disc)})
        EXPECT_EQ(text(e), "") << e->objectName().toStdString();
    // The vehicle state is not among the cleared fields: NV remains for the next line, unlike
    // after a full clear, which puts CA back.
    EXPECT_EQ(text(s._f_vstate), "NV");
    EXPECT_EQ(s._total_lbl->text(), "Total: $55.00");

    // A discount beyond the price: 0.00, the whole discount still shown.
    choose(s._f_result, QStringLiteral("Fail"));
    // 60 less 100 would be -40, so the price stops at zero. The discount column still reports 100,
    // which means price and discount cannot always be added up to recover the list price.
    s._f_disc->setText(QStringLiteral("100"));
    s._add_line();
    EXPECT_EQ(s._lines_tree->topLevelItem(1)->text(4), "$100.00");
    EXPECT_EQ(s._lines_tree->topLevelItem(1)->text(5), "$0.00");
    EXPECT_EQ(s._f_result->currentText(), "Pass");
}

// Walks through the payment methods and watches the automatic fee line. The rules are that there
// is at most one fee line, that it stands last, and that it exists while a card method or CHARGE
// is chosen.
TEST_F(EntryFormTest, CardFeeLineFollowsTheMethodAndAddedLines) {
    auto& s = open_form();
    s._add_line();                                   // 60.00
    choose(s._f_svc, QStringLiteral("Clean Truck OBDII"));
    s._add_line();                                   // 120.00
    choose(s._f_pay, QStringLiteral("VISA"));
    ASSERT_EQ(s.lines().size(), 3u);
    EXPECT_EQ(s.lines()[2].service, kCardFeeService);
    // 60 for the smog test, 120 for the OBDII test and a fee of 5 make 185. The small and the
    // large total label must agree.
    EXPECT_EQ(s._total_lbl->text(), "Total: $185.00");
    EXPECT_EQ(s._ee_total_big->text(), "TOTAL: $185.00");
    auto* fee = s._lines_tree->topLevelItem(2);
    EXPECT_EQ(fee->text(0), "");
    EXPECT_EQ(fee->text(1), "Credit Card Fee");
    EXPECT_EQ(fee->text(4), "$0.00");
    EXPECT_EQ(fee->text(5), "$5.00");

    // Going from one card to another keeps the count at three, so the fee is not added a second
    // time.
    choose(s._f_pay, QStringLiteral("AMEX"));
    EXPECT_EQ(s.lines().size(), 3u);
    choose(s._f_svc, QStringLiteral("Smog Test"));
    s._add_line();  // added while a card is chosen: the fee stays last
    ASSERT_EQ(s.lines().size(), 4u);
    EXPECT_EQ(s.lines()[3].service, kCardFeeService);
    EXPECT_EQ(s._lines_tree->topLevelItem(3)->text(1), "Credit Card Fee");
    choose(s._f_pay, QStringLiteral("CASH"));
    EXPECT_EQ(s.lines().size(), 3u);
    choose(s._f_pay, QStringLiteral("CHARGE"));
    EXPECT_EQ(s.lines().size(), 4u);
    choose(s._f_pay, QStringLiteral("CHECK"));
    EXPECT_EQ(s.lines().size(), 3u);
    // Two smog tests at 60 and one OBDII test at 120 make 240; with CHECK chosen no fee remains in
    // the sum.
    EXPECT_EQ(s._total_lbl->text(), "Total: $240.00");

    // The card fee comes from the business record.
    auto db = open_db();
    // The settings are read, changed in one key and written back, so the other business values
    // survive. The form is already open at this point: choosing a card afterwards has to pick up
    // 3.25 without reopening it.
    Json biz = store::get_business_settings(*db);
    biz["card_fee"] = 3.25;
    store::set_business_settings(*db, biz);
    choose(s._f_pay, QStringLiteral("DISCOVER"));
    EXPECT_DOUBLE_EQ(s.lines().back().price, 3.25);
}

// Editing takes a line out of the list and puts its values back into the entry fields, so until it
// is added again the line exists only there. The test follows the line count and the total through
// that and through a removal.
TEST_F(EntryFormTest, EditAndRemoveLines) {
    auto& s = open_form();
    s._f_disc->setText(QStringLiteral("2.5"));
    s._f_cert->setText(QStringLiteral("AB12"));
    choose(s._f_result, QStringLiteral("Retest"));
    s._add_line();
    choose(s._f_svc, QStringLiteral("Clean Truck OBDII"));
    s._add_line();
    choose(s._f_pay, QStringLiteral("VISA"));
    ASSERT_EQ(s.lines().size(), 3u);

    // Nothing selected: nothing happens.
    s._lines_tree->clearSelection();
    s._lines_tree->setCurrentItem(nullptr);
    s._edit_line();
    s._remove_line();
    EXPECT_EQ(s.lines().size(), 3u);

    // Double-click the first row: its values return to the entry fields.
    QTreeWidgetItem* first = s._lines_tree->topLevelItem(0);
    // visualItemRect gives viewport coordinates, so the mouse events go to the viewport and not to
    // the tree itself. The plain click comes first, as it does in a real double-click.
    const QRect r = s._lines_tree->visualItemRect(first);
    QTest::mouseClick(s._lines_tree->viewport(), Qt::LeftButton, {}, r.center());
    QTest::mouseDClick(s._lines_tree->viewport(), Qt::LeftButton, {}, r.center());
    EXPECT_EQ(s._f_svc->currentText(), "Smog Test");
    EXPECT_EQ(s._f_result->currentText(), "Retest");
    EXPECT_EQ(text(s._f_cert), "AB12");
    EXPECT_EQ(text(s._f_disc), "2.5");
    ASSERT_EQ(s.lines().size(), 2u);
    EXPECT_EQ(s.lines()[0].service, "Clean Truck OBDII");
    EXPECT_EQ(s._lines_tree->topLevelItemCount(), 2);
    // The smog line, worth 57.50 after its discount, has left the list. What remains is 120 for
    // the OBDII test and the fee of 5, in total 125.
    EXPECT_EQ(s._total_lbl->text(), "Total: $125.00");

    // Remove the card fee line; it returns with the next added line.
    s._lines_tree->setCurrentItem(s._lines_tree->topLevelItem(1));
    click(must_find<QPushButton>(&s, QStringLiteral("btn_remove_line")));
    ASSERT_EQ(s.lines().size(), 1u);
    EXPECT_EQ(s._total_lbl->text(), "Total: $120.00");
    // VISA is still chosen although its fee line was removed by hand. Adding a line brings the fee
    // in line with the method again, so it reappears at the end.
    s._add_line();
    EXPECT_EQ(s.lines().back().service, kCardFeeService);
}

// A stored line may carry a service no longer in the list, or no result
// (the card fee line): editing it shows those values, not another entry's.
TEST_F(EntryFormTest, EditingALineShowsItsOwnServiceAndResult) {
    {
        auto db = open_db();
        store::Db& d = *db;
        store::CustomerFields c;
        c.first_name = "ANA";
        const std::string cid = store::upsert_customer(d, c);
        d.exec("INSERT INTO invoices (invoice_id, invoice_number, customer_id, invoice_date, "
               "is_estimate, status, created_at, updated_at) VALUES ('doc-1', 0, '" + cid +
               "', '2025-03-04', 1, 'ESTIMATE', 'x', 'x')");
        // The rows are written with plain SQL so they can hold values the lists do not offer: an
        // unlisted service, PASS in capitals beside the listed Pass, and an empty result on the
        // fee line.
        d.exec("INSERT INTO invoice_lines (invoice_id, service, result, price, discount) VALUES "
               "('doc-1', 'Brake Check', 'PASS', 30, 4), ('doc-1', 'Credit Card Fee', '', 5, 0)");
    }
    auto& s = open_form();
    app().show_screen("estimate_entry", {{QStringLiteral("invoice_id"), QStringLiteral("doc-1")}});
    ASSERT_EQ(s.lines().size(), 2u);
    // Remembers the length of the service list before editing. A service from an edited line may
    // join the list for a while, and the count is compared again once a listed service is chosen.
    const int services = s._f_svc->count();

    s._lines_tree->setCurrentItem(s._lines_tree->topLevelItem(0));
    s._edit_line();
    EXPECT_EQ(s._f_svc->currentText(), "Brake Check");
    EXPECT_EQ(s._f_result->currentText(), "PASS");
    // The stored 4 comes back as 4.0, the text form of the number and not the two-decimal money
    // format used in the table.
    EXPECT_EQ(text(s._f_disc), "4.0");
    s._add_line();
    ASSERT_EQ(s.lines().size(), 1u);  // the stored fee line went: the method is none
    EXPECT_EQ(s.lines()[0].service, "Brake Check");
    EXPECT_EQ(s.lines()[0].result, "PASS");
    // Adding the line looks the price up afresh instead of reusing the stored 30. Brake Check has
    // no list price, so the result is 0, and the discount of 4 does not push it below zero.
    EXPECT_DOUBLE_EQ(s.lines()[0].price, 0.0);  // not in the price list
    EXPECT_EQ(s._f_result->currentText(), "Pass");
    // The line's own PASS has left the list again: three results remain, and the selection is back
    // on the normal Pass.
    EXPECT_EQ(s._f_result->count(), 3);
    EXPECT_EQ(s._f_svc->currentText(), "Brake Check");  // the choice stays

    // Choosing a listed service drops the line's own one from the list.
    choose(s._f_svc, QStringLiteral("Smog Test"));
    EXPECT_EQ(s._f_svc->count(), services);

    // The card fee line has no result: Result shows none.
    app().show_screen("estimate_entry", {{QStringLiteral("invoice_id"), QStringLiteral("doc-1")}});
    s._lines_tree->setCurrentItem(s._lines_tree->topLevelItem(1));
    s._edit_line();
    EXPECT_EQ(s._f_svc->currentText(), kCardFeeService);
    EXPECT_EQ(s._f_result->currentText(), "");
    EXPECT_EQ(s._f_result->currentIndex(), -1);
}

TEST_F(EntryFormTest, AutocompleteCountsCharactersNotBytes) {
    {
        auto db = open_db();
        store::CustomerFields c;
        c.first_name = "\u00C9MILE";
        c.last_name = "ZOLA";
        store::upsert_customer(*db, c);
    }
    auto& s = open_form();
    s._f_first->setText(QStringLiteral("\u00E9"));
    s._autocomplete();
    EXPECT_EQ(text(s._f_last), "");  // one letter asks nothing
    s._f_first->setText(QStringLiteral("\u00E9m"));
    s._autocomplete();
    EXPECT_EQ(text(s._f_last), "ZOLA");
}

TEST_F(EntryFormTest, AddLineWithoutAnyServiceIsRefused) {
    // The services are emptied before the form opens, so its list is built with nothing to choose
    // from. The refusal must show one error message and leave the lines untouched.
    store::set_setting(*open_db(), "services", "{}");
    auto& s = open_form();
    EXPECT_EQ(s._f_svc->count(), 0);
    s._add_line();
    ASSERT_EQ(dialogs().calls().size(), 1u);
    EXPECT_EQ(dialogs().calls()[0].kind, "error");
    EXPECT_EQ(dialogs().calls()[0].title, "Missing");
    EXPECT_EQ(dialogs().calls()[0].text, "Select a service.");
    EXPECT_TRUE(s.lines().empty());
}

// Year and First are typed before the plate, and the stored record disagrees with both. Leaving
// the plate field fills the blanks around them from the vehicle and its customer.
TEST_F(EntryFormTest, PlateLookUpFillsOnlyBlankFields) {
    seed_customer_and_vehicle(*open_db());
    auto& s = open_form();
    type_text(s._f_year, QStringLiteral("1999"));
    type_text(s._f_first, QStringLiteral("typed"));
    type_text(s._f_plate, QStringLiteral("7abc123"));
    leave(s._f_plate);
    EXPECT_EQ(text(s._f_vin), kVin);
    EXPECT_EQ(text(s._f_year), "1999");  // typed text is never overwritten
    EXPECT_EQ(text(s._f_make), "HONDA");
    EXPECT_EQ(text(s._f_model), "ACCORD");
    EXPECT_EQ(text(s._f_first), "TYPED");
    EXPECT_EQ(text(s._f_last), "LOPEZ");
    EXPECT_EQ(text(s._f_addr), "12 OAK ST");
    EXPECT_EQ(text(s._f_phone), "805-555-0123");
    EXPECT_EQ(text(s._f_zip), "93030");
}

// Scanned text arrives in a field like typed text and is taken apart on leaving it. The cases
// cover both entry points, a scan without a usable plate and a License # that is already filled.
TEST_F(EntryFormTest, ScansIntoThePlateAndVinFields) {
    seed_customer_and_vehicle(*open_db());
    // With the decoder out of reach, HONDA further down can only come from the stored vehicle.
    // That proves the plate and VIN were taken apart and then used for the look-up.
    use_vin_decoder(StubHttp::dead_base());
    auto& s = open_form();
    // Fixed form typed into License #: plate and VIN taken apart.
    s._f_plate->setText(QStringLiteral("%0") + QLatin1String(kVin) + QStringLiteral("|7ABC123XYZ"));
    leave(s._f_plate);
    EXPECT_EQ(text(s._f_plate), "7ABC123");
    EXPECT_EQ(text(s._f_vin), kVin);
    EXPECT_EQ(text(s._f_make), "HONDA");  // the known vehicle filled the rest

    // A scan without a readable plate leaves the whole text in License #.
    s._clear_form();
    s._f_plate->setText(QStringLiteral("X-") + QLatin1String(kVin));
    leave(s._f_plate);
    EXPECT_EQ(text(s._f_plate), std::string("X-") + kVin);
    EXPECT_EQ(text(s._f_vin), kVin);

    // Free form typed into VIN: the plate goes to a blank License # only.
    s._clear_form();
    s._f_vin->setText(QLatin1String(kVin) + QStringLiteral(" 8XYZ123"));
    leave(s._f_vin);
    EXPECT_EQ(text(s._f_vin), kVin);
    EXPECT_EQ(text(s._f_plate), "8XYZ123");
    s._clear_form();
    // License # is filled before the scan, so the plate found in the VIN field must be discarded
    // while the VIN part is still taken.
    s._f_plate->setText(QStringLiteral("KEEP1"));
    s._f_vin->setText(QLatin1String(kVin) + QStringLiteral(" 8XYZ123"));
    leave(s._f_vin);
    EXPECT_EQ(text(s._f_plate), "KEEP1");
    // A VIN typed alone keeps License # blank.
    s._clear_form();
    s._f_vin->setText(QLatin1String(kVin));
    leave(s._f_vin);
    EXPECT_EQ(text(s._f_plate), "");
}

// Runs the decoder against a stub and counts its calls, which shows when a request is made as well
// as what it fills. The failure cases at the end must change no field and open no dialog.
TEST_F(EntryFormTest, VinDecodingFillsBlankFieldsAndStaysSilentOnFailure) {
    StubHttp vpic;
    // Atomic because the test thread sets it while the stub server reads it on a thread of its
    // own.
    std::atomic<bool> slow{false};
    vpic.get(R"(/api/vehicles/DecodeVin/(\w+))", [&](const httplib::Request& q, httplib::Response& r) {
        // The delay of 1500 ms lies well above the shortened time-out of 400 ms, so the form gives
        // up before the answer arrives.
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (q.matches[1] == "UNKNOWN0000000000") {
            r.set_content(R"({"Results":[{"Variable":"Model Year","Value":null},
                                         {"Variable":"Make","Value":""}]})", "application/json");
            return;
        }
        r.set_content(R"({"Results":[{"Variable":"Model Year","Value":"2003"},
                                     {"Variable":"Make","Value":"HONDA"},
                                     {"Variable":"Model","Value":"Accord"}]})", "application/json");
    });
    vpic.start();
    use_vin_decoder(vpic.base(), 0.05);  // 8 s time-out becomes 400 ms
    auto& s = open_form();

    // A typed model that differs from the decoded Accord: Year and Make are filled around it, and
    // CIVIC must stay.
    type_text(s._f_model, QStringLiteral("CIVIC"));
    s._f_vin->setText(QStringLiteral("1hgcm82633a004352"));
    leave(s._f_vin);
    EXPECT_EQ(text(s._f_year), "2003");
    EXPECT_EQ(text(s._f_make), "HONDA");
    EXPECT_EQ(text(s._f_model), "CIVIC");
    EXPECT_EQ(vpic.calls(), 1);

    // Year and Make both filled: no request.
    leave(s._f_vin);
    EXPECT_EQ(vpic.calls(), 1);
    // Not 17 characters: no request; a 17-character text with an O is still decoded.
    s._clear_form();
    // One character short, so the call count stays at 1. The next text has the full 17 characters
    // and contains the letter O, which real VINs do not use; it still goes to the service, so the
    // length is checked and not the alphabet.
    s._f_vin->setText(QStringLiteral("1HGCM82633A00435"));
    leave(s._f_vin);
    EXPECT_EQ(vpic.calls(), 1);
    s._f_vin->setText(QStringLiteral("1HGCM82O33A004352"));
    leave(s._f_vin);
    EXPECT_EQ(vpic.calls(), 2);
    EXPECT_EQ(text(s._f_make), "HONDA");

    // Unknown VIN, slow service, service down: nothing changes.
    s._clear_form();
    s._f_vin->setText(QStringLiteral("UNKNOWN0000000000"));
    leave(s._f_vin);
    EXPECT_EQ(text(s._f_year), "");
    slow = true;
    s._f_vin->setText(QLatin1String(kVin));
    leave(s._f_vin);
    EXPECT_EQ(text(s._f_year), "");
    use_vin_decoder(StubHttp::dead_base());
    leave(s._f_vin);
    EXPECT_EQ(text(s._f_year), "");
    EXPECT_EQ(text(s._f_make), "");
    EXPECT_TRUE(dialogs().calls().empty());
}

// Compares the ways a customer can be filled in: leaving the company, typing a prefix, leaving the
// names and choosing an account. They differ in whether the names are filled, and each part starts
// from a cleared form so that one fill cannot hide another.
TEST_F(EntryFormTest, CustomerFillsAutocompleteAndAccountFill) {
    {
        auto db = open_db();
        seed_customer_and_vehicle(*db);
        store::CustomerFields c;
        c.company_name = "HARBOR FREIGHT LINES";
        c.first_name = "OWNER";
        c.last_name = "NAME";
        c.address = "9 PORT WAY";
        c.city = "VENTURA";
        store::upsert_customer(*db, c);
        db->exec("INSERT INTO accounts (company_name, updated_at, phone, email, address1, city, state, zip) "
                 "VALUES ('BAYSIDE RENTALS', 'x', '805-555-0777', 'AP@BAYSIDE.COM', '1 DOCK RD', "
                 "'CAMARILLO', 'CA', '93010'), ('ACME', 'x', '', '', '', '', '', '')");
    }
    auto& s = open_form();

    // Company match on leaving fills the address, not the names.
    s._f_company->setText(QStringLiteral("harbor freight lines"));
    leave(s._f_company);
    EXPECT_EQ(text(s._f_addr), "9 PORT WAY");
    EXPECT_EQ(text(s._f_first), "");
    EXPECT_EQ(text(s._f_last), "");

    // Typing a unique company prefix fills from that customer, names included.
    s._clear_form();
    type_text(s._f_company, QStringLiteral("ha"));
    EXPECT_EQ(text(s._f_first), "OWNER");
    EXPECT_EQ(text(s._f_company), "HA");  // typed text is kept

    // One letter asks nothing; two letters matching one customer fill.
    s._clear_form();
    type_text(s._f_first, QStringLiteral("m"));
    EXPECT_EQ(text(s._f_last), "");
    // type_text adds to what is there, so the field now reads MA. That is two letters, and of the
    // two stored customers only MARIA begins with them.
    type_text(s._f_first, QStringLiteral("a"));
    EXPECT_EQ(text(s._f_last), "LOPEZ");
    EXPECT_EQ(text(s._f_city), "OXNARD");

    // Leaving First and Last with a full match fills as a person.
    s._clear_form();
    s._f_first->setText(QStringLiteral("maria"));
    s._f_last->setText(QStringLiteral("lopez"));
    leave(s._f_last);
    EXPECT_EQ(text(s._f_email), "MARIA@EXAMPLE.COM");

    // Account drop-down: names sorted; choosing fills only blank fields.
    s._clear_form();
    app().show_screen("estimate_entry");
    ASSERT_EQ(s._f_acct_id->count(), 2);
    // ACME was inserted after BAYSIDE RENTALS and still comes first, so the list is ordered by
    // name and not by insertion.
    EXPECT_EQ(s._f_acct_id->itemText(0), "ACME");
    EXPECT_EQ(s._f_acct_id->itemText(1), "BAYSIDE RENTALS");
    type_text(s._f_phone, QStringLiteral("111"));
    choose(s._f_acct_id, QStringLiteral("BAYSIDE RENTALS"));
    EXPECT_EQ(text(s._f_company), "BAYSIDE RENTALS");
    EXPECT_EQ(text(s._f_phone), "111");
    EXPECT_EQ(text(s._f_addr), "1 DOCK RD");
    EXPECT_EQ(text(s._f_zip), "93010");
    EXPECT_EQ(s._f_pay->currentIndex(), -1);  // the method stays as it was
    EXPECT_EQ(s._collect_form().acct_id, "BAYSIDE RENTALS");
}

// Deleting what the autocomplete filled never fills it in again, and Escape
// right after a fill gives back what was typed.
TEST_F(EntryFormTest, AutocompleteNeverTrapsTheClerk) {
    seed_customer_and_vehicle(*open_db());
    auto& s = open_form();
    // Each row is one way of emptying a field that belongs to a filled customer. The table holds
    // pointers to the form's widgets, so it can be built only after the form is open.
    struct Removal {
        const char* what;
        ui::FieldEdit* field;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
    };
    const Removal removals[] = {
        {"Delete over Last", s._f_last, Qt::Key_Delete, Qt::NoModifier},
        {"Backspace over Last", s._f_last, Qt::Key_Backspace, Qt::NoModifier},
        {"cut of Last", s._f_last, Qt::Key_X, Qt::ControlModifier},
        {"Backspace over First", s._f_first, Qt::Key_Backspace, Qt::NoModifier},
    };
    for (const Removal& r : removals) {
        SCOPED_TRACE(r.what);
        s._clear_form();
        type_text(s._f_first, QStringLiteral("ma"));
        ASSERT_EQ(text(s._f_last), "LOPEZ");
        // Select all and then one key empties the field in a single step. For First this removes
        // the typed MA itself, and the remaining customer data must not bring it back.
        r.field->setFocus();
        r.field->selectAll();
        press_key(r.field, r.key, r.mods);
        EXPECT_EQ(text(r.field), "");
        // Nor does a key that changes nothing (a modifier, an arrow).
        press_key(r.field, Qt::Key_Left);
        press_key(r.field, Qt::Key_Shift);
        EXPECT_EQ(text(r.field), "");
    }

    // Escape after a fill: the customer fields as typed, the vehicle as it was.
    s._clear_form();
    type_text(s._f_plate, QStringLiteral("8xyz999"));
    type_text(s._f_year, QStringLiteral("2019"));
    // The phone number is typed before the fill, so it is not part of what the fill added. Escape
    // must keep 111 and empty only the fields that the fill had written.
    type_text(s._f_phone, QStringLiteral("111"));
    type_text(s._f_last, QStringLiteral("lo"));
    ASSERT_EQ(text(s._f_first), "MARIA");
    ASSERT_EQ(text(s._f_city), "OXNARD");
    press_key(s._f_last, Qt::Key_Escape);
    EXPECT_EQ(text(s._f_first), "");
    EXPECT_EQ(text(s._f_last), "LO");
    EXPECT_EQ(text(s._f_phone), "111");
    for (ui::FieldEdit* f : {s._f_company, s._f_addr, s._f_city, s._f_state, s._f_zip, s._f_email})
        EXPECT_EQ(text(f), "") << f->objectName().toStdString();
    EXPECT_EQ(text(s._f_plate), "8XYZ999");
    EXPECT_EQ(text(s._f_year), "2019");

    // Typing on fills again; Escape after another key takes nothing back.
    type_text(s._f_last, QStringLiteral("p"));
    ASSERT_EQ(text(s._f_first), "MARIA");
    // End changes no text, yet it ends the chance to take the fill back: Escape works only as the
    // very next key after it.
    press_key(s._f_last, Qt::Key_End);
    press_key(s._f_last, Qt::Key_Escape);
    EXPECT_EQ(text(s._f_first), "MARIA");
}

// A look-up that cannot reach its service says so under its field; the
// note goes at the next edit and the fields stay as they were.
TEST_F(EntryFormTest, UnreachableLookUpsLeaveAGreyNote) {
    // Both services point to a local port on which nothing should be listening, so the connection
    // itself fails. This must be set before the form opens, as the other look-up settings in these
    // tests are.
    lookups_.zip_api_base = "http://127.0.0.1:9";
    use_vin_decoder("http://127.0.0.1:9");
    auto& s = open_form();
    auto* vin_note = must_find<QLabel>(&s, QStringLiteral("_vin_note"));
    auto* zip_note = must_find<QLabel>(&s, QStringLiteral("_zip_note"));
    // isVisible is true only if the parents are shown as well, so these checks need a form that is
    // really on screen. The labels exist from the start and are merely hidden.
    EXPECT_FALSE(vin_note->isVisible());
    EXPECT_FALSE(zip_note->isVisible());

    type_text(s._f_vin, QLatin1String(kVin));
    leave(s._f_vin);
    EXPECT_TRUE(vin_note->isVisible());
    EXPECT_EQ(vin_note->text(), "VIN not decoded: service unreachable");
    EXPECT_EQ(text(s._f_year), "");
    EXPECT_EQ(text(s._f_make), "");
    press_key(s._f_vin, Qt::Key_Backspace);
    EXPECT_FALSE(vin_note->isVisible());

    type_text(s._f_zip, QStringLiteral("93001"));
    leave(s._f_zip);
    EXPECT_TRUE(zip_note->isVisible());
    EXPECT_EQ(zip_note->text(), "ZIP not looked up: service unreachable");
    EXPECT_EQ(text(s._f_city), "");
    // Adds a sixth digit to the ZIP. The edit itself hides the note; no new look-up is needed for
    // that.
    type_text(s._f_zip, QStringLiteral("1"));
    EXPECT_FALSE(zip_note->isVisible());
    EXPECT_TRUE(dialogs().calls().empty());
}

// A service that answers, even with an error, was reached: no note.
TEST_F(EntryFormTest, AnAnsweringLookUpLeavesNoNote) {
    StubHttp down;
    // The pattern matches every path, so one stub serves as both the VIN and the ZIP service.
    // Status 503 is a failure with an answer, the case that must be told apart from a failed
    // connection.
    down.get(R"(/.*)", [](const httplib::Request&, httplib::Response& r) { r.status = 503; });
    down.start();
    lookups_.zip_api_base = down.base();
    use_vin_decoder(down.base());
    auto& s = open_form();
    type_text(s._f_vin, QLatin1String(kVin));
    leave(s._f_vin);
    type_text(s._f_zip, QStringLiteral("93001"));
    leave(s._f_zip);
    EXPECT_FALSE(must_find<QLabel>(&s, QStringLiteral("_vin_note"))->isVisible());
    EXPECT_FALSE(must_find<QLabel>(&s, QStringLiteral("_zip_note"))->isVisible());
}

// Unlike the other look-ups, this one overwrites what is there: somewhere in City becomes VENTURA.
// The call counter then shows which input is asked about and that the same ZIP is not asked twice.
TEST_F(EntryFormTest, ZipLookUpReplacesCityAndState) {
    StubHttp zips;
    zips.get(R"(/us/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
        if (q.matches[1] == "93001")
            r.set_content(R"({"places":[{"place name":"Ventura","state abbreviation":"CA"}]})",
                          "application/json");
        else
            r.status = 404;
    });
    zips.start();
    use_zip_lookup(zips.base());
    auto& s = open_form();

    type_text(s._f_city, QStringLiteral("somewhere"));
    type_text(s._f_zip, QStringLiteral("93001"));
    leave(s._f_zip);
    EXPECT_EQ(text(s._f_city), "VENTURA");  // replaced, although it held text
    EXPECT_EQ(text(s._f_state), "CA");
    EXPECT_EQ(zips.calls(), 1);

    // City and State both filled, or not five digits: nothing asked.
    leave(s._f_zip);
    // City has to be blank here. With City and State both filled nothing is asked in any case, and
    // the wrong ZIP lengths and the letter would pass without their own check being reached.
    s._f_city->clear();
    for (const char* zip : {"9300", "930011", "9300A"}) {
        velmora::testing::set_text(s._f_zip, QLatin1String(zip));
        press_key(s._f_zip, Qt::Key_Return);
    }
    EXPECT_EQ(zips.calls(), 1);
    // Unknown ZIP: silent, unchanged.
    velmora::testing::set_text(s._f_zip, QStringLiteral("00000"));
    press_key(s._f_zip, Qt::Key_Return);
    EXPECT_EQ(zips.calls(), 2);  // Return; leaving as the focus moves on asks no more
    // A changed ZIP is asked again, once.
    velmora::testing::set_text(s._f_zip, QStringLiteral("00001"));
    press_key(s._f_zip, Qt::Key_Return);
    leave(s._f_zip);
    EXPECT_EQ(zips.calls(), 3);
    EXPECT_EQ(text(s._f_city), "");
    // The 404 answers leave State as the first look-up filled it and City as the test cleared it,
    // so a failed look-up neither fills nor empties a field.
    EXPECT_EQ(text(s._f_state), "CA");
    EXPECT_TRUE(dialogs().calls().empty());
}

// Checks the dialog by itself, without opening it modally. Columns count from Sunday as 0 and rows
// from the first week as 0.
TEST_F(EntryFormTest, CalendarGridTodayAndStepping) {
    open_form();  // today is 2024-03-05 (the harness clock)
    CalendarDialog cal(QStringLiteral("2024-03-20"));
    EXPECT_EQ(cal.windowTitle(), "Select Date");
    EXPECT_EQ(cal.heading(), "March  2024");
    EXPECT_TRUE(cal.is_today(5));
    EXPECT_FALSE(cal.is_today(20));
    int row = -1, col = -1;
    ASSERT_TRUE(cal.day_cell(1, row, col));  // March 2024 begins on a Friday
    EXPECT_EQ(row, 0);
    EXPECT_EQ(col, 5);
    click(cal.next_button());
    EXPECT_EQ(cal.heading(), "April  2024");
    EXPECT_FALSE(cal.is_today(5));  // only in the current month
    // Three steps back from April reach January, and one more must cross into December of the year
    // before.
    for (int i = 0; i < 3; ++i) click(cal.prev_button());
    EXPECT_EQ(cal.heading(), "January  2024");
    click(cal.prev_button());
    EXPECT_EQ(cal.heading(), "December  2023");
    EXPECT_FALSE(cal.is_today(5));

    CalendarDialog sunday(QStringLiteral("2024-09-10"));  // begins on a Sunday
    ASSERT_TRUE(sunday.day_cell(1, row, col));
    EXPECT_EQ(row, 0);
    EXPECT_EQ(col, 0);
    // September has 30 days, so asking for the 31st must give a null pointer instead of a button.
    EXPECT_EQ(sunday.day_button(31), nullptr);
    CalendarDialog saturday(QStringLiteral("2024-06-01"));  // begins on a Saturday
    ASSERT_TRUE(saturday.day_cell(1, row, col));
    EXPECT_EQ(row, 0);
    EXPECT_EQ(col, 6);
    // June 2024 starts in column 6, so the 30th is cell 6 + 29 = 35, which is row 5, column 0.
    // This month needs a sixth row, and a grid of five would lose the day.
    ASSERT_TRUE(saturday.day_cell(30, row, col));
    EXPECT_EQ(row, 5);
    EXPECT_EQ(col, 0);

    // Text that is no date falls back to the current month of the harness clock.
    CalendarDialog not_a_date(QStringLiteral("soon"));
    EXPECT_EQ(not_a_date.heading(), "March  2024");
}

TEST_F(EntryFormTest, ClickInTheDateFieldPicksTheDocumentDate) {
    auto& s = open_form();
    // The click below opens a modal dialog and does not return until it closes. The steps inside
    // the dialog must therefore be scheduled beforehand, so that they run in the dialog's own
    // event loop. The ASSERT in the lambda leaves only the lambda and not the test.
    run_soon([] {
        auto* cal = dynamic_cast<CalendarDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(cal, nullptr);
        click(cal->next_button());
        click(cal->day_button(20));
    }, 50);
    QTest::mouseClick(s._inv_date_entry, Qt::LeftButton);
    // The field began on 2024-03-05, so one month forward and day 20 give 2024-04-20. The stored
    // date, the visible text and the collected form must all agree.
    EXPECT_EQ(s.inv_date(), "2024-04-20");
    EXPECT_EQ(s._inv_date_entry->text(), "2024-04-20");
    EXPECT_EQ(s._collect_form().date, "2024-04-20");

    // Closing without a choice changes nothing.
    run_soon([] {
        auto* cal = dynamic_cast<CalendarDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(cal, nullptr);
        EXPECT_EQ(cal->heading(), "April  2024");  // opens on the field's month
        cal->reject();
    }, 50);
    QTest::mouseClick(s._inv_date_entry, Qt::LeftButton);
    EXPECT_EQ(s.inv_date(), "2024-04-20");

    // The picker on a plain entry, as the reports screen uses it.
    QLineEdit plain;
    // Starts on the last day of a year, so stepping one month ahead also has to change the year
    // before day 1 is picked.
    plain.setText(QStringLiteral("2023-12-31"));
    LineEditTarget target(&plain);
    run_soon([] {
        auto* cal = dynamic_cast<CalendarDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(cal, nullptr);
        click(cal->next_button());
        click(cal->day_button(1));
    }, 50);
    _pick_date(nullptr, target);
    EXPECT_EQ(plain.text(), "2024-01-01");
}

// The filled form draws with the theme: the header bar and the totals in
// PRIMARY, the button bar in its own grey. The picture is kept when
// VELMORA_ENTRY_SCREENSHOT names a file.
TEST_F(EntryFormTest, FilledFormRendersWithTheTheme) {
    seed_customer_and_vehicle(*open_db());
    auto& s = open_form();
    app().resize(1400, 1000);
    s._f_plate->setText(QStringLiteral("7ABC123"));
    leave(s._f_plate);
    s._f_odo->setText(QStringLiteral("84211"));
    s._f_cert->setText(QStringLiteral("XK4471"));
    s._add_line();
    s._f_plate->setText(QStringLiteral("8XYZ999"));
    s._f_vin->setText(QStringLiteral("2T1BURHE0JC043821"));
    choose(s._f_svc, QStringLiteral("Clean Truck OBDII"));
    s._f_disc->setText(QStringLiteral("10"));
    s._add_line();
    s._f_notes->setPlainText(QStringLiteral("Customer waiting. Check engine light was on at arrival."));
    choose(s._f_pay, QStringLiteral("VISA"));
    process_events(50);

    const QImage img = s.grab().toImage();
    ASSERT_FALSE(img.isNull());
    // Looks at every second pixel in both directions, about a quarter of the image, so a count of
    // 500 stands for roughly 2000 pixels. Only exact colour matches count; blended edges of text
    // do not.
    auto count_colour = [&](QColor c) {
        int n = 0;
        for (int y = 0; y < img.height(); y += 2)
            for (int x = 0; x < img.width(); x += 2)
                if (img.pixelColor(x, y) == c) ++n;
        return n;
    };
    EXPECT_GT(count_colour(QColor(QLatin1String(ui::PRIMARY))), 500);
    EXPECT_GT(count_colour(QColor(QStringLiteral("#37474F"))), 500);
    // 60 for the smog test, 120 less 10 for the OBDII test and the card fee of 5 make 175.
    EXPECT_EQ(s._ee_total_big->text(), "TOTAL: $175.00");
    if (const char* out = std::getenv("VELMORA_ENTRY_SCREENSHOT")) {
        EXPECT_TRUE(img.save(QString::fromLocal8Bit(out)));
    }
}

TEST_F(EntryFormTest, ReturnThenLeavingAsksEachLookUpOnce) {
    StubHttp vpic;
    vpic.get(R"(/api/vehicles/DecodeVin/(\w+))", [](const httplib::Request&, httplib::Response& r) {
        // The empty answer matters here: filled Year and Make would suppress a second request by
        // themselves. With both blank, a count of 1 proves that the form remembers which VIN it
        // has already asked about.
        r.set_content(R"({"Results":[]})", "application/json");  // knows nothing: the fields stay blank
    });
    vpic.start();
    use_vin_decoder(vpic.base());
    auto& s = open_form();
    type_text(s._f_vin, QLatin1String(kVin));
    press_key(s._f_vin, Qt::Key_Return);  // its handler, then leaving as the focus moves on
    leave(s._f_vin);
    EXPECT_EQ(vpic.calls(), 1);
    velmora::testing::set_text(s._f_vin, QStringLiteral("2HGCM82633A004352"));
    press_key(s._f_vin, Qt::Key_Return);
    EXPECT_EQ(vpic.calls(), 2);  // a changed VIN is decoded again
}

// Fills the table with four rows and checks at a large, a small and a middle zoom that they fit
// without scrolling, while a fifth does not. The table height therefore has to follow the row
// height as the zoom changes.
TEST_F(EntryFormTest, TheLinesTableShowsFourRowsAtEveryZoom) {
    auto& s = open_form();
    for (int i = 0; i < 4; ++i) s._add_line();
    QScrollBar* bar = s._lines_tree->verticalScrollBar();
    // The order makes the zoom go both up and down, since each step starts from the level the
    // previous one left. The loops below move one step at a time until the level is reached.
    for (int zoom : {16, 8, 13}) {
        SCOPED_TRACE(zoom);
        while (app().app_zoom() < zoom) app()._zoom_in();
        while (app().app_zoom() > zoom) app()._zoom_out();
        process_events();
        EXPECT_EQ(bar->maximum(), 0);  // four rows fit
        s._add_line();
        process_events();
        EXPECT_GT(bar->maximum(), 0);  // a fifth does not
        // The fifth row has index 4. Removing it puts the table back to four rows, which the next
        // zoom level relies on.
        s._lines_tree->setCurrentItem(s._lines_tree->topLevelItem(4));
        s._remove_line();
    }
}

TEST_F(EntryFormTest, TheWheelScrollsTheFormOneUnitPerNotch) {
    auto& s = open_form();
    // A low window makes the form taller than its view. The check that follows requires room for
    // more than four units, so that none of the scroll steps is cut off at the end of the range.
    app().resize(1000, 420);
    process_events();
    QScrollBar* bar = s.scroll_->verticalScrollBar();
    const int unit = bar->singleStep();
    ASSERT_GT(bar->maximum(), 4 * unit);
    QWidget* vp = s.scroll_->viewport();
    auto wheel = [&](int dy) {
        const QPointF at(20, 20);
        // Qt reports the wheel angle in eighths of a degree, where 120 is one notch of a common
        // mouse. The pixel delta stays empty, so only the angle can cause the scrolling.
        QWheelEvent e(at, vp->mapToGlobal(at), QPoint(), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(vp, &e);
    };
    wheel(-120);  // towards the user: down one unit
    EXPECT_EQ(bar->value(), unit);
    // Half a notch must not move the form yet. It has to be remembered, because the second half
    // completes the notch and moves one unit; rounding each event down to zero would lose both.
    wheel(-60);
    EXPECT_EQ(bar->value(), unit);
    wheel(-60);
    EXPECT_EQ(bar->value(), 2 * unit);
    wheel(240);
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(EntryFormTest, NotesBoxIsEightyCharactersWide) {
    auto& s = open_form();
    app().resize(1600, 900);
    process_events();
    // Integer division by the width of the digit 0 gives whole characters. The frame adds a few
    // pixels, which is why 81 is accepted along with 80 in a window far wider than the box.
    const int chars = s._f_notes->width() / QFontMetrics(s._f_notes->font()).horizontalAdvance(QLatin1Char('0'));
    EXPECT_GE(chars, 80);  // 80 characters and the frame, however wide the window
    EXPECT_LE(chars, 81);
}

// The account box is the exception to the capital letters: Acme Fleet stays as typed, yet it must
// still match the stored ACME FLEET once the field is left.
TEST_F(EntryFormTest, AccountIdKeepsTypedCaseAndFillsOnChoosingOrLeaving) {
    {
        auto db = open_db();
        db->exec("INSERT INTO accounts (company_name, updated_at, phone) VALUES ('ACME FLEET', 'x', '805-555-0100')");
    }
    auto& s = open_form();
    s._f_acct_id->setFocus();
    type_text(s._f_acct_id, QStringLiteral("Acme Fleet"));
    EXPECT_EQ(s._f_acct_id->currentText(), "Acme Fleet");
    press_key(s._f_acct_id, Qt::Key_Return);
    EXPECT_EQ(text(s._f_phone), "");  // Return alone fills nothing
    leave(s._f_acct_id);
    EXPECT_EQ(text(s._f_phone), "805-555-0100");
    // The fill writes only into blank fields, so the phone has to be emptied before the second
    // way, choosing from the list, can show its effect.
    s._f_phone->clear();
    choose(s._f_acct_id, QStringLiteral("ACME FLEET"));
    EXPECT_EQ(text(s._f_phone), "805-555-0100");
}
