// The dashboard's and the company window's texts and figures.
#include <gtest/gtest.h>

#include <chrono>

#include "master/create_account_dialog.h"
#include "master/master_data.h"

using namespace velmora;
using namespace velmora::master;
using namespace std::chrono;

namespace {

// 2024-03-05 14:07:00 UTC.
const system_clock::time_point kNow = sys_days(year(2024) / 3 / 5) + hours(14) + minutes(7);

// Writes a time as UTC text in whole seconds; kNow gives "2024-03-05T14:07:00Z". The time is split
// into a day and the time within it, and floor, unlike a cast that rounds toward zero, keeps the
// second part from going negative before 1970. An empty suffix gives text without a zone.
std::string iso(system_clock::time_point t, const char* suffix = "Z") {
    const auto day = floor<days>(t);
    const year_month_day d(day);
    const hh_mm_ss<seconds> hms(floor<seconds>(t - day));
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d%s", int(d.year()),
                  unsigned(d.month()), unsigned(d.day()), int(hms.hours().count()),
                  int(hms.minutes().count()), int(hms.seconds().count()), suffix);
    return buf;
}

// Ages count full 24-hour spans back from kNow, not calendar days: "2024-03-04T14:08" is the day
// before but only 23 h 59 min old, so it is "Today". From 7 days on, whole weeks are counted (20 /
// 7 gives 2), and from 30 days on the date itself is shown.
TEST(FmtLastSeen, Table) {
    const struct {
        std::string text;
        std::string want;
    } cases[] = {
        {"", "Never"},
        {iso(kNow - hours(10)), "Today"},
        {iso(kNow - hours(23) - minutes(59)), "Today"},
        {iso(kNow - hours(24)), "Yesterday"},
        {iso(kNow - hours(30)), "Yesterday"},
        {iso(kNow - hours(48)), "2d ago"},
        {iso(kNow - days(5)), "5d ago"},
        {iso(kNow - days(6) - hours(23)), "6d ago"},
        {iso(kNow - days(7)), "1w ago"},
        {iso(kNow - days(14)), "2w ago"},
        {iso(kNow - days(20)), "2w ago"},
        {iso(kNow - days(29) - hours(23)), "4w ago"},
        {iso(kNow - days(30)), "2024-02-04"},
        {iso(kNow - days(45)), "2024-01-20"},
        // Without "Z", with a fraction, a blank, a bare date (midnight UTC).
        {iso(kNow - days(3), ""), "3d ago"},
        {"2024-03-01T10:00:00.123456Z", "4d ago"},
        {"2024-03-01 10:00:00", "4d ago"},
        {"2024-03-04", "Yesterday"},
        {"2024-03-04T14:08", "Today"},
        // Offsets and what cannot be read: the first 10 characters.
        {"2024-03-05T10:00:00+00:00", "2024-03-05"},
        {"2024-01-05T10:00:00-08:00", "2024-01-05"},
        {"yesterday at noon", "yesterday "},
        {"2024-02-30T00:00:00Z", "2024-02-30"},
        {"2024-03-0", "2024-03-0"},
        {"2024-03-01T25:00:00", "2024-03-01"},
        // Later than now: clock skew within a day, else the date.
        {iso(kNow + minutes(5)), "Today"},
        {iso(kNow + hours(23)), "Today"},
        {iso(kNow + days(3)), "2024-03-08"},
    };
    // kNow is passed in, so the results do not depend on the day the test runs.
    for (const auto& c : cases) EXPECT_EQ(fmt_last_seen(c.text, kNow), c.want) << c.text;
}

