#include "backoffice/report_data.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "sync/payloads.h"

namespace velmora::backoffice {

const ReportInfo kReports[6] = {
    {ReportId::monthly, "monthly", "Month-To-Date Sales"},
    {ReportId::daily, "daily", "Daily Sales"},
    {ReportId::weekly, "weekly", "Weekly Sales"},
    {ReportId::by_payment, "by_payment", "Sales by Payment Type"},
    {ReportId::by_service, "by_service", "Sales by Service"},
    {ReportId::open_estimates, "open_estimates", "Open Estimates"},
};

const ReportInfo& report_info(ReportId id) {
    for (const auto& r : kReports)
        if (r.id == id) return r;
    throw std::logic_error("unknown report");
}

namespace {

bool parse_date(const std::string& t, std::chrono::year_month_day& out) {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (t[i] < '0' || t[i] > '9') return false;
    const int y = std::stoi(t.substr(0, 4));
    const unsigned m = static_cast<unsigned>(std::stoi(t.substr(5, 2)));
    const unsigned d = static_cast<unsigned>(std::stoi(t.substr(8, 2)));
    out = std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    return out.ok();
}

std::string range_subtitle(const std::string& a, const std::string& b) { return a + "  to  " + b; }

// Summary rows: invoices only, the range on the (is_estimate, invoice_date)
// index. Invoice totals are summed as whole cents, line prices as the
// dollars stored: an older line may hold a fraction of a cent (58.996), and
// rounding each before adding would put these reports a cent away from the
// invoice totals.
const char* const kByDate =
    "SELECT invoice_date, COUNT(*), SUM(amount_cents) FROM invoices "
    "WHERE is_estimate = 0 AND invoice_date BETWEEN ?1 AND ?2 "
    "GROUP BY invoice_date ORDER BY invoice_date";
const char* const kByPayment =
    "SELECT payment_method, COUNT(*), SUM(amount_cents) FROM invoices "
    "WHERE is_estimate = 0 AND invoice_date BETWEEN ?1 AND ?2 "
    "GROUP BY payment_method ORDER BY payment_method";
const char* const kByService =
    "SELECT l.service, COUNT(*), SUM(l.price) "
    "FROM invoices i JOIN invoice_lines l ON l.invoice_id = i.invoice_id "
    "WHERE i.is_estimate = 0 AND i.invoice_date BETWEEN ?1 AND ?2 "
    "GROUP BY l.service ORDER BY l.service";
const char* const kOpenEstimates =
    "SELECT invoice_number, invoice_date, customer_name, first_name, last_name, amount_cents "
    "FROM invoices WHERE is_estimate = 1 ORDER BY invoice_date DESC";

}  // namespace

bool is_calendar_date(const std::string& text) {
    std::chrono::year_month_day ymd;
    return parse_date(text, ymd);
}

std::string add_days(const std::string& date, int days) {
    std::chrono::year_month_day ymd;
    if (!parse_date(date, ymd)) throw std::invalid_argument("not a date: " + date);
    // Only years 0000 to 9999 can be written YYYY-MM-DD: a week that would
    // run past the last of them ends with it.
    using std::chrono::sys_days;
    constexpr sys_days first{std::chrono::year{0} / 1 / 1}, last{std::chrono::year{9999} / 12 / 31};
    const std::chrono::year_month_day r{std::clamp(sys_days{ymd} + std::chrono::days{days}, first, last)};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(r.year()),
                  static_cast<unsigned>(r.month()), static_cast<unsigned>(r.day()));
    return buf;
}

ReportPlan plan_report(ReportId id, const std::string& begin, const std::string& end,
                       const std::string& today) {
    ReportPlan p;
    switch (id) {
        case ReportId::monthly:
            p = {"Report_DateRange_" + begin + "_" + end + ".pdf", "DATE RANGE SUMMARY",
                 range_subtitle(begin, end), "No invoices in that date range.", begin, end};
            break;
        case ReportId::daily:
            p = {"Report_Daily_" + end + ".pdf", "DAILY SALES", end, "No invoices for " + end + ".", end,
                 end};
            break;
        case ReportId::weekly: {
            const std::string week_end = add_days(begin, 6);
            p = {"Report_Weekly_" + begin + ".pdf", "WEEKLY SALES", range_subtitle(begin, week_end),
                 "No invoices for that week.", begin, week_end};
            break;
        }
        case ReportId::by_payment:
            p = {"Report_ByPayment_" + begin + "_" + end + ".pdf", "SALES BY PAYMENT TYPE",
                 range_subtitle(begin, end), "No invoices in range.", begin, end};
            break;
        case ReportId::by_service:
            p = {"Report_ByService_" + begin + "_" + end + ".pdf", "SALES BY SERVICE",
                 range_subtitle(begin, end), "No service lines in range.", begin, end};
            break;
        case ReportId::open_estimates:
            p = {"Report_OpenEstimates.pdf", "OPEN ESTIMATES", today, "No open estimates.", "", ""};
            break;
    }
    return p;
}

const char* summary_sql(ReportId id) {
    switch (id) {
        case ReportId::monthly:
        case ReportId::weekly: return kByDate;
        case ReportId::by_payment: return kByPayment;
        case ReportId::daily:
        case ReportId::by_service: return kByService;
        case ReportId::open_estimates: break;
    }
    throw std::logic_error("not a summary report");
}

const char* open_estimates_sql() { return kOpenEstimates; }

Summary query_summary(store::Db& db, ReportId id, const std::string& from, const std::string& to) {
    const bool of_lines = id == ReportId::daily || id == ReportId::by_service;
    auto q = db.cached(summary_sql(id));
    q->bind(1, from);
    q->bind(2, to);
    Summary s;
    double dollars = 0.0;  // the lines' prices over all groups
    while (q->executeStep()) {
        SummaryRow r{q->getColumn(0).getString(), q->getColumn(1).getInt64(), 0};
        if (of_lines) {
            const double sum = q->getColumn(2).getDouble();
            r.cents = sync::to_cents(sum);
            dollars += sum;
        } else {
            r.cents = q->getColumn(2).getInt64();
            s.total_cents += r.cents;
        }
        s.rows.push_back(std::move(r));
    }
    if (of_lines) s.total_cents = sync::to_cents(dollars);
    return s;
}


std::string estimate_name(std::string_view customer_name, std::string_view first, std::string_view last) {
    if (!customer_name.empty()) return std::string(customer_name);
    std::string name(first);
    name += ' ';
    name += last;
    const auto a = name.find_first_not_of(" \t");
    const auto b = name.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : name.substr(a, b - a + 1);
}

std::vector<EstimateRow> query_open_estimates(store::Db& db) {
    std::vector<EstimateRow> rows;
    auto q = db.cached(kOpenEstimates);
    while (q->executeStep()) {
        EstimateRow r;
        r.number = q->getColumn(0).getInt64();
        r.date = q->getColumn(1).getString();
        r.name = estimate_name(q->getColumn(2).getString(), q->getColumn(3).getString(),
                               q->getColumn(4).getString());
        r.cents = q->getColumn(5).getInt64();
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace velmora::backoffice
