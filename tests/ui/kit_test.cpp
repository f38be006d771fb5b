// Pieces of the widget kit: the zoom's row heights, the clock seam and posting
// to the interface thread.
#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <thread>
#include <vector>

#include "gui_harness.h"
#include "ui/clock.h"
#include "ui/post.h"
#include "ui/theme.h"

using namespace velmora;

namespace {

TEST(RowHeight, IsTheLevelTimesTwoPointFourRoundedDown) {
    const std::vector<std::pair<int, int>> cases = {{8, 19}, {10, 24}, {11, 26}, {15, 36}, {24, 57}};
    for (const auto& [level, rows] : cases) EXPECT_EQ(ui::row_height_for_zoom(level), rows) << level;
}

TEST(ClockSeam, FixedClockReplacesTheSystemClock) {
    ui::FixedClock fixed(QDateTime(QDate(2030, 2, 3), QTime(4, 5), Qt::LocalTime));
    ui::set_clock(&fixed);
    EXPECT_EQ(ui::clock().today(), QDate(2030, 2, 3));
    ui::set_clock(nullptr);
    EXPECT_EQ(ui::clock().today(), QDate::currentDate());
}

TEST(PostToUi, RunsOnTheInterfaceThreadInOrder) {
    std::vector<int> order;
    std::atomic<bool> off_thread{true};
    std::thread t([&] {
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(ui::post_to_ui([&order, &off_thread, i] {
                if (QThread::currentThread() != QCoreApplication::instance()->thread()) off_thread = false;
                order.push_back(i);
            }));
        }
    });
    t.join();
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(velmora::testing::wait_until([&] { return order.size() == 5; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(off_thread.load());
}

}  // namespace
