/*
 * Turns the service's company, month and invoice records into table rows, card texts and billing
 * amounts. The functions keep no state and read no clock: the current time and month come in as
 * arguments, so equal input gives equal output. Each row builder fills cells in the order of its
 * column table and picks a RowLook, which the two colour functions translate separately.
 * compute_billing has to run before the amount-due texts, which just format the Billing it
 * returns.
 */
#include "master_data.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "documents/lines.h"

namespace velmora::master {

namespace {

using Clock = std::chrono::system_clock;

// Reads exactly `n` decimal digits starting at `at`. The length is checked first, so callers may
// pass a position past the end; after a failure `out` may hold a partial number.
bool digits(const std::string& s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Keeps the calendar date beside the instant, so the date can be printed without converting back
// from a time point.
struct Parsed {
    std::chrono::year_month_day date;
    Clock::time_point at;
};

// "YYYY-MM-DD", optionally followed by "T" or a blank and HH[:MM[:SS[.fff]]],
// taken as UTC. An offset or anything else: nullopt.
std::optional<Parsed> parse_utc(const std::string& s) {
    int y = 0, mo = 0, d = 0;
    // The size test stands before s[4] and s[7] are read; `||` stops at the first failure, so a
    // short text is never indexed there.
    if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d))
        return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                          std::chrono::day(unsigned(d))};
    // Refuses dates that have the right shape but do not exist, such as 2023-02-30.
    if (!ymd.ok()) return std::nullopt;
    int h = 0, mi = 0, sec = 0;
    if (s.size() > 10) {
        if ((s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, h) || h > 23) return std::nullopt;
        // `i` points at the next unread character: 13 after the hour, 16 after minutes, 19 after
        // seconds. Each optional part is read only if text remains, so a fraction directly after
        // the minutes is refused.
        std::size_t i = 13;
        if (i < s.size()) {
            if (s[i] != ':' || !digits(s, i + 1, 2, mi) || mi > 59) return std::nullopt;
            i += 3;
        }
        if (i < s.size()) {
            if (s[i] != ':' || !digits(s, i + 1, 2, sec) || sec > 59) return std::nullopt;
            i += 3;
        }
        if (i < s.size()) {
            // A fraction of a second; whole seconds are enough for days.
            if (s[i] != '.' || i + 1 >= s.size()) return std::nullopt;
            for (std::size_t k = i + 1; k < s.size(); ++k)
                if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
        }
    }
    const auto at = std::chrono::sys_days(ymd) + std::chrono::hours(h) +
                    std::chrono::minutes(mi) + std::chrono::seconds(sec);
    return Parsed{ymd, Clock::time_point(at)};
}

// Cuts a timestamp to its date part: "2024-03-05T10:00:00" gives "2024-03-05". Shorter text comes
// back whole.
std::string first10(const std::string& s) { return s.substr(0, std::min<std::size_t>(10, s.size())); }

std::string date_text(const std::chrono::year_month_day& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()),
                  unsigned(d.day()));
    return buf;
}

// "5.00": whole cents with two decimals, no separators.
std::string plain_cents(std::int64_t cents) {
    const bool neg = cents < 0;
    // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose positive
    // counterpart does not fit in a signed one. The sign is printed separately, so -5 becomes
    // "-0.05" and does not lose its minus with the zero dollars.
    const std::uint64_t a = neg ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s%llu.%02llu", neg ? "-" : "", static_cast<unsigned long long>(a / 100),
                  static_cast<unsigned long long>(a % 100));
    return buf;
}

std::string or_dash(const std::string& s) { return s.empty() ? "—" : s; }

}  // namespace

