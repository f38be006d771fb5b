// The document list screen in the main window: count, scrolling, filter and
// search box, context menu, viewing, deleting, column widths, zoom, master
// button and logout.
#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "backoffice/doc_list_screen.h"
#include "backoffice/register.h"
#include "doc_fixtures.h"
#include "gui_harness.h"
#include "output/viewer.h"
#include "platform/deployment.h"
#include "platform/restart.h"
#include "shell/login.h"
#include "store/accounts.h"
#include "store/settings.h"
#include "sync/engine.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmora::backoffice {
namespace {

using testing::Doc;
using testing::count_rows;
using testing::insert_customer;
using testing::insert_doc;
using testing::insert_line;
using testing::insert_vehicle;
using velmora::testing::click;
using velmora::testing::must_find;
using velmora::testing::process_events;
using velmora::testing::set_text;
using velmora::testing::wait_until;

// Forwards to the harness's scripted answers and also keeps which button a
// question offered as the default.
class DefaultsRecorder final : public ui::Dialogs {
public:
    // Keeps a reference to the wrapped dialogs and does not own them, so they must outlive this
    // object. Calls that ask no yes/no question pass through unchanged.
    explicit DefaultsRecorder(ui::Dialogs& inner) : inner_(inner) {}
    // One entry per yes/no question, in the order asked; true means that Yes was offered as the
    // default.
    std::vector<bool> defaults;
    void error(QWidget* p, const QString& t, const QString& x) override { inner_.error(p, t, x); }
    void warning(QWidget* p, const QString& t, const QString& x) override { inner_.warning(p, t, x); }
    void info(QWidget* p, const QString& t, const QString& x) override { inner_.info(p, t, x); }
    bool ask_yes_no(QWidget* p, const QString& t, const QString& x, bool default_yes) override {
        // Noted before forwarding, so the entry is there whatever the scripted answer turns out to
        // be.
        defaults.push_back(default_yes);
        return inner_.ask_yes_no(p, t, x, default_yes);
    }
    bool ask_yes_no_warning(QWidget* p, const QString& t, const QString& x) override {
        // This form of the question has no parameter for the default, so it is entered as No.
        // Without the entry the indexes in defaults would no longer line up with the questions
        // asked.
        defaults.push_back(false);
        return inner_.ask_yes_no_warning(p, t, x);
    }
    std::optional<QString> ask_text(QWidget* p, const QString& t, const QString& l, bool m,
                                    const QString& i) override {
        return inner_.ask_text(p, t, l, m, i);
    }
    QString open_file(QWidget* p, const QString& t, const QString& f) override { return inner_.open_file(p, t, f); }
    QString save_file(QWidget* p, const QString& t, const QString& s, const QString& f) override {
        return inner_.save_file(p, t, s, f);
    }

private:
    ui::Dialogs& inner_;
};

// Runs the list screen inside the real main window. Tests write through db_, a connection of their
// own to the database the window reads, and call make_app when the data and settings are in place.
class DocListScreenTest : public velmora::testing::GuiTest {
protected:
    void SetUp() override {
        // The harness goes first because open_db depends on what it sets up. The screen is
        // registered before any make_app call, so the window can create it.
        GuiTest::SetUp();
        register_doc_list_screen();
        db_ = open_db();
    }
    void TearDown() override {
        // A hook set by a logout test captures its fixture and must be gone before the fixture is
        // destroyed. The connection is released before the harness cleans up.
        platform::set_restart_hook(nullptr);
        db_.reset();
        GuiTest::TearDown();
        ::unsetenv("VELMORA_MASTER_USERNAME");
        // Reading the deployment again after the variable is unset drops a master user name that a
        // test had put there, which would otherwise stay in force for later tests in this process.
        platform::reload_deployment();
    }

    // Looked up on each call and not stored, because some tests destroy the window and build
    // another. The cast gives null if the window has no such screen, which the first test checks.
    DocListScreen* screen() { return dynamic_cast<DocListScreen*>(app().screen("doc_list")); }
    QString count_text() { return screen()->count_label()->text(); }
    QString cell(int row, int col) { return screen()->model()->index(row, col).data().toString(); }

    // Right-click on a shown row through the table's own signal.
    QMenu* right_click_row(int row) {
        QTableView* t = screen()->table();
        // A row outside the visible area has its rectangle outside the viewport too. Scrolling
        // there first makes the centre a point that really lies on the row.
        t->scrollTo(screen()->model()->index(row, 0));
        const QPoint p = t->visualRect(screen()->model()->index(row, 0)).center();
        // The menu is opened by calling the screen's handler with that point, and the handler's
        // result, null when no row is hit, is passed on.
        return screen()->open_context_menu(p);
    }
    QAction* menu_action(QMenu* m, const QString& text) {
        // The text must match exactly, including the ellipsis in "Delete…". A missing entry is
        // recorded as a failure and gives null.
        for (QAction* a : m->actions())
            if (a->text() == text) return a;
        ADD_FAILURE() << "no menu entry " << text.toStdString();
        return nullptr;
    }

