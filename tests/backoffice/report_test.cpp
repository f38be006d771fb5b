// The sales reports without the screen: dates, the aggregate queries over
// small ledgers, and the PDFs read back through MuPDF.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backoffice/report_data.h"
#include "backoffice/report_pdf.h"
#include "documents/doc_store.h"
#include "documents/lines.h"
#include "store/settings.h"
#include "support.h"

namespace velmora::backoffice {
namespace {

namespace fs = std::filesystem;
using output::testing::find_runs;
using output::testing::Json;
using output::testing::page_count;
using output::testing::read_text;
using output::testing::TextRun;

// Strict about form as well as calendar: unpadded parts, other separators and extra characters are
// refused, and so is February 29 outside a leap year. The leading blank fails here although a
// padded date passes in a report request, so trimming belongs to the request, not to this check.
TEST(ReportDates, CalendarDatesOnlyInTheFullForm) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"2025-03-14", true},  {"2024-02-29", true},  {"2025-02-29", false}, {"2026-02-30", false},
        {"2025-04-31", false}, {"2025-13-01", false}, {"2025-00-10", false}, {"2025-01-00", false},
        {"2025-3-14", false},  {"25-03-14", false},   {"2025/03/14", false}, {"2025-03-14x", false},
        {"", false},           {"abcd-ef-gh", false}, {" 2025-03-14", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_calendar_date(c.text), c.ok) << c.text;
}

TEST(ReportDates, WeekEndCrossesMonthsAndYears) {
    EXPECT_EQ(add_days("2025-03-10", 6), "2025-03-16");
    EXPECT_EQ(add_days("2024-02-26", 6), "2024-03-03");  // leap year
    EXPECT_EQ(add_days("2025-02-26", 6), "2025-03-04");
    EXPECT_EQ(add_days("2025-12-29", 6), "2026-01-04");
    // The ends of what YYYY-MM-DD can write.
    EXPECT_EQ(add_days("0001-01-01", 6), "0001-01-07");
    EXPECT_EQ(add_days("9999-12-24", 6), "9999-12-30");
    // Results past the four-digit range stop at its edge instead of wrapping: six days on would be
    // in year 10000, so the last writable day comes back. The lower edge acts the same way, at the
    // first day of year 0000.
    EXPECT_EQ(add_days("9999-12-28", 6), "9999-12-31");
    EXPECT_EQ(add_days("0000-01-03", -10), "0000-01-01");
}

// Adds short ways to fill the ledger and request a report to the base fixture, whose db_ and dir_
// they work on.
class ReportTest : public output::testing::OutputTest {
protected:
    // Stores a document head and returns its id for line(). The amount is in cents and is not
    // derived from lines: the date and payment summaries read it, while the daily and service
    // summaries add up line prices, so a test that compares them must make both sides agree.
    std::string inv(const std::string& date, long long cents, const std::string& pay = "CASH",
                    int estimate = 0) {
        return add_invoice({{"invoice_date", date},
                            {"amount_cents", cents},
                            {"payment_method", pay},
                            {"is_estimate", estimate}});
    }
    // The price is in dollars as a double, unlike the cents of inv(), and is stored as given, with
    // no rounding to the cent.
    void line(const std::string& id, const std::string& service, double price) {
        add_line(id, {{"service", service}, {"price", price}});
    }
    // The last argument is the report's idea of today, fixed so that the subtitle of the open
    // estimates list can be checked.
    ReportResult run(ReportId id, const std::string& begin, const std::string& end) {
        return generate_report(*db_, (dir_ / "Invoices").string(), id, begin, end, "2025-03-20");
    }
};

struct Row {
    std::string name;
    long long count, cents;
};

// Compares position by position, so the order of rows is part of what is tested. The size is
// asserted first because a shorter result would otherwise be indexed past its end; the assertion
// returns from this helper, not from the calling test.
void expect_rows(const std::vector<SummaryRow>& got, const std::vector<Row>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].name) << what << " row " << i;
        EXPECT_EQ(got[i].count, want[i].count) << what << " row " << i;
        EXPECT_EQ(got[i].cents, want[i].cents) << what << " row " << i;
    }
}

