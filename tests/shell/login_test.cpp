// Sign-in at start: skipping with stored credentials, the form's checks and
// messages, the nested wait, and the account-switch wipe.
#include <QLabel>
#include <QLineEdit>
#include <QApplication>
#include <QMainWindow>
#include <QScreen>
#include <QWindow>
#include <QPushButton>
#include <fstream>
#include <thread>
#include <sstream>

#include "gui_harness.h"
#include "shell/login.h"
#include "ui/theme.h"
#include "store/db.h"
#include "store/records.h"
#include "store/sync_queue.h"
#include "store/wipe.h"
#include "sync/engine.h"
#include "sync/log.h"

using namespace velmora;
using velmora::testing::FakeCloud;
using velmora::testing::GuiTest;

namespace {

// Reads the whole file as text. A file that cannot be opened gives an empty string rather than an
// error, so a check that some text is absent needs a companion check that other text is present.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The table name is pasted straight into the SQL, so it must be a plain identifier; the callers
// pass fixed names.
long long count(store::Db& db, const std::string& table) {
    return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
}

// Gives each sign-in test a running FakeCloud with one account in each of two companies, on top of
// GuiTest's fresh folder, database and credentials. clerk belongs to co-1 and other to co-2, which
// lets a test sign in across companies.
class LoginTest : public GuiTest {
protected:
    // The base set-up comes first because it creates the credentials and the client that
    // set_api_base then points at the fake service. The port is known only once FakeCloud exists,
    // so its address is passed on last.
    void SetUp() override {
        GuiTest::SetUp();
        cloud_ = std::make_unique<FakeCloud>();
        cloud_->add_account("clerk", {"right-pass", "co-1", "Harbor Smog", "tok-1"});
        cloud_->add_account("other", {"other-pass", "co-2", "Valley Smog", "tok-2"});
        set_api_base(cloud_->base_url());
    }
    // Takes things down in the reverse order of SetUp: the window goes while the harness's dialogs
    // and clock are still installed, and the service outlives the base teardown, which is where a
    // running engine would be stopped.
    void TearDown() override {
        window_.reset();
        GuiTest::TearDown();
        cloud_.reset();
    }
    // Creates the window on first use and returns the same one for the rest of the test, so a
    // second show_login in one test meets a window that has already been through a sign-in wait.
    QMainWindow& window() {
        if (!window_) window_ = std::make_unique<QMainWindow>();
        return *window_;
    }
    // The form on the window, without the nested wait.
    shell::LoginForm* open_form() {
        auto* form = new shell::LoginForm(window());
        window().show();
        // Lets the pending show and focus events run, so that callers can look at sizes and focus
        // straight away.
        velmora::testing::process_events();
        return form;
    }
    QPushButton* sign_in_button() {
        return velmora::testing::must_find<QPushButton>(&window(), QStringLiteral("_login_btn"));
    }
    std::unique_ptr<FakeCloud> cloud_;
    std::unique_ptr<QMainWindow> window_;
};

TEST_F(LoginTest, StoredUserAndPasswordSkipTheFormWithoutAnyCall) {
    // The values are, in order, token, company id, company name, user name and password.
    store_credentials({"tok-1", "co-1", "Harbor Smog", "clerk", "right-pass"});
    // Nothing is scheduled to fill in or close a form here, so show_login has to return by itself;
    // if it opened the form, it would wait for input that never comes.
    EXPECT_TRUE(shell::show_login(window()));
    EXPECT_EQ(cloud_->total_calls(), 0);
    EXPECT_EQ(window().centralWidget(), nullptr);
    EXPECT_FALSE(window().isVisible());
}

TEST_F(LoginTest, StoredUserNameOnlyFillsItAndFocusesThePassword) {
    // Without a stored password the form cannot be skipped, but the user name is still there to be
    // filled in.
    store_credentials({"", "co-1", "", "clerk", ""});
    auto* form = open_form();
    EXPECT_EQ(window().windowTitle(), QStringLiteral("Velmora Smog — Sign In"));
    EXPECT_EQ(window().size(), QSize(400, 310));
    EXPECT_EQ(window().minimumSize(), window().maximumSize());  // not resizable
    EXPECT_EQ(form->user_entry()->text(), QStringLiteral("clerk"));
    EXPECT_TRUE(form->password_entry()->text().isEmpty());
    EXPECT_EQ(form->password_entry()->echoMode(), QLineEdit::Password);
    // Asks the window for its focus widget instead of calling hasFocus() on the field, since
    // hasFocus() also needs the window to be the active one.
    EXPECT_EQ(window().focusWidget(), form->password_entry());
}

TEST_F(LoginTest, NothingStoredFocusesTheUserName) {
    auto* form = open_form();
    EXPECT_TRUE(form->user_entry()->text().isEmpty());
    EXPECT_EQ(window().focusWidget(), form->user_entry());
}

TEST_F(LoginTest, EmptyFieldsAskForBothAndMakeNoCall) {
    // Covers each half missing, both missing, and fields holding only blanks: "clerk" with three
    // spaces counts as no password.
    const std::vector<std::pair<QString, QString>> cases = {
        {"", ""}, {"clerk", ""}, {"", "right-pass"}, {"   ", "  "}, {"clerk", "   "}};
    auto* form = open_form();
    for (const auto& [user, pass] : cases) {
        SCOPED_TRACE(user.toStdString() + " / " + pass.toStdString());
        form->user_entry()->setText(user);
        form->password_entry()->setText(pass);
        velmora::testing::click(sign_in_button());
        EXPECT_EQ(form->message_label()->text(), QStringLiteral("Username and password required."));
        EXPECT_EQ(form->message_label()->property("role").toString(), QStringLiteral("msg_error"));
        EXPECT_EQ(form->state(), shell::LoginForm::State::Waiting);
    }
    // The service counts calls over the whole test, so one check after the loop covers all five
    // cases.
    EXPECT_EQ(cloud_->total_calls(), 0);
}

TEST_F(LoginTest, RefusedSignInKeepsTheFormThenTheRightPasswordSucceeds) {
    auto* form = open_form();
    velmora::testing::type_text(form->user_entry(), QStringLiteral("clerk"));
    velmora::testing::type_text(form->password_entry(), QStringLiteral("wrong"));
    velmora::testing::click(sign_in_button());

    // The result is read right after the click with no wait between, so the form must have handled
    // the service's answer by the time the click returns.
    EXPECT_EQ(form->message_label()->text(), QStringLiteral("Sign in failed. Check credentials."));
    EXPECT_EQ(form->message_label()->property("role").toString(), QStringLiteral("msg_error"));
    EXPECT_EQ(form->state(), shell::LoginForm::State::Waiting);
    EXPECT_EQ(form->user_entry()->text(), QStringLiteral("clerk"));
    EXPECT_EQ(form->password_entry()->text(), QStringLiteral("wrong"));
    EXPECT_EQ(cloud_->calls("/v1/auth/login"), 1);
    EXPECT_TRUE(creds().current().token.empty());  // nothing stored on failure

    // Outer blanks are not part of the password.
    velmora::testing::set_text(form->password_entry(), QStringLiteral("  right-pass "));
    // Return in the password field has to submit just as the button does. The call count then goes
    // from 1 to 2, which shows that the retry really asked the service again.
    velmora::testing::press_key(form->password_entry(), Qt::Key_Return);
    EXPECT_EQ(form->state(), shell::LoginForm::State::SignedIn);
    EXPECT_EQ(cloud_->calls("/v1/auth/login"), 2);

    const sync::Credentials c = creds().current();
    EXPECT_EQ(c.token, "tok-1");
    EXPECT_EQ(c.company_id, "co-1");
    EXPECT_EQ(c.company_name, "Harbor Smog");
    EXPECT_EQ(c.username, "clerk");
    EXPECT_EQ(c.password, "right-pass");
    const std::string file = read_file(creds().file());
    // Finding the token proves that the file was written and read; only then does the absence of
    // the password on the next line mean anything.
    EXPECT_NE(file.find("tok-1"), std::string::npos);
    EXPECT_EQ(file.find("right-pass"), std::string::npos) << "the password belongs in the secret store";
}

TEST_F(LoginTest, ServiceUnreachableKeepsTheFailureTextAndNamesTheAddress) {
    // Turns the client away from the fake service to a port where nothing answers, so the right
    // password still fails, this time for want of a connection.
    set_api_base("http://127.0.0.1:9");
    auto* form = open_form();
    form->user_entry()->setText(QStringLiteral("clerk"));
    form->password_entry()->setText(QStringLiteral("right-pass"));
    velmora::testing::click(sign_in_button());
    EXPECT_EQ(form->message_label()->text(),
              QStringLiteral("Sign in failed. Check credentials.\n"
                             "The cloud service could not be reached at http://127.0.0.1:9."));
    EXPECT_EQ(form->state(), shell::LoginForm::State::Waiting);
}

// The window keeps its fixed size and the message wraps within it: every
// line shows, above the Sign In button.
TEST_F(LoginTest, AMessageOfSeveralLinesShowsWhole) {
    ui::apply_theme(*qApp, 11);  // as the start-up does
    // The long path makes the second line of the message too wide for the 400-pixel window, which
    // forces it to wrap.
    set_api_base("http://127.0.0.1:9/a-longer-address-of-the-cloud-service");
    auto* form = open_form();
    form->user_entry()->setText(QStringLiteral("clerk"));
    form->password_entry()->setText(QStringLiteral("right-pass"));
    velmora::testing::click(sign_in_button());
    // Gives the layout time to settle around the new message before its geometry is measured.
    velmora::testing::process_events(50);
    QLabel* msg = form->message_label();
    ASSERT_TRUE(msg->text().contains(QStringLiteral("could not be reached")));
    EXPECT_EQ(window().size(), QSize(400, 310));
    // The text has one line break of its own and so takes two lines unwrapped; needing more than
    // two line heights at this width proves the wrapping.
    EXPECT_GT(msg->heightForWidth(msg->width()), msg->fontMetrics().height() * 2);  // it wraps
    // The label must be at least as tall as its text needs at its actual width, otherwise the last
    // line would be cut off.
    EXPECT_GE(msg->height(), msg->heightForWidth(msg->width()));
    const QWidget* password = form->password_entry();
    EXPECT_GE(msg->geometry().top(), password->geometry().bottom());
    EXPECT_LE(msg->geometry().bottom(), sign_in_button()->geometry().top());
    const QWidget* exit = velmora::testing::must_find<QPushButton>(&window(), QStringLiteral("_login_exit"));
    // Maps the bottom edge of the Exit button into window coordinates, so it can be compared with
    // the window's height of 310 whatever its parent is.
    EXPECT_LE(exit->mapTo(&window(), QPoint(0, exit->height())).y(), 310);
}

TEST_F(LoginTest, EyeButtonTogglesMasking) {
    auto* form = open_form();
    auto* eye = velmora::testing::must_find<QPushButton>(&window(), QStringLiteral("_login_eye"));
    velmora::testing::click(eye);
    EXPECT_EQ(form->password_entry()->echoMode(), QLineEdit::Normal);
    velmora::testing::click(eye);
    EXPECT_EQ(form->password_entry()->echoMode(), QLineEdit::Password);
}

TEST_F(LoginTest, ThePasswordShowsAStarForEachCharacter) {
    ui::apply_theme(*qApp, 11);  // as the start-up does
    auto* form = open_form();
    // The accented letter is a single character in a QString though it takes two bytes in UTF-8,
    // so the text has six characters and must show six stars.
    form->password_entry()->setText(QStringLiteral("s3cr\u00e9t"));
    EXPECT_EQ(form->password_entry()->displayText(), QStringLiteral("******"));
}

TEST_F(LoginTest, NestedWaitEndsWithTheSignInAndFreesTheWindow) {
    // Scheduled before show_login because that call does not return until the form is finished;
    // the function runs inside its nested event loop and plays the user.
    velmora::testing::run_soon([this] {
        auto* pass = velmora::testing::find<QLineEdit>(&window(), QStringLiteral("_login_pass"));
        auto* user = velmora::testing::find<QLineEdit>(&window(), QStringLiteral("_login_user"));
        ASSERT_NE(pass, nullptr);
        user->setText(QStringLiteral("clerk"));
        pass->setText(QStringLiteral("right-pass"));
        velmora::testing::press_key(pass, Qt::Key_Return);
    });
    EXPECT_TRUE(shell::show_login(window()));
    EXPECT_EQ(window().centralWidget(), nullptr);
    EXPECT_NE(window().minimumSize(), window().maximumSize());  // resizable again
    EXPECT_EQ(creds().current().token, "tok-1");
}

// Dropping the topmost flag after 300 ms must not take the activation away:
// an inactive window's fields get no focus.
TEST_F(LoginTest, FormIsCentredAndStaysActiveAfterTheTopmostMoment) {
    // The starting values are the failing ones, so the checks after the wait also fail if the
    // scheduled function never gets to record anything.
    bool active = false, focused = false, topmost = true;
    QPoint pos;
    // Runs at 500 ms, after the topmost flag should have been dropped at 300 ms. It records the
    // state while the form is still up and then clicks Exit, which ends the wait with false.
    velmora::testing::run_soon(
        [&] {
            active = QApplication::activeWindow() == &window();
            auto* user = velmora::testing::find<QLineEdit>(&window(), QStringLiteral("_login_user"));
            focused = user && user->hasFocus();
            // Reads the flag from the native window, which is where it takes effect.
            // windowHandle() is null until that window exists, hence the guard.
            topmost = window().windowHandle() &&
                      (window().windowHandle()->flags() & Qt::WindowStaysOnTopHint);
            pos = window().pos();
            velmora::testing::click(
                velmora::testing::find<QPushButton>(&window(), QStringLiteral("_login_exit")));
        },
        500);
    EXPECT_FALSE(shell::show_login(window()));
    EXPECT_TRUE(active);
    EXPECT_TRUE(focused);
    EXPECT_FALSE(topmost);
    const QRect g = window().screen()->geometry();
    // 200 and 155 are half of the 400 by 310 window. On an 800 by 600 screen starting at 0,0 the
    // expected position is 400 - 200 = 200 and 300 - 155 = 145.
    EXPECT_EQ(pos, QPoint(g.x() + g.width() / 2 - 200, g.y() + g.height() / 2 - 155));
}

TEST_F(LoginTest, ClosingTheWindowOrExitGivesUp) {
    // Both ways of giving up use the same window, so the second round also shows that a window
    // closed once can host the form again.
    for (const bool use_exit : {false, true}) {
        SCOPED_TRACE(use_exit ? "Exit" : "close button");
        velmora::testing::run_soon([this, use_exit] {
            if (use_exit) {
                velmora::testing::click(
                    velmora::testing::find<QPushButton>(&window(), QStringLiteral("_login_exit")));
            } else {
                window().close();
            }
        });
        EXPECT_FALSE(shell::show_login(window()));
        EXPECT_EQ(window().centralWidget(), nullptr);
    }
    EXPECT_EQ(cloud_->total_calls(), 0);
    EXPECT_TRUE(creds().current().token.empty());
}

// Local data of the company signed in before, plus what must survive a switch.
void fill_local_data(store::Db& db) {
    // Leaves exactly one row in each table that the tests count; their expected value of 1 depends
    // on it.
    store::CustomerFields cf;
    cf.first_name = "ANA";
    cf.last_name = "LOPEZ";
    const std::string cid = store::upsert_customer(db, cf);
    store::upsert_vehicle(db, cid, "1FTEX1EP5FKD12345", "8ABC123", "FORD", "F150", "2015");
    db.exec("INSERT INTO invoices (invoice_id, customer_id, invoice_date, created_at, updated_at) "
            "VALUES ('inv-1', '" + cid + "', '2024-03-01', 'x', 'x')");
    db.exec("INSERT INTO invoice_lines (invoice_id, service, price) VALUES ('inv-1', 'Smog Test', 49.99)");
    sync::enqueue(db, "customer", "upsert", {{"customer_id", cid}});
    // A refused event set aside and a server delete not yet confirmed.
    sync::enqueue(db, "customer", "upsert", {{"customer_id", "refused"}});
    // MAX(id) picks the event queued just before. Setting it aside leaves one event in outbox and
    // one in outbox_rejected.
    store::reject_outbox_event(db, db.execAndGet("SELECT MAX(id) FROM outbox").getInt64(), 400, "{}");
    store::add_pending_delete(db, store::kDeleteInvoice, "inv-gone", "offline");
    db.exec("INSERT INTO accounts (company_name, total_owed, updated_at) VALUES ('FLEET CO', 120.0, 'x')");
    db.exec("INSERT INTO account_history (company_name, entry_date, type, amount) "
            "VALUES ('FLEET CO', '2024-03-01', 'CHARGE', 120.0)");
    store::set_setting(db, "app_zoom", "14");
    // Any value other than 0 would do; it tells a kept position from one that the wipe has reset.
    store::set_last_seq(db, 77);
}

TEST_F(LoginTest, SignInAsAnotherCompanyWipesDocumentsButKeepsAccountsAndSettings) {
    struct Case {
        const char* name;
        std::string stored_company;
        bool wiped;
    };
    // clerk always signs in to co-1, so only a stored co-2 is a change of company. An empty stored
    // id counts as no earlier company, and the local rows are kept.
    const std::vector<Case> cases = {
        {"same company again", "co-1", false},
        {"another company after sign-out", "co-2", true},
        {"first sign-in on this computer", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto db = open_db();
            // The cases share one database, and two of them keep their rows, so the tables are
            // emptied before the next fill. The zoom setting and the last sequence number are
            // simply written anew by fill_local_data.
            db->exec("DELETE FROM invoice_lines; DELETE FROM invoices; DELETE FROM vehicles; "
                     "DELETE FROM customers; DELETE FROM outbox; DELETE FROM account_history; "
                     "DELETE FROM accounts; DELETE FROM outbox_rejected; DELETE FROM pending_deletes;");
            fill_local_data(*db);
        }
        std::string device_before;
        {
            auto db = open_db();
            // Read before the sign-in, since a wipe must give the computer a new, non-empty device
            // id.
            device_before = store::stored_device_id(*db);
        }
        ASSERT_TRUE(creds().save({"", c.stored_company, "", "", ""}));  // signed out: company id only

        const shell::SignInOutcome r = shell::sign_in(QStringLiteral("clerk"), QStringLiteral("right-pass"));
        ASSERT_TRUE(r.ok) << r.message.toStdString();

        auto db = open_db();
        const long long docs = c.wiped ? 0 : 1;
        EXPECT_EQ(count(*db, "invoice_lines"), docs);
        EXPECT_EQ(count(*db, "invoices"), docs);
        EXPECT_EQ(count(*db, "vehicles"), docs);
        EXPECT_EQ(count(*db, "customers"), docs);
        EXPECT_EQ(count(*db, "outbox"), docs);
        EXPECT_EQ(count(*db, "outbox_rejected"), docs);
        EXPECT_EQ(count(*db, "pending_deletes"), docs);
        // Another company's accounts and payments go with its documents.
        EXPECT_EQ(count(*db, "accounts"), docs);
        EXPECT_EQ(count(*db, "account_history"), docs);
        EXPECT_EQ(store::get_setting(*db, "app_zoom"), "14");
        EXPECT_EQ(store::get_last_seq(*db), c.wiped ? 0 : 77);
        if (c.wiped) {
            EXPECT_NE(store::stored_device_id(*db), device_before);
            EXPECT_FALSE(store::stored_device_id(*db).empty());
        }
        EXPECT_EQ(creds().current().company_id, "co-1");
    }
}

// Signs in on the test's thread while a second thread is held inside a pull for the earlier
// company. The wipe has to come after that pull has stored its rows; otherwise the earlier
// company's customer would land in the new company's database.
TEST_F(LoginTest, AnotherCompanyWaitsForTheEarlierOnesPullBeforeTheWipe) {
    // The earlier company's pull is out when another company signs in.
    store_credentials({"tok-1", "co-1", "Harbor Smog", "clerk", "right-pass"});
    // If the wipe ran too early, this event would leave one customer and a last sequence number of
    // 5, where the checks at the end expect 0 for both.
    cloud_->set_pull_answer(
        R"({"events":[{"seq":5,"entity":"customer","action":"upsert",)"
        R"("payload":{"customer_id":"c-first","first_name":"ANN"}}]})");
    sync::EngineConfig cfg;
    cfg.db_path = db_path();
    cfg.api.api_base = cloud_->base_url();
    cfg.device_id = [](store::Db&) { return std::string("DESKTOP-TEST"); };
    cfg.credentials = &creds();
    // This engine is never started, so the one call to _pull below is its only traffic. It is
    // handed to sign_in explicitly, which is how the sign-in knows what to wait for.
    sync::SyncEngine engine(cfg);
    // Set before the thread starts, so that the pull cannot be answered before the sign-in begins.
    cloud_->hold("/v1/sync/pull/");
    bool pulled = false;
    std::thread puller([&] { pulled = engine._pull(); });
    ASSERT_TRUE(cloud_->wait_held("/v1/sync/pull/"));

    // The sign-in says when it waits for the pull; the service answers then.
    sync::set_log_sink([this](const std::string& line) {
        if (line.find("waiting for the push or pull under way") != std::string::npos) cloud_->release_all();
    });
    const shell::SignInOutcome r =
        shell::sign_in(QStringLiteral("other"), QStringLiteral("other-pass"), {}, &engine);
    sync::set_log_sink(nullptr);
    // Repeated in case the log line never came, so that join() is not left waiting on a held call.
    // The flag pulled is read only after the join, when the thread no longer writes it.
    cloud_->release_all();
    puller.join();
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    // Shows that the pull itself succeeded, so the empty customers table is the wipe's work and
    // not the result of a pull that stored nothing.
    ASSERT_TRUE(pulled);

    auto db = open_db();
    EXPECT_EQ(count(*db, "customers"), 0);
    EXPECT_EQ(store::get_last_seq(*db), 0);
    EXPECT_EQ(creds().current().company_id, "co-2");
}

TEST_F(LoginTest, ClearLocalDatabaseEmptiesEveryTableButTheSettings) {
    auto db = open_db();
    fill_local_data(*db);
    std::string error;
    ASSERT_TRUE(store::clear_local_database_wipe(*db, &error)) << error;
    for (const char* table : {"invoice_lines", "invoices", "vehicles", "customers", "outbox",
                              "outbox_rejected", "pending_deletes", "accounts", "account_history",
                              "sync_state"})
        EXPECT_EQ(count(*db, table), 0) << table;
    // With sync_state empty, the last sequence number reads as 0.
    EXPECT_EQ(store::get_last_seq(*db), 0);
    EXPECT_EQ(store::get_setting(*db, "app_zoom"), "14");

    // A failure half-way leaves every table as it was.
    fill_local_data(*db);
    // In SQLite, RAISE(ABORT) undoes only the statement that hit the trigger; deletes made earlier
    // in the transaction would stand. The rows counted below survive only if the wipe rolls back
    // as a whole.
    db->exec("CREATE TRIGGER no_history_delete BEFORE DELETE ON account_history "
             "BEGIN SELECT RAISE(ABORT, 'locked'); END;");
    EXPECT_FALSE(store::clear_local_database_wipe(*db, &error));
    EXPECT_EQ(error, "locked");
    EXPECT_EQ(count(*db, "invoices"), 1);
    EXPECT_EQ(count(*db, "outbox_rejected"), 1);
    EXPECT_EQ(count(*db, "pending_deletes"), 1);
    EXPECT_EQ(store::get_last_seq(*db), 77);
}

// The service accepts the user and password here; it is the local wipe that fails. The sign-in
// must then report failure with the usual text and keep the earlier company's rows and credentials
// together.
TEST_F(LoginTest, FailedWipeRollsBackAndReportsTheSignInAsFailed) {
    {
        auto db = open_db();
        fill_local_data(*db);
        // A trigger that refuses the wipe half-way.
        db->exec("CREATE TRIGGER no_vehicle_delete BEFORE DELETE ON vehicles "
                 "BEGIN SELECT RAISE(ABORT, 'locked'); END;");
    }
    // The stored co-2 differs from clerk's co-1, which is what makes the sign-in attempt the wipe.
    ASSERT_TRUE(creds().save({"", "co-2", "", "", ""}));
    const shell::SignInOutcome r = shell::sign_in(QStringLiteral("clerk"), QStringLiteral("right-pass"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, QStringLiteral("Sign in failed. Check credentials."));

    auto db = open_db();
    EXPECT_EQ(count(*db, "invoice_lines"), 1);  // deleted before the failure, rolled back
    EXPECT_EQ(count(*db, "invoices"), 1);
    EXPECT_EQ(count(*db, "vehicles"), 1);
    EXPECT_EQ(store::get_last_seq(*db), 77);
    EXPECT_EQ(creds().current().company_id, "co-2");  // credentials untouched
    EXPECT_TRUE(creds().current().token.empty());
}

}  // namespace