    store::DbPtr db_;
};

TEST_F(DocListScreenTest, CountLabelSearchAndScrolledToLastRow) {
    // The day cycles from 01 to 28, with a zero in front up to 09, so the rows are not in number
    // order. The last row is the highest number on day 28, which is 1279. Every third document is
    // a FORD, which makes 100 of 300.
    for (int i = 0; i < 300; ++i)
        insert_doc(*db_, Doc{.id = "d" + std::to_string(1000 + i), .number = 1000 + i,
                             .date = "2024-01-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1),
                             .make = i % 3 == 0 ? "FORD" : "KIA"});
    make_app();
    ASSERT_NE(screen(), nullptr);
    EXPECT_EQ(app().current_screen(), "doc_list");
    // The documents were inserted before the window was built, so they must be counted without a
    // refresh.
    EXPECT_EQ(count_text(), "300 Documents");

    QTableView* t = screen()->table();
    // The position can be checked once pending layout and scroll events have run.
    process_events(50);
    const QRect view = t->viewport()->rect();
    EXPECT_TRUE(view.intersects(t->visualRect(screen()->model()->index(299, 0))));
    // With 300 rows the first and the last can't both be in view, so this confirms that the table
    // really scrolled to the end.
    EXPECT_FALSE(view.intersects(t->visualRect(screen()->model()->index(0, 0))));

    set_text(screen()->search_entry(), "ford");
    EXPECT_EQ(count_text(), "100 Documents");
    set_text(screen()->search_entry(), "1001");
    // The label keeps the plural for a count of one; the check pins that wording.
    EXPECT_EQ(count_text(), "1 Documents");
    EXPECT_EQ(cell(0, ColNumber), "1001");
    // Emptying the box must bring back the full list, not just the rows left by the previous
    // search.
    set_text(screen()->search_entry(), "");
    EXPECT_EQ(count_text(), "300 Documents");
}

TEST_F(DocListScreenTest, FilterDropDownAndShowAll) {
    insert_doc(*db_, Doc{.id = "inv", .date = "2024-01-01", .make = "FORD"});
    insert_doc(*db_, Doc{.id = "est", .date = "2024-01-02", .is_estimate = 1});
    insert_doc(*db_, Doc{.id = "mob", .date = "2024-01-03", .make = "FORD", .from_mobile = 1});
    make_app();
    QComboBox* f = screen()->filter_box();
    // Fatal, since the item texts and the index changes below take four entries in this order for
    // granted.
    ASSERT_EQ(f->count(), 4);
    EXPECT_EQ(f->itemText(0), "All");
    EXPECT_EQ(f->itemText(1), "Invoices");
    EXPECT_EQ(f->itemText(2), "Estimates");
    EXPECT_EQ(f->itemText(3), "Mobile");
    EXPECT_EQ(f->currentText(), "All");
    EXPECT_FALSE(f->isEditable());

    // Every invoice, whatever its origin; estimates never.
    f->setCurrentIndex(1);
    EXPECT_EQ(count_text(), "2 Documents");
    f->setCurrentIndex(3);
    EXPECT_EQ(count_text(), "1 Documents");
    EXPECT_EQ(screen()->model()->invoice_id(0), "mob");
    // The search is applied on top of the filter: the Mobile list holds one FORD, so "kia" finds
    // nothing.
    set_text(screen()->search_entry(), "kia");
    EXPECT_EQ(count_text(), "0 Documents");

    // Both restrictions are active at this point. Show All has to clear the two together;
    // resetting one of them would not bring back three documents.
    click(must_find<QPushButton>(screen(), "_dl_btn_show_all"));
    EXPECT_EQ(f->currentText(), "All");
    EXPECT_TRUE(screen()->search_entry()->text().isEmpty());
    EXPECT_EQ(count_text(), "3 Documents");
}

TEST_F(DocListScreenTest, DataChangesRefreshFromTheDatabase) {
    make_app();
    EXPECT_EQ(count_text(), "0 Documents");
    // Written behind the window's back through the test's own connection, so the new row can
    // appear only if the refresh reads the database again.
    insert_doc(*db_, Doc{.id = "later", .number = 5});
    app().refresh_list();  // what a pull's refresh calls
    EXPECT_EQ(count_text(), "1 Documents");
    // A stored document shows today's highlight by the clock's date.
    insert_doc(*db_, Doc{.id = "today", .number = 6, .date = "2024-03-05"});
    app().refresh_doc_list();
    ASSERT_EQ(screen()->model()->rowCount(), 2);
    ASSERT_EQ(screen()->model()->invoice_id(0), "today");  // 2024-03-05 sorts first
    EXPECT_EQ(screen()->model()->index(0, 0).data(DocListModel::TagsRole).toStringList(), QStringList{"today"});
    // The undecorated document is at position 1 and keeps its ordinary stripe, so the highlight
    // applies to the matching date and not to the whole list.
    EXPECT_EQ(screen()->model()->index(1, 0).data(DocListModel::TagsRole).toStringList(), QStringList{"odd"});
}

// The day changes while the window is open and no refresh is requested. The search alone has to
// notice the new date and move the highlight from one row to the other.
TEST_F(DocListScreenTest, ASearchAfterMidnightTintsByTheNewDate) {
    insert_doc(*db_, Doc{.id = "yesterday", .number = 1, .date = "2024-03-05"});
    insert_doc(*db_, Doc{.id = "new", .number = 2, .date = "2024-03-06"});
    make_app();
    // Finds the row by id, so the check does not depend on the order. value(0) yields an empty
    // string if there are no tags.
    auto tag = [&](const std::string& id) {
        for (int i = 0; i < screen()->model()->rowCount(); ++i)
            if (screen()->model()->invoice_id(i) == id)
                return screen()->model()->index(i, 0).data(DocListModel::TagsRole).toStringList().value(0);
        return QString();
    };
    EXPECT_EQ(tag("yesterday"), "today");
    EXPECT_NE(tag("new"), "today");
    // Moves the test clock to five minutes past midnight on the following day.
    clock().set(QDateTime(QDate(2024, 3, 6), QTime(0, 5), Qt::LocalTime));
    // Both dates contain "2024", so neither row is filtered out and both tags can be read after
    // the search.
    must_find<QLineEdit>(screen(), QStringLiteral("_dl_search"))->setText(QStringLiteral("2024"));
    EXPECT_EQ(screen()->model()->rowCount(), 2);
    EXPECT_NE(tag("yesterday"), "today");
    EXPECT_EQ(tag("new"), "today");
}

TEST_F(DocListScreenTest, ShowingTheListUpdatesTheSyncStatus) {
    make_app();
    // The credentials arrive after the window was built, so the status text can't have come from
    // its construction. Leaving the list and showing it again is what has to update it.
    store_credentials({.token = "tok", .company_id = "c1", .company_name = "Shop One", .username = "u",
                       .password = "p"});
    app().show_screen("customers");
    app().show_screen("doc_list");
    EXPECT_EQ(app().sync_status_text(), QStringLiteral("✅ Connected  —  Shop One"));
}

TEST_F(DocListScreenTest, ContextMenuOnRowsOnly) {
    insert_doc(*db_, Doc{.id = "a1111111-x", .number = 1, .date = "2024-01-01"});
    insert_doc(*db_, Doc{.id = "b2222222-x", .number = 2, .date = "2024-01-02"});
    make_app();
    QTableView* t = screen()->table();
    // Below the last row: nothing happens.
    const QRect last = t->visualRect(screen()->model()->index(1, 0));
    // The point is 40 pixels below the last row, inside the empty part of the table. No menu may
    // open, and no row may become selected.
    EXPECT_EQ(screen()->open_context_menu(QPoint(last.center().x(), last.bottom() + 40)), nullptr);
    EXPECT_TRUE(screen()->selected_id().empty());

    QMenu* m = right_click_row(0);
    ASSERT_NE(m, nullptr);
    // The right-click selects the row before the menu opens; the id read here is that of the row
    // clicked on, as the menu's entries expect.
    EXPECT_EQ(screen()->selected_id(), "a1111111-x");
    EXPECT_FALSE(m->isTearOffEnabled());
    QStringList texts;
    // Separators are written as "-", so the order of entries and the place of the divider are
    // compared together.
    for (QAction* a : m->actions()) texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(texts, (QStringList{"View Invoice", "Edit Invoice", "Print PDF", "-", "Delete…"}));

    // "Delete…" is drawn in red, the other entries are not.
    ASSERT_TRUE(wait_until([&] { return m->isVisible(); }, 2000));
    const QImage img = m->grab().toImage();
    // Looks for a single clearly red pixel inside one entry's rectangle. Font smoothing mixes the
    // text colour with the background, so an exact colour would be a fragile test; the limits
    // accept strong red and reject greys.
    auto has_red = [&](const QRect& r) {
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) {
                const QColor c = img.pixelColor(x, y);
                if (c.red() > 180 && c.green() < 90 && c.blue() < 90) return true;
            }
        return false;
    };
    EXPECT_TRUE(has_red(m->actionGeometry(menu_action(m, "Delete…"))));
    EXPECT_FALSE(has_red(m->actionGeometry(menu_action(m, "View Invoice"))));

