#pragma once
// The dashboard's and the company window's texts and figures: last-seen
// texts, table rows, summary cards, billing. No widgets here.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/master_client.h"

namespace velmora::master {

// A last-seen time as its short text ("Never", "Today", "3d ago", "2w ago",
// the date), counted in whole 24-hour periods up to `now_utc`.
std::string fmt_last_seen(const std::string& text, std::chrono::system_clock::time_point now_utc);

// "Company" is the company name, else the user name.
std::string shown_name(const sync::MasterCompany& c);

// One colour pair per row kind of the tables here.
enum class RowLook : std::uint8_t { Even, Odd, Suspended, CurrentMonth, Estimate, Plain };
const char* background_colour(RowLook look);  // "#RRGGBB"
const char* text_colour(RowLook look);        // nullptr: the table's own

struct TableColumn {
    const char* caption;
    int width;  // pixels
};

// A row of any of the master tables: its texts and its look.
struct TableRow {
    std::vector<std::string> cells;
    RowLook look = RowLook::Plain;
};

// Companies: "Company" .. "Member Since".
extern const std::array<TableColumn, 6> kCompanyColumns;
std::vector<TableRow> company_rows(const std::vector<sync::MasterCompany>& companies,
                                   std::chrono::system_clock::time_point now_utc);

struct SummaryCard {
    std::string caption, value, sub, colour;
};
// "Companies", "Total Invoices", "This Month", "Suspended".
std::array<SummaryCard, 4> summary_cards(const sync::MasterStats& stats,
                                         const sync::RevenueResult& revenue);

// Billing of one company from its monthly entries, in whole cents.
struct Billing {
    std::int64_t month_count = 0;
    std::int64_t month_cents = 0;
    std::int64_t all_time_cents = 0;
    std::int64_t fee_cents = 0;  // month count x 10 cents
    std::int64_t due_cents = 0;  // the fee, at least 4000
    bool minimum_applies = false;
};
inline constexpr std::int64_t kPerDocumentCents = 10;
inline constexpr std::int64_t kMinimumDueCents = 4000;

// `current_month` is "YYYY-MM" of today's local date.
Billing compute_billing(const std::vector<sync::MonthlyEntry>& monthly,
                        const std::string& current_month);
// "Amount Due This Month:  $52.30" and its explanation.
std::string amount_due_text(const Billing& b);
std::string amount_due_explanation(const Billing& b);
// "$1,234.56".
std::string money_text(std::int64_t cents);

extern const std::array<TableColumn, 3> kMonthlyColumns;
std::vector<TableRow> monthly_rows(const std::vector<sync::MonthlyEntry>& monthly,
                                   const std::string& current_month);

extern const std::array<TableColumn, 8> kInvoiceColumns;
std::vector<TableRow> invoice_rows(const std::vector<sync::MasterInvoice>& invoices);

}  // namespace velmora::master
