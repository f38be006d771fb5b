// The date picker's month grid, steps and headings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/calendar_grid.h"

using namespace velmora::ui;

TEST(Calendar, MonthStartingOnSundayAndOnSaturday) {
    // September 2024 begins on a Sunday.
    auto sep = month_grid(2024, 9);
    ASSERT_EQ(sep.size(), 5u);
    EXPECT_EQ(sep[0][0], 1);
    EXPECT_EQ(sep[0][6], 7);
    EXPECT_EQ(sep[4][1], 30);
    EXPECT_EQ(sep[4][2], 0);
    // June 2024 begins on a Saturday: the 1 alone at the end of the first row.
    auto jun = month_grid(2024, 6);
    ASSERT_EQ(jun.size(), 6u);
    for (int c = 0; c < 6; ++c) EXPECT_EQ(jun[0][static_cast<std::size_t>(c)], 0);
    EXPECT_EQ(jun[0][6], 1);
    EXPECT_EQ(jun[1][0], 2);
    EXPECT_EQ(jun[5][0], 30);
    // February 2015: Sunday start, 28 days, exactly four rows.
    auto feb = month_grid(2015, 2);
    ASSERT_EQ(feb.size(), 4u);
    EXPECT_EQ(feb[3][6], 28);
    // Leap year.
    auto feb24 = month_grid(2024, 2);
    EXPECT_EQ(feb24.back()[4], 29);
}

TEST(Calendar, StepsAcrossYearsAndHeadings) {
    int y = 2024, m = 1;
    step_month(y, m, -1);
    EXPECT_EQ(y, 2023);
    EXPECT_EQ(m, 12);
    step_month(y, m, 1);
    EXPECT_EQ(y, 2024);
    EXPECT_EQ(m, 1);
    y = 2024, m = 12;
    step_month(y, m, 1);
    EXPECT_EQ(y, 2025);
    EXPECT_EQ(m, 1);
    EXPECT_EQ(month_heading(2025, 3), "March  2025");
    EXPECT_EQ(iso_date(2024, 3, 5), "2024-03-05");
    int d;
    EXPECT_TRUE(parse_iso_date("2024-02-29", y, m, d));
    EXPECT_EQ(d, 29);
    for (const char* bad : {"2023-02-29", "2024-13-01", "2024-2-05", "20240305", "", "abcd-ef-gh"})
        EXPECT_FALSE(parse_iso_date(bad, y, m, d)) << bad;
}