    // A right-click on another row moves the selection there.
    m->close();
    QMenu* m2 = right_click_row(1);
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(screen()->selected_id(), "b2222222-x");
    // Exactly one selected row means that the selection was replaced and not extended to the
    // second row.
    EXPECT_EQ(t->selectionModel()->selectedRows().size(), 1);

    // Editing leaves the list and opens the document in the entry screen, which serves invoices as
    // well as estimates.
    menu_action(m2, "Edit Invoice")->trigger();
    EXPECT_EQ(app().current_screen(), "estimate_entry");
}

TEST_F(DocListScreenTest, PrintPdfOpensTheViewerWithoutPrinting) {
    auto printer = store::get_printer_setting(*db_);
    // Turns the automatic print on, so a run without printing shows that this path ignores the
    // setting and not merely that it was off.
    printer["auto_print"] = true;  // the list's path must not print anyway
    store::set_printer_setting(*db_, printer);
    insert_doc(*db_, Doc{.id = "p1", .number = 77, .plate = "7ABC123", .make = "FORD", .customer_name = "JOHN DOE",
                         .amount_cents = 4900});
    insert_line(*db_, "p1", "", "7ABC123", "2015", "FORD", "F150");
    make_app();

    QMenu* m = right_click_row(0);
    ASSERT_NE(m, nullptr);
    menu_action(m, "Print PDF")->trigger();

    output::PdfViewerWindow* viewer = nullptr;
    // The viewer is a window of its own and not a child of the main window, so it is searched for
    // among the top-level widgets.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* v = qobject_cast<output::PdfViewerWindow*>(w)) viewer = v;
    ASSERT_NE(viewer, nullptr);
    int printed = 0;
    // Replaces printing with a counter before any events are processed, so a print started later
    // by a timer is counted and does not reach a printer.
    viewer->set_print_function([&](const std::string&, const std::string&, int, QWidget*) { ++printed; });
    EXPECT_TRUE(viewer->windowTitle().startsWith(QStringLiteral("Invoice — ")));
    // Waiting for the first rendered page shows that the created PDF could be opened, and gives
    // the no-print check below a defined starting point.
    ASSERT_TRUE(wait_until([&] { return viewer->render_count() > 0; }, 5000));
    process_events(800);  // past the time an automatic print would start
    EXPECT_EQ(printed, 0);
    // The path of the created file must have been stored with the invoice, and the file must exist
    // there.
    EXPECT_TRUE(std::filesystem::exists(db_->execAndGet("SELECT pdf_path FROM invoices").getString()));
    EXPECT_TRUE(dialogs().calls().empty());
    viewer->close();
    // Deleted and not just closed, so the search after the double-click can't find this first
    // viewer again.
    delete viewer;

    // A double-click views as well.
    QTableView* t = screen()->table();
    const QPoint p = t->visualRect(screen()->model()->index(0, 1)).center();
    // A real double-click reaches a widget as a click followed by the double-click event, so both
    // are sent to the viewport at the same point.
    QTest::mouseClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, p);
    QTest::mouseDClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, p);
    bool again = false;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* v = qobject_cast<output::PdfViewerWindow*>(w)) {
            again = true;
            v->set_print_function([&](const std::string&, const std::string&, int, QWidget*) { ++printed; });
            v->close();
        }
    EXPECT_TRUE(again);
}

