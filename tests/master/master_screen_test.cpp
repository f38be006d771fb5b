// The dashboard and the company window, driven as the operator would,
// against the stand-in service.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>

#include <mutex>

#include "cloud/test_server.h"
#include "gui_harness.h"
#include "master/company_window.h"
#include "master/create_account_dialog.h"
#include "master/master_calls.h"
#include "master/master_screen.h"
#include "master/register.h"
#include "store/settings.h"
#include "sync/client.h"

namespace velmora::master {
namespace {

using velmora::testing::click;
using velmora::testing::find;
using velmora::testing::must_find;
using velmora::testing::press_key;
using velmora::testing::process_events;
using velmora::testing::set_text;
using velmora::testing::wait_until;
using Json = nlohmann::ordered_json;

// Fixture that runs the service on a local address with two shop accounts and points the program
// at it. Tests store credentials first and then make the app. The screens use the shared master
// client, while admin_ is a second client with which a test can prepare or check the service
// behind the screens' back. Each answered request leaves a line in log_, so tests can also prove
// that nothing was sent.
class MasterScreenTest : public velmora::testing::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        register_master_screen();
        // Set before the server starts, so that no request is missed. The callback and the test
        // may be on different threads, hence the lock here and in requests().
        server_.set_request_log([this](const std::string& line) {
            std::lock_guard<std::mutex> g(mu_);
            log_.push_back(line);
        });
        server_.start();
        server_.create_company("shop_a", "secret-a", "Alpha Smog");
        server_.create_company("shop_b", "secret-b", "Bravo Auto");
        set_api_base(server_.base_url());
        set_master_client(std::make_shared<sync::MasterClient>(sync::ApiConfig{server_.base_url(), "", ""}));
        admin_ = std::make_unique<sync::MasterClient>(sync::ApiConfig{server_.base_url(), "", ""});
        // This setting names the one account that may use the dashboard. It is compared with the
        // signed-in user name.
        store::set_setting(*open_db(), "master_username", "master");
    }
    // The order matters. Calls still out are waited for first, then the events run so that their
    // results are handled while the windows exist. Only then does the base class tear down, and
    // the shared client goes last.
    void TearDown() override {
        EXPECT_TRUE(wait_master_calls());
        process_events();
        GuiTest::TearDown();
        set_master_client(nullptr);
    }

    // Stores a name and password without asking the service, so a wrong password goes unnoticed
    // until the next call. The token is left empty.
    void sign_in_as(const std::string& user, const std::string& pw) {
        store_credentials({.token = "", .company_id = "c", .company_name = "", .username = user, .password = pw});
    }
    sync::MasterCredentials master() const { return {"master", "master-pass"}; }

