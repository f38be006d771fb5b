// The reports screen in the main window: the date fields, the calendar
// buttons, the report buttons with their boxes and viewer, and the way out.
#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>

#include "backoffice/register.h"
#include "backoffice/reports_screen.h"
#include "doc_fixtures.h"
#include "ui/calendar.h"
#include "gui_harness.h"
#include "output/viewer.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmora::backoffice {
namespace {

using testing::Doc;
using testing::insert_doc;
using testing::insert_line;
using velmora::testing::click;
using velmora::testing::must_find;
using velmora::testing::process_events;
using velmora::testing::run_soon;
using velmora::testing::set_text;

// Drives the reports screen inside a running main window and checks what the user would see: field
// texts, button places, message boxes, viewers and written files. The fixture registers the
// screens and opens a database connection; each test then builds the window with make_app(), shows
// "reports" and works the widgets through the harness. Tests that need documents insert them
// through db_ before the window is made. Message boxes are read back from the harness's list of
// dialog calls, and viewers are found among the application's top-level widgets. The expected
// dates rest on the harness clock, which the tests take to start on 2024-03-05.
class ReportsScreenTest : public velmora::testing::GuiTest {
protected:
    // The base fixture is set up first and torn down last, so the connection in db_ is opened and
    // dropped within its lifetime.
    void SetUp() override {
        GuiTest::SetUp();
        register_doc_list_screen();
        register_reports_screen();
        db_ = open_db();
    }
    void TearDown() override {
        // Viewers are windows of their own, so they are looked for application-wide; one left over
        // would be counted by viewers() in the next test. The list is returned by value, so
        // deleting a window does not alter the list being walked.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<output::PdfViewerWindow*>(w)) delete w;
        db_.reset();
        GuiTest::TearDown();
    }
    // Looks the screen up afresh on each call, so make_app() has to come first. The cast gives
    // null if the name leads to a screen of another type.
    ReportsScreen* screen() { return dynamic_cast<ReportsScreen*>(app().screen("reports")); }
    // Counts only viewers that are showing; one that exists but is hidden does not add to the
    // number.
    int viewers() {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<output::PdfViewerWindow*>(w) && w->isVisible()) ++n;
        return n;
    }
    void press(ReportId id) { click(screen()->report_button(id)); }

    store::DbPtr db_;
};

TEST_F(ReportsScreenTest, LayoutAndTodayInBothFieldsOnEveryShowing) {
    make_app();
    app().show_screen("reports");
    ReportsScreen* s = screen();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(must_find<QGroupBox>(s, "_rep_card")->title(), "Generate Report");
    EXPECT_EQ(s->begin_entry()->text(), "2024-03-05");
    EXPECT_EQ(s->end_entry()->text(), "2024-03-05");

    // Six buttons in table order, two per row, left then right.
    const char* captions[] = {"Month-To-Date Sales", "Daily Sales",      "Weekly Sales",
                              "Sales by Payment Type", "Sales by Service", "Open Estimates"};
    // Lets pending layout work finish, since the positions read below are only meaningful after
    // it.
    process_events(0);
    for (int i = 0; i < 6; ++i) {
        QPushButton* b = s->report_button(kReports[i].id);
        EXPECT_EQ(b->text(), captions[i]);
        // An odd index is the right-hand button of a row: button 1 must share button 0's y and
        // start at or past its right edge. An even index starts a new row, so button 2 must lie
        // below button 1.
        if (i % 2 == 1) {
            QPushButton* left = s->report_button(kReports[i - 1].id);
            EXPECT_EQ(b->y(), left->y()) << captions[i];
            EXPECT_GE(b->x(), left->x() + left->width()) << captions[i];
        } else if (i > 0) {
            EXPECT_GT(b->y(), s->report_button(kReports[i - 1].id)->y()) << captions[i];
        }
    }

    // The fixed texts of the card.
    QStringList labels;
    for (auto* l : s->findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains("Begin Date:"));
    EXPECT_TRUE(labels.contains("End Date:"));
    for (const char* pick : {"_rep_begin_pick", "_rep_end_pick"})
        EXPECT_EQ(must_find<QPushButton>(s, pick)->text(), QString::fromUtf8("\U0001F4C5")) << pick;
    EXPECT_EQ(must_find<QPushButton>(s, "_rep_btn_doc_list")->text(), "DOCUMENT LIST");
    EXPECT_EQ(must_find<QPushButton>(s, "_rep_btn_accounts")->text(), "ACCOUNT REPORTS");

    // Leaves one old date and one unreadable text behind, then moves the clock a day on. Finding
    // 2024-03-06 in both fields proves that showing the screen again overwrites them with the
    // current day, not with a date kept from the first showing.
    set_text(s->begin_entry(), "2020-01-01");
    set_text(s->end_entry(), "junk");
    click(must_find<QPushButton>(s, "_rep_btn_doc_list"));
    EXPECT_EQ(app().current_screen(), "doc_list");
    clock().set(QDateTime(QDate(2024, 3, 6), QTime(9, 0)));
    app().show_screen("reports");
    EXPECT_EQ(s->begin_entry()->text(), "2024-03-06");
    EXPECT_EQ(s->end_entry()->text(), "2024-03-06");

    click(must_find<QPushButton>(s, "_rep_btn_accounts"));
    EXPECT_EQ(app().current_screen(), "account_setup");
}

