// The Sync / Account page against the stand-in service and with no service:
// status text, sign-in with and without an account switch, sign-out, the
// re-pull with its progress window, and the two clearing actions.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include "backoffice/register.h"
#include "backoffice/settings_screen.h"
#include "backoffice/sync_page.h"
#include "backoffice/sync_rejected.h"
#include "store/sync_queue.h"

#include <QTableWidget>
#include <mutex>
#include "cloud/test_server.h"
#include "doc_fixtures.h"
#include "gui_harness.h"
#include "store/settings.h"
#include "sync/client.h"
#include "sync/engine.h"
#include "sync/payloads.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmora::backoffice {
namespace {

using testing::count_rows;
using testing::Doc;
using testing::insert_customer;
using testing::insert_doc;
using testing::insert_line;
using testing::insert_vehicle;
using velmora::testing::click;
using velmora::testing::must_find;
using velmora::testing::set_text;
using velmora::testing::process_events;
using velmora::testing::wait_until;
using Json = nlohmann::ordered_json;

// Forwards to the scripted answers and keeps each question's default.
class DefaultsRecorder final : public ui::Dialogs {
public:
    // Holds a reference and does not own the inner dialogs. A test that installs a recorder has to
    // put the fixture's dialogs back before the recorder goes out of scope, or the program would
    // be left with a dangling pointer.
    explicit DefaultsRecorder(ui::Dialogs& inner) : inner_(inner) {}
    // One entry for each yes/no question, in the order asked; true means that Yes was the default.
    std::vector<bool> defaults;
    void error(QWidget* p, const QString& t, const QString& x) override { inner_.error(p, t, x); }
    void warning(QWidget* p, const QString& t, const QString& x) override { inner_.warning(p, t, x); }
    void info(QWidget* p, const QString& t, const QString& x) override { inner_.info(p, t, x); }
    bool ask_yes_no(QWidget* p, const QString& t, const QString& x, bool default_yes) override {
        defaults.push_back(default_yes);
        return inner_.ask_yes_no(p, t, x, default_yes);
    }
    // This kind of question is given no default by its caller, so it is entered as a default of
    // No.
    bool ask_yes_no_warning(QWidget* p, const QString& t, const QString& x) override {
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

// Tests work on three sides: db_ for what is stored here, a real test server or a FakeCloud for
// the service, and page() for the screen between them. As in the screen's own tests, the app is
// built on first use, so credentials and data can be put in place before.
class SyncPageTest : public velmora::testing::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        register_settings_screen();
        db_ = open_db();
    }
    void TearDown() override {
        // A worker of the page may still be running, and it has to end before the database and the
        // app go. Without has_app(), page() would build an app just to wait for it.
        if (has_app()) page()->wait_background();
        db_.reset();
        GuiTest::TearDown();
    }
    void start_server() {
        server_ = std::make_unique<cloud::TestServer>();
        // The log is filled while the server answers requests, beside the test's own thread, so
        // access to the list goes through the mutex here and in master_calls().
        server_->set_request_log([this](const std::string& line) {
            std::lock_guard<std::mutex> g(log_mu_);
            requests_.push_back(line);
        });
        server_->start();
        company1_ = server_->create_company("shop1", "secret1", "Shop One");
        company2_ = server_->create_company("shop2", "secret2", "Shop Two");
        // Read after start(), when the server has its address.
        set_api_base(server_->base_url());
    }
    sync::LoginResult login(const std::string& u, const std::string& p) {
        // A login needs no earlier token, so it runs with empty credentials and leaves the stored
        // ones as they are. Tests can sign in as somebody else without touching the app's account.
        sync::StaticCredentials none;
        return sync::ApiClient({server_->base_url(), "", ""}, none).api_login(u, p);
    }
    void sign_in_stored(const std::string& u, const std::string& p) {
        const auto r = login(u, p);
        // A failed ASSERT leaves this helper only, not the calling test, which goes on without the
        // credentials.
        ASSERT_TRUE(r.ok) << r.error;
        store_credentials({.token = r.token, .company_id = r.company_id, .company_name = r.company_name,
                           .username = u, .password = p});
    }
    // `n` customers of company `u` on the service, pushed by another device.
    void put_customers_on_server(const std::string& u, const std::string& p, int n) {
        const auto r = login(u, p);
        ASSERT_TRUE(r.ok) << r.error;
        sync::StaticCredentials c({.token = r.token, .company_id = r.company_id});
        Json events = Json::array();
        for (int i = 0; i < n; ++i) {
            store::CustomerFields f{.first_name = "REMOTE" + std::to_string(i)};
            // Each event and each customer gets its own id, so `n` events become `n` separate
            // customers when they are pulled.
            events.push_back({{"event_id", store::new_uuid()}, {"seq", i}, {"entity", "customer"},
                              {"action", "upsert"},
                              {"payload", sync::customer_payload(store::new_uuid(), f.first_name, f)}});
        }
        // Pushed under another device's name, so for this computer they are changes from outside.
        const auto pushed = sync::ApiClient({server_->base_url(), "", ""}, c).api_push("DESKTOP-OTHER", events);
        ASSERT_TRUE(pushed.ok) << pushed.error;
    }
    SettingsScreen* screen() {
        shell::App& a = has_app() ? app() : make_app();
        return dynamic_cast<SettingsScreen*>(a.screen("settings"));
    }
    SyncPage* page() { return screen()->sync_page(); }
    // One row for each kind of company data, so a count of 1 means kept and 0 means cleared. The
    // position 42 is a marker too: it shows whether the sync position was left alone or reset.
    void local_company_data() {
        insert_customer(*db_, "local-c", "LOCAL");
        insert_vehicle(*db_, "local-c", "VIN1", "P1", "2010", "FORD", "F150", "t");
        insert_doc(*db_, Doc{.id = "local-d", .customer_id = "local-c"});
        insert_line(*db_, "local-d", "VIN1", "P1", "2010", "FORD", "F150");
        db_->exec("INSERT INTO accounts (company_name, total_owed, updated_at) VALUES ('FLEET', 10, 't')");
        db_->exec("INSERT INTO account_history (company_name, entry_date, type, amount) VALUES ('FLEET','2024-01-01','CHARGE',10)");
        store::set_last_seq(*db_, 42);
    }