    // Requests the service answered whose log line holds `part`.
    int requests(const std::string& part) {
        std::lock_guard<std::mutex> g(mu_);
        int n = 0;
        // Counts lines, not hits within a line. A line holds method, path and status, so a blank
        // after the path keeps "GET /v1/master/companies " from matching a longer path, and
        // "/notes 200" counts only calls that succeeded.
        for (const auto& l : log_) n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    // Documents pushed by the shop itself: (date, cents, estimate).
    void push(const std::string& user, const std::string& pw,
              const std::vector<std::tuple<std::string, int, bool>>& docs) {
        // The shop gets credentials and a client of its own, so the account stored for the app
        // stays as it is.
        sync::StaticCredentials creds({"", "", "", user, pw});
        sync::ApiClient shop({server_.base_url(), "", ""}, creds);
        Json events = Json::array();
        for (const auto& [date, cents, estimate] : docs) {
            // pushed_ runs on across calls within a test, so ids such as "shop_a-1" and "shop_a-2"
            // never repeat there, and neither do the event ids built from them.
            const std::string id = user + "-" + std::to_string(++pushed_);
            // An estimate goes out without customer name and payment method and is not finalized.
            // The documents window later shows those gaps as dashes.
            Json p = {{"invoice_id", id}, {"invoice_number", 0}, {"customer_id", "c1"},
                      {"customer_name", estimate ? "" : "ANN LEE"}, {"invoice_date", date},
                      {"plate", "8ABC123"}, {"amount_cents", cents},
                      {"payment_method", estimate ? "" : "CASH"},
                      {"status", estimate ? "ESTIMATE" : "PAID"}, {"finalized", !estimate}};
            // seq is the number of events already in the list, so it runs 0, 1, 2.
            events.push_back({{"event_id", "ev-" + id}, {"seq", events.size()}, {"entity", "invoice"},
                              {"action", "upsert"}, {"payload", p}});
        }
        // ASSERT leaves only this helper. A test goes on after a failed push, though it is marked
        // as failed.
        ASSERT_TRUE(shop.api_push("DESKTOP-9", events).ok);
    }

    MasterScreen* dashboard() { return dynamic_cast<MasterScreen*>(app().screen("master")); }

    // Makes the app, shows the dashboard and waits for its first load. The master's credentials
    // must be stored before this, since without them the dashboard fetches nothing and the wait
    // runs out. Rows are waited for as well, so a first load that ended in failure does not pass.
    MasterScreen* open_dashboard() {
        make_app();
        app().show_screen("master");
        MasterScreen* s = dashboard();
        EXPECT_NE(s, nullptr);
        if (!s) return nullptr;
        EXPECT_TRUE(wait_until([s] { return !s->refreshing() && s->model()->rowCount() > 0; }));
        return s;
    }

    // Finds a row by user name, so that tests do not depend on the order of the list. It gives -1
    // when the company is not shown, which the delete test waits for.
    int row_of(MasterScreen* s, const std::string& user) {
        for (int r = 0; r < s->model()->rowCount(); ++r)
            if (s->company_at(r) && s->company_at(r)->username == user) return r;
        return -1;
    }

    // Selects the company's row first, because the screen opens the window for the selected row.
    // Callers keep the result in a QPointer: the window is destroyed when it closes, and the
    // pointer then turns null by itself.
    CompanyWindow* open_company(MasterScreen* s, const std::string& user) {
        const int r = row_of(s, user);
        EXPECT_GE(r, 0) << user;
        s->table()->selectRow(r);
        return dynamic_cast<CompanyWindow*>(s->_master_open_company());
    }

    // The labels have the same names in each card, so the card is found first and the label looked
    // up inside it. A missing card gives an empty text and a failed check.
    QString card_value(MasterScreen* s, int i) {
        auto* card = must_find<QGroupBox>(s, QStringLiteral("_m_card_%1").arg(i));
        return card ? must_find<QLabel>(card, QStringLiteral("_m_card_value"))->text() : QString();
    }
    QString card_sub(MasterScreen* s, int i) {
        auto* card = must_find<QGroupBox>(s, QStringLiteral("_m_card_%1").arg(i));
        return card ? must_find<QLabel>(card, QStringLiteral("_m_card_sub"))->text() : QString();
    }

    // The lock and the log stand before the server, so they are destroyed after it and its log
    // callback never outlives them.
    std::mutex mu_;
    std::vector<std::string> log_;
    cloud::TestServer server_;
    std::unique_ptr<sync::MasterClient> admin_;
    int pushed_ = 0;
};

// The month by the computer's clock. The dashboard's "This Month" card shows figures the service
// works out for the current month, while the company window goes by the fixed clock in March 2024,
// so documents meant for the card need this date.
std::string real_month() {
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM")).toStdString();
}

// Tries a shop account, the master's name in another case, and an empty setting before the real
// master. A new app is made for each, since the test reads is_master() from a freshly made app.
TEST_F(MasterScreenTest, OnlyTheConfiguredMasterAccountReachesIt) {
    sign_in_as("shop_a", "secret-a");
    make_app();
    EXPECT_FALSE(app().is_master());
    EXPECT_EQ(find<QPushButton>(app().screen_frame("doc_list"), QStringLiteral("_dl_btn_admin")), nullptr);
    app().show_screen("master");
    // Gives a fetch that should not happen the time to be sent; without it the count of 0 below
    // would prove little.
    process_events(300);
    // A shop can be brought to this screen, but the dashboard part stays hidden and no master
    // request leaves.
    EXPECT_FALSE(must_find<QWidget>(dashboard(), QStringLiteral("_m_dashboard"))->isVisible());
    EXPECT_EQ(requests("/v1/master/"), 0);
    destroy_app();

    // The same name in another case is another account; an empty setting
    // names nobody.
    sign_in_as("Master", "master-pass");
    EXPECT_FALSE(make_app().is_master());
    destroy_app();
    store::set_setting(*open_db(), "master_username", "");
    sign_in_as("master", "master-pass");
    EXPECT_FALSE(make_app().is_master());
    destroy_app();

    store::set_setting(*open_db(), "master_username", "master");
    EXPECT_TRUE(make_app().is_master());
    // The same button was missing for the shop account above. Here it is there and leads to the
    // screen.
    auto* admin = must_find<QPushButton>(app().screen_frame("doc_list"), QStringLiteral("_dl_btn_admin"));
    ASSERT_NE(admin, nullptr);
    click(admin);
    EXPECT_EQ(app().current_screen(), "master");
    EXPECT_TRUE(must_find<QWidget>(dashboard(), QStringLiteral("_m_dashboard"))->isVisible());
}

// Two invoices and one estimate in the current month, and one suspended shop, give each card a
// figure that can be worked out by hand.
TEST_F(MasterScreenTest, DashboardFetchesOffTheInterfaceThreadAndRendersTogether) {
    push("shop_a", "secret-a", {{real_month() + "-01", 6500, false}, {real_month() + "-02", 4025, false},
                                {real_month() + "-02", 9900, true}});
    ASSERT_TRUE(admin_->master_set_suspended(master(), "shop_b", true).ok);
    sign_in_as("master", "master-pass");
    make_app();
    app().show_screen("master");
    MasterScreen* s = dashboard();
    ASSERT_NE(s, nullptr);
    // The fetch is out: the window answers, its buttons wait.
    EXPECT_TRUE(s->refreshing());
    auto* refresh = must_find<QPushButton>(s, QStringLiteral("_m_btn_refresh"));
    auto* go = must_find<QPushButton>(s, QStringLiteral("_m_btn_go"));
    EXPECT_FALSE(refresh->isEnabled());
    EXPECT_FALSE(go->isEnabled());
    EXPECT_EQ(s->model()->rowCount(), 0);
    // click() on a disabled button does nothing in Qt. Return in the search field takes another
    // path, which does not depend on the button's state, so a refresh already running has to hold
    // it back.
    go->click();  // a press on the disabled button
    press_key(s->search_entry(), Qt::Key_Return);
    ASSERT_TRUE(wait_until([s] { return !s->refreshing(); }));
    EXPECT_TRUE(refresh->isEnabled());
    // Companies and revenue come from two requests but appear together, once refreshing() has
    // ended.
    EXPECT_EQ(requests("GET /v1/master/companies "), 1);  // the extra presses sent nothing
    EXPECT_EQ(requests("GET /v1/master/revenue "), 1);

    ASSERT_EQ(s->model()->rowCount(), 3);  // the master's own company too
    EXPECT_EQ(card_value(s, 0), QStringLiteral("3"));
    EXPECT_EQ(card_sub(s, 0), QStringLiteral("2 active this week"));  // the master and shop_a
    // All documents count here, the estimate too. The month's card below leaves it out: 2
    // invoices, 6500 + 4025 = 10525 cents, and the estimate's 9900 are not in the revenue.
    EXPECT_EQ(card_value(s, 1), QStringLiteral("3"));
    EXPECT_EQ(card_value(s, 2), QStringLiteral("2"));
    EXPECT_EQ(card_sub(s, 2), QStringLiteral("$105.25 revenue"));
    EXPECT_EQ(card_value(s, 3), QStringLiteral("1"));
    const int b = row_of(s, "shop_b");
    ASSERT_GE(b, 0);
    const QModelIndex name = s->model()->index(b, 0);
    EXPECT_EQ(name.data().toString(), QStringLiteral("Bravo Auto"));
    EXPECT_EQ(s->model()->index(b, 3).data().toString(), QStringLiteral("🔴 Suspended"));
    EXPECT_EQ(name.data(Qt::BackgroundRole).value<QBrush>().color(), QColor("#ffe0e0"));
    EXPECT_EQ(name.data(Qt::ForegroundRole).value<QBrush>().color(), QColor("#c0392b"));
    // The company's own total includes the estimate as well, so it is 3 and not 2.
    EXPECT_EQ(s->model()->index(row_of(s, "shop_a"), 2).data().toString(), QStringLiteral("3"));

    // Search, Return, Clear.
    set_text(s->search_entry(), QStringLiteral("  alpha "));
    // "  alpha " finds "Alpha Smog", so blanks around the text and its case do not matter.
    press_key(s->search_entry(), Qt::Key_Return);
    ASSERT_TRUE(wait_until([s] { return !s->refreshing() && s->model()->rowCount() == 1; }));
    EXPECT_EQ(s->company_at(0)->username, "shop_a");
    EXPECT_EQ(card_value(s, 0), QStringLiteral("3"));  // the figures cover every company
    // Clear empties the field and fetches the full list without another press.
    click(must_find<QPushButton>(s, QStringLiteral("_m_btn_clear")));
    EXPECT_TRUE(s->search_entry()->text().isEmpty());
    ASSERT_TRUE(wait_until([s] { return !s->refreshing() && s->model()->rowCount() == 3; }));

    // Shown again later: what was loaded stays, nothing is fetched.
    const int before = requests("GET /v1/master/companies ");
    app().show_screen("doc_list");
    app().show_screen("master");
    // Time for an unwanted fetch to show up in the log before the counts are compared.
    process_events(200);
    EXPECT_EQ(requests("GET /v1/master/companies "), before);
}

TEST_F(MasterScreenTest, RefreshFailureKeepsWhatWasShown) {
    sign_in_as("master", "master-pass");
    MasterScreen* s = open_dashboard();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->model()->rowCount(), 3);
    // Replaces the stored credentials under the running app. The next refresh uses them and the
    // service answers 401, while the rows on screen come from the earlier good load.
    sign_in_as("master", "not-the-password");
    click(must_find<QPushButton>(s, QStringLiteral("_m_btn_refresh")));
    ASSERT_TRUE(wait_until([&] { return !dialogs().calls_of("error").empty(); }));
    const auto errors = dialogs().calls_of("error");
    EXPECT_EQ(errors[0].title, QStringLiteral("Refresh Failed"));
    EXPECT_TRUE(errors[0].text.contains(QStringLiteral("401"))) << errors[0].text.toStdString();
    // Rows and cards are replaced only after a successful load. Emptying them at the start of a
    // refresh would leave a blank screen here.
    EXPECT_EQ(s->model()->rowCount(), 3);
    EXPECT_EQ(card_value(s, 0), QStringLiteral("3"));
}

