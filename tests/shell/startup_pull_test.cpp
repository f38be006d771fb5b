// The start-up pull from zero against the stand-in cloud service, in small
// pages: the header counts the events received so far, then shows the usual
// status; a window closed during the pull is left alone.
#include <QLabel>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cloud/test_server.h"
#include "gui_harness.h"
#include "shell/app.h"
#include "shell/login.h"
#include "store/db.h"
#include "sync/client.h"
#include "sync/engine.h"

using namespace velmora;
using velmora::testing::GuiTest;

namespace {

constexpr int kEvents = 12;
constexpr int kPage = 3;

QString pulling(int n) { return QStringLiteral("Pulling… %1 events").arg(n); }

class StartupPullTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        server_.set_max_events(kPage);
        server_.start();
        server_.create_company("shop1", "secret1", "Shop One");
        set_api_base(server_.base_url());
        ASSERT_TRUE(shell::sign_in(QStringLiteral("shop1"), QStringLiteral("secret1")).ok);
        // Another desktop of the shop has pushed the history.
        sync::ApiConfig cfg;
        cfg.api_base = server_.base_url();
        sync::ApiClient other(cfg, creds());
        sync::Json events = sync::Json::array();
        for (int i = 1; i <= kEvents; ++i) {
            events.push_back({{"event_id", store::new_uuid()},
                              {"seq", i},
                              {"entity", "customer"},
                              {"action", "upsert"},
                              {"payload", {{"customer_id", "c" + std::to_string(i)}, {"first_name", "N"}}}});
        }
        ASSERT_TRUE(other.api_push("DESKTOP-OTHER", events).ok);
        use_engine();
    }
    void TearDown() override {
        GuiTest::TearDown();
        server_.stop();
    }

    // Header texts in the order the interface thread saw them.
    std::vector<QString> seen_;
    std::mutex mu_;
    std::condition_variable shown_;
    void watch(shell::App& app) {
        std::lock_guard<std::mutex> g(mu_);
        const QString now = app.sync_status_text();
        if (seen_.empty() || seen_.back() != now) seen_.push_back(now);
        shown_.notify_all();
    }
    bool was_shown(const QString& text) {
        return std::find(seen_.begin(), seen_.end(), text) != seen_.end();
    }

    cloud::TestServer server_;
};

TEST_F(StartupPullTest, HeaderCountsEachPageThenShowsTheUsualStatus) {
    // Each page waits until the header has shown it, so no count of the
    // start-up pull is skipped however slow the interface thread is. The
    // loop's own pull shows no count: its pages go on after a short wait.
    std::atomic<bool> counting{false};
    auto& app = make_app();
    engine()->set_on_progress([&](std::size_t n) {
        std::unique_lock<std::mutex> lk(mu_);
        shown_.wait_for(lk, std::chrono::seconds(2), [&] { return was_shown(pulling(static_cast<int>(n))); });
    });
    const QString usual = QStringLiteral("✅ Connected  —  Shop One");
    ASSERT_TRUE(velmora::testing::wait_until(
        [&] {
            watch(app);
            if (app.sync_status_text().startsWith(QStringLiteral("Pulling"))) counting = true;
            return counting && app.sync_status_text() == usual;
        },
        60000));
    counting = false;
    std::vector<int> counts;
    std::size_t first = 0;
    for (std::size_t i = 0; i < seen_.size(); ++i) {
        if (!seen_[i].startsWith(QStringLiteral("Pulling… "))) continue;
        if (counts.empty()) first = i;
        const QString n = seen_[i].mid(9).section(QLatin1Char(' '), 0, 0);
        counts.push_back(n.toInt());
    }
    // Rising page by page up to the whole history (the first page may have
    // been replaced by the second before it was seen), then the usual text.
    ASSERT_GE(counts.size(), static_cast<std::size_t>(kEvents / kPage - 1));
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()) &&
                std::adjacent_find(counts.begin(), counts.end()) == counts.end());
    for (int c : counts) EXPECT_EQ(c % kPage, 0) << c;
    EXPECT_EQ(counts.back(), kEvents);
    EXPECT_EQ(seen_.size(), first + counts.size() + 1);
    EXPECT_EQ(seen_.back(), usual);
    for (QLabel* l : app.status_labels()) EXPECT_EQ(l->text(), usual);
    auto db = open_db();
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM customers").getInt(), kEvents);
}

TEST_F(StartupPullTest, APullThatFailsMidwayEndsWithTheUsualStatus) {
    auto& app = make_app();
    engine()->set_on_progress([](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
    ASSERT_TRUE(velmora::testing::wait_until(
        [&] { return app.sync_status_text().startsWith(QStringLiteral("Pulling")); }, 20000));
    // The service goes away after the first page: the header leaves the count.
    server_.stop();
    ASSERT_TRUE(velmora::testing::wait_until(
        [&] { return app.sync_status_text() == QStringLiteral("✅ Connected  —  Shop One"); }, 20000));
    app.wait_background();
    velmora::testing::process_events(100);
    EXPECT_EQ(app.sync_status_text(), QStringLiteral("✅ Connected  —  Shop One"));
}

TEST_F(StartupPullTest, ClosingTheWindowDuringThePullLeavesItAlone) {
    auto& app = make_app();
    // Slow pages, so that the close lands in the middle of the pull.
    engine()->set_on_progress([](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
    ASSERT_TRUE(velmora::testing::wait_until(
        [&] { return app.sync_status_text().startsWith(QStringLiteral("Pulling")); }, 20000));
    app.close();
    const QString at_close = app.sync_status_text();
    app.wait_background();
    velmora::testing::process_events(200);
    // Counts and the end of the task posted after the close changed nothing.
    EXPECT_EQ(app.sync_status_text(), at_close);
    for (QLabel* l : app.status_labels()) EXPECT_EQ(l->text(), at_close);
    destroy_app();
    velmora::testing::process_events(100);
}

}  // namespace