TEST_F(ReportTest, SummaryQueriesOverOneLedger) {
    // 2025-03-14: $1.50, $2.25 and $0.00, one of them by card with its fee line.
    const std::string a = inv("2025-03-14", 150, "VISA");
    // The two lines add up to the invoice's 1.50, and the fee has a row of its own in the summary
    // by service: 0.45 there, with 1.05 + 2.25 = 3.30 left for the two smog tests.
    line(a, "Smog Test", 1.05);
    line(a, "Credit Card Fee", 0.45);
    const std::string b = inv("2025-03-14", 225, "");
    line(b, "Smog Test", 2.25);
    const std::string c = inv("2025-03-14", 0, "CASH");
    line(c, "", 0.0);
    // Neighbouring days, and estimates that never count.
    const std::string d = inv("2025-03-13", 1999, "CASH");
    // As doubles, 0.1 and 0.2 add up to slightly more than 0.3; the summary must still give
    // exactly 30 cents. These prices differ from the 1999 of the invoice, which shows which of the
    // two figures a report reads.
    line(d, "Smog Test", 0.1);
    line(d, "Smog Test", 0.2);
    inv("2025-03-17", 5000, "CHECK");
    const std::string e = inv("2025-03-14", 99999, "CASH", 1);
    line(e, "Smog Test", 999.99);

    struct Case {
        const char* what;
        ReportId id;
        const char* from;
        const char* to;
        std::vector<Row> rows;
    };
    // Rows are expected sorted by name, with the empty name first. For payments from the 13th to
    // the 17th, CASH joins the 1999 of the 13th and the zero invoice of the 14th into count 2, so
    // a zero amount still counts.
    const std::vector<Case> cases = {
        {"one day", ReportId::monthly, "2025-03-14", "2025-03-14", {{"2025-03-14", 3, 375}}},
        {"range by date", ReportId::monthly, "2025-03-13", "2025-03-17",
         {{"2025-03-13", 1, 1999}, {"2025-03-14", 3, 375}, {"2025-03-17", 1, 5000}}},
        {"inverted range", ReportId::monthly, "2025-03-17", "2025-03-13", {}},
        {"day by service, fee line its own row", ReportId::daily, "2025-03-14", "2025-03-14",
         {{"", 1, 0}, {"Credit Card Fee", 1, 45}, {"Smog Test", 2, 330}}},
        {"dollar prices summed as cents", ReportId::by_service, "2025-03-13", "2025-03-13",
         {{"Smog Test", 2, 30}}},
        {"by payment, empty method", ReportId::by_payment, "2025-03-13", "2025-03-17",
         {{"", 1, 225}, {"CASH", 2, 1999}, {"CHECK", 1, 5000}, {"VISA", 1, 150}}},
    };
    for (const auto& k : cases) expect_rows(query_summary(*db_, k.id, k.from, k.to).rows, k.rows, k.what);
}

// The grand total a written report prints.
std::string grand_total(const ReportResult& r) {
    // A function that returns a value cannot use the ASSERT macros, so failures are recorded here
    // and an empty string is returned, which then fails the caller's comparison too.
    EXPECT_EQ(r.outcome, ReportOutcome::written) << r.message;
    if (r.outcome != ReportOutcome::written) return "";
    const auto found = find_runs(read_text(r.path), "Grand Total: ", true);
    EXPECT_EQ(found.size(), 1u) << r.path;
    return found.empty() ? "" : found.front().text;
}

TEST_F(ReportTest, SummaryReportsOfOneRangeAgreeToTheCent) {
    // Documents as the entry form makes and saves them, the discounts as
    // typed: fractions of a cent among them.
    struct Doc {
        const char* date;
        const char* pay;
        std::vector<std::pair<const char*, const char*>> lines;  // service, Disc $ text
        bool estimate = false;
    };
    const Doc docs[] = {
        {"2025-03-10", "VISA", {{"Smog Test", "1.004"}, {"Smog Test", "1.004"}}},  // 59.00 + 59.00 + 5.00
        {"2025-03-10", "CASH", {{"Smog Test", "0.335"}}},                          // 59.66
        {"2025-03-12", "CHECK", {{"Clean Truck OBDII", "2.499"}, {"Smog Test", "1.004"}}},  // 117.50 + 59.00
        {"2025-03-15", "", {{"Smog Test", "10.0049"}}},                            // 50.00
        {"2025-03-16", "AMEX", {{"Clean Truck Opacity", "0.005"}}},                // 179.99 + 5.00
        {"2025-03-12", "", {{"Smog Test", "0.004"}}, true},                        // an estimate: never counted
        {"2025-03-17", "CASH", {{"Smog Test", "1.004"}}},                          // the day after the range
    };
    const Json services = store::get_services(*db_);
    // Follows the path of a typed document: the discount text is parsed, a line is made from the
    // price less the discount, the payment method adds the card fee and the whole is saved. The
    // test sets no total itself; it must follow from the saved lines.
    for (const Doc& d : docs) {
        std::vector<documents::LineRecord> lines;
        for (const auto& [service, disc] : d.lines)
            lines.push_back(documents::make_line(service, "Pass", documents::service_price(services, service, "Pass"),
                                                 documents::parse_discount(disc), "", "7ABC123", "", "", "", "", ""));
        // Has to run after the lines are complete and before the save, since it puts the fee of
        // 5.00 for VISA and AMEX among them; the other methods used here get none.
        documents::apply_payment_method(lines, d.pay, documents::kDefaultCardFee);
        documents::FormRecord form;
        form.first = "ANA";
        form.date = d.date;
        form.pay = d.pay;
        documents::save_document(*db_, form, lines, d.estimate, "");
    }

    // 123.00 + 59.66 + 176.50 + 50.00 + 184.99. Two lines at 58.996 make 118.00 when each is
    // rounded first but 117.99 when summed first, so the cent must be settled per line before
    // anything is added.
    const std::string want = "Grand Total: $594.15";
    // The weekly report takes its end from the begin date, March 16 here, so it covers the same
    // range as the others. The daily report covers a single day and is compared below.
    for (ReportId id : {ReportId::monthly, ReportId::weekly, ReportId::by_payment, ReportId::by_service}) {
        SCOPED_TRACE(report_info(id).key);
        EXPECT_EQ(grand_total(run(id, "2025-03-10", "2025-03-16")), want);
    }
    // Each day's sales by service come to that day's invoice totals.
    const Summary by_day = query_summary(*db_, ReportId::monthly, "2025-03-10", "2025-03-16");
    ASSERT_EQ(by_day.rows.size(), 4u);
    for (const SummaryRow& day : by_day.rows) {
        SCOPED_TRACE(day.name);
        // Ties the two sources together: the left side adds up line prices, the right side is the
        // sum of invoice amounts for that day.
        EXPECT_EQ(query_summary(*db_, ReportId::daily, day.name, day.name).total_cents, day.cents);
        EXPECT_EQ(grand_total(run(ReportId::daily, day.name, day.name)),
                  "Grand Total: " + documents::format_cents(day.cents));
    }
}