// Three tries in one dialog: a password that is too short, a name already taken, and a good one.
// Only the last closes the dialog.
TEST_F(MasterScreenTest, CreateAccountChecksThenCreatesAndRefreshes) {
    sign_in_as("master", "master-pass");
    MasterScreen* s = open_dashboard();
    ASSERT_NE(s, nullptr);
    // Turns null when the dialog is destroyed, which is how the test sees further down that it has
    // closed.
    QPointer<CreateAccountDialog> dlg = s->_master_create_account_dialog();
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Create Account"));
    auto* error = must_find<QLabel>(dlg, QStringLiteral("_ca_error"));
    auto* create = must_find<QPushButton>(dlg, QStringLiteral("_ca_create"));
    set_text(must_find<QLineEdit>(dlg, QStringLiteral("_ca_company")), QStringLiteral(" New Shop "));
    set_text(must_find<QLineEdit>(dlg, QStringLiteral("_ca_username")), QStringLiteral(" NewShop "));
    set_text(must_find<QLineEdit>(dlg, QStringLiteral("_ca_password")), QStringLiteral("12345"));
    click(create);
    EXPECT_EQ(error->text(), QStringLiteral("Password must be ≥ 6 chars."));
    process_events(200);
    // The short password is caught in the dialog, before any request. The events run first so that
    // a stray request would be counted.
    EXPECT_EQ(requests("/v1/master/create_account"), 0);

    // A taken name: the service's answer in the error line, the dialog stays.
    set_text(must_find<QLineEdit>(dlg, QStringLiteral("_ca_username")), QStringLiteral("shop_a"));
    set_text(must_find<QLineEdit>(dlg, QStringLiteral("_ca_password")), QStringLiteral("123456"));
    click(create);
    ASSERT_TRUE(wait_until([&] { return !dlg->sending(); }));
    EXPECT_TRUE(error->text().startsWith(QStringLiteral("HTTP 409"))) << error->text().toStdString();
    ASSERT_TRUE(dlg);

    // Only the user name is typed anew. Company and password are still in their fields from
    // before, so the refused try must not have cleared them.
    set_text(must_find<QLineEdit>(dlg, QStringLiteral("_ca_username")), QStringLiteral(" NewShop "));
    click(create);
    EXPECT_FALSE(create->isEnabled());
    create->click();  // a second press while the call is out sends nothing
    ASSERT_TRUE(wait_until([&] { return dlg.isNull(); }));
    const auto infos = dialogs().calls_of("info");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].title, QStringLiteral("Created"));
    EXPECT_EQ(infos[0].text, QStringLiteral("Account '@newshop' created successfully."));
    // One refused try and one good one. Neither the short password nor the second press added a
    // request.
    EXPECT_EQ(requests("POST /v1/master/create_account "), 2);
    // The dashboard refreshes by itself after the creation; nothing here presses Refresh.
    ASSERT_TRUE(wait_until([&] { return !s->refreshing() && row_of(s, "newshop") >= 0; }));
    EXPECT_EQ(s->model()->index(row_of(s, "newshop"), 0).data().toString(), QStringLiteral("New Shop"));
    sync::StaticCredentials probe;
    // A login at the service itself shows that the account exists there under the trimmed,
    // lower-case name and with the typed password.
    EXPECT_TRUE(sync::ApiClient({server_.base_url(), "", ""}, probe).api_login("newshop", "123456").ok);
}

