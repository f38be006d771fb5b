// The main window: screens and their hooks, header bars and clock, zoom,
// master mode, the sync wiring and the close handler.
#include <QLabel>
#include <QLineEdit>
#include <QWindow>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QHeaderView>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTableView>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <atomic>
#include <stdexcept>

#include "gui_harness.h"
#include "platform/deployment.h"
#include "shell/app.h"
#include "shell/sync_health.h"
#include "sync/outbox.h"
#include "ui/screen.h"
#include "ui/theme.h"
#include "ui/post.h"
#include "store/db.h"

using namespace velmora;
using velmora::testing::FakeCloud;
using velmora::testing::GuiTest;
using velmora::testing::must_find;

namespace {

// Runs the real main window against a temporary settings database and, where sync matters, a local
// fake cloud. Tests put settings and credentials in place first, since the window reads them while
// it is built, and then drive it through clicks, direct calls to its hooks and event processing.
// This screen can be registered under a real screen's name; it records the shows and refreshes it
// receives and can throw or report column widths on demand. Values the window saves are read back
// from the database. Tests that need several starts destroy the window between them.
class ProbeScreen : public ui::Screen {
public:
    ProbeScreen(shell::App& app, QWidget* parent) : Screen(app, parent) {
        auto* v = new QVBoxLayout(this);
        v->setContentsMargins(0, 0, 0, 0);
        app.make_header(this);
        table = new QTreeWidget(this);
        table->setObjectName(QStringLiteral("_probe_table"));
        table->setColumnCount(2);
        // The zoom finds tables by their role; without it this table would keep its own font and
        // row height.
        ui::set_role(table, ui::ROLE_TABLE);
        for (int i = 0; i < 3; ++i)
            new QTreeWidgetItem(table, QStringList{QStringLiteral("row"), QString::number(i)});
        v->addWidget(table);
    }
    void on_show(const QVariantMap& kwargs) override { shows.push_back(kwargs); }
    void refresh() override {
        // Counted before the throw below, so a refresh that fails still shows up as having been
        // attempted.
        ++refreshes;
        refreshed_on_ui_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
        if (throw_on_refresh) throw std::runtime_error("refresh broke");
    }
    std::optional<nlohmann::ordered_json> column_widths() const override { return widths; }