    // The clear runs on the page's worker; its answer is posted back.
    void clear_server_and_wait(SyncPage* p) {
        p->clear_server_data();
        p->wait_background();
        // The worker being done is not enough: its answer waits in the event queue, and until that
        // is handled no box has been recorded.
        velmora::testing::process_events();
    }

    int master_calls() {
        std::lock_guard<std::mutex> g(log_mu_);
        int n = 0;
        // The comparison adds 1 for a request to the master interface and 0 for another.
        for (const auto& l : requests_) n += l.find("/v1/master/") != std::string::npos;
        return n;
    }

    store::DbPtr db_;
    std::mutex log_mu_;
    std::vector<std::string> requests_;
    // Declared after the mutex and the list, so it is destroyed before them and its log callback
    // cannot reach members that are gone.
    std::unique_ptr<cloud::TestServer> server_;
    std::string company1_, company2_;
};

TEST_F(SyncPageTest, StatusTextFollowsTheCredentialsEverywhere) {
    // Stored before page() builds the screen, so the fields and the status start out filled.
    store_credentials({.token = "tok", .company_id = "co", .company_name = "Shop One", .username = "shop1",
                       .password = "pw"});
    SyncPage* p = page();
    EXPECT_EQ(p->status_label()->text(), "✅ Connected  —  Shop One");
    EXPECT_EQ(p->user_entry()->text(), "shop1");
    EXPECT_EQ(p->password_entry()->text(), "pw");
    EXPECT_EQ(p->password_entry()->echoMode(), QLineEdit::Password);
    click(must_find<QPushButton>(p, "_sync_eye"));
    EXPECT_EQ(p->password_entry()->echoMode(), QLineEdit::Normal);

    click(must_find<QPushButton>(p, "_sync_sign_out"));
    EXPECT_EQ(p->status_label()->text(), "⚠️  Not connected");
    // The same text has to reach the status labels elsewhere in the program and not just the one
    // on this page.
    for (QLabel* l : app().status_labels()) EXPECT_EQ(l->text(), "⚠️  Not connected");
    EXPECT_EQ(p->user_entry()->text(), "");
    // Signing out empties the token, the name and the password but leaves the company id. The next
    // sign-in compares with it to decide whether the local data belongs to the same company.
    const auto c = creds().current();
    EXPECT_EQ(c.company_id, "co");  // kept to tell an account switch
    EXPECT_EQ(c.token, "");
    EXPECT_EQ(c.username, "");
    EXPECT_EQ(c.password, "");
}

TEST_F(SyncPageTest, SignInNeedsBothFieldsAndReportsAFailedLogin) {
    SyncPage* p = page();
    // A name of blanks counts as empty. The password is filled in, so the message can only be
    // about the name.
    set_text(p->user_entry(), "  ");
    set_text(p->password_entry(), "x");
    p->sign_in();
    EXPECT_EQ(p->message_label()->text(), "Username and password required.");
    set_text(p->user_entry(), "shop1");
    p->sign_in();  // nothing listens at the address
    // The beginning alone is compared, since the rest is the network's own error text and depends
    // on the system.
    EXPECT_TRUE(p->message_label()->text().startsWith("Login failed: ")) << p->message_label()->text().toStdString();
    EXPECT_EQ(creds().current().token, "");
}

TEST_F(SyncPageTest, SameCompanyKeepsDataAnotherEmptiesItAfterAskingForUnsentChanges) {
    start_server();
    sign_in_stored("shop1", "secret1");
    local_company_data();
    use_engine();
    SyncPage* p = page();

    // The same company again: everything stays.
    set_text(p->password_entry(), "secret1");
    p->sign_in();
    EXPECT_EQ(p->message_label()->text(), "");
    // The invoice and the position 42 are both still there: signing in again to the same company
    // neither empties the data nor starts the pull over.
    EXPECT_EQ(count_rows(*db_, "invoices"), 1);
    EXPECT_EQ(store::get_last_seq(*db_), 42);

    // Signed out, then another company: one change is still queued and
    // cannot be pushed without a token. The question defaults to No.
    p->sign_out();
    // Queued after the sign-out, so there is no token with which the page could push it before the
    // switch.
    sync::enqueue(*db_, "customer", "upsert", Json{{"customer_id", "local-c"}});
    DefaultsRecorder rec(dialogs());
    // The scripted dialogs still give the answers; the recorder stands in front of them to note
    // the default.
    ui::set_dialogs(&rec);
    dialogs().queue_yes_no(false);
    set_text(p->user_entry(), "shop2");
    set_text(p->password_entry(), "secret2");
    p->sign_in();
    // Exactly one question, with No as its default, so pressing Enter by habit does not throw the
    // change away.
    ASSERT_EQ(rec.defaults, std::vector<bool>{false});
    EXPECT_EQ(dialogs().calls_of("yes_no")[0].text,
              "1 change has not reached the server yet and will be lost.\nContinue anyway?");
    // No ends the sign-in before anything happens: the data stays, and the new company's token is
    // not stored either.
    EXPECT_EQ(count_rows(*db_, "invoices"), 1);
    EXPECT_EQ(creds().current().token, "");

    // Put on the service before the second try, so the first pull of the new company has three
    // customers to bring.
    put_customers_on_server("shop2", "secret2", 3);
    dialogs().queue_yes_no(true);
    // The name and password typed before are still in the fields, so the second try needs no new
    // input.
    p->sign_in();
    EXPECT_EQ(creds().current().company_id, company2_);
    EXPECT_EQ(p->status_label()->text(), "✅ Connected  —  Shop Two");
    // The customers table is not in this list, because the pull that starts at once fills it
    // again.
    for (const char* t : {"invoice_lines", "invoices", "vehicles", "outbox"}) EXPECT_EQ(count_rows(*db_, t), 0) << t;
    // The old company's accounts never become the new one's.
    EXPECT_EQ(count_rows(*db_, "accounts"), 0);
    EXPECT_EQ(count_rows(*db_, "account_history"), 0);
    EXPECT_NE(store::get_setting(*db_, "services", "x"), "");  // settings stay
    // The first pull of the new company runs at once, with its progress.
    EXPECT_TRUE(p->pulling());
    ASSERT_TRUE(wait_until([&] { return !p->pulling(); }, 15000));
    EXPECT_EQ(count_rows(*db_, "customers"), 3);
    // The position now comes from the new company's events; the old 42 would have made the pull
    // skip them.
    EXPECT_GT(store::get_last_seq(*db_), 0);
    // The recorder ends with this test body, while TearDown still works with the page.
    ui::set_dialogs(&dialogs());
}

TEST_F(SyncPageTest, RePullNeedsATokenAndSaysErrorWhenTheServiceIsDown) {
    use_engine();
    SyncPage* p = page();
    // Without a token the error comes first and no question is asked.
    p->force_repull();
    ASSERT_EQ(dialogs().calls_of("error").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("error")[0].title, "Not signed in");
    EXPECT_EQ(dialogs().calls_of("error")[0].text, "Sign in first.");
    EXPECT_TRUE(dialogs().calls_of("yes_no").empty());

    // Stored while the page is already open: the next call has to see the present credentials, not
    // those from when the page was built.
    store_credentials({.token = "tok", .company_id = "co", .company_name = "Shop", .username = "u", .password = "p"});
    dialogs().clear();
    dialogs().queue_yes_no(false);
    p->force_repull();
    // After No the download is not started at all.
    EXPECT_FALSE(p->pulling());
    ASSERT_EQ(dialogs().calls_of("yes_no").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("yes_no")[0].title, "Re-pull All from Server");
    EXPECT_EQ(dialogs().calls_of("yes_no")[0].text,
              "This will reset your sync position to zero and re-download every invoice and customer from the "
              "server.\n\nExisting local data will be overwritten with server data.\n\nContinue?");

    dialogs().queue_yes_no(true);
    p->force_repull();
    // The re-pull runs in the background, so the test waits for its end; a service that cannot be
    // reached has to end it too.
    ASSERT_TRUE(wait_until([&] { return !p->pulling(); }, 20000));
    // A failed download must not show the box that says it is complete.
    EXPECT_TRUE(dialogs().calls_of("info").empty());
    ASSERT_EQ(dialogs().calls_of("error").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("error")[0].title, "Error");
}

TEST_F(SyncPageTest, RePullDownloadsEverythingAndShowsProgress) {
    start_server();
    sign_in_stored("shop1", "secret1");
    put_customers_on_server("shop1", "secret1", 25);
    store::set_last_seq(*db_, 1000);  // a position past everything: only a pull from 0 finds them
    use_engine();
    SyncPage* p = page();
    // The engine's own passes stop here, so they do not pull beside the re-pull whose count is
    // checked below.
    engine()->stop();
    dialogs().queue_yes_no(true);
    p->force_repull();
    // Still pulling when the call returns: the download does not hold up the window, and its
    // progress can be seen meanwhile.
    ASSERT_TRUE(p->pulling());
    ASSERT_NE(p->progress_dialog(), nullptr);
    EXPECT_TRUE(p->progress_dialog()->isVisible());
    ASSERT_TRUE(wait_until([&] { return !p->pulling(); }, 15000));
    // The count is of events; there is one for each of the 25 customers.
    EXPECT_EQ(p->last_progress(), "Downloading from the server: 25 events applied so far");
    ASSERT_EQ(dialogs().calls_of("info").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("info")[0].title, "Done");
    EXPECT_EQ(dialogs().calls_of("info")[0].text, "Re-pull complete. All server data has been downloaded.");
    EXPECT_EQ(count_rows(*db_, "customers"), 25);
    // The progress window may close a little after the pull has ended, so its end is waited for
    // separately.
    EXPECT_TRUE(wait_until([&] { return p->progress_dialog() == nullptr; }, 2000));
}

TEST_F(SyncPageTest, ClearLocalDatabaseEmptiesEveryListedTableAndRenewsTheDeviceId) {
    start_server();
    sign_in_stored("shop1", "secret1");
    local_company_data();
    sync::enqueue(*db_, "customer", "upsert", Json{{"customer_id", "local-c"}});
    store::set_setting(*db_, "device_id", "DESKTOP-OLD");
    use_engine();
    SyncPage* p = page();
    engine()->stop();
    // stop() asks the loop to end and join() waits until it has. After that the queued change can
    // only leave through the clear itself.
    engine()->join();

    dialogs().queue_yes_no(false);
    p->clear_local_database();
    ASSERT_EQ(dialogs().calls_of("yes_no").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("yes_no")[0].title, "Clear Local Database");
    EXPECT_EQ(dialogs().calls_of("yes_no")[0].text,
              "This will delete ALL local invoices, customers, and accounts from THIS computer only.\n\nServer "
              "data is NOT affected.\n\nContinue?");
    // After No the local data is still there.
    EXPECT_EQ(count_rows(*db_, "invoices"), 1);

    // The queued change is pushed first, so nothing is asked about it.
    dialogs().clear();
    dialogs().queue_yes_no(true);
    p->clear_local_database();
    // One question, the general one: the push emptied the queue, so there was no loss to ask
    // about.
    EXPECT_EQ(dialogs().calls_of("yes_no").size(), 1u);
    ASSERT_EQ(dialogs().calls_of("info").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("info")[0].title, "Done");
    EXPECT_EQ(dialogs().calls_of("info")[0].text, "Local database cleared.");
    for (const char* t : {"invoice_lines", "invoices", "vehicles", "customers", "accounts", "account_history",
                          "outbox", "sync_state"})
        EXPECT_EQ(count_rows(*db_, t), 0) << t;
    // Neither the old id nor an empty one, so this computer has a new identity for the service.
    EXPECT_NE(store::get_setting(*db_, "device_id"), "DESKTOP-OLD");
    EXPECT_NE(store::get_setting(*db_, "device_id"), "");
    EXPECT_EQ(creds().current().company_id, company1_);  // signed in as before
    // With sync_state empty the position reads as 0, so the next pull starts from the beginning.
    EXPECT_EQ(store::get_last_seq(*db_), 0);
}

TEST_F(SyncPageTest, ClearLocalDatabaseAsksWhenChangesCannotBePushedDefaultNo) {
    local_company_data();
    sync::enqueue(*db_, "customer", "upsert", Json{{"customer_id", "local-c"}});
    // Two entries for the same customer still count as two changes in the question below.
    sync::enqueue(*db_, "customer", "upsert", Json{{"customer_id", "local-c"}});
    use_engine();  // nothing listens at the service address
    SyncPage* p = page();
    DefaultsRecorder rec(dialogs());
    ui::set_dialogs(&rec);
    // The answers are used in the order queued: Yes to clearing, then No to losing the unsent
    // changes.
    dialogs().queue_yes_no(true);
    dialogs().queue_yes_no(false);
    p->clear_local_database();
    // The first question offers Yes. The second, asked because the push failed, offers No.
    ASSERT_EQ(rec.defaults, (std::vector<bool>{true, false}));
    EXPECT_EQ(dialogs().calls_of("yes_no")[1].text,
              "2 changes have not reached the server yet and will be lost.\nContinue anyway?");
    // The second No stops the clear as a whole: the queue and the invoices are both untouched.
    EXPECT_EQ(count_rows(*db_, "outbox"), 2);
    EXPECT_EQ(count_rows(*db_, "invoices"), 1);
    EXPECT_TRUE(dialogs().calls_of("info").empty());
    ui::set_dialogs(&dialogs());
}

TEST_F(SyncPageTest, ClearServerDataNeedsAUserAndAsksBeforeAnyCall) {
    start_server();
    SyncPage* p = page();
    // Nobody is signed in yet, so there is no account to clear and an error is shown.
    p->clear_server_data();
    ASSERT_EQ(dialogs().calls_of("error").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("error")[0].title, "Not signed in");
    sign_in_stored("shop1", "secret1");
    dialogs().queue_yes_no(false);
    p->clear_server_data();
    ASSERT_EQ(dialogs().calls_of("yes_no").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("yes_no")[0].title, "Clear Test Data");
    EXPECT_EQ(dialogs().calls_of("yes_no")[0].text,
              "This will permanently delete ALL invoices and customers for 'shop1' from the server.\n\nYour "
              "invoice number sequence will be preserved so the next real invoice continues from where it left "
              "off.\n\nYour LOCAL database on this computer will NOT be affected — you can clear that "
              "separately.\n\nContinue?");
    dialogs().queue_yes_no(true);
    // The general question is answered with Yes, so the password prompt is the last point at which
    // the clerk can back out.
    dialogs().queue_text(std::nullopt);  // the master password prompt cancelled
    p->clear_server_data();
    // Checked in the server's own request log: neither the refusal nor the cancelled prompt let a
    // master request out.
    EXPECT_EQ(master_calls(), 0);
    ASSERT_EQ(dialogs().calls_of("text").size(), 1u);
}

TEST_F(SyncPageTest, ClearServerDataWithTheMasterPassword) {
    start_server();
    sign_in_stored("shop1", "secret1");
    put_customers_on_server("shop1", "secret1", 4);
    // With the master name stored, the prompt asks for the password alone.
    store::set_setting(*db_, "master_username", "master");
    // Put in place to show at the end that clearing the service leaves this computer's rows and
    // position alone.
    local_company_data();
    SyncPage* p = page();

    dialogs().queue_yes_no(true);
    // A wrong password is turned down by the service: one error box, and no box saying that
    // anything was cleared.
    dialogs().queue_text(QStringLiteral("wrong"));
    clear_server_and_wait(p);
    ASSERT_EQ(dialogs().calls_of("error").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("error")[0].title, "Error");
    EXPECT_TRUE(dialogs().calls_of("info").empty());

    dialogs().queue_yes_no(true);
    dialogs().queue_text(QStringLiteral("master-pass"));
    clear_server_and_wait(p);
    ASSERT_EQ(dialogs().calls_of("info").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("info")[0].title, "Done");
    // Four events are the four customers pushed above. No invoice was pushed, so the next number
    // is still 1.
    EXPECT_EQ(dialogs().calls_of("info")[0].text.toStdString(), "Server cleared.\nEvents deleted: 4\nInvoice sequence: preserved (next #1)");
    EXPECT_EQ(count_rows(*db_, "invoices"), 1);  // this computer is not touched
    EXPECT_EQ(store::get_last_seq(*db_), 42);

    // Signed in as the master account itself: its stored password, no prompt.
    sign_in_stored("master", "master-pass");
    dialogs().clear();
    dialogs().queue_yes_no(true);
    clear_server_and_wait(p);
    EXPECT_TRUE(dialogs().calls_of("text").empty());
    // One box of either kind: the point is that no password is asked for, not how the service
    // answers for this account.
    EXPECT_EQ(dialogs().calls_of("error").size() + dialogs().calls_of("info").size(), 1u);
}

// The service holds the page's calls: the window goes on meanwhile, and an
// answer arriving after the window closed shows nothing.
TEST_F(SyncPageTest, RePullEndingAfterTheWindowClosedShowsNoBox) {
    velmora::testing::FakeCloud cloud;
    set_api_base(cloud.base_url());
    store_credentials({.token = "tok", .company_id = "co", .company_name = "Shop", .username = "u", .password = "p"});
    use_engine();
    SyncPage* p = page();
    engine()->stop();
    // With the loop ended, the held request below can only be the re-pull's own.
    engine()->join();
    // Set up before the re-pull starts, or its answer could come back before the window is closed.
    cloud.hold("/v1/sync/pull/");
    dialogs().queue_yes_no(true);
    p->force_repull();
    // Makes sure that the request is out before the window closes; otherwise the test might close
    // it with nothing under way.
    ASSERT_TRUE(cloud.wait_held("/v1/sync/pull/"));
    ASSERT_TRUE(p->pulling());

    app()._on_close();
    cloud.release("/v1/sync/pull/");
    p->wait_background();
    // The progress window still has to go away after closing, although no result is shown.
    EXPECT_TRUE(wait_until([&] { return p->progress_dialog() == nullptr; }, 2000));
    EXPECT_FALSE(p->pulling());
    EXPECT_TRUE(dialogs().calls_of("info").empty());
    EXPECT_TRUE(dialogs().calls_of("error").empty());
}

TEST_F(SyncPageTest, ClearServerDataRunsOffTheInterfaceThreadWithItsButtonWaiting) {
    velmora::testing::FakeCloud cloud;
    set_api_base(cloud.base_url());
    store_credentials({.token = "tok", .company_id = "co", .company_name = "Shop", .username = "shop1",
                       .password = "p"});
    store::set_setting(*db_, "master_username", "master");
    SyncPage* p = page();
    auto* b = must_find<QPushButton>(p, "_sync_clear_server");
    // The click returns while the service still holds the answer.
    auto start_clear = [&] {
        // The hold is set again on each start, since the first one was released. Waiting until the
        // call is held proves that the click came back without its answer.
        cloud.hold("/v1/master/");
        dialogs().queue_yes_no(true);
        dialogs().queue_text(QStringLiteral("master-pass"));
        click(b);
        return cloud.wait_held("/v1/master/");
    };
    // Counts results of both kinds, so "no box" below covers success and failure alike.
    auto boxes = [&] { return dialogs().calls_of("info").size() + dialogs().calls_of("error").size(); };

    ASSERT_TRUE(start_clear());
    // The button stays off while the call is out, which keeps the clerk from starting a second
    // clear.
    EXPECT_FALSE(b->isEnabled());
    EXPECT_EQ(boxes(), 0u);
    p->clear_server_data();  // a second clear while the first is out asks nothing
    EXPECT_EQ(dialogs().calls_of("yes_no").size(), 1u);
    cloud.release("/v1/master/");
    // The button comes back when the page has handled the answer, so the result box can be checked
    // from here on.
    ASSERT_TRUE(wait_until([&] { return b->isEnabled(); }));
    ASSERT_EQ(dialogs().calls_of("info").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("info")[0].text,
              "Server cleared.\nEvents deleted: 3\nInvoice sequence: preserved (next #8)");
    // One request in total: the second attempt was dropped on this side and did not reach the
    // service.
    EXPECT_EQ(cloud.calls("/v1/master/company/shop1/events"), 1);

    dialogs().clear();
    ASSERT_TRUE(start_clear());
    app()._on_close();
    cloud.release("/v1/master/");
    p->wait_background();
    // Gives an answer posted by the worker its chance to show a box; without this the check for
    // none would prove nothing.
    velmora::testing::process_events();
    // The second clear did reach the service. Closing the window suppresses the box, not the
    // request.
    EXPECT_EQ(cloud.calls("/v1/master/company/shop1/events"), 2);
    EXPECT_EQ(boxes(), 0u);
}

TEST_F(SyncPageTest, RefusedChangesAreCountedListedAndQueuedAgain) {
    insert_customer(*db_, "c1", "ANN");
    // This customer has a row in the database, while the next one, "gone", has none. That
    // difference decides below which change can be queued again.
    sync::enqueue(*db_, "customer", "upsert", Json{{"customer_id", "c1"}, {"name", "ANN"}});
    sync::enqueue(*db_, "customer", "upsert", Json{{"customer_id", "gone"}, {"name", "BOB GONE"}});
    // A refused change leaves the outbox, so the smallest id in the second pass is the second
    // change.
    for (int i = 0; i < 2; ++i)
        store::reject_outbox_event(*db_, db_->execAndGet("SELECT MIN(id) FROM outbox").getInt64(), 422,
                                   R"({"error":"bad"})");
    SyncPage* p = page();
    EXPECT_EQ(p->rejected_label()->text(), "2 changes were refused by the server.");
    RejectedEventsDialog* d = p->show_rejected();
    ASSERT_EQ(d->table()->rowCount(), 2);
    process_events();
    velmora::testing::expect_table_style(d->table());
    d->table()->selectAll();
    // The result is the number of changes put back. The other one has no stored row to be built
    // from, so it stays in the list and is named in a warning.
    EXPECT_EQ(d->queue_selected_again(), 1);  // the one whose customer is gone stays
    ASSERT_EQ(dialogs().calls_of("warning").size(), 1u);
    EXPECT_TRUE(dialogs().calls_of("warning")[0].text.contains("Customer BOB GONE: "))
        << dialogs().calls_of("warning")[0].text.toStdString();
    EXPECT_EQ(d->table()->rowCount(), 1);
    EXPECT_EQ(count_rows(*db_, "outbox"), 1);
    const Json payload = Json::parse(db_->execAndGet("SELECT payload FROM outbox").getString());
    // The refused payload had no first_name, so this value can only come from the customers table.
    EXPECT_EQ(payload["first_name"], "ANN");  // built anew from the stored row
    d->accept();
    // Closing the list brings the page's count up to date, here with the singular wording.
    EXPECT_EQ(p->rejected_label()->text(), "1 change was refused by the server.");
}

TEST_F(SyncPageTest, PushesRefusedAsAWholeAreCountedWhileTheChangesStayQueued) {
    velmora::testing::FakeCloud cloud;
    // The whole request is refused, not single events in it, so no one change can be blamed and
    // set aside.
    cloud.set_push_answer(400, R"({"error":"unknown device_id"})");
    set_api_base(cloud.base_url());
    store_credentials({.token = "tok", .company_id = "co", .company_name = "Shop One", .username = "shop1",
                       .password = "pw"});
    use_engine();
    SyncPage* p = page();
    // The loop's passes stop here; with nothing queued they pushed nothing.
    engine()->stop();
    engine()->join();
    // The screen is shown before the check, because a label on a hidden screen counts as not
    // visible whatever its own state.
    app().show_screen("settings");
    EXPECT_FALSE(p->request_refused_label()->isVisible());

    sync::enqueue(*db_, "customer", "upsert", Json{{"customer_id", "c1"}});
    // _flush() answers false when its push was refused. Two passes make the count of 2 in the text
    // below.
    for (int pass = 0; pass < 2; ++pass) EXPECT_FALSE(engine()->_flush());
    // Leaving and coming back makes the page read the engine's count again.
    app().show_screen("doc_list");
    app().show_screen("settings");
    EXPECT_TRUE(p->request_refused_label()->isVisible());
    EXPECT_EQ(p->request_refused_label()->text().toStdString(),
              "The server refused 2 pushes as a whole (last: HTTP 400 {\"error\":\"unknown device_id\"}); "
              "nothing was set aside, the changes stay queued and are sent again.");
    EXPECT_EQ(p->rejected_label()->text().toStdString(), "0 changes were refused by the server.");
    // The change is still in the queue after both refusals, ready for the next push.
    EXPECT_EQ(count_rows(*db_, "outbox"), 1);
}

// Each refused change names its record (kind, number or name) and what the
// service answered, read from the change as it was sent.
TEST_F(SyncPageTest, RefusedChangesNameTheirRecordAndTheServicesAnswer) {
    // The first five fields go into the queue and the refusal, the last three are the texts
    // expected in the list.
    struct Case {
        const char* entity;
        const char* action;
        Json payload;
        int status;
        const char* answer;
        const char* kind;  // the row as shown
        const char* record;
        const char* shown_answer;
    };
    // Number 0 is shown as PENDING, status ESTIMATE changes the kind, and 12550 cents become
    // $125.50. Of a JSON answer the error, detail or message text is shown; plain text loses its
    // line break, and an empty answer leaves the status alone. A pair the list has no words for
    // appears as "vehicle / merge".
    const Case cases[] = {
        {"invoice", "upsert", {{"invoice_number", 1042}, {"customer_name", "ANN LEE"}, {"status", "PAID"}}, 422,
         R"({"success":false,"error":"invoice_number out of range"})", "Invoice", "1042 — ANN LEE",
         "422 — invoice_number out of range"},
        {"invoice", "upsert", {{"invoice_number", 0}, {"first_name", "BOB"}, {"last_name", "RAY"}, {"status", "ESTIMATE"}},
         400, R"({"detail":"bad date"})", "Estimate", "PENDING — BOB RAY", "400 — bad date"},
        {"invoice_item", "upsert", {{"name", "Smog Test"}, {"plate", "7ABC123"}}, 409, "conflict\n", "Invoice line",
         "Smog Test — 7ABC123", "409 — conflict"},
        {"customer", "upsert", {{"name", ""}, {"company_name", "ACME FLEET"}}, 403, "", "Customer", "ACME FLEET", "403"},
        {"service", "delete", {{"service_id", "s1"}, {"name", "Retest"}}, 422, R"({"message":"in use"})",
         "Service (deleted)", "Retest", "422 — in use"},
        {"service", "upsert", {{"service_id", "s2"}}, 422, R"({"error":"name missing"})", "Service", "(no name)",
         "422 — name missing"},
        {"vehicle", "merge", {{"vin", "1HGCM"}}, 404, "Not Found", "vehicle / merge", "(no name)", "404 — Not Found"},
        // A service that does not know fleet accounts refuses them.
        {"account", "upsert", {{"company_name", "ACME FLEET"}}, 400, R"({"error":"unknown entity 'account'"})",
         "Fleet account", "ACME FLEET", "400 — unknown entity 'account'"},
        {"account_payment", "upsert", {{"payment_id", "p1"}, {"account_name", "ACME FLEET"}, {"amount_cents", 12550}},
         400, R"({"error":"unknown entity 'account_payment'"})", "Account payment", "ACME FLEET — $125.50",
         "400 — unknown entity 'account_payment'"},
    };
    for (const Case& c : cases) {
        sync::enqueue(*db_, c.entity, c.action, c.payload);
        // The largest id is the change queued one line above, so each refusal meets its own case.
        store::reject_outbox_event(*db_, db_->execAndGet("SELECT MAX(id) FROM outbox").getInt64(), c.status, c.answer);
    }
    // The page is built here, after the refusals are stored, so the list finds them on opening.
    RejectedEventsDialog* d = page()->show_rejected();
    QTableWidget* t = d->table();
    ASSERT_EQ(t->rowCount(), static_cast<int>(std::size(cases)));
    const char* const headings[] = {"Kind", "Record", "Refused at", "Answer"};
    for (int col = 0; col < 4; ++col) EXPECT_EQ(t->horizontalHeaderItem(col)->text().toStdString(), headings[col]);
    // Rows stand in the order in which the changes were refused, so a row number is also the index
    // of its case.
    for (int r = 0; r < t->rowCount(); ++r) {
        const Case& c = cases[r];
        EXPECT_EQ(t->item(r, 0)->text().toStdString(), c.kind) << c.entity;
        EXPECT_EQ(t->item(r, 1)->text().toStdString(), c.record) << c.entity;
        // The time depends on when the test runs, so it only has to be filled in.
        EXPECT_FALSE(t->item(r, 2)->text().isEmpty()) << c.entity;
        EXPECT_EQ(t->item(r, 3)->text().toStdString(), c.shown_answer) << c.entity;
    }
    d->accept();
}

}  // namespace
}  // namespace velmora::backoffice