TEST_F(ReportTest, OlderLinesWithFractionsOfACentAreSummedAsStored) {
    // Lines stored before they were kept to the cent: a $60.00 Smog Test
    // less a typed 1.004, and the like.
    const std::string a = inv("2025-03-14", 11799, "CASH");
    // Written straight through line(), past make_line, so the stored price keeps its fraction.
    line(a, "Smog Test", 58.996);
    line(a, "Smog Test", 58.996);
    const std::string b = inv("2025-03-14", 11799, "CHECK");
    line(b, "Retest", 58.996);
    line(b, "Clean Truck OBDII", 58.996);
    for (ReportId id : {ReportId::daily, ReportId::by_service}) {
        SCOPED_TRACE(report_info(id).key);
        const Summary s = query_summary(*db_, id, "2025-03-14", "2025-03-14");
        // 117.992, 58.996 and 58.996, each rounded once.
        expect_rows(s.rows, {{"Clean Truck OBDII", 1, 5900}, {"Retest", 1, 5900}, {"Smog Test", 2, 11799}},
                    report_info(id).key);
        // 235.984 rounded once, not the rows' 235.99.
        EXPECT_EQ(s.total_cents, 23598);
        EXPECT_EQ(grand_total(run(id, "2025-03-14", "2025-03-14")), "Grand Total: $235.98");
    }
}

TEST_F(ReportTest, RequestsCheckDatesAndTellWhenNothingIsFound) {
    inv("2025-03-14", 150);
    struct Case {
        ReportId id;
        const char* begin;
        const char* end;
        ReportOutcome outcome;
        const char* message;  // no-data text, or the file's name when written
    };
    // An end before the begin is a valid request that finds nothing, not a date error. The weekly
    // report from March 8 runs to the 14th and so just reaches the invoice, while the one from the
    // 15th does not.
    const Case cases[] = {
        {ReportId::monthly, "2026-02-30", "2025-03-14", ReportOutcome::invalid_date, "Use YYYY-MM-DD format."},
        {ReportId::daily, "2025-03-14", "14.03.2025", ReportOutcome::invalid_date, "Use YYYY-MM-DD format."},
        // Both fields are checked also for the report that uses neither.
        {ReportId::open_estimates, "2025-3-1", "2025-03-14", ReportOutcome::invalid_date,
         "Use YYYY-MM-DD format."},
        {ReportId::monthly, "2025-03-15", "2025-03-14", ReportOutcome::no_data, "No invoices in that date range."},
        {ReportId::weekly, "2025-03-15", "2025-03-14", ReportOutcome::no_data, "No invoices for that week."},
        {ReportId::daily, "2025-03-14", "2025-03-15", ReportOutcome::no_data, "No invoices for 2025-03-15."},
        {ReportId::by_payment, "2025-03-15", "2025-03-20", ReportOutcome::no_data, "No invoices in range."},
        {ReportId::by_service, "2025-03-15", "2025-03-20", ReportOutcome::no_data, "No service lines in range."},
        {ReportId::open_estimates, "2025-03-14", "2025-03-14", ReportOutcome::no_data, "No open estimates."},
        // The week runs from the begin date whatever the end field says; the
        // day report reads the end field only; texts are trimmed.
        {ReportId::weekly, "2025-03-08", "2000-01-01", ReportOutcome::written, "Report_Weekly_2025-03-08.pdf"},
        {ReportId::daily, "1999-01-01", " 2025-03-14 ", ReportOutcome::written, "Report_Daily_2025-03-14.pdf"},
        {ReportId::monthly, "2025-03-01", "2025-03-31", ReportOutcome::written,
         "Report_DateRange_2025-03-01_2025-03-31.pdf"},
    };
    // The daily report is built from service lines, and the invoice above has none; this one gives
    // it something to print.
    line(inv("2025-03-14", 100, "CASH"), "Smog Test", 1.0);
    for (const auto& c : cases) {
        const ReportResult r = run(c.id, c.begin, c.end);
        EXPECT_EQ(r.outcome, c.outcome) << c.begin << " " << c.end;
        if (c.outcome == ReportOutcome::written) {
            EXPECT_EQ(fs::path(r.path).filename().string(), c.message);
            EXPECT_TRUE(fs::is_regular_file(r.path));
        } else {
            EXPECT_EQ(r.message, c.message);
            EXPECT_TRUE(r.path.empty());
        }
    }
    // Nothing but the three written reports in the folder.
    int files = 0;
    for (const auto& f : fs::directory_iterator(dir_ / "Invoices")) {
        (void)f;
        ++files;
    }
    EXPECT_EQ(files, 3);
}