TEST_F(DocListScreenTest, DeleteWithServiceUnreachable) {
    const std::string pdf = (tmp() / "doc.pdf").string();
    // A real file is needed, because the test checks later that deleting the document removes it
    // from disk.
    std::ofstream(pdf) << "%PDF-1.4\n";
    // Number 0 means there is no number to name in the question, so the first eight characters of
    // the id are used: "Invoice #1a2b3c4d".
    insert_doc(*db_, Doc{.id = "1a2b3c4d-5e6f-4711-8899-aabbccddeeff", .number = 0, .first_name = "JOHN",
                         .last_name = "DOE", .pdf_path = pdf});
    insert_line(*db_, "1a2b3c4d-5e6f-4711-8899-aabbccddeeff", "", "P", "2015", "FORD", "F150");
    insert_doc(*db_, Doc{.id = "keep", .number = 12, .date = "2024-06-01", .customer_name = "ACME",
                         .is_estimate = 1});
    make_app();
    EXPECT_EQ(count_text(), "2 Documents");

    // Answering no changes nothing.
    dialogs().queue_yes_no(false);
    // Row 1 is the estimate: its date, 2024-06-01, sorts after the default date of the other
    // document.
    menu_action(right_click_row(1), "Delete…")->trigger();
    ASSERT_EQ(dialogs().calls_of("yes_no").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("yes_no")[0].text,
              "Delete Estimate #12 — ACME?\nRemoves from this computer AND the server.\nCannot be undone.");
    EXPECT_EQ(count_rows(*db_, "invoices"), 2);
    // Forgets the recorded calls, so the counts and indexes for the second attempt start again
    // from zero.
    dialogs().clear();

    dialogs().queue_yes_no(true);
    menu_action(right_click_row(0), "Delete…")->trigger();
    const auto asked = dialogs().calls_of("yes_no");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Delete");
    EXPECT_EQ(asked[0].text,
              "Delete Invoice #1a2b3c4d — JOHN DOE?\nRemoves from this computer AND the server.\nCannot be undone.");
    const auto warned = dialogs().calls_of("warning");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].title, "Server");
    EXPECT_TRUE(warned[0].text.startsWith("Server delete failed: ")) << warned[0].text.toStdString();
    // The reason between the fixed beginning and end depends on the system. The text must
    // therefore only be longer than the two fixed parts together, which proves that a reason was
    // given.
    EXPECT_TRUE(warned[0].text.endsWith("\nDeleted locally only."));
    EXPECT_GT(warned[0].text.size(), QString("Server delete failed: \nDeleted locally only.").size());

    EXPECT_EQ(count_text(), "1 Documents");
    EXPECT_EQ(screen()->model()->invoice_id(0), "keep");
    EXPECT_EQ(count_rows(*db_, "invoices"), 1);
    // The lines belong to the document and go with it; none may stay behind without an invoice.
    EXPECT_EQ(count_rows(*db_, "invoice_lines"), 0);
    EXPECT_FALSE(std::filesystem::exists(pdf));
    EXPECT_EQ(count_rows(*db_, "outbox"), 0);  // deletions are not queued
    // ...but kept until the service has them.
    SQLite::Statement pending(*db_, "SELECT kind || '/' || record_id FROM pending_deletes");
    ASSERT_TRUE(pending.executeStep());
    EXPECT_EQ(pending.getColumn(0).getString(), "invoice/1a2b3c4d-5e6f-4711-8899-aabbccddeeff");
    EXPECT_FALSE(pending.executeStep());
}