// The card's two halves are as wide as their contents, whatever the
// window's width: report buttons 22 characters wide, each half's buttons
// under its date, and "End Date:" 12 pixels after the first calendar button.
TEST_F(ReportsScreenTest, ReportButtonsAndDatesKeepTheirWidthsAndPlaces) {
    make_app();
    app().show_screen("reports");
    ReportsScreen* s = screen();
    QWidget* card = must_find<QGroupBox>(s, "_rep_card");
    // Finds a label by its text. On a miss it records a failure and returns the card, so the
    // geometry checks that follow still have a widget to work on.
    auto label = [card](const char* text) -> QWidget* {
        for (QLabel* l : card->findChildren<QLabel*>())
            if (l->text() == QLatin1String(text)) return l;
        ADD_FAILURE() << "no label " << text;
        return card;
    };
    // Positions are taken relative to the card, so widgets in different nested parents can be
    // compared and a shift of the card itself does not count.
    auto x = [card](QWidget* w) { return w->mapTo(card, QPoint(0, 0)).x(); };
    // Expected width of a widget sized for n characters: n zeros in its own font plus 12 pixels.
    // With a zero 8 pixels wide, 22 characters give 188.
    auto chars = [](QWidget* w, int n) {
        return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * n + 12;
    };
    QWidget* begin_label = label("Begin Date:");
    QWidget* end_label = label("End Date:");
    auto* begin_pick = must_find<QPushButton>(s, "_rep_begin_pick");
    auto* end_pick = must_find<QPushButton>(s, "_rep_end_pick");

    std::vector<int> places;  // every x, at the first width
    for (int width : {1000, 1500}) {
        app().resize(width, 800);
        process_events(0);
        // Stops here if the window did not take the requested width, because the comparison
        // between the two widths would then prove nothing.
        ASSERT_EQ(app().width(), width);
        std::vector<int> seen;
        EXPECT_EQ(x(end_label) - (x(begin_pick) + begin_pick->width()), 12) << "at " << width;
        for (QLineEdit* e : {s->begin_entry(), s->end_entry()}) EXPECT_EQ(e->width(), chars(e, 14)) << width;
        for (QPushButton* p : {begin_pick, end_pick}) EXPECT_EQ(p->width(), chars(p, 3)) << width;
        for (int i = 0; i < 6; ++i) {
            QPushButton* b = s->report_button(kReports[i].id);
            EXPECT_EQ(b->width(), chars(b, 22)) << kReports[i].caption << " at " << width;
            EXPECT_EQ(x(b), x(i % 2 == 0 ? begin_label : end_label)) << kReports[i].caption << " at " << width;
            seen.push_back(x(b));
        }
        for (const char* name : {"_rep_btn_doc_list", "_rep_btn_accounts"}) seen.push_back(x(must_find<QWidget>(s, name)));
        EXPECT_EQ(x(must_find<QWidget>(s, "_rep_btn_doc_list")), x(begin_label));
        EXPECT_EQ(x(must_find<QWidget>(s, "_rep_btn_accounts")), x(end_label));
        seen.push_back(x(end_label));
        // The first pass stores nine positions: six report buttons, the two lower buttons and the
        // end label. The second pass must collect the same values in the same order.
        if (places.empty())
            places = seen;
        else
            EXPECT_EQ(seen, places) << "moved with the window's width";
    }
}