// March holds 6500 + 4025 = 10525 cents in 2 invoices, February 100000 cents, and an estimate of
// 999 lies in March. The test follows these figures through the window, then suspends the company
// and lifts the suspension again.
TEST_F(MasterScreenTest, CompanyWindowBillingAndSuspendClosesIt) {
    // The fixed clock stands in March 2024.
    push("shop_a", "secret-a", {{"2024-03-01", 6500, false}, {"2024-03-04", 4025, false},
                                {"2024-02-10", 100000, false}, {"2024-03-02", 999, true}});
    sign_in_as("master", "master-pass");
    MasterScreen* s = open_dashboard();
    ASSERT_NE(s, nullptr);
    QPointer<CompanyWindow> w = open_company(s, "shop_a");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Company: Alpha Smog"));
    EXPECT_EQ(must_find<QLabel>(w, QStringLiteral("_cw_username"))->text(), QStringLiteral("@shop_a"));
    EXPECT_EQ(must_find<QLabel>(w, QStringLiteral("_cw_status"))->text(), QStringLiteral("🟢 Active"));
    EXPECT_EQ(must_find<QLabel>(w, QStringLiteral("_cw_total"))->text(), QStringLiteral("4"));
    // The window opens before its monthly figures are there. The loading label stands in for them
    // and is gone once they are shown.
    ASSERT_TRUE(wait_until([&] { return w->billing_shown(); }));
    EXPECT_EQ(find<QLabel>(w, QStringLiteral("_cw_billing_loading")), nullptr);
    // Both boxes use the same label names, so the box is found first and the label inside it.
    auto amount = [&](const char* box) {
        return must_find<QLabel>(must_find<QGroupBox>(w, QLatin1String(box)), QStringLiteral("_cw_amount"))->text();
    };
    auto amount_sub = [&](const char* box) {
        return must_find<QLabel>(must_find<QGroupBox>(w, QLatin1String(box)), QStringLiteral("_cw_amount_sub"))->text();
    };
    // 10525 cents; the estimate is left out of both the sum and the count.
    EXPECT_EQ(amount("_cw_this_month"), QStringLiteral("$105.25"));
    EXPECT_EQ(amount_sub("_cw_this_month"), QStringLiteral("2 invoices"));
    // 10525 + 100000 = 110525 cents. The count below it is 4 because it includes the estimate,
    // unlike the month's count.
    EXPECT_EQ(amount("_cw_all_time"), QStringLiteral("$1,105.25"));
    EXPECT_EQ(amount_sub("_cw_all_time"), QStringLiteral("4 invoices"));
    EXPECT_EQ(must_find<QLabel>(w, QStringLiteral("_cw_due"))->text(),
              QStringLiteral("Amount Due This Month:  $40.00"));
    // 2 documents at 10 cents make 20 cents, far below the minimum of 4000, so the minimum is due.
    EXPECT_EQ(must_find<QLabel>(w, QStringLiteral("_cw_due_explain"))->text(),
              QStringLiteral("  (min $40.00 — 2×$0.10=$0.20)"));
    auto* monthly = must_find<QTableView>(w, QStringLiteral("_cw_monthly"));
    // One row for each month that has documents, the newest first.
    ASSERT_EQ(monthly->model()->rowCount(), 2);
    EXPECT_EQ(monthly->model()->index(0, 0).data().toString(), QStringLiteral("2024-03"));
    EXPECT_EQ(monthly->model()->index(0, 0).data(Qt::BackgroundRole).value<QBrush>().color(), QColor("#dbeafe"));
    EXPECT_EQ(monthly->model()->index(1, 2).data().toString(), QStringLiteral("$1,000.00"));
    // A plain row gives no text colour at all, which leaves the choice to the view.
    EXPECT_EQ(monthly->model()->index(1, 0).data(Qt::ForegroundRole), QVariant());

    // Suspend: asked, sent, told, closed, and the dashboard shows it.
    auto* suspend = must_find<QPushButton>(w, QStringLiteral("_cw_suspend"));
    EXPECT_EQ(suspend->text(), QStringLiteral("🔒  Suspend"));
    // The answer is queued before the click, because the question comes up while the click is
    // handled.
    dialogs().queue_yes_no(true);
    click(suspend);
    ASSERT_TRUE(wait_until([&] { return w.isNull(); }));
    const auto asked = dialogs().calls_of("yes_no");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, QStringLiteral("Suspend Account"));
    EXPECT_EQ(asked[0].text, QStringLiteral("Suspend '@shop_a'?\n\nThis will immediately block their access."));
    const auto infos = dialogs().calls_of("info");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].title, QStringLiteral("Suspended"));
    EXPECT_EQ(infos[0].text, QStringLiteral("Account '@shop_a' suspended."));
    // The dashboard's own copy of the company changes only with the refresh that follows, so the
    // test waits for that before it opens the window again.
    ASSERT_TRUE(wait_until([&] {
        const int r = row_of(s, "shop_a");
        return !s->refreshing() && r >= 0 && s->company_at(r)->is_suspended;
    }));

    // A suspended company offers the opposite; No sends nothing.
    dialogs().clear();
    QPointer<CompanyWindow> w2 = open_company(s, "shop_a");
    ASSERT_TRUE(w2);
    EXPECT_EQ(must_find<QLabel>(w2, QStringLiteral("_cw_status"))->text(), QStringLiteral("🔴 SUSPENDED"));
    auto* unsuspend = must_find<QPushButton>(w2, QStringLiteral("_cw_suspend"));
    EXPECT_EQ(unsuspend->text(), QStringLiteral("🔓  Unsuspend"));
    dialogs().queue_yes_no(false);
    click(unsuspend);
    // Time for a wrongly sent request to arrive, so that the count of 0 means something.
    process_events(200);
    EXPECT_TRUE(w2);
    EXPECT_EQ(requests("/unsuspend "), 0);
    dialogs().queue_yes_no(true);
    click(unsuspend);
    ASSERT_TRUE(wait_until([&] { return w2.isNull(); }));
    // back() is the latest question. The list also holds the one answered with No.
    EXPECT_EQ(dialogs().calls_of("yes_no").back().text,
              QStringLiteral("Unsuspend '@shop_a'?\n\nThis will restore their access."));
    EXPECT_EQ(dialogs().calls_of("info").back().text, QStringLiteral("Account '@shop_a' unsuspended."));
    // Asks the service directly, so the result does not rest on what the dashboard shows.
    const auto after = admin_->master_companies(master(), "shop_a");
    ASSERT_EQ(after.companies.size(), 1u);
    EXPECT_FALSE(after.companies[0].is_suspended);
}

