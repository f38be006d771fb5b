// Pieces of the widget kit: the zoom's row heights, the theme's buttons, the
// clock seam and posting to the interface thread.
#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QPushButton>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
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

// The colour a button is painted with, read beside its caption.
QColor painted_background(QPushButton* b) {
    const QImage img = b->grab().toImage();
    return img.pixelColor(4, img.height() / 2);
}

// The darkest pixel of a widget's picture: its caption, on a light button.
int darkest_lightness(QWidget* w) {
    const QImage img = w->grab().toImage();
    int darkest = 255;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) darkest = std::min(darkest, img.pixelColor(x, y).lightness());
    return darkest;
}

// A button whose call is under way (disabled) must not look pressable: a
// role button is painted in the one disabled colour, a plain one with a
// faded caption, and both look as before once enabled again.
TEST(Theme, ADisabledButtonLooksDisabled) {
    ui::apply_theme(*qApp, 11);
    QWidget top;
    top.resize(400, 300);
    auto pair = [&top](const char* role) {
        QPushButton* on = ui::role_button(&top, QStringLiteral("SAVE"), role, nullptr);
        QPushButton* off = ui::role_button(&top, QStringLiteral("SAVE"), role, nullptr);
        on->resize(120, 30);
        off->resize(120, 30);
        off->setEnabled(false);
        return std::pair{on, off};
    };

    std::vector<QColor> disabled_colours;
    for (const char* role : {ui::ROLE_PRIMARY, ui::ROLE_GREEN, ui::ROLE_GREY, ui::ROLE_DANGER}) {
        auto [on, off] = pair(role);
        const QColor enabled = painted_background(on);
        EXPECT_NE(painted_background(off), enabled) << role << " paints " << enabled.name().toStdString() << " either way";
        disabled_colours.push_back(painted_background(off));
        off->setEnabled(true);
        EXPECT_EQ(painted_background(off), enabled) << role;
    }
    for (const QColor& c : disabled_colours) EXPECT_EQ(c, disabled_colours.front()) << c.name().toStdString();

    // Without a role (Save, Reset Password, Suspend of the company window).
    auto [on, off] = pair(nullptr);
    const QPalette& p = off->palette();
    for (QPalette::ColorRole r : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text})
        EXPECT_NE(p.color(QPalette::Disabled, r).name().toStdString(), p.color(QPalette::Active, r).name().toStdString())
            << "role " << r;
    const int enabled_caption = darkest_lightness(on);
    EXPECT_GT(darkest_lightness(off), enabled_caption + 60) << "caption as dark as an enabled one's";
    off->setEnabled(true);
    EXPECT_EQ(darkest_lightness(off), enabled_caption);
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
