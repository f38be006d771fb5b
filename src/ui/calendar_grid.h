#pragma once
// The month grid of the date picker, Sunday to Saturday.
#include <array>
#include <string>
#include <vector>

namespace velmora::ui {

// One row per week; 0 marks a cell outside the month.
using Week = std::array<int, 7>;
std::vector<Week> month_grid(int year, int month);

// "March  2025" (two blanks).
std::string month_heading(int year, int month);

// A step of +1 or -1 months, across years.
void step_month(int& year, int& month, int delta);

// "YYYY-MM-DD"; and the reverse, false when the text is no such date.
std::string iso_date(int year, int month, int day);
bool parse_iso_date(const std::string& text, int& year, int& month, int& day);

}  // namespace velmora::ui