// The monthly figures fill the billing card in place: the window keeps the
// size it opened with, with figures for several months as with none.
TEST_F(MasterScreenTest, CompanyWindowKeepsItsSizeWhenItsFiguresArrive) {
    // shop_a has four months spread over three years and shop_b has none, which covers a filled
    // and an empty monthly table.
    push("shop_a", "secret-a", {{"2024-03-01", 6500, false}, {"2023-11-04", 4025, false},
                                {"2023-06-10", 100000, false}, {"2022-01-02", 999, false}});
    sign_in_as("master", "master-pass");
    MasterScreen* s = open_dashboard();
    ASSERT_NE(s, nullptr);
    for (const char* user : {"shop_a", "shop_b"}) {
        QPointer<CompanyWindow> w = open_company(s, user);
        ASSERT_TRUE(w);
        process_events();
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->size(), QSize(700, 740)) << user;
        ASSERT_TRUE(wait_until([&] { return w->billing_shown(); })) << user;
        // Lets the layout settle after the figures are put in; a size read at once could still be
        // the old one.
        process_events(50);
        EXPECT_EQ(w->size(), QSize(700, 740)) << user << " grew to " << w->width() << "x" << w->height();
        // Closed before the next company is opened, so the two windows never stand side by side.
        w->close();
        process_events();
    }
}