// Days are elapsed time, not calendar dates: 23 hours ago is "Today" even if midnight lies
// between. 20 days gives 20 / 7 = "2w ago", 29 days "4w ago", and from 30 days on the date is
// shown. Text that parse_utc refuses is shown as its first ten bytes.
std::string fmt_last_seen(const std::string& text, Clock::time_point now_utc) {
    if (text.empty()) return "Never";
    std::string s;
    s.reserve(text.size());
    // parse_utc already assumes UTC and would refuse a trailing "Z", so the letter is dropped
    // before parsing.
    for (char c : text)
        if (c != 'Z') s.push_back(c);
    const std::optional<Parsed> p = parse_utc(s);
    if (!p) return first10(text);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now_utc - p->at);
    if (elapsed.count() < 0) {
        // Ahead of this clock: within a day is clock skew; beyond that, the
        // date itself shows what the service holds.
        return elapsed > -std::chrono::hours(24) ? "Today" : date_text(p->date);
    }
    const long long days = elapsed.count() / 86400;
    if (days == 0) return "Today";
    if (days == 1) return "Yesterday";
    if (days < 7) return std::to_string(days) + "d ago";
    if (days < 30) return std::to_string(days / 7) + "w ago";
    return date_text(p->date);
}

std::string shown_name(const sync::MasterCompany& c) {
    return c.company_name.empty() ? c.username : c.company_name;
}

// There is no default case, so a compiler can warn when a new look is left out; Plain falls
// through to the white at the end.
const char* background_colour(RowLook look) {
    switch (look) {
        case RowLook::Even: return "#FFFFFF";
        case RowLook::Odd: return "#F6F8FC";
        case RowLook::Suspended: return "#ffe0e0";
        case RowLook::CurrentMonth: return "#dbeafe";
        case RowLook::Estimate: return "#FFF9E6";
        case RowLook::Plain: break;
    }
    return "#FFFFFF";
}

// Looks without a colour of their own give nullptr, which the model passes on as "no foreground
// set".
const char* text_colour(RowLook look) {
    switch (look) {
        case RowLook::Suspended: return "#c0392b";
        case RowLook::CurrentMonth: return "#1d4ed8";
        default: return nullptr;
    }
}

// The order here must match the cells built in company_rows, since the model pairs captions and
// cells by index alone.
const std::array<TableColumn, 6> kCompanyColumns = {{{"Company", 190},
                                                     {"Username", 140},
                                                     {"Invoices", 80},
                                                     {"Status", 80},
                                                     {"Last Seen", 110},
                                                     {"Member Since", 110}}};

std::vector<TableRow> company_rows(const std::vector<sync::MasterCompany>& companies,
                                   Clock::time_point now_utc) {
    std::vector<TableRow> rows;
    rows.reserve(companies.size());
    for (std::size_t i = 0; i < companies.size(); ++i) {
        const sync::MasterCompany& c = companies[i];
        TableRow r;
        r.cells = {shown_name(c),
                   c.username,
                   std::to_string(c.invoice_count),
                   c.is_suspended ? "🔴 Suspended" : "🟢 Active",
                   fmt_last_seen(c.last_seen_at, now_utc),
                   first10(c.created_at)};
        // Suspension takes precedence over striping, but a suspended row still uses up its
        // position: with row 1 suspended, rows 0 and 2 are both Even.
        r.look = c.is_suspended ? RowLook::Suspended : (i % 2 == 0 ? RowLook::Even : RowLook::Odd);
        rows.push_back(std::move(r));
    }
    return rows;
}

// The "This Month" card is filled from `revenue`, the other three from `stats`.
std::array<SummaryCard, 4> summary_cards(const sync::MasterStats& stats,
                                         const sync::RevenueResult& revenue) {
    return {{{"Companies", std::to_string(stats.total_companies),
              std::to_string(stats.active_7d) + " active this week", "#005B99"},
             {"Total Invoices", std::to_string(stats.total_invoices), "all time", "#16A34A"},
             {"This Month", std::to_string(revenue.this_month_invoices),
              money_text(revenue.this_month_cents) + " revenue", "#0097A7"},
             {"Suspended", std::to_string(stats.suspended_count), "accounts", "#c0392b"}}};
}