// Two documents naming one file: deleting one keeps the file; its account
// charge is taken back.
TEST_F(DocListScreenTest, DeleteKeepsASharedFileAndTakesTheChargeBack) {
    const std::string pdf = (tmp() / "shared.pdf").string();
    std::ofstream(pdf) << "%PDF-1.4\n";
    // Paid with CHARGE, so the 6000 cents count towards the account balance of the company.
    insert_doc(*db_, Doc{.id = "gone", .date = "2024-06-02", .customer_name = "ACME", .amount_cents = 6000,
                         .payment_method = "CHARGE", .pdf_path = pdf});
    insert_doc(*db_, Doc{.id = "other", .date = "2024-06-01", .customer_name = "ACME", .pdf_path = pdf});
    // The company name now differs from the customer name in case. The balance must still be found
    // under "ACME", both before and after the delete.
    db_->exec("UPDATE invoices SET company_name = 'acme' WHERE invoice_id = 'gone'");
    // Fatal, because a final balance of 0 would prove nothing if the charge had not been there to
    // begin with.
    ASSERT_EQ(store::stored_balance(*db_, "ACME"), 6000);
    make_app();
    // Looks up the row by its document, so the test does not depend on the sort order; the check
    // below makes sure the right one is about to be deleted.
    const int row = screen()->model()->invoice_id(0) == "gone" ? 0 : 1;
    ASSERT_EQ(screen()->model()->invoice_id(row), "gone");
    dialogs().queue_yes_no(true);
    menu_action(right_click_row(row), "Delete…")->trigger();
    EXPECT_EQ(count_rows(*db_, "invoices"), 1);
    // The remaining document still names this path, so removing the file would leave that document
    // without its PDF.
    EXPECT_TRUE(std::filesystem::exists(pdf));
    EXPECT_EQ(store::stored_balance(*db_, "ACME"), 0);
}