// Closes a window while its monthly request is still out. The result must then be dropped without
// touching the destroyed window. Five rounds give request and closing several chances to overlap
// in different ways.
TEST_F(MasterScreenTest, ClosedWindowDropsItsMonthlyLoad) {
    sign_in_as("master", "master-pass");
    MasterScreen* s = open_dashboard();
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 5; ++i) {
        QPointer<CompanyWindow> w = open_company(s, "shop_a");
        ASSERT_TRUE(w);
        w->close();  // before the event loop could hand it anything
        process_events();
        EXPECT_TRUE(w.isNull());
    }
    // First the requests end, then the events run, so that any result still on its way is
    // delivered before the dialogs are checked.
    ASSERT_TRUE(wait_master_calls());
    process_events(100);
    EXPECT_TRUE(dialogs().calls().empty());
    // All five requests were sent and answered. Closing the window drops the result, not the
    // request.
    EXPECT_EQ(requests("/v1/master/company/shop_a/monthly 200"), 5);
}

// Goes through the window's other actions on one company. The delete comes last because it removes
// the company and closes the window.
TEST_F(MasterScreenTest, NotesPasswordDocumentsAndDelete) {
    push("shop_b", "secret-b", {{"2024-03-01", 6500, false}, {"2024-03-02", 999, true}});
    sign_in_as("master", "master-pass");
    MasterScreen* s = open_dashboard();
    ASSERT_NE(s, nullptr);
    QPointer<CompanyWindow> w = open_company(s, "shop_b");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Company: Bravo Auto"));

    // Notes as typed; a second press while out sends nothing.
    set_text(must_find<QLineEdit>(w, QStringLiteral("_cw_notes")), QStringLiteral("  pays late "));
    auto* save = must_find<QPushButton>(w, QStringLiteral("_cw_save"));
    click(save);
    EXPECT_FALSE(save->isEnabled());
    // click() on the disabled button does nothing, so the log below holds one saved note and not
    // two.
    save->click();
    ASSERT_TRUE(wait_until([&] { return !dialogs().calls_of("info").empty(); }));
    EXPECT_EQ(dialogs().calls_of("info")[0].text, QStringLiteral("Notes saved."));
    EXPECT_EQ(requests("/notes 200"), 1);
    // The notes have gone to the service and come back with the list, with their blanks still in
    // place.
    ASSERT_TRUE(wait_until([&] {
        const int r = row_of(s, "shop_b");
        return !s->refreshing() && r >= 0 && s->company_at(r)->admin_notes == "  pays late ";
    }));

    // Password: too short or cancelled sends nothing.
    for (std::optional<QString> answer : {std::optional<QString>(QStringLiteral(" 12345 ")),
                                          std::optional<QString>()}) {
        // Clears the record in each round, so the single warning found below belongs to this
        // answer. " 12345 " has 7 characters but only 5 after trimming, and a cancelled question
        // gets the same warning.
        dialogs().clear();
        dialogs().queue_text(answer);
        click(must_find<QPushButton>(w, QStringLiteral("_cw_reset")));
        ASSERT_EQ(dialogs().calls_of("warning").size(), 1u);
        EXPECT_EQ(dialogs().calls_of("warning")[0].title, QStringLiteral("Invalid"));
        EXPECT_EQ(dialogs().calls_of("warning")[0].text, QStringLiteral("Password must be at least 6 characters."));
    }
    EXPECT_EQ(dialogs().calls_of("text")[0].text, QStringLiteral("New password for @shop_b:"));
    dialogs().clear();
    // Typed with blanks but sent without them: the login below succeeds with "fresh-pass".
    dialogs().queue_text(QStringLiteral(" fresh-pass "));
    click(must_find<QPushButton>(w, QStringLiteral("_cw_reset")));
    ASSERT_TRUE(wait_until([&] { return !dialogs().calls_of("info").empty(); }));
    EXPECT_EQ(dialogs().calls_of("info")[0].text, QStringLiteral("Password reset for @shop_b."));
    // Only the good password reached the service; the two refused answers were stopped in the
    // window.
    EXPECT_EQ(requests("/v1/master/reset_password 200"), 1);
    sync::StaticCredentials probe;
    EXPECT_TRUE(sync::ApiClient({server_.base_url(), "", ""}, probe).api_login("shop_b", "fresh-pass").ok);

    // Documents.
    click(must_find<QPushButton>(w, QStringLiteral("_cw_view")));
    // The documents window is made only when its data has arrived, so the pointer is null until
    // then.
    ASSERT_TRUE(wait_until([&] { return w->invoices_window() != nullptr; }));
    QWidget* iw = w->invoices_window();
    EXPECT_EQ(iw->windowTitle(), QStringLiteral("Invoices — Bravo Auto"));
    EXPECT_EQ(must_find<QLabel>(iw, QStringLiteral("_iw_title"))->text(), QStringLiteral("Bravo Auto  —  2 invoices"));
    auto* docs = must_find<QTableView>(iw, QStringLiteral("_iw_tree"));
    ASSERT_EQ(docs->model()->rowCount(), 2);
    int estimates = 0;
    // Looks at both rows rather than assuming their order, and finds the estimate by its type in
    // the last column. The count below makes sure that exactly one was found.
    for (int r = 0; r < 2; ++r) {
        if (docs->model()->index(r, 7).data().toString() != QStringLiteral("Estimate")) continue;
        ++estimates;
        // The estimate was pushed without a customer name, hence the dash.
        EXPECT_EQ(docs->model()->index(r, 2).data().toString(), QStringLiteral("—"));
        EXPECT_EQ(docs->model()->index(r, 0).data(Qt::BackgroundRole).value<QBrush>().color(), QColor("#FFF9E6"));
    }
    EXPECT_EQ(estimates, 1);

    // Delete: No keeps it; Yes deletes, tells, closes, refreshes.
    dialogs().clear();
    dialogs().queue_yes_no(false);
    click(must_find<QPushButton>(w, QStringLiteral("_cw_delete")));
    ASSERT_EQ(dialogs().calls_of("yes_no").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("yes_no")[0].title, QStringLiteral("Delete Company"));
    EXPECT_EQ(dialogs().calls_of("yes_no")[0].text,
              QStringLiteral("Permanently delete 'Bravo Auto' (@shop_b) and ALL their invoices, data, and PDFs?\n\n"
                             "This CANNOT be undone."));
    // The No above left the window open, so the same button can be pressed again with the other
    // answer.
    dialogs().queue_yes_no(true);
    click(must_find<QPushButton>(w, QStringLiteral("_cw_delete")));
    ASSERT_TRUE(wait_until([&] { return w.isNull(); }));
    EXPECT_EQ(dialogs().calls_of("info").back().title, QStringLiteral("Deleted"));
    EXPECT_EQ(dialogs().calls_of("info").back().text, QStringLiteral("Company '@shop_b' permanently deleted."));
    // Here a missing row is the goal: row_of gives -1 once the refreshed list no longer has the
    // company.
    ASSERT_TRUE(wait_until([&] { return !s->refreshing() && row_of(s, "shop_b") < 0; }));
    // One request in all, so the No sent nothing.
    EXPECT_EQ(requests("DELETE /v1/master/company/shop_b 200"), 1);
}

