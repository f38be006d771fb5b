// The program over the stand-in service's demo shop: a customer's phone
// changed on the customers screen and the Smog Test price changed on the
// Services page stay changed once they reached the service, through a
// restart (whose start-up pulls everything from zero again) and through the
// Sync page's "Force Re-pull All". The demo shop's own events are older and
// come back in both pulls.
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backoffice/customer_windows.h"
#include "backoffice/customers_data.h"
#include "backoffice/customers_screen.h"
#include "backoffice/services_page.h"
#include "backoffice/settings_screen.h"
#include "backoffice/sync_page.h"
#include "cloud/demo_shop.h"
#include "cloud/service.h"
#include "cloud/test_server.h"
#include "entry/estimate_entry.h"
#include "gui_harness.h"
#include "shell/all_screens.h"
#include "shell/app.h"
#include "shell/login.h"
#include "store/db.h"
#include "store/settings.h"
#include "sync/engine.h"
#include "sync/log.h"

using namespace velmora;
using velmora::testing::click;
using velmora::testing::find;
using velmora::testing::must_find;
using velmora::testing::process_events;
using velmora::testing::set_text;
using velmora::testing::type_text;
using velmora::testing::wait_until;

namespace {

constexpr const char* kUser = "demo";
constexpr const char* kPassword = "demo-pass";
constexpr const char* kDevice = "DESKTOP-TEST";
constexpr const char* kSmog = "Smog Test";
// The demo shop's values, and what the clerk changes them to.
constexpr const char* kDemoPhone = "805-555-0107";  // JOHN SMITH
constexpr const char* kNewPhone = "805-555-0199";
constexpr double kDemoPrice = 51.75;
constexpr double kNewPrice = 63.25;
constexpr double kCertFee = 8.25;

std::tm seed_day() {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    std::mktime(&t);
    return t;
}

class OwnChangesTest : public velmora::testing::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        server_.set_request_log([this](const std::string& line) {
            if (line.find(" /v1/invoice_numbers ") == std::string::npos) return;
            std::lock_guard<std::mutex> g(log_mu_);
            ++lookups_;
        });
        server_.start();
        server_.create_company(kUser, kPassword, "Demo Smog Station");
        summary_ = cloud::seed_demo_shop(server_.service(), kUser, kPassword, seed_day());
        set_api_base(server_.base_url());
        shell::register_all_screens();
        sync::set_log_sink([this](const std::string& line) {
            if (line.find("own change") == std::string::npos) return;
            std::lock_guard<std::mutex> g(log_mu_);
            own_change_lines_.push_back(line);
        });
    }
    void TearDown() override {
        close_program();
        sync::set_log_sink(nullptr);
        GuiTest::TearDown();
        server_.stop();
    }

    // What a start of the program does: its engine, the sign-in (the form
    // when nobody is signed in, else nothing), the window and its start-up
    // task (a pull from zero, then the number look-up), waited for.
    void start_program() {
        sync::EngineConfig cfg;
        cfg.db_path = db_path();
        cfg.api.api_base = server_.base_url();
        cfg.device_id = [](store::Db&) { return std::string(kDevice); };
        cfg.credentials = &creds();
        // The loop's first pass runs; later ones stay out of the way.
        cfg.interval = std::chrono::hours(1);
        engine_ = std::make_unique<sync::SyncEngine>(cfg);
        {
            QMainWindow login;
            if (creds().current().password.empty()) {
                QPointer<QMainWindow> win(&login);
                velmora::testing::run_soon([win] {
                    ASSERT_TRUE(win);
                    type_text(find<QLineEdit>(win, QStringLiteral("_login_user")), QString::fromLatin1(kUser));
                    type_text(find<QLineEdit>(win, QStringLiteral("_login_pass")), QString::fromLatin1(kPassword));
                    click(find<QPushButton>(win, QStringLiteral("_login_btn")));
                });
            }
            ASSERT_TRUE(shell::show_login(login));
        }
        ASSERT_EQ(creds().current().company_name, "Demo Smog Station");
        const int looked_up = lookups();
        app_ = std::make_unique<shell::App>(engine_.get());
        app_->resize(1280, 800);
        app_->show();
        // Only the start-up task asks for the numbers here; once it has, the
        // window waits for the task's end and shows what it brought.
        ASSERT_TRUE(wait_until([&] { return lookups() > looked_up; }, 60000));
        app_->wait_background();
        process_events();
    }

    // The clerk closes the window; the process would end with it.
    void close_program() {
        if (app_) {
            app_->close();
            EXPECT_TRUE(app_->closed());
            app_->wait_background();
            process_events();
            app_.reset();
        }
        if (engine_) {
            engine_->stop();
            engine_->join();
            engine_.reset();
        }
        process_events();
    }

    std::string john_smith() {
        auto db = open_db();
        SQLite::Statement q(*db, "SELECT customer_id FROM customers WHERE first_name = 'JOHN' AND last_name = 'SMITH'");
        return q.executeStep() ? q.getColumn(0).getString() : std::string();
    }
    std::string stored_phone(const std::string& id) {
        auto db = open_db();
        SQLite::Statement q(*db, "SELECT phone FROM customers WHERE customer_id = ?");
        q.bind(1, id);
        return q.executeStep() ? q.getColumn(0).getString() : std::string("(no row)");
    }
    nlohmann::ordered_json stored_smog() {
        auto db = open_db();
        const auto list = store::get_services(*db);
        return list.contains(kSmog) ? list[kSmog] : nlohmann::ordered_json();
    }
    int lookups() {
        std::lock_guard<std::mutex> g(log_mu_);
        return lookups_;
    }
    long long outbox_rows() { return open_db()->execAndGet("SELECT COUNT(*) FROM outbox").getInt64(); }

    backoffice::CustomersScreen* customers() {
        app_->show_screen("customers");
        return dynamic_cast<backoffice::CustomersScreen*>(app_->screen("customers"));
    }
    // The settings screen shown, on the tab of the page `pick` names.
    template <class Pick>
    auto* settings_tab(Pick pick) {
        app_->show_screen("settings");
        auto* s = dynamic_cast<backoffice::SettingsScreen*>(app_->screen("settings"));
        auto* page = s ? pick(*s) : nullptr;
        if (page) s->tabs()->setCurrentWidget(page->parentWidget());
        return page;
    }
    backoffice::ServicesPage* services_page() {
        return settings_tab([](backoffice::SettingsScreen& s) { return s.services_page(); });
    }
    backoffice::SyncPage* sync_page() {
        return settings_tab([](backoffice::SettingsScreen& s) { return s.sync_page(); });
    }
    const backoffice::ServicesPage::Row* smog_row(backoffice::ServicesPage* page) {
        for (const auto& r : page->rows())
            if (r.name->text() == QString::fromLatin1(kSmog)) return &r;
        return nullptr;
    }
    int customer_row(backoffice::CustomersScreen* s, const std::string& id) {
        for (int r = 0; r < s->model()->rowCount(); ++r)
            if (s->model()->customer_id(r) == id) return r;
        return -1;
    }

    // Signed in, the demo shop pulled; the phone and the price changed
    // through their screens and pushed; the service holds both changes.
    void change_and_push() {
        ASSERT_NO_FATAL_FAILURE(start_program());
        john_ = john_smith();
        ASSERT_FALSE(john_.empty());
        ASSERT_EQ(open_db()->execAndGet("SELECT COUNT(*) FROM customers").getInt64(),
                  static_cast<long long>(summary_.customers));
        ASSERT_EQ(stored_phone(john_), kDemoPhone);
        ASSERT_EQ(stored_smog().value("price", 0.0), kDemoPrice);

        // Customers screen: search, select, Edit Customer, the phone, Save.
        backoffice::CustomersScreen* cs = customers();
        ASSERT_NE(cs, nullptr);
        type_text(cs->search_entry(), QStringLiteral("SMITH"));
        const int row = customer_row(cs, john_);
        ASSERT_GE(row, 0);
        cs->table()->selectRow(row);
        click(must_find<QPushButton>(cs, QStringLiteral("_cust_edit_btn")));
        auto* dlg = cs->findChild<backoffice::CustomerEditDialog*>(QStringLiteral("_cust_edit"));
        ASSERT_NE(dlg, nullptr);
        ASSERT_EQ(dlg->entry("phone")->text().toStdString(), kDemoPhone);
        set_text(dlg->entry("phone"), QString::fromLatin1(kNewPhone));
        click(must_find<QPushButton>(dlg, QStringLiteral("_ce_save")));
        app_->wait_background();  // the edit's own push and pull
        process_events();
        ASSERT_EQ(stored_phone(john_), kNewPhone);

        // Services page: the new price typed in the Smog Test row, Save Changes.
        backoffice::ServicesPage* page = services_page();
        ASSERT_NE(page, nullptr);
        const auto* smog = smog_row(page);
        ASSERT_NE(smog, nullptr);
        ASSERT_EQ(smog->price->text().toStdString(), "51.75");
        set_text(smog->price, QStringLiteral("63.25"));
        click(must_find<QPushButton>(page, QStringLiteral("_svc_save")));
        ASSERT_EQ(dialogs().calls_of("info").size(), 1u);
        ASSERT_EQ(dialogs().calls_of("info")[0].text, "Services saved and queued for sync.");
        ASSERT_EQ(stored_smog().value("price", 0.0), kNewPrice);

        std::string error;
        ASSERT_TRUE(engine_->_flush(&error)) << error;
        ASSERT_EQ(outbox_rows(), 0);

        // What another computer of the shop pulls: the last word on each is ours.
        const auto login = server_.service().login(kUser, kPassword);
        cloud::Credentials c;
        c.token = login.value("token", std::string());
        const auto answer = nlohmann::json::parse(server_.service().pull(c, "DESKTOP-OTHER", 0));
        std::string phone;
        long long price = -1;
        for (const auto& ev : answer.at("events")) {
            if (ev.value("action", "") != "upsert") continue;
            const auto& p = ev.at("payload");
            const std::string entity = ev.value("entity", "");
            if (entity == "customer" && p.value("customer_id", "") == john_) phone = p.value("phone", "");
            if (entity == "service" && p.value("name", "") == kSmog) price = p.value("default_price_cents", -1LL);
        }
        ASSERT_EQ(phone, kNewPhone);
        ASSERT_EQ(price, 6325);
    }

    // The stored values, and what the customers screen, the Services page
    // and a new Smog Test line on the entry form show of them.
    void expect_changes_kept() {
        std::string log;
        {
            std::lock_guard<std::mutex> g(log_mu_);
            for (const auto& l : own_change_lines_) log += l + "\n";
        }
        SCOPED_TRACE("log lines about own changes:\n" + log);

        EXPECT_EQ(stored_phone(john_), kNewPhone);
        const auto smog = stored_smog();
        EXPECT_EQ(smog.value("price", 0.0), kNewPrice) << smog.dump();
        EXPECT_EQ(smog.value("cert_fee", 0.0), kCertFee) << smog.dump();

        backoffice::CustomersScreen* cs = customers();
        ASSERT_NE(cs, nullptr);
        set_text(cs->search_entry(), QStringLiteral("SMITH"));
        const int row = customer_row(cs, john_);
        ASSERT_GE(row, 0);
        EXPECT_EQ(cs->model()->index(row, backoffice::CusPhone).data().toString().toStdString(), kNewPhone);

        backoffice::ServicesPage* page = services_page();
        ASSERT_NE(page, nullptr);
        const auto* srow = smog_row(page);
        ASSERT_NE(srow, nullptr);
        EXPECT_EQ(srow->price->text().toStdString(), "63.25");
        EXPECT_EQ(srow->fee->text().toStdString(), "8.25");

        app_->show_screen("estimate_entry");
        auto* form = dynamic_cast<entry::EstimateEntryScreen*>(app_->screen("estimate_entry"));
        ASSERT_NE(form, nullptr);
        struct Case {
            const char* result;
            double price;  // the certificate fee comes with a pass
        };
        const Case cases[] = {{"Pass", kNewPrice + kCertFee}, {"Fail", kNewPrice}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.result);
            form->_f_svc->setCurrentIndex(form->_f_svc->findText(QString::fromLatin1(kSmog)));
            form->_f_result->setCurrentIndex(form->_f_result->findText(QString::fromLatin1(c.result)));
            const std::size_t before = form->lines().size();
            click(must_find<QPushButton>(form, QStringLiteral("btn_add_line")));
            ASSERT_EQ(form->lines().size(), before + 1);
            EXPECT_EQ(form->lines().back().service, kSmog);
            EXPECT_EQ(form->lines().back().result, c.result);
            EXPECT_EQ(form->lines().back().price, c.price);
        }
    }

    // Before the service and the engine, whose threads write to them.
    std::mutex log_mu_;
    std::vector<std::string> own_change_lines_;
    int lookups_ = 0;  // calls of /v1/invoice_numbers the service answered
    cloud::TestServer server_;
    cloud::DemoShopSummary summary_;
    std::unique_ptr<sync::SyncEngine> engine_;
    std::unique_ptr<shell::App> app_;
    std::string john_;
};

TEST_F(OwnChangesTest, ARestartPullsTheDemoShopAgainAndKeepsThePhoneAndThePrice) {
    ASSERT_NO_FATAL_FAILURE(change_and_push());
    close_program();
    ASSERT_NO_FATAL_FAILURE(start_program());
    expect_changes_kept();
}

TEST_F(OwnChangesTest, AForcedRePullKeepsThePhoneAndThePrice) {
    ASSERT_NO_FATAL_FAILURE(change_and_push());
    backoffice::SyncPage* page = sync_page();
    ASSERT_NE(page, nullptr);
    dialogs().queue_yes_no(true);
    click(must_find<QPushButton>(page, QStringLiteral("_sync_repull")));
    ASSERT_EQ(dialogs().calls_of("yes_no").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("yes_no")[0].title, "Re-pull All from Server");
    ASSERT_TRUE(wait_until([&] { return !page->pulling(); }, 60000));
    ASSERT_EQ(dialogs().calls_of("info").size(), 2u);
    EXPECT_EQ(dialogs().calls_of("info")[1].text, "Re-pull complete. All server data has been downloaded.");
    expect_changes_kept();
}

}  // namespace
