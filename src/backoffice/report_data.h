#pragma once
// The six sales reports as data: their names and texts, the date rules and
// one aggregate query each. No widgets and no PDF here.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace velmora::backoffice {

enum class ReportId { monthly, daily, weekly, by_payment, by_service, open_estimates };

struct ReportInfo {
    ReportId id;
    const char* key;      // "monthly", ...
    const char* caption;  // the button's caption
};

// In the order of the screen's buttons, two per row.
extern const ReportInfo kReports[6];
const ReportInfo& report_info(ReportId id);

// Exactly "YYYY-MM-DD" naming a day that exists (2026-02-30 does not).
bool is_calendar_date(const std::string& text);
// The date `days` later, written "YYYY-MM-DD"; `date` must be a calendar date.
// A result outside years 0000 to 9999 is held at 0000-01-01 or 9999-12-31.
std::string add_days(const std::string& date, int days);

// What one request makes: the file, the texts, and the dates the query uses.
struct ReportPlan {
    std::string file_name;
    std::string title;
    std::string subtitle;
    std::string no_data_text;
    std::string from;  // first and last date of the query (both included)
    std::string to;
};
// begin and end as entered (trimmed, valid); today "YYYY-MM-DD".
ReportPlan plan_report(ReportId id, const std::string& begin, const std::string& end,
                       const std::string& today);

// One row of a summary report: the group's name, its count and its amount
// as printed, in whole cents.
struct SummaryRow {
    std::string name;
    std::int64_t count = 0;
    std::int64_t cents = 0;
};

// A summary report's rows and its grand total. Every figure is the sum of
// what is stored (invoice totals in cents, line prices in dollars) rounded to
// the cent once, so the grand total need not be the sum of the rounded rows.
struct Summary {
    std::vector<SummaryRow> rows;
    std::int64_t total_cents = 0;
};

// One estimate of the open-estimates list.
struct EstimateRow {
    std::int64_t number = 0;
    std::string date;
    std::string name;  // customer_name, else first and last name
    std::int64_t cents = 0;
};

// The aggregate query of a summary report over invoices dated from..to.
Summary query_summary(store::Db& db, ReportId id, const std::string& from, const std::string& to);
// Every estimate, newest date first.
std::vector<EstimateRow> query_open_estimates(store::Db& db);
// An estimate's name: customer_name, else first and last name joined by a
// blank and trimmed.
std::string estimate_name(std::string_view customer_name, std::string_view first, std::string_view last);

// The SQL of each query, for the benchmark's baseline.
const char* summary_sql(ReportId id);
const char* open_estimates_sql();

}  // namespace velmora::backoffice