TEST_F(ReportsScreenTest, CalendarButtonsFillTheirOwnField) {
    make_app();
    app().show_screen("reports");
    ReportsScreen* s = screen();
    struct Case {
        const char* button;
        int day;
        const char* begin;  // both fields afterwards
        const char* end;
    };
    // The cases build on each other: the second expects the 17th that the first put in the end
    // field, which also shows that picking a begin date leaves the end date alone.
    const Case cases[] = {
        {"_rep_end_pick", 17, "2024-03-05", "2024-03-17"},
        {"_rep_begin_pick", 9, "2024-03-09", "2024-03-17"},
    };
    for (const Case& c : cases) {
        bool picked = false;
        // Queued before the click, because the dialog is modal and has to be answered while the
        // click is still being handled. A failed assertion leaves only this lambda, so picked
        // stays false and the check after the click reports it.
        run_soon([&] {
            auto* cal = dynamic_cast<ui::CalendarDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(cal, nullptr);
            EXPECT_EQ(cal->year(), 2024);
            EXPECT_EQ(cal->month(), 3);
            click(cal->day_button(c.day));
            picked = true;
        }, 50);
        click(must_find<QPushButton>(s, c.button));
        EXPECT_TRUE(picked) << c.button;
        EXPECT_EQ(s->begin_entry()->text(), c.begin) << c.button;
        EXPECT_EQ(s->end_entry()->text(), c.end) << c.button;
    }
}

TEST_F(ReportsScreenTest, BoxesForBadDatesAndEmptyReportsAndAViewerForAReport) {
    insert_doc(*db_, Doc{.id = "a", .number = 5, .date = "2024-03-05", .amount_cents = 150});
    insert_line(*db_, "a", "", "", "", "", "");
    make_app();
    app().show_screen("reports");
    ReportsScreen* s = screen();

    // Fits the YYYY-MM-DD pattern but names no real day, so a check of the pattern alone would let
    // it through.
    set_text(s->begin_entry(), "2024-02-30");
    press(ReportId::open_estimates);
    ASSERT_EQ(dialogs().calls().size(), 1u);
    EXPECT_EQ(dialogs().calls()[0].kind, "error");
    EXPECT_EQ(dialogs().calls()[0].title, "Invalid Date");
    EXPECT_EQ(dialogs().calls()[0].text, "Use YYYY-MM-DD format.");
    EXPECT_EQ(viewers(), 0);

    // Empties the recorded calls so that the next count covers one press only. The same button is
    // pressed again with a valid date, so the different box comes from the date alone.
    dialogs().clear();
    set_text(s->begin_entry(), "2024-03-05");
    press(ReportId::open_estimates);
    ASSERT_EQ(dialogs().calls().size(), 1u);
    EXPECT_EQ(dialogs().calls()[0].kind, "info");
    EXPECT_EQ(dialogs().calls()[0].title, "No Data");
    EXPECT_EQ(dialogs().calls()[0].text, "No open estimates.");
    EXPECT_EQ(viewers(), 0);

    dialogs().clear();
    press(ReportId::monthly);
    EXPECT_TRUE(dialogs().calls().empty());
    ASSERT_NE(s->last_viewer(), nullptr);
    EXPECT_EQ(viewers(), 1);
    EXPECT_EQ(s->last_viewer()->windowTitle(), "DATE RANGE SUMMARY");
    // The file name carries both the begin and the end date, here the same day twice.
    const auto file = std::filesystem::path(app().inv_dir()) / "Report_DateRange_2024-03-05_2024-03-05.pdf";
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

TEST_F(ReportsScreenTest, AFileThatCannotBeWrittenGivesAnErrorAndNoViewer) {
    insert_doc(*db_, Doc{.id = "a", .date = "2024-03-05", .amount_cents = 150});
    make_app();
    app().show_screen("reports");
    // Puts a directory where the PDF should go, so the path cannot be opened as a file. The entry
    // inside keeps it from being removed as an empty directory.
    std::filesystem::create_directories(std::filesystem::path(app().inv_dir()) /
                                        "Report_ByPayment_2024-03-05_2024-03-05.pdf" / "in-the-way");
    press(ReportId::by_payment);
    ASSERT_EQ(dialogs().calls().size(), 1u);
    EXPECT_EQ(dialogs().calls()[0].kind, "error");
    EXPECT_EQ(dialogs().calls()[0].title, "Report Error");
    EXPECT_TRUE(dialogs().calls()[0].text.contains("Report_ByPayment_2024-03-05_2024-03-05.pdf"))
        << dialogs().calls()[0].text.toStdString();
    EXPECT_EQ(viewers(), 0);
    // No report succeeded earlier in this test, so null shows that the failed one left no viewer
    // behind, not even a hidden one.
    EXPECT_EQ(screen()->last_viewer(), nullptr);
}

}  // namespace
}  // namespace velmora::backoffice