TEST_F(ReportTest, DatesAtTheEndsOfTheCalendar) {
    line(inv("0001-01-01", 100), "Smog Test", 1.0);
    line(inv("9999-12-31", 200), "Retest", 2.0);
    struct Case {
        ReportId id;
        const char* begin;
        const char* end;
        ReportOutcome outcome;
        const char* text;  // in the PDF, or the message
    };
    // The weekly request with an empty end is refused although its week comes from the begin date,
    // because both fields are checked. From 9999-12-28 the week is cut to four days. Year 0000
    // passes as a date, but month and day 00 do not, nor do five digits or a sign in the year.
    const Case cases[] = {
        {ReportId::monthly, "0001-01-01", "9999-12-31", ReportOutcome::written, "0001-01-01  to  9999-12-31"},
        {ReportId::weekly, "9999-12-28", "", ReportOutcome::invalid_date, "Use YYYY-MM-DD format."},
        {ReportId::weekly, "9999-12-28", "9999-12-28", ReportOutcome::written, "9999-12-28  to  9999-12-31"},
        {ReportId::weekly, "0001-01-01", "0001-01-01", ReportOutcome::written, "0001-01-01  to  0001-01-07"},
        {ReportId::daily, "0001-01-01", "9999-12-31", ReportOutcome::written, "Retest"},
        {ReportId::by_service, "0000-01-01", "0001-01-01", ReportOutcome::written, "Smog Test"},
        {ReportId::by_payment, "9999-12-31", "0001-01-01", ReportOutcome::no_data, "No invoices in range."},
        {ReportId::monthly, "10000-01-01", "9999-12-31", ReportOutcome::invalid_date, "Use YYYY-MM-DD format."},
        {ReportId::monthly, "0000-00-00", "9999-12-31", ReportOutcome::invalid_date, "Use YYYY-MM-DD format."},
        {ReportId::monthly, "-001-01-01", "9999-12-31", ReportOutcome::invalid_date, "Use YYYY-MM-DD format."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.begin) + " " + c.end);
        const ReportResult r = run(c.id, c.begin, c.end);
        EXPECT_EQ(r.outcome, c.outcome);
        if (c.outcome != ReportOutcome::written) {
            EXPECT_EQ(r.message, c.text);
            continue;
        }
        EXPECT_FALSE(find_runs(read_text(r.path), c.text).empty()) << c.text;
    }
}

// The one run with this text (an empty run, failing the test, otherwise).
TextRun only(const std::vector<TextRun>& runs, const std::string& text) {
    auto found = find_runs(runs, text);
    EXPECT_EQ(found.size(), 1u) << text;
    // Page -1 matches no real page, so expect_at and expect_right fail on it as well, instead of
    // reading from an empty list.
    return found.empty() ? TextRun{-1, "", 0, 0, 0, "", 0} : found.front();
}

// Pages count from 0. Positions are in PDF units with y growing upwards, so lower rows have
// smaller baselines; the tolerance of 0.6 absorbs rounding yet is far below the row steps of 13
// and 14.
void expect_at(const TextRun& r, int page, double x, double baseline, const char* font, double size) {
    EXPECT_EQ(r.page, page) << r.text;
    EXPECT_NEAR(r.x, x, 0.6) << r.text;
    EXPECT_NEAR(r.baseline, baseline, 0.6) << r.text;
    EXPECT_EQ(r.font, font) << r.text;
    EXPECT_NEAR(r.size, size, 0.01) << r.text;
}