// A delete that fails on this computer keeps the document and its PDF
// together.
TEST_F(DocListScreenTest, AFailedDeleteKeepsTheDocumentsPdf) {
    const std::string pdf = (tmp() / "doc.pdf").string();
    std::ofstream(pdf) << "%PDF-1.4\n";
    insert_doc(*db_, Doc{.id = "kept", .date = "2024-06-02", .customer_name = "ACME", .pdf_path = pdf});
    // Not temporary: the window's own connection sees it.
    db_->exec("CREATE TRIGGER injected BEFORE DELETE ON invoices BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    make_app();
    dialogs().queue_yes_no(true);
    menu_action(right_click_row(0), "Delete…")->trigger();
    const auto errors = dialogs().calls_of("error");
    ASSERT_EQ(errors.size(), 1u);
    // The message of the database has to reach the user; a general text would hide the cause.
    EXPECT_TRUE(errors[0].text.contains("disk full")) << errors[0].text.toStdString();
    EXPECT_EQ(count_rows(*db_, "invoices"), 1);
    // The file may be removed only after the database delete has succeeded. Done the other way
    // round, the document would stay in the list with its PDF gone.
    EXPECT_TRUE(std::filesystem::exists(pdf));
}

TEST_F(DocListScreenTest, MasterButtonOnlyInMasterMode) {
    struct Case {
        const char* what;
        const char* master;  // deployment's master user name
        const char* user;    // signed-in user
        bool button;
    };
    const Case cases[] = {
        {"master account", "boss", "boss", true},
        {"other account", "boss", "clerk", false},
        {"no master configured", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("VELMORA_MASTER_USERNAME", c.master, 1);
        // The environment variable takes effect through this reload. Name and credentials must be
        // in place before make_app, as the presence of the button is checked on a freshly built
        // window.
        platform::reload_deployment();
        store::set_setting(*db_, "master_username", c.master);
        store_credentials({.token = "t", .company_id = "c", .company_name = "S", .username = c.user,
                           .password = "p"});
        make_app();
        // Uses find and not must_find, because a missing button is the right result in two of the
        // cases.
        auto* b = velmora::testing::find<QPushButton>(screen(), "_dl_btn_admin");
        EXPECT_EQ(b != nullptr, c.button);
        if (b) {
            EXPECT_EQ(b->text(), QStringLiteral("⚙ ADMIN BACKEND"));
            click(b);
            EXPECT_EQ(app().current_screen(), "master");
        }
        // Each case needs a window built under its own settings, so the old one is taken down
        // before the next round.
        destroy_app();
    }
}

TEST_F(DocListScreenTest, ButtonBarShowsTheOtherScreens) {
    make_app();
    const std::pair<const char*, const char*> cases[] = {
        {"_dl_btn_new", "estimate_entry"}, {"_dl_btn_accounts", "account_setup"}, {"_dl_btn_customers", "customers"},
        {"_dl_btn_reports", "reports"},    {"_dl_btn_settings", "settings"},
    };
    for (const auto& [button, target] : cases) {
        // The previous click left the list, so it is shown again before the next button is used.
        app().show_screen("doc_list");
        click(must_find<QPushButton>(screen(), button));
        EXPECT_EQ(app().current_screen(), target) << button;
    }
}

TEST_F(DocListScreenTest, ColumnWidthsStoredAndDefaults) {
    // In column order, from License # to Paid With. The widths add up to 1015, or 845 without
    // Customer.
    const std::array<int, 10> defaults = {95, 190, 50, 70, 85, 170, 85, 75, 100, 95};
    struct Case {
        const char* what;
        const char* stored;
        std::map<int, int> expect;  // column -> width, others default
    };
    // A stored width replaces the default of its own column, and columns not named keep theirs. An
    // unknown key such as "bogus" is ignored. Text that is not JSON, or not an object, falls back
    // to the defaults without stopping the window from opening.
    const Case cases[] = {
        {"partly stored", R"({"plate": 120, "date": 140, "bogus": 5})", {{ColPlate, 120}, {ColDate, 140}}},
        {"not JSON", "{not json", {}},
        {"not an object", "[1,2,3]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store::set_setting(*db_, "dl_col_widths", c.stored);
        make_app();
        QHeaderView* h = screen()->table()->horizontalHeader();
        for (int col = 0; col < 10; ++col) {
            if (col == ColCustomer) continue;  // grows with the window
            const auto it = c.expect.find(col);
            EXPECT_EQ(h->sectionSize(col), it == c.expect.end() ? defaults[static_cast<std::size_t>(col)] : it->second)
                << kColumns[static_cast<std::size_t>(col)].id;
        }
        // Customer is included here: it grows with the window, but its resize mode is that of the
        // others, so it can still be dragged.
        for (int col = 0; col < 10; ++col) EXPECT_EQ(h->sectionResizeMode(col), QHeaderView::Interactive);
        destroy_app();
    }
}

TEST_F(DocListScreenTest, TheCustomerColumnTakesItsStoredWidthAndTheSpareWidth) {
    store::set_setting(*db_, "dl_col_widths", R"({"customer": 600})");
    make_app();
    app().resize(900, 600);
    process_events();
    QTableView* t = screen()->table();
    QHeaderView* h = t->horizontalHeader();
    // 845 is the sum of the nine other default widths. With Customer at 600 the columns need 1445
    // pixels, more than this window has, so there is no spare width and the stored value must show
    // unchanged.
    ASSERT_LT(t->viewport()->width(), 845 + 600);  // the columns fill more than the window
    EXPECT_EQ(h->sectionSize(ColCustomer), 600);
    h->resizeSection(ColCustomer, 150);  // dragged like the others
    EXPECT_EQ(h->sectionSize(ColCustomer), 150);

    app().resize(1900, 600);  // wider than all columns: Customer takes what is left
    process_events();
    int total = 0;
    for (int col = 0; col < 10; ++col) total += h->sectionSize(col);
    // With 845 + 150 = 995 pixels in use, the window has room left. Customer alone takes it up, so
    // the columns end exactly at the edge of the viewport.
    EXPECT_EQ(total, t->viewport()->width());
    EXPECT_GT(h->sectionSize(ColCustomer), 150);
}

TEST_F(DocListScreenTest, ColumnWidthsSavedAtCloseAndRestored) {
    make_app();
    QHeaderView* h = screen()->table()->horizontalHeader();
    h->resizeSection(ColPlate, 111);
    h->resizeSection(ColPaidWith, 133);
    // Read from the header and not written as a number, because the width of this column depends
    // on the size of the window.
    const int customer = h->sectionSize(ColCustomer);
    // Closing is the moment at which the widths are stored; the two changes above are not saved by
    // anything the test does itself.
    app()._on_close();

    auto db = open_db();
    // ordered_json keeps the keys in the order in which they were written, so the comparison below
    // can check it; the plain json type would sort them.
    const auto saved = nlohmann::ordered_json::parse(store::get_setting(*db, "dl_col_widths"));
    std::vector<std::string> keys;
    for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"plate", "vehicle", "state", "number", "type", "customer", "amount",
                                              "result", "date", "paid_with"}));
    EXPECT_EQ(saved["plate"], 111);
    EXPECT_EQ(saved["paid_with"], 133);
    // A column nobody touched is saved as well, at its default of 190.
    EXPECT_EQ(saved["vehicle"], 190);
    EXPECT_EQ(saved["customer"], customer);
    destroy_app();

    // A second window on the same database must start with the saved widths, which completes the
    // round trip.
    make_app();
    h = screen()->table()->horizontalHeader();
    EXPECT_EQ(h->sectionSize(ColPlate), 111);
    EXPECT_EQ(h->sectionSize(ColPaidWith), 133);
    EXPECT_EQ(h->sectionSize(ColVehicle), 190);
}