    QTreeWidget* table = nullptr;
    std::vector<QVariantMap> shows;
    int refreshes = 0;
    bool refreshed_on_ui_thread = false;
    bool throw_on_refresh = false;
    std::optional<nlohmann::ordered_json> widths;
};

class AppTest : public GuiTest {
protected:
    // Has to be called before make_app: the window creates its screens while it is built, and that
    // is when the factory fills probes_. Nothing exists yet at this point, hence the null result.
    // The window's widgets own the screen, so the stored pointer is good until destroy_app.
    ProbeScreen* probe(const std::string& name) {
        register_screen(name, [this, name](shell::App& app, QWidget* parent) {
            auto* s = new ProbeScreen(app, parent);
            probes_[name] = s;
            return s;
        });
        return nullptr;
    }
    // The default "<absent>" tells a missing row apart from a stored empty string.
    std::string setting(const std::string& key, const std::string& def = "<absent>") {
        auto db = open_db();
        return store::get_setting(*db, key, def);
    }
    void put_setting(const std::string& key, const std::string& value) {
        auto db = open_db();
        store::set_setting(*db, key, value);
    }
    std::map<std::string, ProbeScreen*> probes_;
};

TEST_F(AppTest, BuildsSevenScreensEachWithAHeaderAndShowsTheDocumentList) {
    auto& app = make_app();
    EXPECT_EQ(app.windowTitle(), QStringLiteral("Velmora Smog"));
    EXPECT_EQ(app.current_screen(), "doc_list");
    for (const char* name : shell::kScreenNames) {
        SCOPED_TRACE(name);
        QWidget* frame = app.screen_frame(name);
        ASSERT_NE(frame, nullptr);
        auto* title = must_find<QLabel>(frame, QStringLiteral("_hdr_title"));
        EXPECT_EQ(title->text(), QStringLiteral("VELMORA SMOG"));
        // Exactly one frame may be visible after the start, and it must be the one current_screen
        // names.
        EXPECT_EQ(frame->isVisible(), std::string(name) == "doc_list");
    }
    EXPECT_EQ(app.clock_labels().size(), 7u);
    EXPECT_TRUE(std::filesystem::is_directory(app.inv_dir()));
    EXPECT_EQ(std::filesystem::path(app.inv_dir()),
              tmp() / "localappdata" / "VelmoraDesktop" / "Invoices");
}

TEST_F(AppTest, HeaderShowsTheBusinessNameInUpperCase) {
    put_setting("business", R"({"name":"Harbor Smog & Tune"})");
    auto& app = make_app();
    auto* title = must_find<QLabel>(app.screen_frame("reports"), QStringLiteral("_hdr_title"));
    EXPECT_EQ(title->text(), QStringLiteral("HARBOR SMOG & TUNE"));
}

// Left to right: name ... A-, A+, clock, status; each keeps its own margins
// and neighbouring margins add up.
TEST_F(AppTest, HeaderRightSideOrderAndMargins) {
    auto& app = make_app();
    QWidget* frame = app.screen_frame("doc_list");
    velmora::testing::process_events();
    auto* bar = must_find<QWidget>(frame, QStringLiteral("_hdr"));
    auto* out = must_find<QPushButton>(bar, QStringLiteral("_hdr_zoom_out"));
    auto* in = must_find<QPushButton>(bar, QStringLiteral("_hdr_zoom_in"));
    auto* dt = must_find<QLabel>(bar, QStringLiteral("_hdr_dt"));
    auto* status = must_find<QLabel>(bar, QStringLiteral("_hdr_status"));
    // Computed by hand because QRect::right() gives x + width - 1, which would put each gap below
    // off by one.
    auto right = [](const QWidget* w) { return w->geometry().x() + w->geometry().width(); };
    EXPECT_EQ(out->text(), QStringLiteral("A\u2212"));
    EXPECT_EQ(in->text(), QStringLiteral("A+"));
    EXPECT_EQ(in->x() - right(out), 0);      // no margin between the two buttons
    EXPECT_EQ(dt->x() - right(in), 1 + 8);   // A+ 1 on its right, clock 8
    // The gap is the sum of both margins, 8 + 12 = 20 pixels, not the larger of the two.
    EXPECT_EQ(status->x() - right(dt), 8 + 12);
    EXPECT_EQ(bar->width() - right(status), 12);
    EXPECT_EQ(status->font().pointSize(), 9);
    EXPECT_EQ(dt->font().pointSize(), 9);
    EXPECT_EQ(out->font().pointSize(), 9);
    EXPECT_TRUE(out->font().bold());
}

TEST_F(AppTest, ShowScreenPassesKeywordsToTheHookAndHidesTheOthers) {
    probe("estimate_entry");
    auto& app = make_app();
    ProbeScreen* entry = probes_.at("estimate_entry");
    app.show_screen("estimate_entry", {{QStringLiteral("invoice_id"), QStringLiteral("abc-123")}});
    EXPECT_EQ(app.current_screen(), "estimate_entry");
    ASSERT_EQ(entry->shows.size(), 1u);
    EXPECT_EQ(entry->shows[0].value(QStringLiteral("invoice_id")).toString(), QStringLiteral("abc-123"));
    EXPECT_TRUE(entry->isVisible());
    EXPECT_FALSE(app.screen_frame("doc_list")->isVisible());

    // An unknown name is ignored: the screen shown before stays current.
    app.show_screen("no_such_screen");
    EXPECT_EQ(app.current_screen(), "estimate_entry");
}

TEST_F(AppTest, DocumentListFrameButtonsReachEveryScreen) {
    probe("estimate_entry");
    auto& app = make_app();
    QWidget* dl = app.screen_frame("doc_list");
    const std::vector<std::pair<const char*, const char*>> buttons = {
        {"_dl_btn_new", "estimate_entry"}, {"_dl_btn_accounts", "account_setup"},
        {"_dl_btn_customers", "customers"}, {"_dl_btn_reports", "reports"},
        {"_dl_btn_settings", "settings"}};
    for (const auto& [button, screen] : buttons) {
        SCOPED_TRACE(button);
        // The buttons sit on the document list's frame, so each round goes back there before the
        // click.
        app.show_screen("doc_list");
        velmora::testing::click(must_find<QPushButton>(dl, QString::fromLatin1(button)));
        EXPECT_EQ(app.current_screen(), screen);
    }
    // NEW ESTIMATE opens the form with no document.
    ASSERT_FALSE(probes_.at("estimate_entry")->shows.empty());
    // The first recorded show belongs to the NEW button, the first entry in the list above. The
    // missing key, as opposed to an empty id, is what stands for a new document.
    EXPECT_FALSE(probes_.at("estimate_entry")->shows[0].contains(QStringLiteral("invoice_id")));
    EXPECT_EQ(must_find<QPushButton>(dl, QStringLiteral("_dl_btn_new"))->text(),
              QStringLiteral("NEW ESTIMATE"));
    // No master user is configured in this test, so the admin button must not exist at all, not
    // merely be hidden.
    EXPECT_EQ(velmora::testing::find<QPushButton>(dl, QStringLiteral("_dl_btn_admin")), nullptr);

    // An empty frame leads back home.
    app.show_screen("reports");
    // Nothing was registered for "reports", so its frame holds the plain content with a home
    // button.
    velmora::testing::click(must_find<QPushButton>(app.screen_frame("reports"), QStringLiteral("_btn_home")));
    EXPECT_EQ(app.current_screen(), "doc_list");
}

TEST_F(AppTest, EveryHeaderShowsTheSameClockAndStatus) {
    // German would give other day names and a 24-hour clock. The expected texts stay English with
    // AM and PM, which shows that the header does not follow the default locale.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    store_credentials({"tok", "co-1", "Harbor Smog", "clerk", "pw"});
    auto& app = make_app();
    const auto clocks = app.clock_labels();
    const auto statuses = app.status_labels();
    ASSERT_EQ(clocks.size(), 7u);
    ASSERT_EQ(statuses.size(), 7u);
    for (QLabel* l : clocks) EXPECT_EQ(l->text(), QStringLiteral("Tue, 03/05/2024  02:07 PM"));
    for (QLabel* l : statuses) EXPECT_EQ(l->text(), QStringLiteral("✅ Connected  —  Harbor Smog"));

    // Five past midnight covers the 12-hour edge: hour 0 has to read as 12 AM.
    clock().set(QDateTime(QDate(2024, 12, 29), QTime(0, 5), Qt::LocalTime));
    // Called directly so that the test need not wait for the timer; the next test covers the timer
    // itself.
    app._tick_clock();
    for (QLabel* l : clocks) EXPECT_EQ(l->text(), QStringLiteral("Sun, 12/29/2024  12:05 AM"));

    ASSERT_TRUE(creds().sign_out());
    app._apply_sync();
    for (QLabel* l : statuses) EXPECT_EQ(l->text(), QStringLiteral("⚠️  Not connected"));
    EXPECT_EQ(app.sync_status_text(), QStringLiteral("⚠️  Not connected"));
    // The default locale belongs to the whole process and would otherwise carry over into later
    // tests.
    QLocale::setDefault(QLocale::c());
}

TEST_F(AppTest, ClockTicksEverySecond) {
    auto& app = make_app();
    // The time changes after the window has drawn its first text, so the new text can only come
    // from a running timer.
    clock().set(QDateTime(QDate(2025, 7, 4), QTime(9, 30), Qt::LocalTime));
    QLabel* l = app.clock_labels().back();
    EXPECT_TRUE(velmora::testing::wait_until(
        [l] { return l->text() == QStringLiteral("Fri, 07/04/2025  09:30 AM"); }, 3000));
}

TEST_F(AppTest, StoredZoomIsClampedAndWrittenBackAtStart) {
    // Levels run from 8 to 24 and the default is 11. A whole number outside the range goes to the
    // nearer limit, so 30 becomes 24 and -3 becomes 8. Text that is no whole number, such as
    // "12.5" or "1e3", gives 11, while spaces and a plus sign are accepted.
    const std::vector<std::pair<std::string, int>> cases = {
        {"30", 24}, {"5", 8}, {"abc", 11}, {"12.5", 11}, {"", 11}, {"<absent>", 11}, {"17", 17},
        // Whole numbers past any integer are out of range all the same.
        {"2147483648", 24}, {"-2147483649", 8}, {"-3", 8}, {" +12 ", 12},
        {std::string(400, '9'), 24}, {"-" + std::string(400, '9'), 8}, {"1e3", 11}, {"0x10", 11}};
    for (const auto& [stored, level] : cases) {
        SCOPED_TRACE(stored);
        {
            auto db = open_db();
            if (stored == "<absent>") {
                // Removes the row: a missing setting and an empty one are separate cases here.
                db->exec("DELETE FROM settings WHERE key = 'app_zoom'");
            } else {
                store::set_setting(*db, "app_zoom", stored);
            }
        }
        auto& app = make_app();
        EXPECT_EQ(app.app_zoom(), level);
        // The corrected level replaces the bad text at the start, before any zoom step is taken.
        EXPECT_EQ(setting("app_zoom"), std::to_string(level));
        destroy_app();
    }
}

TEST_F(AppTest, ZoomStepsStopAtTheLimitsWithoutWriting) {
    struct Case {
        int start;
        bool zoom_in;
        int expect;
        bool writes;
    };
    const std::vector<Case> cases = {
        {24, true, 24, false}, {8, false, 8, false}, {11, true, 12, true}, {11, false, 10, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + (c.zoom_in ? " A+" : " A-"));
        put_setting("app_zoom", std::to_string(c.start));
        auto& app = make_app();
        // The start has just written the level back, so the old value could not reveal a further
        // write. At 24, A+ must leave the marker alone; from 11 it must replace it with 12.
        put_setting("app_zoom", "marker");  // shows whether the step writes
        QWidget* header = app.screen_frame("doc_list");
        velmora::testing::click(must_find<QPushButton>(
            header, c.zoom_in ? QStringLiteral("_hdr_zoom_in") : QStringLiteral("_hdr_zoom_out")));
        EXPECT_EQ(app.app_zoom(), c.expect);
        EXPECT_EQ(setting("app_zoom"), c.writes ? std::to_string(c.expect) : "marker");
        destroy_app();
    }
}

TEST_F(AppTest, ZoomChangesEveryTableAtOnce) {
    probe("reports");
    probe("customers");
    put_setting("app_zoom", "11");
    auto& app = make_app();
    // The row height is measured on a visible table. The other probe stays hidden, and only its
    // font is compared.
    app.show_screen("reports");
    QTreeWidget* a = probes_.at("reports")->table;
    QTreeWidget* b = probes_.at("customers")->table;
    velmora::testing::process_events();
    EXPECT_EQ(a->visualItemRect(a->topLevelItem(0)).height(), 26);
    EXPECT_EQ(a->font().pointSize(), 11);
    app._zoom_in();
    app._zoom_in();
    app._zoom_in();  // 14 -> rows of 33
    // Style and layout changes may wait in the event queue; the measurements would otherwise see
    // the old rows.
    velmora::testing::process_events();
    EXPECT_EQ(a->visualItemRect(a->topLevelItem(0)).height(), 33);
    EXPECT_EQ(a->font().pointSize(), 14);
    EXPECT_EQ(b->font().pointSize(), 14);  // the hidden screen's table as well
    auto* title = must_find<QLabel>(app.screen_frame("reports"), QStringLiteral("_hdr_title"));
    EXPECT_EQ(title->font().pointSize(), 13);  // other widgets keep their fonts
}

// A table view's rows are its vertical header's sections, which the style
// sheet does not reach: the zoom must set them on every role-table view.
TEST_F(AppTest, ZoomGivesEveryRoleTableViewItsFontAndRowHeight) {
    put_setting("app_zoom", "11");
    auto& app = make_app();
    // A null role leaves the view unmarked, which makes it the control that must not react to the
    // zoom.
    auto make_view = [](QWidget* parent, const char* role) {
        auto* view = new QTableView(parent);
        auto* model = new QStandardItemModel(3, 2, view);
        view->setModel(model);
        if (role) ui::set_role(view, role);
        view->show();
        return view;
    };
    QWidget* host = app.screen_frame("reports");
    QTableView* table = make_view(host, ui::ROLE_TABLE);
    QTableView* doclist = make_view(host, ui::ROLE_DOCLIST);
    QTableView* plain = make_view(host, nullptr);
    // Taken before any step, because the unmarked view's row height depends on the style and
    // cannot be written as a fixed number.
    const int plain_rows = plain->rowHeight(0);
    velmora::testing::process_events();
    for (QTableView* v : {table, doclist}) {
        EXPECT_EQ(v->rowHeight(0), 26);
        EXPECT_EQ(v->font().pointSize(), 11);
    }
    struct Step {
        int steps;  // positive: A+, negative: A-
        int level, rows;
    };
    // Steps add up: 11 + 3 = 14, 14 - 6 = 8, 8 + 16 = 24, so both limits are visited. The heights
    // fit 2.4 times the level with the fraction dropped: 14 gives 33.6 and so 33, 24 gives 57.6
    // and so 57.
    for (const Step& s : {Step{3, 14, 33}, Step{-6, 8, 19}, Step{16, 24, 57}}) {
        SCOPED_TRACE(s.level);
        for (int i = 0; i < std::abs(s.steps); ++i) s.steps > 0 ? app._zoom_in() : app._zoom_out();
        velmora::testing::process_events();
        for (QTableView* v : {table, doclist}) {
            EXPECT_EQ(v->rowHeight(0), s.rows);
            // The default section size matters as well as the current height, since rows added
            // later take theirs from it.
            EXPECT_EQ(v->verticalHeader()->defaultSectionSize(), s.rows);
            EXPECT_EQ(v->font().pointSize(), s.level);
        }
        EXPECT_EQ(plain->rowHeight(0), plain_rows);  // no role, no zoom
    }
    // A table made after the change starts at the current zoom.
    QTableView* later = make_view(host, ui::ROLE_TABLE);
    // No zoom step happens between making this view and measuring it, so level 24 must have
    // reached it through its role alone.
    velmora::testing::process_events();
    EXPECT_EQ(later->rowHeight(0), 57);
    EXPECT_EQ(later->font().pointSize(), 24);
}

TEST_F(AppTest, MasterModeOnlyForTheConfiguredUser) {
    struct Case {
        const char* name;
        std::string master_setting;
        std::string user;
        bool master;
    };
    // The last row guards against a bare comparison: an empty setting equals an empty user name,
    // yet nobody may become master that way.
    const std::vector<Case> cases = {
        {"configured user", "boss", "boss", true},
        {"other user", "boss", "clerk", false},
        {"nobody configured", "", "clerk", false},
        {"nobody configured, no user", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_setting("master_username", c.master_setting);
        store_credentials({"tok", "co", "Co", c.user, "pw"});
        auto& app = make_app();
        EXPECT_EQ(app.is_master(), c.master);
        // The admin button must exist exactly when master mode is on, so its presence is compared
        // with the flag.
        EXPECT_EQ(velmora::testing::find<QPushButton>(app.screen_frame("doc_list"),
                                                      QStringLiteral("_dl_btn_admin")) != nullptr,
                  c.master);
        destroy_app();
    }
}

TEST_F(AppTest, DeployedMasterUserNameIsWrittenToTheSettings) {
    ::setenv("VELMORA_MASTER_USERNAME", "operator", 1);
    // The deployment values are read again after the variable changes; the window then copies the
    // name into the settings and compares the user with it.
    platform::reload_deployment();
    store_credentials({"tok", "co", "Co", "operator", "pw"});
    auto& app = make_app();
    EXPECT_EQ(setting("master_username"), "operator");
    EXPECT_TRUE(app.is_master());
    destroy_app();
    ::unsetenv("VELMORA_MASTER_USERNAME");
    // Run after the variable is removed, so later tests do not inherit the operator name from
    // values already loaded.
    platform::reload_deployment();
}

TEST_F(AppTest, CloseWhileMaximisedSavesZoomedAndKeepsTheGeometry) {
    put_setting("window_geometry", "800x600+10+20");
    auto& app = make_app();
    app.showMaximized();
    velmora::testing::process_events();
    ASSERT_TRUE(app.isMaximized());
    app.close();
    EXPECT_EQ(setting("window_state"), "zoomed");
    // The geometry stays that of the normal window. Saving the maximised size here would lose the
    // size to return to.
    EXPECT_EQ(setting("window_geometry"), "800x600+10+20");
}

TEST_F(AppTest, CloseWhileNormalSavesStateAndGeometryAndTheNextStartRestoresThem) {
    auto& app = make_app();
    app.showNormal();
    app.resize(760, 400);  // within the test screen: a restored geometry is fitted to it
    app.move(30, 40);
    velmora::testing::process_events();
    app.close();
    EXPECT_EQ(setting("window_state"), "normal");
    // Stored as width x height, then +x and +y.
    EXPECT_EQ(setting("window_geometry"), "760x400+30+40");
    destroy_app();

    auto& again = make_app();
    again.showNormal();
    // A size different from the stored one, so that 760 x 400 can only come from the restore and
    // not from how the window started.
    again.resize(200, 200);
    again.restore_window_state();
    velmora::testing::process_events();
    EXPECT_FALSE(again.isMaximized());
    EXPECT_EQ(again.size(), QSize(760, 400));
    EXPECT_EQ(again.pos(), QPoint(30, 40));
}

TEST_F(AppTest, RestoreMaximisesWithoutUsableSettings) {
    // A "zoomed" state wins over a valid geometry, and "normal" needs a geometry that can be
    // parsed; otherwise the window is maximised.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<absent>", "<absent>"}, {"zoomed", "900x700+30+40"}, {"normal", ""}, {"normal", "garbage"}};
    for (const auto& [state, geo] : cases) {
        SCOPED_TRACE(state + " / " + geo);
        {
            auto db = open_db();
            db->exec("DELETE FROM settings WHERE key IN ('window_state', 'window_geometry')");
            if (state != "<absent>") store::set_setting(*db, "window_state", state);
            if (geo != "<absent>") store::set_setting(*db, "window_geometry", geo);
        }
        auto& app = make_app();
        // Starts from a normal window, so that being maximised afterwards is the work of the
        // restore.
        app.showNormal();
        app.restore_window_state();
        velmora::testing::process_events();
        EXPECT_TRUE(app.isMaximized());
        destroy_app();
    }
}

TEST_F(AppTest, StoredGeometryIsFittedToTheAvailableScreen) {
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    // Narrower than the screen, wider than the window's minimum.
    const QSize size(avail.width() - 40, 300);
    // The AsStored case sits 20 pixels below the top with a height of 300, so it needs 320 pixels;
    // more than 340 leaves some room for it to fit unmoved.
    ASSERT_GT(avail.height(), 340);
    const QPoint inside = avail.topLeft() + QPoint(10, 20);
    const std::string wxh = std::to_string(size.width()) + "x300";
    enum class Where { Fills, TopLeft, BottomRight, AsStored };
    // Negative positions keep the plus as separator, as in "+-5000". The first case puts both
    // coordinates at the limits of a 32-bit integer, where adding a width to x would overflow. The
    // others are only moved: the size is kept and the window is pushed to the nearest corner, or
    // left where it was.
    struct Case {
        std::string geometry;
        Where where;
    } cases[] = {
        {"99999999x99999999+2147483647+-2147483648", Where::Fills},
        {wxh + "+-5000+-5000", Where::TopLeft},
        {wxh + "+99999+99999", Where::BottomRight},
        {wxh + "+" + std::to_string(inside.x()) + "+" + std::to_string(inside.y()), Where::AsStored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.geometry);
        put_setting("window_state", "normal");
        put_setting("window_geometry", c.geometry);
        auto& app = make_app();
        app.showNormal();
        app.restore_window_state();
        velmora::testing::process_events();
        // Even the window that fills the screen gets there through its geometry, not by being
        // maximised.
        EXPECT_FALSE(app.isMaximized());
        const QRect frame = app.frameGeometry();
        EXPECT_TRUE(avail.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width()
                                           << "x" << frame.height();
        switch (c.where) {
            case Where::Fills:
                EXPECT_EQ(frame, avail);
                break;
            case Where::TopLeft:
                EXPECT_EQ(frame.topLeft(), avail.topLeft());
                EXPECT_EQ(app.size(), size);
                break;
            case Where::BottomRight:
                EXPECT_EQ(frame.bottomRight(), avail.bottomRight());
                EXPECT_EQ(app.size(), size);
                break;
            case Where::AsStored:
                EXPECT_EQ(app.pos(), inside);
                EXPECT_EQ(app.size(), size);
                break;
        }
        destroy_app();
    }
}

TEST_F(AppTest, CloseSavesTheDocumentListColumnWidthsWhenItGivesThem) {
    probe("doc_list");
    auto& app = make_app();
    // Set after make_app, because the probe exists only once the window has been built; the widths
    // are asked for at the close.
    probes_.at("doc_list")->widths = nlohmann::ordered_json{{"plate", 120}, {"vehicle", 200}};
    app.close();
    EXPECT_EQ(setting("dl_col_widths"), R"({"plate":120,"vehicle":200})");
}

// Here the document list is not replaced by a probe and has no widths to give. The close must then
// leave the stored setting alone instead of writing an empty one over it.
TEST_F(AppTest, CloseSavesNoColumnWidthsWithoutADocumentList) {
    put_setting("dl_col_widths", R"({"plate":99})");
    auto& app = make_app();
    app.close();
    EXPECT_EQ(setting("dl_col_widths"), R"({"plate":99})");
}

TEST_F(AppTest, SyncCallbackFromAnotherThreadRefreshesOnTheInterfaceThread) {
    probe("doc_list");
    probe("customers");
    auto& app = make_app();
    ProbeScreen* dl = probes_.at("doc_list");
    ProbeScreen* cu = probes_.at("customers");
    // Stored after the window was built, so the header shows the new company only if the callback
    // brings its status up to date.
    store_credentials({"tok", "co-9", "Valley Smog", "clerk", "pw"});
    dl->throw_on_refresh = true;  // one failing step must not stop the others

    std::thread t([&app] { app._on_sync(); });
    t.join();
    // The interface thread has not processed events since the callback ran, so a count above 0
    // would mean the refresh ran on the calling thread.
    EXPECT_EQ(dl->refreshes, 0);  // only posted so far
    ASSERT_TRUE(velmora::testing::wait_until([cu] { return cu->refreshes > 0; }));
    // The failing screen was tried once. That the other screen and the status text were still
    // updated shows that the error was contained.
    EXPECT_EQ(dl->refreshes, 1);
    EXPECT_TRUE(dl->refreshed_on_ui_thread);
    EXPECT_TRUE(cu->refreshed_on_ui_thread);
    EXPECT_EQ(app.sync_status_text(), QStringLiteral("✅ Connected  —  Valley Smog"));
}

TEST_F(AppTest, PostedRefreshAfterTheWindowIsGoneIsDropped) {
    probe("doc_list");
    auto& app = make_app();
    std::thread t([&app] { app._on_sync(); });
    // Joined before the window is destroyed, so the refresh is certainly in the queue by then and
    // outlives its target.
    t.join();
    destroy_app();
    // Queued after the refresh: once it has run, the refresh has been handled
    // (and, with the window gone, dropped without touching it).
    bool after = false;
    ASSERT_TRUE(ui::post_to_ui([&after] { after = true; }));
    EXPECT_TRUE(velmora::testing::wait_until([&after] { return after; }));
}

TEST_F(AppTest, NothingRunsOnTheWindowOnceItHasClosed) {
    FakeCloud cloud;
    // One event in the answer gives the engine a change to report; an empty answer would not
    // exercise its callback.
    cloud.set_pull_answer(
        R"({"events":[{"seq":1,"entity":"customer","action":"upsert",)"
        R"("payload":{"customer_id":"c1","first_name":"ANN"}}]})");
    set_api_base(cloud.base_url());
    store_credentials({"tok", "co-1", "Harbor Smog", "clerk", "pw"});
    probe("doc_list");
    use_engine();
    auto& app = make_app();
    ProbeScreen* dl = probes_.at("doc_list");
    // The engine's change callback reaches the window while it is open.
    ASSERT_TRUE(velmora::testing::wait_until([&] { return dl->refreshes > 0; }, 8000));

    // A change posted just before the close runs after it.
    std::thread t([&app] { app._on_sync(); });
    t.join();
    // No events have run since the thread posted its refresh, so that refresh is still waiting. It
    // must not add to this count once the close is done.
    const int before = dl->refreshes;
    app._on_close();
    // Waits for the engine's thread to end, so the pull made below on the test's thread does not
    // run beside it.
    engine()->join();
    app.wait_background();
    // A pull that recognises events after the close posts nothing.
    ASSERT_TRUE(engine()->_pull());
    // Gives anything wrongly posted 200 ms to arrive; checking at once would pass simply because
    // nothing had run yet.
    velmora::testing::process_events(200);
    EXPECT_EQ(dl->refreshes, before);

    // Start-up tasks scheduled before the close do nothing either.
    const int pulls = cloud.calls("/v1/sync/pull/");
    app.start_startup_sync();
    app.bring_to_front();
    velmora::testing::process_events(300);
    app.wait_background();
    EXPECT_EQ(cloud.calls("/v1/sync/pull/"), pulls);
    EXPECT_FALSE(app.isVisible());
    EXPECT_EQ(dl->refreshes, before);
    // After the close the window hands out no database: asking for it is an error, not a quiet
    // reopening.
    EXPECT_THROW(app.db(), std::logic_error);
}

TEST_F(AppTest, SyncHealthTextAndTooltip) {
    auto at = [](int h, int m) {
        // Today's date with 5 seconds past the minute: the header text drops the seconds, while
        // the tooltip shows them as 09:30:05.
        const QDateTime d(QDate::currentDate(), QTime(h, m, 5));
        return sync::SyncHealth::Time(std::chrono::milliseconds(d.toMSecsSinceEpoch()));
    };
    struct Case {
        std::int64_t waiting;
        std::optional<sync::SyncHealth::Time> failing;
        const char* text;
    };
    // The parts are independent. Each is left out when it has nothing to say, and the dot appears
    // only between two of them, so a healthy state gives an empty text.
    const Case cases[] = {
        {0, std::nullopt, ""},
        {3, std::nullopt, "3 changes waiting"},
        {0, at(10, 42), "offline since 10:42"},
        {12, at(7, 5), "12 changes waiting · offline since 07:05"},
    };
    for (const Case& c : cases) {
        sync::SyncHealth h;
        h.waiting = c.waiting;
        h.pulls_failing_since = c.failing;
        EXPECT_EQ(shell::sync_health_text(h), QString::fromUtf8(c.text));
    }
    // Only the pull time is set, which shows that the tooltip words a push that has not succeeded
    // yet differently from a known time.
    sync::SyncHealth h;
    h.last_pull = at(9, 30);
    EXPECT_EQ(shell::sync_health_tooltip(h),
              QStringLiteral("Last successful push: not since the program started\n"
                             "Last successful pull: 09:30:05"));
}

// The connected text stays; beside it, from the engine's own results, what
// is not getting through, until a push and a pull work again.
TEST_F(AppTest, HeaderTellsWhatSyncCannotSendOrFetch) {
    FakeCloud cloud;
    // Both directions fail in different ways: the push with an error status, the pull with a body
    // that is not JSON.
    cloud.set_push_answer(503, R"({"detail":"down"})");
    cloud.set_pull_answer("not an answer");
    set_api_base(cloud.base_url());
    store_credentials({"tok", "co-1", "Harbor Smog", "clerk", "pw"});
    {
        auto db = open_db();
        // Two queued changes that the failing push cannot send; they are the "2 changes waiting"
        // expected below.
        sync::enqueue(*db, "customer", "upsert", {{"customer_id", "c1"}});
        sync::enqueue(*db, "customer", "upsert", {{"customer_id", "c2"}});
    }
    // Ten minutes between passes: after the first one, the loop stays out of the way and the test
    // decides when the next push and pull happen.
    set_engine_interval(std::chrono::milliseconds(600000));
    use_engine();
    auto& app = make_app();
    const auto labels = app.health_labels();
    ASSERT_EQ(labels.size(), app.status_labels().size());
    // The loop's first pass fails both ways.
    ASSERT_TRUE(velmora::testing::wait_until(
        [&] { return labels[0]->text().contains(QStringLiteral("offline since")); }, 8000));
    // The expected minute comes from the engine's own record; reading the clock here could fail
    // when a minute turns in between.
    const auto since = engine()->health().pulls_failing_since;
    ASSERT_TRUE(since);
    const QString offline =
        QStringLiteral("offline since ") +
        QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(since->time_since_epoch()).count())
            .toString(QStringLiteral("HH:mm"));
    for (QLabel* l : labels) {
        EXPECT_EQ(l->text(), QStringLiteral("2 changes waiting · ") + offline);
        EXPECT_FALSE(l->isHidden());
        EXPECT_TRUE(l->toolTip().contains(QStringLiteral("Last successful push: not since")));
    }
    for (QLabel* l : app.status_labels()) EXPECT_EQ(l->text(), QStringLiteral("✅ Connected  —  Harbor Smog"));

    // A second failed pull keeps the time of the first.
    std::thread([this] { engine()->_pull(); }).join();
    // The header tells how long the trouble has lasted, so a repeated failure must not move its
    // start.
    EXPECT_EQ(engine()->health().pulls_failing_since, since);

    // Back: the next push and pull, on a thread of their own, clear it.
    cloud.set_push_answer(200, R"({"ok":true})");
    cloud.set_pull_answer(R"({"events":[]})");
    // The flush sends the two waiting changes and the pull ends the failing period. Both are
    // needed, since either one alone would leave half of the text standing.
    std::thread([this] {
        engine()->_flush();
        engine()->_pull();
    }).join();
    ASSERT_TRUE(velmora::testing::wait_until([&] { return labels[0]->text().isEmpty(); }, 8000));
    velmora::testing::process_events(100);
    for (QLabel* l : labels) {
        EXPECT_EQ(l->text(), QString());
        EXPECT_TRUE(l->isHidden());
        // With both times known, neither line of the tooltip may still say "not since".
        EXPECT_FALSE(l->toolTip().contains(QStringLiteral("not since")));
    }
    app.close();
}

TEST_F(AppTest, EngineRunsAndStartUpSyncPullsFromZeroThenRefreshes) {
    FakeCloud cloud;
    set_api_base(cloud.base_url());
    store_credentials({"tok", "co-1", "Harbor Smog", "clerk", "pw"});
    put_setting("app_zoom", "11");
    {
        auto db = open_db();
        // A position other than 0, so that starting over can be told from carrying on at 40.
        store::set_last_seq(*db, 40);
    }
    probe("doc_list");
    use_engine();
    auto& app = make_app();
    EXPECT_TRUE(engine()->running());
    ProbeScreen* dl = probes_.at("doc_list");
    // The start-up task asks for the assigned numbers after its pull from 0.
    ASSERT_TRUE(velmora::testing::wait_until([&] { return cloud.calls("/v1/invoice_numbers") > 0; }, 8000));
    ASSERT_TRUE(velmora::testing::wait_until([&] { return dl->refreshes > 0; }, 8000));
    // At least two, not exactly two: the loop and the start-up task pull independently, and the
    // loop may come round again.
    EXPECT_GE(cloud.calls("/v1/sync/pull/"), 2);  // the loop's first pass and the start-up pull
    {
        auto db = open_db();
        // The old position 40 must be gone, which shows that the start-up pull began from 0 again.
        EXPECT_EQ(store::get_last_seq(*db), 0);
    }
    app.close();
    // Closing the window has to stop the engine too, or its thread would go on working for a
    // window that is gone.
    EXPECT_FALSE(engine()->running());
}

}  // namespace

TEST_F(AppTest, BringToFrontLeavesTheWindowActiveSoFieldsGetFocusEvents) {
    auto& app = make_app();
    // Activation arrives through the event loop, so it is waited for; otherwise the check after
    // bring_to_front could fail for lack of a proper start.
    ASSERT_TRUE(velmora::testing::wait_until([&] { return QApplication::activeWindow() == &app; }, 2000));
    app.bring_to_front();
    velmora::testing::process_events(450);  // past the 300 ms step that drops the topmost flag
    // Taking the topmost flag off again must not cost the window its activation, so both are
    // checked once that step has run.
    EXPECT_EQ(QApplication::activeWindow(), &app);
    EXPECT_FALSE(app.windowHandle()->flags() & Qt::WindowStaysOnTopHint);

    // Leaving a field must reach it: the entry form's look-ups hang on that.
    auto* a = new QLineEdit(app.screen_frame("doc_list"));
    auto* b = new QLineEdit(app.screen_frame("doc_list"));
    // Widgets added to a parent that is already visible stay hidden until shown, and a hidden
    // field cannot take the focus.
    a->show();
    b->show();
    a->setFocus();
    velmora::testing::process_events(0);
    // In Qt a widget has the focus only while its window is active, so this also confirms the
    // activation from the keyboard's side.
    EXPECT_TRUE(a->hasFocus());
    b->setFocus();
    velmora::testing::process_events(0);
    EXPECT_TRUE(b->hasFocus());
    EXPECT_FALSE(a->hasFocus());
}