// The fee is 10 cents a document and the amount due is never below 4000 cents. 399 documents make
// 3990, so the minimum applies; 400 make exactly 4000, which already counts as the plain fee and
// changes the explanation text.
TEST(Billing, Table) {
    const std::string month = "2024-03";
    const std::vector<sync::MonthlyEntry> older = {{"2024-02", 700, 4500000}, {"2024-01", 12, 78000}};
    const struct {
        std::int64_t count;
        bool has_month;
        std::int64_t fee, due;
        bool minimum;
        std::string due_text, explanation;
    } cases[] = {
        {50, true, 500, 4000, true, "Amount Due This Month:  $40.00", "  (min $40.00 — 50×$0.10=$5.00)"},
        {399, true, 3990, 4000, true, "Amount Due This Month:  $40.00", "  (min $40.00 — 399×$0.10=$39.90)"},
        {400, true, 4000, 4000, false, "Amount Due This Month:  $40.00", "  (400 invoices × $0.10)"},
        {523, true, 5230, 5230, false, "Amount Due This Month:  $52.30", "  (523 invoices × $0.10)"},
        {123456, true, 1234560, 1234560, false, "Amount Due This Month:  $12345.60",
         "  (123456 invoices × $0.10)"},
        {0, false, 0, 4000, true, "Amount Due This Month:  $40.00", "  (min $40.00 — 0×$0.10=$0.00)"},
    };
    for (const auto& c : cases) {
        std::vector<sync::MonthlyEntry> monthly;
        // The month's revenue is the same in each row that has one, which shows that the fee
        // follows the count and not the revenue. With no entry for the month, count, revenue and
        // fee are 0 but the minimum is still due.
        if (c.has_month) monthly.push_back({month, c.count, 1234567});
        monthly.insert(monthly.end(), older.begin(), older.end());
        const Billing b = compute_billing(monthly, month);
        EXPECT_EQ(b.month_count, c.count);
        EXPECT_EQ(b.month_cents, c.has_month ? 1234567 : 0);
        // The older months add 4578000 cents, so the total is 5812567 with the current month and
        // 4578000 without it.
        EXPECT_EQ(b.all_time_cents, 4500000 + 78000 + (c.has_month ? 1234567 : 0));
        EXPECT_EQ(b.fee_cents, c.fee) << c.count;
        EXPECT_EQ(b.due_cents, c.due) << c.count;
        EXPECT_EQ(b.minimum_applies, c.minimum) << c.count;
        EXPECT_EQ(amount_due_text(b), c.due_text);
        EXPECT_EQ(amount_due_explanation(b), c.explanation);
    }
    // money_text groups thousands with commas, while the amount due above does not: "$12,345.67"
    // here against "$12345.60" there.
    EXPECT_EQ(money_text(0), "$0.00");
    EXPECT_EQ(money_text(1234567), "$12,345.67");
    EXPECT_EQ(money_text(4500000), "$45,000.00");
}