TEST_F(DocListScreenTest, TableStyleFollowsTheZoom) {
    insert_doc(*db_, Doc{.id = "z"});
    make_app();
    QTableView* t = screen()->table();
    EXPECT_EQ(t->property("role").toString(), "doclist");
    EXPECT_EQ(app().app_zoom(), 11);
    EXPECT_EQ(t->rowHeight(0), 26);
    EXPECT_EQ(t->font().pointSize(), 11);
    app()._zoom_in();
    // Lets the table take over the new style before its row height and font are measured.
    process_events();
    EXPECT_EQ(t->rowHeight(0), 28);
    EXPECT_EQ(t->font().pointSize(), 12);
    // Far more steps than needed: four lead from 12 down to 8, and the remaining sixteen must have
    // no effect, so 8 is the lower limit.
    for (int i = 0; i < 20; ++i) app()._zoom_out();
    process_events();
    EXPECT_EQ(app().app_zoom(), 8);
    EXPECT_EQ(t->rowHeight(0), 19);
}

// Logout.

struct Restart {
    // Filled in by the restart hook. The count tells a single restart from none or from several;
    // program and args hold those of the latest call.
    int calls = 0;
    QString program;
    QStringList args;
};

// Prepares a signed-in company with data in the tables that a logout has to empty, and records a
// restart instead of carrying it out. The two expect_ helpers describe the possible outcomes:
// wiped and restarted, or nothing changed.
class DocListLogoutTest : public DocListScreenTest {
protected:
    void SetUp() override {
        DocListScreenTest::SetUp();
        // Wraps the harness's scripted dialogs, so answers are still queued through dialogs()
        // while the offered defaults are recorded. It has to be made after the base SetUp, which
        // provides those dialogs.
        recorder_ = std::make_unique<DefaultsRecorder>(dialogs());
        ui::set_dialogs(recorder_.get());
        // Takes the place of launching a new process. It returns true to report success, so the
        // logout carries on as after a real restart.
        platform::set_restart_hook([this](const QString& p, const QStringList& a) {
            ++restart_.calls;
            restart_.program = p;
            restart_.args = a;
            return true;
        });
        store_credentials({.token = "tok", .company_id = "c1", .company_name = "Shop", .username = "clerk",
                           .password = "pw"});
        insert_customer(*db_, "cust");
        insert_vehicle(*db_, "cust", "VIN", "P", "2015", "FORD", "F150", "2024-01-01T00:00:00");
        insert_doc(*db_, Doc{.id = "d1", .customer_id = "cust"});
        insert_line(*db_, "d1", "VIN", "P", "2015", "FORD", "F150");
        db_->exec("INSERT INTO accounts (company_name, total_owed, updated_at) VALUES ('FLEET', 10, 'x')");
        // A value other than 0, so that a reset of the sync position can be told from one that was
        // never set.
        store::set_last_seq(*db_, 42);
        // Kept to compare with the id after the logout, which must be a different one.
        device_before_ = store::renew_device_id(*db_);
    }
    void TearDown() override {
        // The dialogs are registered by plain pointer, so this is undone before recorder_ is
        // destroyed with the fixture.
        ui::set_dialogs(nullptr);
        DocListScreenTest::TearDown();
    }
    void queue_events(int n) {
        // The events all concern the same customer, yet each stays a separate entry: three calls
        // are later counted as three unsent changes.
        for (int i = 0; i < n; ++i)
            sync::enqueue(*db_, "customer", "upsert", {{"customer_id", "cust"}, {"name", "A"}});
    }
    void expect_wiped() {
        EXPECT_EQ(restart_.calls, 1);
        EXPECT_EQ(restart_.program, QCoreApplication::applicationFilePath());
        // arguments() begins with the program itself, which is passed separately; mid(1) leaves
        // the arguments proper.
        EXPECT_EQ(restart_.args, QCoreApplication::arguments().mid(1));
        // The token must be gone from memory and from the file. If it stayed in the file, the
        // restarted program could find it there and be signed in again.
        EXPECT_TRUE(creds().current().token.empty());
        EXPECT_TRUE(sync::read_creds_file(creds().file()).token.empty());
        for (const char* table : {"invoice_lines", "invoices", "vehicles", "customers", "outbox"})
            EXPECT_EQ(count_rows(*db_, table), 0) << table;
        EXPECT_EQ(count_rows(*db_, "accounts"), 0);
        EXPECT_EQ(store::get_last_seq(*db_), 0);
        EXPECT_NE(store::stored_device_id(*db_), device_before_);
        // The window is hidden too, so the old data is not left on screen while the new process
        // starts.
        EXPECT_FALSE(app().isVisible());
    }
    // Checks the opposite of a wipe on a few telling points: no restart, the token still there,
    // the rows and sync position unchanged, and the window still open.
    void expect_untouched() {
        EXPECT_EQ(restart_.calls, 0);
        EXPECT_EQ(creds().current().token, "tok");
        EXPECT_EQ(count_rows(*db_, "invoices"), 1);
        EXPECT_EQ(count_rows(*db_, "customers"), 1);
        EXPECT_EQ(store::get_last_seq(*db_), 42);
        EXPECT_TRUE(app().isVisible());
    }

    // Owned here and must stay alive as long as it is the registered dialogs object, that is,
    // until TearDown.
    std::unique_ptr<DefaultsRecorder> recorder_;
    Restart restart_;
    std::string device_before_;
};