// Without an entry for the current month the count and fee stay 0 and the minimum is due.
Billing compute_billing(const std::vector<sync::MonthlyEntry>& monthly,
                        const std::string& current_month) {
    Billing b;
    bool found = false;
    for (const sync::MonthlyEntry& e : monthly) {
        b.all_time_cents += e.total_cents;
        // The first entry for the month supplies its count and revenue; a repeated month still
        // adds to the all-time total.
        if (!found && e.month == current_month) {
            found = true;
            b.month_count = e.invoice_count;
            b.month_cents = e.total_cents;
        }
    }
    b.fee_cents = b.month_count * kPerDocumentCents;
    // The comparison is strict: 400 documents make 4000 cents, which is the fee itself and not the
    // minimum. 523 documents give 5230 cents, 120 give 1200 and are raised to 4000.
    b.minimum_applies = b.fee_cents < kMinimumDueCents;
    b.due_cents = b.minimum_applies ? kMinimumDueCents : b.fee_cents;
    return b;
}

std::string amount_due_text(const Billing& b) {
    return "Amount Due This Month:  $" + plain_cents(b.due_cents);
}

// The $40.00 and $0.10 are written into the text, so they must be changed together with
// kMinimumDueCents and kPerDocumentCents. For 120 invoices the minimum branch reads "(min $40.00 —
// 120×$0.10=$12.00)".
std::string amount_due_explanation(const Billing& b) {
    if (b.minimum_applies)
        return "  (min $40.00 — " + std::to_string(b.month_count) + "×$0.10=$" +
               plain_cents(b.fee_cents) + ")";
    return "  (" + std::to_string(b.month_count) + " invoices × $0.10)";
}

std::string money_text(std::int64_t cents) { return documents::format_cents(cents); }

const std::array<TableColumn, 3> kMonthlyColumns = {
    {{"Month", 140}, {"Invoices", 100}, {"Revenue", 130}}};

// Keeps the order of the input. Any entry of the current month is highlighted, even a repeated one
// that compute_billing leaves out of the month's count.
std::vector<TableRow> monthly_rows(const std::vector<sync::MonthlyEntry>& monthly,
                                   const std::string& current_month) {
    std::vector<TableRow> rows;
    rows.reserve(monthly.size());
    for (const sync::MonthlyEntry& e : monthly) {
        rows.push_back(TableRow{{e.month, std::to_string(e.invoice_count), money_text(e.total_cents)},
                                e.month == current_month ? RowLook::CurrentMonth : RowLook::Plain});
    }
    return rows;
}

const std::array<TableColumn, 8> kInvoiceColumns = {{{"Inv #", 65},
                                                     {"Date", 90},
                                                     {"Customer", 160},
                                                     {"Plate", 90},
                                                     {"Service", 120},
                                                     {"Amount", 80},
                                                     {"Paid With", 90},
                                                     {"Type", 75}}};

std::vector<TableRow> invoice_rows(const std::vector<sync::MasterInvoice>& invoices) {
    std::vector<TableRow> rows;
    rows.reserve(invoices.size());
    for (std::size_t i = 0; i < invoices.size(); ++i) {
        const sync::MasterInvoice& d = invoices[i];
        std::string customer = d.customer_name;
        // Falls back to first and last name. Trimming removes the joining blank when one is
        // missing, so "Ann" with no last name gives "Ann"; with both empty the result is empty and
        // later becomes a dash.
        if (customer.empty()) {
            customer = d.first_name + " " + d.last_name;
            const auto b = customer.find_first_not_of(' ');
            const auto e = customer.find_last_not_of(' ');
            customer = b == std::string::npos ? std::string() : customer.substr(b, e - b + 1);
        }
        TableRow r;
        // Eight cells in the order of kInvoiceColumns. A number or amount of zero is shown as a
        // dash, and service_type wins over service when both are set.
        r.cells = {d.invoice_number == 0 ? "—" : std::to_string(d.invoice_number),
                   or_dash(d.invoice_date),
                   or_dash(customer),
                   or_dash(d.plate),
                   or_dash(d.service_type.empty() ? d.service : d.service_type),
                   d.amount_cents == 0 ? "—" : money_text(d.amount_cents),
                   or_dash(d.payment_method),
                   d.is_estimate ? "Estimate" : "Invoice"};
        r.look = d.is_estimate ? RowLook::Estimate : (i % 2 == 0 ? RowLook::Even : RowLook::Odd);
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace velmora::master