// For amounts set flush right: their left edge moves with the width of the text, so the right edge
// is checked instead.
void expect_right(const TextRun& r, int page, double x_end, double baseline) {
    EXPECT_EQ(r.page, page) << r.text;
    EXPECT_NEAR(r.x_end, x_end, 0.8) << r.text;
    EXPECT_NEAR(r.baseline, baseline, 0.6) << r.text;
}

TEST_F(ReportTest, PaymentReportLayoutAndTotals) {
    inv("2025-03-14", 150, "");
    inv("2025-03-14", 225, "VISA");
    inv("2025-03-14", 0, "VISA");
    const ReportResult r = run(ReportId::by_payment, "2025-03-14", "2025-03-14");
    ASSERT_EQ(r.outcome, ReportOutcome::written) << r.message;
    EXPECT_EQ(r.title, "SALES BY PAYMENT TYPE");
    const auto runs = read_text(r.path);
    ASSERT_EQ(page_count(r.path), 1);

    EXPECT_FALSE(find_runs(runs, "SALES BY PAYMENT TYPE").empty());
    EXPECT_FALSE(find_runs(runs, "2025-03-14  to  2025-03-14").empty());
    expect_at(only(runs, "Payment Type"), 0, 50, 662, "Helvetica-Bold", 10);
    expect_at(only(runs, "Qty"), 0, 300, 662, "Helvetica-Bold", 10);
    expect_right(only(runs, "Total"), 0, 562, 662);
    expect_at(only(runs, "(None)"), 0, 50, 636, "Helvetica", 10);
    expect_at(only(runs, "1"), 0, 300, 636, "Helvetica", 10);
    expect_right(only(runs, "$1.50"), 0, 562, 636);
    expect_at(only(runs, "VISA"), 0, 50, 622, "Helvetica", 10);
    expect_at(only(runs, "2"), 0, 300, 622, "Helvetica", 10);
    expect_right(only(runs, "$2.25"), 0, 562, 622);
    // 622 - 14 - 8 - 16: only the grand total for this report.
    const TextRun total = only(runs, "Grand Total: $3.75");
    expect_right(total, 0, 562, 584);
    EXPECT_EQ(total.font, "Helvetica-Bold");
    EXPECT_NEAR(total.size, 11, 0.01);
    EXPECT_TRUE(find_runs(runs, "Total Vehicles", true).empty());
}

// The vehicle total is the sum of the line counts, not of invoices: two smog tests, one fee and
// one unnamed line give 4 from three invoices. The begin date in 2000 has no effect on this
// report.
TEST_F(ReportTest, DailyReportCountsFeeLinesAsVehicles) {
    const std::string a = inv("2025-03-14", 3085, "VISA");
    line(a, "Smog Test", 29.95);
    line(a, "Credit Card Fee", 0.90);
    line(inv("2025-03-14", 2995, "CASH"), "Smog Test", 29.95);
    line(inv("2025-03-14", 0, "CASH"), "", 0.0);
    const ReportResult r = run(ReportId::daily, "2000-01-01", "2025-03-14");
    ASSERT_EQ(r.outcome, ReportOutcome::written) << r.message;
    const auto runs = read_text(r.path);
    expect_at(only(runs, "Service / Test Type"), 0, 50, 662, "Helvetica-Bold", 10);
    expect_at(only(runs, "Qty"), 0, 340, 662, "Helvetica-Bold", 10);
    expect_at(only(runs, "(Unnamed)"), 0, 50, 636, "Helvetica", 10);
    expect_at(only(runs, "Credit Card Fee"), 0, 50, 622, "Helvetica", 10);
    expect_right(only(runs, "$0.90"), 0, 562, 622);
    expect_at(only(runs, "Smog Test"), 0, 50, 608, "Helvetica", 10);
    expect_right(only(runs, "$59.90"), 0, 562, 608);
    expect_at(only(runs, "Total Vehicles: 4"), 0, 50, 570, "Helvetica-Bold", 11);
    expect_right(only(runs, "Grand Total: $60.80"), 0, 562, 570);
}