TEST_F(DocListLogoutTest, EmptyOutboxWipesAndRestarts) {
    make_app();
    dialogs().queue_yes_no(true);
    click(must_find<QPushButton>(screen(), "_dl_btn_logout"));
    const auto asked = dialogs().calls_of("yes_no");
    // With nothing waiting to be sent there is one question; the warning about lost changes must
    // not appear.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Logout");
    EXPECT_EQ(asked[0].text, "Sign out and return to login?");
    expect_wiped();
}

TEST_F(DocListLogoutTest, AnsweringNoChangesNothing) {
    make_app();
    dialogs().queue_yes_no(false);
    screen()->_do_logout();
    EXPECT_EQ(dialogs().calls_of("yes_no").size(), 1u);
    expect_untouched();
}

TEST_F(DocListLogoutTest, UnsentChangesAskAgainDefaultNo) {
    queue_events(3);
    use_engine();  // against the discard port: the push fails
    make_app();
    // The answers are used in the order queued: yes to signing out, then no to losing the unsent
    // changes.
    dialogs().queue_yes_no(true);
    dialogs().queue_yes_no(false);
    screen()->_do_logout();
    const auto asked = dialogs().calls_of("yes_no");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].title, "Logout");
    // The number in the text is the count of queued events, here the three from queue_events.
    EXPECT_EQ(asked[1].text,
              "3 changes have not reached the server yet and will be lost.\nSign out anyway?");
    ASSERT_EQ(recorder_->defaults.size(), 2u);
    // The second question would discard data, so pressing Enter without reading it must not
    // confirm it.
    EXPECT_FALSE(recorder_->defaults[1]);
    expect_untouched();
    EXPECT_EQ(count_rows(*db_, "outbox"), 3);
    // Refusing has to leave synchronisation at work, or the three changes would stay unsent
    // although the user remains signed in.
    EXPECT_TRUE(engine()->running());

    // Asked again and confirmed: the changes go with the wipe.
    dialogs().clear();
    dialogs().queue_yes_no(true);
    dialogs().queue_yes_no(true);
    screen()->_do_logout();
    EXPECT_EQ(dialogs().calls_of("yes_no").size(), 2u);
    expect_wiped();
    // After a confirmed logout the engine must be stopped, so that it does not go on working with
    // the emptied database.
    EXPECT_FALSE(engine()->running());
}

TEST_F(DocListLogoutTest, PushedChangesNeedNoSecondQuestion) {
    velmora::testing::FakeCloud cloud;
    // The address of the fake service is set before the engine and the window are created, so that
    // the push made during logout goes to it.
    set_api_base(cloud.base_url());
    queue_events(2);
    use_engine();
    make_app();
    dialogs().queue_yes_no(true);
    screen()->_do_logout();
    // The two changes are pushed before the outbox is counted for a warning. Nothing is left to
    // lose, so the first question is the last.
    EXPECT_EQ(dialogs().calls_of("yes_no").size(), 1u);
    EXPECT_GE(cloud.calls("/v1/sync/push"), 1);
    expect_wiped();
}

TEST_F(DocListLogoutTest, FailedWipeShowsTheErrorAndKeepsTheCompanyForTheNextSignIn) {
    // Makes the wipe fail at the invoices, while other tables also hold rows, so a wipe done only
    // in part would show in the counts below.
    db_->exec("CREATE TRIGGER injected BEFORE DELETE ON invoices"
              " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    make_app();
    dialogs().queue_yes_no(true);
    screen()->_do_logout();
    const auto errors = dialogs().calls_of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].title, "Logout");
    EXPECT_TRUE(errors[0].text.contains("disk I/O error")) << errors[0].text.toStdString();
    // Signed out all the same, but this company's id stays on file.
    EXPECT_EQ(restart_.calls, 1);
    const sync::Credentials kept = sync::read_creds_file(creds().file());
    // Token and user name are cleared from the file but the company id stays. It is the record of
    // whose data is still in the database, and the next sign-in compares against it.
    EXPECT_TRUE(kept.token.empty());
    EXPECT_TRUE(kept.username.empty());
    EXPECT_EQ(kept.company_id, "c1");
    EXPECT_TRUE(creds().current().password.empty());
    EXPECT_EQ(count_rows(*db_, "invoices"), 1);  // rolled back whole
    EXPECT_EQ(count_rows(*db_, "customers"), 1);
    destroy_app();

    // The next sign-in, as another company, clears the earlier one's data.
    db_->exec("DROP TRIGGER injected");
    velmora::testing::FakeCloud cloud;
    cloud.add_account("other", {.password = "pw2", .company_id = "c2", .company_name = "Other", .token = "t2"});
    set_api_base(cloud.base_url());
    // Reads the credentials file again, as a newly started program would, so the sign-in below
    // works from what was kept on disk and not from memory.
    creds().load();
    // The account belongs to company c2 while the file still names c1. This difference is what
    // makes the sign-in clear the local tables.
    const shell::SignInOutcome r = shell::sign_in(QStringLiteral("other"), QStringLiteral("pw2"));
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    for (const char* table : {"invoice_lines", "invoices", "vehicles", "customers", "outbox"})
        EXPECT_EQ(count_rows(*db_, table), 0) << table;
    // From here on the new company is the recorded owner of the local data, replacing the id that
    // was kept after the failed wipe.
    EXPECT_EQ(creds().current().company_id, "c2");
}

}  // namespace
}  // namespace velmora::backoffice