TEST_F(MasterScreenTest, FailedCallsTellTheOperatorAndChangeNothing) {
    sign_in_as("master", "master-pass");
    MasterScreen* s = open_dashboard();
    ASSERT_NE(s, nullptr);
    QPointer<CompanyWindow> w = open_company(s, "shop_a");
    ASSERT_TRUE(w);
    ASSERT_TRUE(wait_until([&] { return w->billing_shown(); }));
    // Stopped only after the billing has loaded, so the one call that fails in this window is the
    // suspension.
    server_.stop();
    // Yes, so that the call is really made and its failure is what the test sees.
    dialogs().queue_yes_no(true);
    click(must_find<QPushButton>(w, QStringLiteral("_cw_suspend")));
    ASSERT_TRUE(wait_until([&] { return !dialogs().calls_of("error").empty(); }));
    EXPECT_EQ(dialogs().calls_of("error")[0].title, QStringLiteral("Error"));
    EXPECT_TRUE(w);  // the window stays
    // The button is released after a failure too, so the operator can try again without opening
    // the window anew.
    EXPECT_TRUE(must_find<QPushButton>(w, QStringLiteral("_cw_suspend"))->isEnabled());

    // A window opened while the service is away says so in its billing box.
    QPointer<CompanyWindow> w2 = open_company(s, "shop_a");
    // The dashboard still holds its rows, so a window can be opened without the service.
    ASSERT_TRUE(w2);
    // On failure this label stays and takes the error text, whereas a successful load removes it.
    // That is why the test can keep the pointer while it waits.
    auto* loading = must_find<QLabel>(w2, QStringLiteral("_cw_billing_loading"));
    ASSERT_TRUE(wait_until([&] { return loading->text().startsWith(QStringLiteral("Failed to load billing: ")); }));
    EXPECT_FALSE(w2->billing_shown());
}

}  // namespace
}  // namespace velmora::master