TEST_F(ReportTest, EachSummaryReportHasItsOwnColumnsAndTotals) {
    // One invoice with one line of equal amount, so that whichever way a report groups, it has a
    // single row with count 1 and 12.34.
    line(inv("2025-03-14", 1234, "CHECK"), "Smog Test", 12.34);
    struct Case {
        ReportId id;
        const char* first;
        const char* middle;
        double middle_x;
        const char* name;  // the one row's name
        bool vehicles;     // "Total Vehicles: 1" in the totals row
    };
    const Case cases[] = {
        {ReportId::monthly, "Date", "Vehicles", 250, "2025-03-14", true},
        {ReportId::weekly, "Date", "Vehicles", 250, "2025-03-14", true},
        {ReportId::daily, "Service / Test Type", "Qty", 340, "Smog Test", true},
        {ReportId::by_payment, "Payment Type", "Qty", 300, "CHECK", false},
        {ReportId::by_service, "Service", "Qty", 300, "Smog Test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(report_info(c.id).key);
        const ReportResult r = run(c.id, "2025-03-14", "2025-03-14");
        ASSERT_EQ(r.outcome, ReportOutcome::written) << r.message;
        const auto runs = read_text(r.path);
        expect_at(only(runs, c.first), 0, 50, 662, "Helvetica-Bold", 10);
        expect_at(only(runs, c.middle), 0, c.middle_x, 662, "Helvetica-Bold", 10);
        expect_right(only(runs, "Total"), 0, 562, 662);
        // The subtitle may hold the date too; the row is the run at x = 50.
        bool row = false;
        for (const TextRun& t : find_runs(runs, c.name))
            if (std::fabs(t.x - 50) < 0.6 && std::fabs(t.baseline - 636) < 0.6) row = true;
        EXPECT_TRUE(row) << c.name;
        expect_at(only(runs, "1"), 0, c.middle_x, 636, "Helvetica", 10);
        expect_right(only(runs, "$12.34"), 0, 562, 636);
        expect_right(only(runs, "Grand Total: $12.34"), 0, 562, 636 - 14 - 8 - 16);
        EXPECT_EQ(find_runs(runs, "Total Vehicles: 1").size(), c.vehicles ? 1u : 0u);
    }
}

TEST_F(ReportTest, LongReportRunsOnToThreePages) {
    // 100 days: 42 rows fit under the heading, 49 on a continuation page.
    std::string day = "2025-01-01";
    for (int i = 0; i < 100; ++i) {
        // Amounts differ from day to day, 100 to 199 cents, with one invoice per day, so a lost or
        // repeated row changes the total.
        inv(day, 100 + i);
        day = add_days(day, 1);
    }
    const ReportResult r = run(ReportId::monthly, "2025-01-01", "2025-12-31");
    ASSERT_EQ(r.outcome, ReportOutcome::written) << r.message;
    ASSERT_EQ(page_count(r.path), 3);
    const auto runs = read_text(r.path);

    expect_at(only(runs, "2025-01-01"), 0, 50, 636, "Helvetica", 10);
    // Row 42 stands at 636 - 574 = 62; the next would be at 48, which is too low, so it starts the
    // second page at 732. There 48 steps lead to 60 before the next break.
    expect_at(only(runs, add_days("2025-01-01", 41)), 0, 50, 636 - 41 * 14, "Helvetica", 10);
    expect_at(only(runs, add_days("2025-01-01", 42)), 1, 50, 732, "Helvetica", 10);
    expect_at(only(runs, add_days("2025-01-01", 90)), 1, 50, 732 - 48 * 14, "Helvetica", 10);
    expect_at(only(runs, add_days("2025-01-01", 91)), 2, 50, 732, "Helvetica", 10);
    expect_at(only(runs, add_days("2025-01-01", 99)), 2, 50, 732 - 8 * 14, "Helvetica", 10);
    // Neither the header nor the column heading comes again.
    EXPECT_EQ(find_runs(runs, "DATE RANGE SUMMARY").size(), 1u);
    EXPECT_EQ(find_runs(runs, "Vehicles").size(), 1u);
    // The totals row follows the last row on the last page.
    const double totals_y = 732 - 8 * 14 - 14 - 8 - 16;
    expect_at(only(runs, "Total Vehicles: 100"), 2, 50, totals_y, "Helvetica-Bold", 11);
    // 100 + 101 + ... + 199 cents
    expect_right(only(runs, "Grand Total: $149.50"), 2, 562, totals_y);
}

TEST_F(ReportTest, OpenEstimatesNewestFirstWithNamesCut) {
    add_invoice({{"invoice_date", "2025-01-05"}, {"is_estimate", 1}, {"invoice_number", 0},
                 {"customer_name", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"}, {"amount_cents", 12345}});
    add_invoice({{"invoice_date", "2025-03-01"}, {"is_estimate", 1}, {"invoice_number", 41},
                 {"first_name", "ANA"}, {"last_name", "ÑUÑEZ"}, {"amount_cents", 100050}});
    add_invoice({{"invoice_date", "2024-12-31"}, {"is_estimate", 1}, {"invoice_number", 7},
                 {"first_name", ""}, {"last_name", "SOLO"}, {"amount_cents", 1}});
    // No name at all, and an amount as wide as that of a row further down.
    add_invoice({{"invoice_date", "2025-02-01"}, {"is_estimate", 1}, {"invoice_number", 9},
                 {"amount_cents", 1}});
    inv("2025-03-10", 5000);  // an invoice is not an estimate

    const auto rows = query_open_estimates(*db_);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].date, "2025-03-01");
    // The name is joined from first and last where no customer_name was given, and an empty first
    // name leaves no blank before SOLO.
    EXPECT_EQ(rows[0].name, "ANA ÑUÑEZ");
    EXPECT_EQ(rows[1].name, "");
    EXPECT_EQ(rows[2].date, "2025-01-05");
    EXPECT_EQ(rows[3].name, "SOLO");

    // Dates in the fields are checked, but any valid ones do.
    const ReportResult r = run(ReportId::open_estimates, "1990-01-01", "1990-01-01");
    ASSERT_EQ(r.outcome, ReportOutcome::written) << r.message;
    EXPECT_EQ(fs::path(r.path).filename().string(), "Report_OpenEstimates.pdf");
    const auto runs = read_text(r.path);
    EXPECT_FALSE(find_runs(runs, "OPEN ESTIMATES").empty());
    EXPECT_FALSE(find_runs(runs, "2025-03-20").empty());  // today as subtitle
    expect_at(only(runs, "Est #"), 0, 60, 672, "Helvetica-Bold", 10);
    expect_at(only(runs, "Date"), 0, 120, 672, "Helvetica-Bold", 10);
    expect_at(only(runs, "Customer"), 0, 200, 672, "Helvetica-Bold", 10);
    expect_right(only(runs, "Total"), 0, 552, 672);
    expect_at(only(runs, "41"), 0, 60, 648, "Helvetica", 10);
    expect_at(only(runs, "2025-03-01"), 0, 120, 648, "Helvetica", 10);
    expect_at(only(runs, "ANA ÑUÑEZ"), 0, 200, 648, "Helvetica", 10);
    expect_right(only(runs, "$1,000.50"), 0, 552, 648);
    expect_at(only(runs, "9"), 0, 60, 635, "Helvetica", 10);
    // The estimate with number 0 shows a dash in place of the number.
    expect_at(only(runs, "—"), 0, 60, 622, "Helvetica", 10);
    // The 36 characters are cut to 30: 26 letters and four digits.
    expect_at(only(runs, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"), 0, 200, 622, "Helvetica", 10);
    expect_right(only(runs, "$123.45"), 0, 552, 622);
    expect_at(only(runs, "7"), 0, 60, 609, "Helvetica", 10);
    expect_at(only(runs, "SOLO"), 0, 200, 609, "Helvetica", 10);
    // Two rows have the amount of one cent, so only() would fail here. Different baselines, at 635
    // and 609, prove that both rows drew theirs.
    const auto cents = find_runs(runs, "$0.01");
    ASSERT_EQ(cents.size(), 2u);
    for (const auto& c : cents) {
        EXPECT_NEAR(c.x_end, 552, 0.8);
        EXPECT_TRUE(std::fabs(c.baseline - 635) < 0.6 || std::fabs(c.baseline - 609) < 0.6) << c.baseline;
    }
    EXPECT_NE(cents[0].baseline, cents[1].baseline);
    // Nothing drawn in the name column of the row without a name.
    for (const auto& run : runs) {
        // The second row is at 635; its number and date lie left of 190 and its amount right of
        // 400, which leaves the name column at 200 empty.
        if (std::fabs(run.baseline - 635) < 0.6) {
            EXPECT_TRUE(run.x < 190 || run.x > 400) << run.text;
        }
    }
    EXPECT_TRUE(find_runs(runs, "Grand Total", true).empty());
}

TEST_F(ReportTest, OpenEstimatesContinueAtTheTopOfTheNextPage) {
    // 46 rows from y = 648 down to 63, the 47th on a new page.
    for (int i = 1; i <= 50; ++i)
        add_invoice({{"invoice_date", add_days("2025-01-01", 100 - i)}, {"is_estimate", 1},
                     {"invoice_number", 1000 + i}, {"customer_name", "C"}});
    const ReportResult r = run(ReportId::open_estimates, "2025-03-14", "2025-03-14");
    ASSERT_EQ(r.outcome, ReportOutcome::written);
    ASSERT_EQ(page_count(r.path), 2);
    const auto runs = read_text(r.path);
    // Dates fall as i grows, so newest first puts 1001 at the top and 1046 in place 46. 648 - 45 *
    // 13 = 63 still fits; the next step, 50, does not.
    expect_at(only(runs, "1046"), 0, 60, 648 - 45 * 13, "Helvetica", 10);
    expect_at(only(runs, "1047"), 1, 60, 732, "Helvetica", 10);
    EXPECT_EQ(find_runs(runs, "Est #").size(), 1u);
}

// Binary mode keeps the bytes as they are, so that two PDFs can be compared exactly. A file that
// cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(ReportTest, FilesAreReplacedWholeOrLeftAlone) {
    const fs::path folder = dir_ / "Invoices";
    fs::create_directories(folder);
    const fs::path weekly = folder / "Report_Weekly_2025-03-10.pdf";
    {
        // Plain text under the report's own name, so a replacement shows at once. The inner scope
        // closes the stream before the report runs.
        std::ofstream(weekly) << "older file";
    }
    // No data: the older file stays.
    EXPECT_EQ(run(ReportId::weekly, "2025-03-10", "2025-03-10").outcome, ReportOutcome::no_data);
    EXPECT_EQ(slurp(weekly), "older file");

    // Written twice: the second run replaces the first.
    inv("2025-03-12", 100);
    ASSERT_EQ(run(ReportId::weekly, "2025-03-10", "2025-03-10").outcome, ReportOutcome::written);
    EXPECT_FALSE(find_runs(read_text(weekly.string()), "Grand Total: $1.00").empty());
    // March 16 is the last day of the week from the 10th, so it must be included: 1.00 + 2.00 =
    // 3.00 in the second run.
    inv("2025-03-16", 200);
    ASSERT_EQ(run(ReportId::weekly, "2025-03-10", "2025-03-10").outcome, ReportOutcome::written);
    EXPECT_FALSE(find_runs(read_text(weekly.string()), "Grand Total: $3.00").empty());
    EXPECT_FALSE(find_runs(read_text(weekly.string()), "2025-03-10  to  2025-03-16").empty());

    // A name that cannot be written: an error naming the file, nothing left behind.
    fs::create_directories(folder / "Report_Daily_2025-03-12.pdf" / "busy");
    // The daily report needs a service line to have data; without it the request would end as
    // no_data instead of reaching the blocked name.
    line(inv("2025-03-12", 100), "Smog Test", 1.0);
    // The target name is held by a folder that is not empty, so it can neither be opened as a file
    // nor removed like an empty folder.
    const ReportResult r = run(ReportId::daily, "2025-03-12", "2025-03-12");
    ASSERT_EQ(r.outcome, ReportOutcome::failed);
    EXPECT_TRUE(r.path.empty());
    EXPECT_NE(r.message.find("Report_Daily_2025-03-12.pdf"), std::string::npos) << r.message;
    int entries = 0;
    for (const auto& f : fs::directory_iterator(folder)) {
        (void)f;
        ++entries;
    }
    // The iteration does not descend, so the inner folder is not counted; a leftover temporary
    // file would make it 3.
    EXPECT_EQ(entries, 2);  // the weekly report and the folder in the way
}

// The list's query steps on a thread of its own while its rows are drawn: a
// failure of the query ends the request with the older file left as it was,
// and the connection serves the next request.
TEST_F(ReportTest, OpenEstimatesWhoseQueryFailsLeaveTheOlderFile) {
    for (int i = 1; i <= 2000; ++i)
        add_invoice({{"invoice_date", add_days("2020-01-01", i)}, {"is_estimate", 1},
                     {"invoice_number", i}, {"customer_name", "C"}});
    ASSERT_EQ(run(ReportId::open_estimates, "2025-03-14", "2025-03-14").outcome, ReportOutcome::written);
    const fs::path file = dir_ / "Invoices" / "Report_OpenEstimates.pdf";
    const std::string before = slurp(file);
    // 46 rows on the first page and 52 on the next ones: 46 + 37 * 52 = 1970, which leaves 30 for
    // page 39.
    ASSERT_EQ(page_count(file.string()), 39);

    // The newest date puts NEW at the top of the list, so a report made from here on differs from
    // the saved bytes.
    add_invoice({{"invoice_date", "2030-01-01"}, {"is_estimate", 1}, {"invoice_number", 9999},
                 {"customer_name", "NEW"}});
    // The statements a request starts, the estimates' query the last of them.
    db_->fail_nth_statement(0);  // counting, nothing armed
    // A trial run counts the statements of one request; the same request later is expected to
    // start as many, so its last one can be picked by number.
    const long from = db_->statements_started();
    ASSERT_EQ(run(ReportId::open_estimates, "2025-03-14", "2025-03-14").outcome, ReportOutcome::written);
    const long used = db_->statements_started() - from;
    // The trial run replaced the file, so the older bytes are put back. The temporary stream
    // closes at the end of the statement, before the next request runs.
    std::ofstream(file, std::ios::binary) << before;

    db_->fail_nth_statement(used);
    const ReportResult r = run(ReportId::open_estimates, "2025-03-14", "2025-03-14");
    // Confirms that the armed failure was really reached; otherwise a failed outcome could have
    // another cause.
    EXPECT_TRUE(db_->fault_injected());
    db_->stop_fault_injection();
    EXPECT_EQ(r.outcome, ReportOutcome::failed);
    EXPECT_TRUE(r.path.empty());
    EXPECT_TRUE(slurp(file) == before) << "the older file was replaced";
    ASSERT_EQ(run(ReportId::open_estimates, "2025-03-14", "2025-03-14").outcome, ReportOutcome::written);
    // NEW is not in the restored bytes, so finding it proves that the retry wrote the file.
    EXPECT_FALSE(find_runs(read_text(file.string()), "NEW").empty());
}

}  // namespace
}  // namespace velmora::backoffice
