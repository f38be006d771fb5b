// The sign-in at start against the stand-in cloud service itself.
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

#include <chrono>
#include <thread>

#include "cloud/test_server.h"
#include "gui_harness.h"
#include "shell/app.h"
#include "shell/login.h"

using namespace velmora;
using velmora::testing::GuiTest;

namespace {

// Runs the sign-in against a real service started for each test, with one company, "Shop One",
// already created. SetUp points the program at that server's address, and sign-in goes either
// through the login window or straight through shell::sign_in. The result is read back from the
// stored credentials and from the main window's status text. The window is made after a successful
// sign-in, because its header takes the company name from there.
class CloudSignInTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        server_.start();
        company_ = server_.create_company("shop1", "secret1", "Shop One");
        set_api_base(server_.base_url());
    }
    void TearDown() override {
        // The base teardown goes first, so the service is still up while it runs.
        GuiTest::TearDown();
        server_.stop();
    }
    cloud::TestServer server_;
    std::string company_;
};

TEST_F(CloudSignInTest, RefusedThenAcceptedThenTheHeaderShowsTheCompany) {
    QMainWindow win;
    // Queued before show_login, which returns only when the sign-in is over; the steps run while
    // it waits. An ASSERT in here leaves the lambda, not the test.
    velmora::testing::run_soon([&win] {
        auto* user = velmora::testing::find<QLineEdit>(&win, QStringLiteral("_login_user"));
        auto* pass = velmora::testing::find<QLineEdit>(&win, QStringLiteral("_login_pass"));
        auto* msg = velmora::testing::find<QLabel>(&win, QStringLiteral("_login_msg"));
        auto* btn = velmora::testing::find<QPushButton>(&win, QStringLiteral("_login_btn"));
        ASSERT_TRUE(user && pass && msg && btn);
        velmora::testing::type_text(user, QStringLiteral("shop1"));
        velmora::testing::type_text(pass, QStringLiteral("not-it"));
        velmora::testing::click(btn);
        EXPECT_EQ(msg->text(), QStringLiteral("Sign in failed. Check credentials."));
        EXPECT_TRUE(win.isVisible());
        velmora::testing::set_text(pass, QStringLiteral("secret1"));
        velmora::testing::click(btn);
    });
    ASSERT_TRUE(shell::show_login(win));
    EXPECT_EQ(creds().current().company_id, company_);
    EXPECT_EQ(creds().current().company_name, "Shop One");
    EXPECT_FALSE(creds().current().token.empty());

    auto& app = make_app();
    for (QLabel* l : app.status_labels())
        EXPECT_EQ(l->text(), QStringLiteral("✅ Connected  —  Shop One"));
}

TEST_F(CloudSignInTest, ASignInHeldUpByGuessingShowsTheFailureTextAndWorksLater) {
    // Stopped so that the rules are in place before the service starts; the address is then read
    // anew.
    server_.stop();
    cloud::ThrottleRules rules;
    rules.pair = {2, std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(600)};
    server_.set_throttle_rules(rules);
    server_.start();
    set_api_base(server_.base_url());
    const QString failed = QStringLiteral("Sign in failed. Check credentials.");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(shell::sign_in(QStringLiteral("shop1"), QStringLiteral("guess")).message, failed);
    }
    // Now the service answers 429 even to the right password.
    shell::SignInOutcome held = shell::sign_in(QStringLiteral("shop1"), QStringLiteral("secret1"));
    EXPECT_FALSE(held.ok);
    EXPECT_EQ(held.message, failed);
    // No sign-in has succeeded yet in this test, so a token here could only come from the refused
    // one.
    EXPECT_TRUE(creds().current().token.empty());
    // 1100 ms outlasts the one-second waits in the rule, so the same password that was just
    // refused now works.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(shell::sign_in(QStringLiteral("shop1"), QStringLiteral("secret1")).ok);
}

TEST_F(CloudSignInTest, EngineAndStartUpSyncRunAgainstTheService) {
    // Blanked first, so the engine can only work with what this sign-in stores.
    store_credentials({"", "", "", "", ""});
    ASSERT_TRUE(shell::sign_in(QStringLiteral("shop1"), QStringLiteral("secret1")).ok);
    use_engine();
    auto& app = make_app();
    ASSERT_NE(engine(), nullptr);
    // The start-up task ends with a refresh of the status line.
    app.set_sync_status(QStringLiteral("Checking..."));
    // The placeholder text makes the wait depend on a later update, not on what the header showed
    // at opening.
    ASSERT_TRUE(velmora::testing::wait_until(
        [&app] { return app.sync_status_text() != QStringLiteral("Checking..."); }, 10000));
    EXPECT_EQ(app.sync_status_text(), QStringLiteral("✅ Connected  —  Shop One"));
    app.close();
    // Read right after close with no wait, so the engine must have stopped by the time close
    // returns.
    EXPECT_FALSE(engine()->running());
}

}  // namespace