TEST(MasterRows, CompaniesCardsMonthlyAndDocuments) {
    // Between them the four companies cover a full record, one without a company name or last
    // visit, and suspended rows at odd places next to active ones at even places.
    std::vector<sync::MasterCompany> companies(4);
    companies[0] = {"Alpha Smog", "alpha", 12, false, iso(kNow - hours(30)), "2023-05-06T07:08:09Z", ""};
    companies[1] = {"", "bravo", 0, true, "", "2024-01-02T00:00:00Z", ""};
    companies[2] = {"Charlie", "charlie", 3, false, "", "", ""};
    companies[3] = {"Delta", "delta", 1, true, "", "", ""};
    const std::vector<TableRow> rows = company_rows(companies, kNow);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].cells, (std::vector<std::string>{"Alpha Smog", "alpha", "12", "🟢 Active",
                                                        "Yesterday", "2023-05-06"}));
    EXPECT_EQ(rows[1].cells[0], "bravo");  // no company name: the user name
    EXPECT_EQ(rows[1].cells[3], "🔴 Suspended");
    EXPECT_EQ(rows[1].cells[4], "Never");
    // Suspended rows are red whatever their place; the rest alternate.
    EXPECT_EQ(rows[0].look, RowLook::Even);
    EXPECT_EQ(rows[1].look, RowLook::Suspended);
    // The place is the row's index in the whole list. If suspended rows were left out of the
    // count, this would be the second active row and come out Odd.
    EXPECT_EQ(rows[2].look, RowLook::Even);
    EXPECT_EQ(rows[3].look, RowLook::Suspended);
    // The colours are C strings, so they are compared by content; EXPECT_EQ would compare
    // addresses.
    EXPECT_STREQ(background_colour(RowLook::Suspended), "#ffe0e0");
    EXPECT_STREQ(text_colour(RowLook::Suspended), "#c0392b");
    EXPECT_STREQ(background_colour(RowLook::Odd), "#F6F8FC");

    // Four different figures, so a card that reads the wrong field shows up. Counts are printed
    // plain ("12345"), money with commas.
    sync::MasterStats stats{14, 5, 12345, 2};
    sync::RevenueResult revenue;
    revenue.this_month_invoices = 321;
    revenue.this_month_cents = 123456789;
    const auto cards = summary_cards(stats, revenue);
    EXPECT_EQ(cards[0].value, "14");
    EXPECT_EQ(cards[0].sub, "5 active this week");
    EXPECT_EQ(cards[1].value, "12345");
    EXPECT_EQ(cards[1].sub, "all time");
    EXPECT_EQ(cards[2].caption, "This Month");
    EXPECT_EQ(cards[2].value, "321");
    EXPECT_EQ(cards[2].sub, "$1,234,567.89 revenue");
    EXPECT_EQ(cards[3].value, "2");
    EXPECT_EQ(cards[3].colour, "#c0392b");
    // An empty result still gives a full text, not a blank one.
    EXPECT_EQ(summary_cards({}, {})[2].sub, "$0.00 revenue");

    // The second argument names the month to mark. The other rows stay Plain and do not alternate
    // as companies do.
    const auto monthly = monthly_rows({{"2024-03", 5, 32500}, {"2024-02", 9, 123456}}, "2024-03");
    EXPECT_EQ(monthly[0].cells, (std::vector<std::string>{"2024-03", "5", "$325.00"}));
    EXPECT_EQ(monthly[0].look, RowLook::CurrentMonth);
    EXPECT_EQ(monthly[1].cells[2], "$1,234.56");
    EXPECT_EQ(monthly[1].look, RowLook::Plain);

    // The first document has every shown value. The second is an estimate with nearly nothing,
    // where a number or amount of 0 and empty texts turn into dashes. The third has no company, so
    // its name is put together from " ANN" and "LEE " and trimmed.
    std::vector<sync::MasterInvoice> docs(3);
    docs[0] = {17, "2024-03-01", "ACME FLEET", "", "", "8ABC123", "Smog Test", "x", 6500, "VISA", false};
    docs[1] = {0, "", "", "", "", "", "", "Truck Check", 0, "", true};
    docs[2] = {18, "2024-03-02", "", " ANN", "LEE ", "7XYZ", "", "", 100, "CASH", false};
    const auto d = invoice_rows(docs);
    EXPECT_EQ(d[0].cells, (std::vector<std::string>{"17", "2024-03-01", "ACME FLEET", "8ABC123",
                                                     "Smog Test", "$65.00", "VISA", "Invoice"}));
    // "Truck Check" is the eighth field, used because the seventh is empty. The first document has
    // both and shows its seventh, "Smog Test", not "x".
    EXPECT_EQ(d[1].cells, (std::vector<std::string>{"—", "—", "—", "—", "Truck Check", "—", "—",
                                                     "Estimate"}));
    EXPECT_EQ(d[2].cells[2], "ANN LEE");
    EXPECT_EQ(d[0].look, RowLook::Even);
    EXPECT_EQ(d[1].look, RowLook::Estimate);
    EXPECT_EQ(d[2].look, RowLook::Even);
    EXPECT_STREQ(background_colour(RowLook::Estimate), "#FFF9E6");
}

// Fields are trimmed before they are checked, and the user name is also put in lower case. " 12345
// " is 7 characters as typed but 5 after trimming, so it is too short. Six blanks become empty and
// get the "required" message, so that check comes before the length check. "ééééé" is 10 bytes in
// UTF-8 but only 5 characters.
TEST(CreateAccountCheck, Table) {
    const struct {
        std::string company, user, pw;
        std::string error;
        NewAccount sent;
    } cases[] = {
        {"  Shop One ", "  ShopOne ", " secret1 ", "", {"Shop One", "shopone", "secret1"}},
        {"", "shop", "secret1", "All fields required.", {}},
        {"Shop", "   ", "secret1", "All fields required.", {}},
        {"Shop", "shop", "      ", "All fields required.", {}},
        {"Shop", "shop", "12345", "Password must be ≥ 6 chars.", {}},
        {"Shop", "shop", " 12345 ", "Password must be ≥ 6 chars.", {}},
        {"Shop", "shop", "123456", "", {"Shop", "shop", "123456"}},
        // Characters, not bytes.
        {"Shop", "shop", "ééééé", "Password must be ≥ 6 chars.", {}},
    };
    for (const auto& c : cases) {
        const NewAccountCheck r = check_new_account(c.company, c.user, c.pw);
        EXPECT_EQ(r.error, c.error) << c.pw;
        // Exactly one of the two is set: an error text or an account. The ASSERT stops the test
        // before the account is read in a case where the two disagree.
        ASSERT_EQ(r.account.has_value(), c.error.empty()) << c.pw;
        if (r.account) {
            EXPECT_EQ(r.account->company_name, c.sent.company_name);
            EXPECT_EQ(r.account->username, c.sent.username);
            EXPECT_EQ(r.account->password, c.sent.password);
        }
    }
}

}  // namespace
