// Signing out while the entry form's post-save pass is still under way:
// the pass ends before the wipe, so the company that signs in next finds
// none of the first company's rows.
#include <atomic>
#include <memory>
#include <string>

#include "backoffice/doc_list_screen.h"
#include "backoffice/register.h"
#include "entry/estimate_entry.h"
#include "entry/register.h"
#include "gui_harness.h"
#include "platform/restart.h"
#include "shell/login.h"
#include "store/db.h"
#include "store/settings.h"
#include "sync/engine.h"
#include "sync/log.h"
#include "ui/fields.h"

using namespace velmora;
using velmora::testing::FakeCloud;
using velmora::testing::GuiTest;
using velmora::testing::process_events;
using velmora::testing::wait_until;

namespace {

constexpr const char* kLookup = "/v1/invoice_numbers";
constexpr const char* kPull = "/v1/sync/pull/";

// Records through the harness's dialogs; runs `on_unsent` while the
// question about unsent changes is open.
class SignOutDialogs final : public ui::Dialogs {
public:
    explicit SignOutDialogs(ui::Dialogs& inner) : inner_(inner) {}
    std::function<void()> on_unsent;
    void error(QWidget* p, const QString& t, const QString& x) override { inner_.error(p, t, x); }
    void warning(QWidget* p, const QString& t, const QString& x) override { inner_.warning(p, t, x); }
    void info(QWidget* p, const QString& t, const QString& x) override { inner_.info(p, t, x); }
    bool ask_yes_no(QWidget* p, const QString& t, const QString& x, bool default_yes) override {
        if (x.contains(QStringLiteral("not reached the server")) && on_unsent) on_unsent();
        return inner_.ask_yes_no(p, t, x, default_yes);
    }
    bool ask_yes_no_warning(QWidget* p, const QString& t, const QString& x) override {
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

long long count(const std::string& sql) {
    auto db = store::get_db();
    return db->execAndGet(sql).getInt64();
}

class SignOutTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        cloud_ = std::make_unique<FakeCloud>();
        cloud_->add_account("shop1", {"pw1", "co-1", "Shop One", "tok-1"});
        cloud_->add_account("shop2", {"pw2", "co-2", "Shop Two", "tok-2"});
        // Every pull brings one of the first company's customers.
        cloud_->set_pull_answer(
            R"({"events":[{"seq":1,"entity":"customer","action":"upsert",)"
            R"("payload":{"customer_id":"first-co","first_name":"FIRST"}}]})");
        set_api_base(cloud_->base_url());
        store_credentials({"tok-1", "co-1", "Shop One", "shop1", "pw1"});
        platform::set_restart_hook([this](const QString&, const QStringList&) {
            ++restarts_;
            return true;
        });
        dialogs_ = std::make_unique<SignOutDialogs>(dialogs());
        ui::set_dialogs(dialogs_.get());
        backoffice::register_doc_list_screen();
        entry::register_entry_screen();
        use_engine();
        // The loop makes its first pass and then stays out of the way.
        set_engine_interval(std::chrono::hours(1));
    }
    void TearDown() override {
        sync::set_log_sink(nullptr);
        cloud_->release_all();
        if (has_app()) app().wait_background();
        process_events();
        ui::set_dialogs(nullptr);
        platform::set_restart_hook(nullptr);
        GuiTest::TearDown();
        cloud_.reset();
    }

    std::unique_ptr<FakeCloud> cloud_;
    std::unique_ptr<SignOutDialogs> dialogs_;
    int restarts_ = 0;
};

TEST_F(SignOutTest, APostSavePassUnderWayEndsBeforeTheWipe) {
    auto& app = make_app();
    // The loop's first pull and the start-up task (pull from zero, then the
    // number look-up) have run; nothing else calls the service from now on.
    ASSERT_TRUE(wait_until([&] { return cloud_->calls(kPull) >= 2 && cloud_->calls(kLookup) >= 1; }, 20000));
    app.wait_background();
    ASSERT_EQ(count("SELECT COUNT(*) FROM customers WHERE customer_id = 'first-co'"), 1);

    // A saved estimate's pass has pushed and pulled; the service holds its
    // number look-up, and the pull the repair makes after it.
    cloud_->hold(kLookup);
    app.show_screen("estimate_entry");
    auto* form = dynamic_cast<entry::EstimateEntryScreen*>(app.screen("estimate_entry"));
    ASSERT_NE(form, nullptr);
    form->_f_first->setText(QStringLiteral("JANE"));
    form->_f_last->setText(QStringLiteral("ROE"));
    form->_f_plate->setText(QStringLiteral("7ABC123"));
    form->_add_line();
    form->_save_estimate_action();
    ASSERT_TRUE(cloud_->wait_held(kLookup));
    cloud_->hold(kPull);
    const int pulls_before = cloud_->calls(kPull);

    // A change that cannot be sent (its payload is unreadable), so sign-out
    // asks before it drops it.
    {
        auto db = store::get_db();
        db->exec("INSERT INTO outbox (event_id, entity, action, payload, created_at)"
                 " VALUES ('stuck', 'customer', 'upsert', 'not json', 't')");
    }

    // Sign-out waiting for the pass says so first; the service then answers.
    std::atomic<bool> waits{false};
    sync::set_log_sink([&](const std::string& line) {
        if (line.rfind("[Logout] stopping the sync", 0) != 0) return;
        waits = true;
        cloud_->release_all();
    });
    // Had it not waited, the pass would run on while the question is open:
    // its look-up is answered and it goes on to its pull, which the service
    // holds until sign-out is over.
    dialogs_->on_unsent = [&] {
        if (waits) return;
        cloud_->release(kLookup);
        EXPECT_TRUE(cloud_->wait_held(kPull));
    };
    dialogs().queue_yes_no(true);  // sign out
    dialogs().queue_yes_no(true);  // and drop the change
    dynamic_cast<backoffice::DocListScreen*>(app.screen("doc_list"))->_do_logout();
    ASSERT_EQ(dialogs().calls_of("yes_no").size(), 2u);
    EXPECT_EQ(restarts_, 1);
    cloud_->release_all();
    form->wait_post_save();
    process_events();
    EXPECT_GT(cloud_->calls(kPull), pulls_before);  // the repair did pull
    destroy_app();

    const shell::SignInOutcome r = shell::sign_in(QStringLiteral("shop2"), QStringLiteral("pw2"));
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_EQ(creds().current().company_id, "co-2");
    for (const char* table : {"customers", "invoices", "invoice_lines", "vehicles", "outbox"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
}

}  // namespace
