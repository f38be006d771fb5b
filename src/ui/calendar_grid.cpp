/*
 * Does the date picker's calendar arithmetic on plain integers. month_grid places the days from
 * the weekday of the first and the month's length, step_month moves between months, and
 * parse_iso_date undoes iso_date. A month passed in must be 1 to 12, since it indexes tables
 * unchecked; only parse_iso_date tests its input.
 */
#include "ui/calendar_grid.h"

#include <cstdio>

namespace velmora::ui {

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

// 0 = Sunday (Sakamoto's method).
int weekday(int y, int m, int d) {
    static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the year before, so a leap day falls at the end of the
    // counted year.
    if (m < 3) y -= 1;
    return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

}  // namespace

std::vector<Week> month_grid(int year, int month) {
    std::vector<Week> weeks;
    Week w{};
    // 1 March 2025 gives column 6, so the first week holds one day and the month needs six rows.
    int col = weekday(year, month, 1);
    for (int d = 1; d <= days_in_month(year, month); ++d) {
        w[static_cast<std::size_t>(col)] = d;
        if (++col == 7) {
            weeks.push_back(w);
            w = Week{};
            col = 0;
        }
    }
    if (col) weeks.push_back(w);
    return weeks;
}

std::string month_heading(int year, int month) {
    static const char* names[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
    return std::string(names[month - 1]) + "  " + std::to_string(year);
}

void step_month(int& year, int& month, int delta) {
    // One running month number carries across years: January 2025 less one is 24299, which gives
    // year 2024, month 12.
    int idx = year * 12 + (month - 1) + delta;
    year = idx / 12;
    month = idx % 12 + 1;
}

std::string iso_date(int year, int month, int day) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return buf;
}

bool parse_iso_date(const std::string& text, int& year, int& month, int& day) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (text[i] < '0' || text[i] > '9') return false;
    int y = std::stoi(text.substr(0, 4)), m = std::stoi(text.substr(5, 2)),
        d = std::stoi(text.substr(8, 2));
    // The month is tested before days_in_month indexes with it; the outputs stay untouched on
    // failure.
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return false;
    year = y;
    month = m;
    day = d;
    return true;
}

}  // namespace velmora::ui
