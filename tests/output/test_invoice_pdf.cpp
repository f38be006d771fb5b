// The invoice PDF read back through MuPDF: positions, fonts, texts.
#include <SQLiteCpp/Statement.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <fstream>
#include <unistd.h>

#include "output/barcode.h"
#include "output/invoice_pdf.h"
#include "output/pdf_draw.h"
#include "output/text_format.h"
#include "store/settings.h"
#include "support.h"

namespace velmora::output::testing {
namespace {

using ::testing::Test;

// Base for the invoice tests: generates a PDF from the rows of the test's database and looks up
// single runs in the text read back.
class InvoicePdfTest : public OutputTest {
protected:
    // Repeated calls with the default name write to the same file, so tests that make several
    // documents pass a name for each.
    std::vector<TextRun> generate(const std::string& id, const std::string& name = "doc.pdf") {
        const std::string out = pdf(name);
        EXPECT_TRUE(generate_invoice_pdf(id, *db_, out));
        return read_text(out);
    }
    // Demands exactly one match, so a text printed twice fails as much as a missing one. The
    // failure lists the runs that were found. The placeholder on page -1 lets the test go on
    // without touching an empty list.
    static TextRun only(const std::vector<TextRun>& runs, const std::string& text) {
        auto found = find_runs(runs, text);
        if (found.size() != 1) {
            std::string all;
            for (const auto& r : runs) all += "\n  [" + r.text + "]";
            ADD_FAILURE() << "expected exactly one run \"" << text << "\", found " << found.size() << ":" << all;
            return TextRun{-1, "", 0, 0, 0, "", 0};
        }
        return found.front();
    }
    // Reads the path stored on the invoice row, which the tests compare with the file they asked
    // for.
    std::string pdf_path_of(const std::string& id) {
        SQLite::Statement q(*db_, "SELECT pdf_path FROM invoices WHERE invoice_id = ?");
        q.bind(1, id);
        EXPECT_TRUE(q.executeStep());
        return q.getColumn(0).getString();
    }
};

TEST_F(InvoicePdfTest, HeaderLabelsAndCustomerBlockStandWhereTheyBelong) {
    set_business({{"phone", "805-555-0142"}, {"ard", "AB1234"}});
    const std::string cid = add_customer({{"first_name", "ANA"}, {"last_name", "RUIZ"}, {"address", "12 OAK ST"},
                                          {"city", "VENTURA"}, {"state", "CA"}, {"zip", "93001"},
                                          {"phone", "(805) 555-1212"}, {"email", "ana@example.com"}});
    const std::string id = add_invoice({{"customer_id", cid}, {"first_name", "ANA"}, {"last_name", "RUIZ"},
                                        {"invoice_number", 42}, {"amount_cents", 6000}});
    add_line(id, {{"service", "Smog Test"}, {"price", 60.0}});
    const auto runs = generate(id);

    struct Want {
        std::string text;
        double x;  // left x, or right end when right_aligned
        bool right_aligned;
        // 0 leaves the height unchecked in the loop. Subtotal and grand total are measured
        // separately after it.
        double baseline;
        std::string font;
        double size;
    };
    const std::vector<Want> table = {
        {"VELMORA SMOG", 36, false, 764, "Helvetica-Bold", 14},
        {"1450 W HARBOR BLVD", 36, false, 749, "Helvetica", 9},
        {"VENTURA, CA 93001", 36, false, 737, "Helvetica", 9},
        {"Phone: 805-555-0142", 36, false, 725, "Helvetica", 9},
        {"ARD #: AB1234", 36, false, 713, "Helvetica", 9},
        {"INVOICE", 576, true, 764, "Helvetica-Bold", 15},
        {"Invoice #: 42", 442, true, 734, "Helvetica", 9},
        {"Date: 2025-03-14", 572, true, 734, "Helvetica", 9},
        {"Bill To:", 40, false, 667, "Helvetica-Bold", 12},
        {"ANA RUIZ", 160, false, 667, "Helvetica", 9},
        {"Address: 12 OAK ST", 160, false, 654, "Helvetica", 9},
        {"VENTURA CA 93001", 160, false, 641, "Helvetica", 9},
        {"Phone: (805) 555-1212", 160, false, 628, "Helvetica", 9},
        {"Email: ana@example.com", 160, false, 615, "Helvetica", 9},
        // 615 - 13 - 8 = 594 rule, - 16 = 578 heading
        {"Vehicle / Service Performed", 70, false, 578, "Helvetica-Bold", 10},
        {"Amount", 542, true, 578, "Helvetica-Bold", 10},
        {"Service: Smog Test", 90, false, 555, "Helvetica", 9},
        {"$60.00", 542, true, 555, "Helvetica", 9},
        {"Subtotal: $60.00", 572, true, 0, "Helvetica-Bold", 11},
        {"Grand Total: $60.00", 572, true, 0, "Helvetica-Bold", 13},
        {"Customer Signature:", 70, false, 0, "Helvetica", 9},
    };
    for (const auto& w : table) {
        SCOPED_TRACE(w.text);
        const TextRun r = only(runs, w.text);
        // Right-aligned text is compared by its end, because its left edge moves with the width of
        // the text.
        if (w.right_aligned) {
            EXPECT_NEAR(r.x_end, w.x, 0.6);
        } else {
            EXPECT_NEAR(r.x, w.x, 0.6);
        }
        if (w.baseline > 0) {
            EXPECT_NEAR(r.baseline, w.baseline, 0.3);
        }
        EXPECT_EQ(r.font, w.font);
        EXPECT_NEAR(r.size, w.size, 0.01);
        EXPECT_EQ(r.page, 0);
    }
    // Totals follow the last block: rule at 555-13-6 = 536, subtotal 18 lower.
    EXPECT_NEAR(only(runs, "Subtotal: $60.00").baseline, 518, 0.3);
    // The grand total stands 16 below the subtotal: 518 - 16 = 502.
    EXPECT_NEAR(only(runs, "Grand Total: $60.00").baseline, 502, 0.3);
    EXPECT_EQ(pdf_path_of(id), pdf("doc.pdf"));
}

// One document per row: what must and must not be on it.
struct DocCase {
    // Becomes part of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    Json invoice;
    std::vector<Json> lines;
    // Each must equal a whole run, spaces included.
    std::vector<std::string> present;
    // Searched as a part of any run, so "Plate:" also rules out "VIN: ...    Plate: ...".
    std::vector<std::string> absent;
};

class DocumentTable : public InvoicePdfTest, public ::testing::WithParamInterface<DocCase> {};

TEST_P(DocumentTable, ShowsWhatTheDocumentHolds) {
    const DocCase& c = GetParam();
    // The invoice row comes first because its id ties the lines to it.
    const std::string id = add_invoice(c.invoice);
    for (const auto& l : c.lines) add_line(id, l);
    const auto runs = generate(id);
    std::string all;
    // One text with the runs of the document, added to each failure so that a near miss can be
    // spotted at once.
    for (const auto& r : runs) all += "\n  [" + r.text + "]";
    for (const auto& p : c.present) EXPECT_FALSE(find_runs(runs, p).empty()) << "missing \"" << p << "\" in" << all;
    for (const auto& a : c.absent) EXPECT_TRUE(find_runs(runs, a, true).empty()) << "unexpected \"" << a << "\"" << all;
}

const Json kSmog = {{"service", "Smog Test"}, {"result", "PASS"}, {"cert", "AB12345"}, {"price", 60.0}};

// The totals cases belong together: with amount_cents 0 the lines are summed, 5.25 + 2.5 = $7.75,
// while 900 cents win over the same lines and print $9.00. A line's price already includes its
// discount, so 1234.5 with a discount of 5 still totals $1,234.50. The three fee names print no
// vehicle rows even though the invoice has a vehicle. A line without its own VIN shows the
// document's, and one with its own shows that. Without lines, one service is made from the notes,
// or from a standard text when there are none.
INSTANTIATE_TEST_SUITE_P(
    Documents, DocumentTable,
    ::testing::Values(
        DocCase{"pending_invoice", {{"invoice_number", 0}}, {kSmog}, {"Invoice #: PENDING", "INVOICE"}, {"ESTIMATE"}},
        DocCase{"estimate_hides_payment",
                {{"is_estimate", 1}, {"invoice_number", 0}, {"payment_method", "VISA"}},
                {kSmog},
                {"ESTIMATE", "Estimate #: PENDING"},
                {"Payment Method", "Invoice #"}},
        DocCase{"invoice_shows_payment", {{"payment_method", "VISA"}}, {kSmog}, {"Payment Method: VISA"}, {}},
        DocCase{"fee_lines_have_no_vehicle_rows",
                {{"vin", "1HGCM82633A004352"}, {"plate", "7ABC123"}, {"year", "2015"}, {"make", "HONDA"}},
                {{{"service", "Credit Card Fee"}, {"price", 5.0}}, {{"service", "Card Fee"}, {"price", 1.0}},
                 {{"service", "CC Fee"}, {"price", 2.0}, {"discount", 1.0}}},
                {"Service: Credit Card Fee", "Service: Card Fee", "Service: CC Fee", "Discount (-$1.00 included)"},
                {"VIN:", "Plate:", "Year:"}},
        DocCase{"line_takes_document_vin_and_own_odometer",
                {{"vin", "1HGCM82633A004352"}, {"year", "2015"}, {"make", "HONDA"}, {"model", "ACCORD"}},
                {{{"service", "Smog Test"}, {"plate", "7ABC123"}, {"odometer", "120500"}, {"price", 51.75}},
                 {{"service", "Smog Test"}, {"vin", "JH4KA7561PC008269"}, {"price", 51.75}}},
                {"VIN: 1HGCM82633A004352    Plate: 7ABC123    Odometer: 120500",
                 "Year: 2015   Make: HONDA   Model: ACCORD", "VIN: JH4KA7561PC008269"},
                {}},
        DocCase{"smog_result_and_cert",
                {},
                {kSmog, {{"service", "Clean Truck OBDII"}, {"result", "PASS"}, {"price", 120.0}}},
                {"Service: Smog Test (PASS)  Cert: AB12345", "Service: Clean Truck OBDII"},
                {"OBDII (PASS)"}},
        DocCase{"empty_service_name", {}, {{{"service", ""}, {"price", 3.0}}}, {"Service: Service Performed"}, {}},
        DocCase{"totals_from_lines",
                {{"amount_cents", 0}},
                {{{"service", "A"}, {"price", 5.25}}, {{"service", "B"}, {"price", 2.5}}},
                {"Subtotal: $7.75", "Grand Total: $7.75"},
                {}},
        DocCase{"totals_from_amount_cents",
                {{"amount_cents", 900}},
                {{{"service", "A"}, {"price", 5.25}}, {{"service", "B"}, {"price", 2.5}}},
                {"Subtotal: $9.00", "Grand Total: $9.00"},
                {"$7.75"}},
        DocCase{"discount_not_subtracted_and_big_money",
                {},
                {{{"service", "Fleet"}, {"price", 1234.5}, {"discount", 5.0}}},
                {"$1,234.50", "Discount (-$5.00 included)", "Subtotal: $1,234.50"},
                {}},
        DocCase{"negative_price", {}, {{{"service", "Refund"}, {"price", -5.0}}}, {"$-5.00", "Subtotal: $-5.00"}, {}},
        DocCase{"no_lines_with_notes",
                {{"notes", "BRAKE CHECK"}, {"amount_cents", 4500}},
                {},
                {"Service: BRAKE CHECK", "$45.00", "Notes:", "BRAKE CHECK", "Subtotal: $45.00"},
                {}},
        DocCase{"no_lines_without_notes", {{"amount_cents", 4500}, {"plate", "7ABC123"}}, {},
                {"Service: Smog Inspection", "Plate: 7ABC123"}, {"Odometer"}},
        DocCase{"text_outside_winansi_is_replaced",
                {{"first_name", "JOSÉ"}, {"last_name", "ŁUKASZ 😀"}, {"company_name", "CAFÉ “NOVA”"}},
                {{{"service", "Smog Test"}, {"price", 1.0}}},
                {"JOSÉ ?UKASZ ?", "Company: CAFÉ “NOVA”"},
                {}}),
    [](const ::testing::TestParamInfo<DocCase>& i) { return std::string(i.param.name); });

// Cents of a money text as printed: "$1,234.50", "$-5.00", "-$20.00".
long long printed_cents(std::string t) {
    bool neg = false;
    // The minus may stand before or after the dollar sign, so "-$" is tested first and the other
    // form is handled inside the "$" branch.
    if (t.rfind("-$", 0) == 0) {
        neg = true;
        t.erase(0, 2);
    } else if (t.rfind("$", 0) == 0) {
        t.erase(0, 1);
        if (!t.empty() && t[0] == '-') {
            neg = true;
            t.erase(0, 1);
        }
    } else {
        // Returning 0 lets the caller finish its sum, so the failure names the odd text and the
        // column check still runs.
        ADD_FAILURE() << "not money: " << t;
        return 0;
    }
    // Collects digits only, so the comma and the point drop out: "$1,234.50" becomes 123450. This
    // relies on two decimals being printed.
    long long c = 0;
    for (char ch : t)
        if (ch >= '0' && ch <= '9') c = c * 10 + (ch - '0');
    return neg ? -c : c;
}

// The price of 40.00 is what remains after the discount of 20.00, so the total is 40 + 5 = 45.00.
// Taking the discount off again would give 25.00.
TEST_F(InvoicePdfTest, DiscountStandsBesideItsLineAndTheAmountColumnAddsUpToTheTotal) {
    const std::string id = add_invoice({{"amount_cents", 4500}, {"payment_method", "VISA"}});
    add_line(id, {{"service", "Smog Test"}, {"result", "PASS"}, {"price", 40.0}, {"discount", 20.0}});
    add_line(id, {{"service", "Credit Card Fee"}, {"price", 5.0}});
    const auto runs = generate(id);

    const TextRun service = only(runs, "Service: Smog Test (PASS)");
    const TextRun disc = only(runs, "Discount (-$20.00 included)");
    EXPECT_NEAR(disc.x, 90, 0.6);
    // The discount takes the next row of the block, one line height under its service.
    EXPECT_NEAR(disc.baseline, service.baseline - LINE_H, 0.3);
    EXPECT_EQ(disc.font, "Helvetica");
    EXPECT_NEAR(disc.size, FS_BODY, 0.01);
    // Nothing else on the discount's row, at x = 542 least of all.
    for (const TextRun& r : runs)
        if (r.page == disc.page && std::abs(r.baseline - disc.baseline) < 0.3 && r.text != disc.text)
            ADD_FAILURE() << "also on the discount's row: [" << r.text << "] ending at " << r.x_end;

    // The amount column holds the prices after their discounts, which add
    // up to the printed total.
    long long column = 0;
    std::vector<std::string> amounts;
    for (const TextRun& r : runs) {
        // Amounts are recognised by their right edge at 542. The column heading ends there too and
        // is left out by its text.
        if (std::abs(r.x_end - 542) >= 0.6 || r.text == "Amount") continue;
        amounts.push_back(r.text);
        column += printed_cents(r.text);
    }
    // The list is compared as well as the sum, so two wrong amounts that happen to add up to 4500
    // are still noticed.
    EXPECT_EQ(amounts, (std::vector<std::string>{"$40.00", "$5.00"}));
    EXPECT_EQ(column, 4500);
    EXPECT_EQ(find_runs(runs, "Grand Total: $45.00").size(), 1u);
}

// A customer with exactly one vehicle lends it to a document that names none. With two there is no
// telling which was meant, so no plate is printed.
TEST_F(InvoicePdfTest, DocumentWithoutVehicleUsesTheCustomersOnlyVehicle) {
    const std::string one = add_customer({{"first_name", "ONE"}});
    add_vehicle(one, {{"vin", "VINONE"}, {"plate", "PLATE1"}, {"year", "2001"}, {"make", "FORD"}, {"model", "F150"}});
    const std::string two = add_customer({{"first_name", "TWO"}});
    add_vehicle(two, {{"plate", "PLATE2"}});
    add_vehicle(two, {{"plate", "PLATE3"}});

    auto runs = generate(add_invoice({{"customer_id", one}, {"amount_cents", 100}}), "one.pdf");
    EXPECT_EQ(find_runs(runs, "VIN: VINONE    Plate: PLATE1").size(), 1u);
    EXPECT_EQ(find_runs(runs, "Year: 2001   Make: FORD   Model: F150").size(), 1u);

    runs = generate(add_invoice({{"customer_id", two}, {"amount_cents", 100}}), "two.pdf");
    EXPECT_TRUE(find_runs(runs, "Plate:", true).empty());
}

// Covers the order of the search: VIN, then plate, then the invoice's lines, then the customer's
// only vehicle.
TEST_F(InvoicePdfTest, BestVehicleTriesVinPlateLinesThenTheOnlyVehicle) {
    const std::string c = add_customer({{"first_name", "A"}});
    // Two rows share the VIN V1 and differ in age; the later updated_at has to win.
    add_vehicle(c, {{"vin", "V1"}, {"plate", "OLD"}, {"make", "OLDER"}, {"updated_at", "2024-01-01T00:00:00"}});
    add_vehicle(c, {{"vin", "V1"}, {"plate", "NEW"}, {"make", "NEWER"}, {"updated_at", "2025-01-01T00:00:00"}});
    const std::string d = add_customer({{"first_name", "B"}});
    add_vehicle(d, {{"plate", "ONLY"}, {"model", "CIVIC"}});
    const std::string inv = add_invoice({});
    // This line has a model but neither VIN nor plate, so the search must pass it over and take
    // the next one.
    add_line(inv, {{"service", "X"}, {"model", "MODEL ONLY"}});
    add_line(inv, {{"service", "Y"}, {"plate", "LINEPLATE"}, {"model", "M2"}});

    struct Case {
        Json doc;
        std::string want_plate;  // empty: no result
    };
    // Traced by row: " V1 " is trimmed and finds the newer V1; "v1" matches no VIN, so the plate
    // decides; the line's plate comes before customer d's only vehicle; an unknown invoice has no
    // lines, which leaves that vehicle; customer c has two vehicles, so nothing is returned.
    const std::vector<Case> cases = {
        {{{"vin", " V1 "}, {"plate", ""}, {"customer_id", ""}, {"invoice_id", ""}}, "NEW"},
        {{{"vin", "v1"}, {"plate", "ONLY"}, {"customer_id", ""}, {"invoice_id", ""}}, "ONLY"},  // case-sensitive VIN
        {{{"vin", ""}, {"plate", ""}, {"customer_id", d}, {"invoice_id", inv}}, "LINEPLATE"},
        {{{"vin", ""}, {"plate", ""}, {"customer_id", d}, {"invoice_id", "none"}}, "ONLY"},
        {{{"vin", ""}, {"plate", ""}, {"customer_id", c}, {"invoice_id", ""}}, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.doc.dump());
        const auto v = _best_vehicle_for_invoice(*db_, k.doc);
        if (k.want_plate.empty()) {
            EXPECT_FALSE(v.has_value());
        } else {
            // Stops the test here if there is no result, since the lines below look inside it.
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ((*v)["plate"], k.want_plate);
            // The five keys must exist even where the vehicle has no value for them, as the VIN of
            // ONLY.
            for (const char* f : {"vin", "plate", "year", "make", "model"}) EXPECT_TRUE(v->contains(f));
        }
    }
}

// Forty blocks with numbered plates overflow the first page, which shows the repeated heading, the
// order of the blocks and the single barcode.
TEST_F(InvoicePdfTest, ManyLinesContinueOnPagesWithRepeatedHeading) {
    const std::string id = add_invoice({{"invoice_number", 7}});
    for (int i = 0; i < 40; ++i) {
        add_line(id, {{"service", "Smog Test"}, {"plate", "P" + std::to_string(i)}, {"price", 10.0}});
    }
    const std::string out = pdf("long.pdf");
    ASSERT_TRUE(generate_invoice_pdf(id, *db_, out));
    const auto runs = read_text(out);
    const int pages = page_count(out);
    // With a single page the loop below would run no checks and the test would pass without
    // proving anything.
    ASSERT_GE(pages, 2);
    for (int p = 1; p < pages; ++p) {
        SCOPED_TRACE(p);
        bool title = false, label = false, heading = false;
        for (const auto& r : runs) {
            if (r.page != p) continue;
            if (r.text == "INVOICE (cont.)" && std::abs(r.x_end - 576) < 0.6) title = true;
            if (r.text == "Invoice #: 7") label = true;
            // The position is part of the check: on continued pages the heading stands at 682,
            // higher than on the first page.
            if (r.text == "Vehicle / Service Performed" && std::abs(r.baseline - 682) < 0.3) heading = true;
        }
        EXPECT_TRUE(title && label && heading);
    }
    // Every block starts at or above 62 and the plates run in order across pages.
    int expect = 0;
    // Runs arrive page by page, so comparing each plate with the counter finds a block that was
    // lost, repeated or swapped at a page break.
    for (const auto& r : runs) {
        if (r.text.rfind("Plate: P", 0) == 0) {
            EXPECT_EQ(r.text, "Plate: P" + std::to_string(expect));
            EXPECT_GE(r.baseline, 62 - 0.3);
            ++expect;
        }
    }
    EXPECT_EQ(expect, 40);
    // 40 lines of 10.00 each, totalled once although they are spread over several pages.
    EXPECT_EQ(find_runs(runs, "Subtotal: $400.00").size(), 1u);
    // The barcode band is empty on every page but the last.
    for (int p = 0; p < pages - 1; ++p) EXPECT_EQ(dark_pixels(out, p, 72, 18, 540, 36), 0) << p;
    // Far more dark pixels than a stray mark would leave, so the bars themselves must be there.
    EXPECT_GT(dark_pixels(out, pages - 1, 72, 18, 540, 36), 1000);
}

TEST_F(InvoicePdfTest, TotalsAndSignatureNeed122PointsOrMoveToTheNextPage) {
    // A blank notice prints nothing, which leaves only the totals and the signature after the last
    // block.
    set_business({{"invoice_notice", "  "}});
    // Each call adds a new invoice with the given number of $1.00 lines, so the subtotal in
    // dollars equals the number of lines.
    const auto doc_with = [&](int lines) {
        const std::string id = add_invoice({{"invoice_number", 9}});
        for (int i = 0; i < lines; ++i) add_line(id, {{"service", "L" + std::to_string(i)}, {"price", 1.0}});
        return generate(id, "t" + std::to_string(lines) + ".pdf");
    };
    // Blocks of a bare service row are 13 + 6 points apart.
    const double first = only(doc_with(1), "Service: L0").baseline;
    // Rounds down to the largest number of blocks that leaves the position at 122 or above. With a
    // first baseline of 560, for example, (560 - 122) / 19 gives 23 and the position ends at 123;
    // one more block would end at 104.
    const int fits = static_cast<int>((first - 122) / 19);
    struct Case {
        int lines;
        int totals_page;
        double subtotal_y;
        double signature_y;
    };
    const double end_fits = first - 19.0 * fits;  // 122..141: totals stay; 58 below stays under 122
    // In the first row the totals stay on page 0 and only the signature moves, to 682 - 10 - 13 -
    // 50 = 609. In the second both move: the subtotal stands at 641 and the signature at 551.
    const std::vector<Case> cases = {
        {fits, 0, end_fits - 18, 682 - 10 - 13 - 50},
        {fits + 1, 1, 682 - 10 - 13 - 18, 682 - 10 - 13 - 18 - 16 - 24 - 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const auto runs = doc_with(c.lines);
        // The extra line must not push a service row over: only what follows the rows changes
        // pages.
        for (const auto& r : find_runs(runs, "Service: L", true)) EXPECT_EQ(r.page, 0) << r.text;
        const auto sub = only(runs, "Subtotal: $" + std::to_string(c.lines) + ".00");
        EXPECT_EQ(sub.page, c.totals_page);
        EXPECT_NEAR(sub.baseline, c.subtotal_y, 0.3);
        const auto sig = only(runs, "Customer Signature:");
        EXPECT_EQ(sig.page, 1);
        EXPECT_NEAR(sig.baseline, c.signature_y, 0.3);
        // Also proves that the move starts just one continued page.
        EXPECT_EQ(only(runs, "INVOICE (cont.)").page, 1);
    }
}

TEST_F(InvoicePdfTest, NoticeGapsWrappingAndContinuation) {
    // The name is stored with blanks around it and must appear trimmed wherever the placeholder
    // stands. The second paragraph's leading blanks must vanish too.
    set_business({{"name", "  ACME SMOG  "},
                  {"invoice_notice", "First {business_name} line\n\n  Second paragraph by {business_name}\nThird"}});
    const std::string id = add_invoice({});
    add_line(id, {{"service", "Smog Test"}, {"price", 1.0}});
    auto runs = generate(id);
    const auto a = only(runs, "First ACME SMOG line");
    const auto b = only(runs, "Second paragraph by ACME SMOG");
    const double ya = a.baseline;
    const double yb = b.baseline;
    const double yc = only(runs, "Third").baseline;
    EXPECT_NEAR(a.x, 40, 0.6);
    EXPECT_NEAR(a.size, 5.5, 0.01);
    EXPECT_NEAR(ya - yb, 7 + 3, 0.3);  // one blank line: 3 points
    EXPECT_NEAR(yb - yc, 7, 0.3);

    // A notice long enough to run off the page continues after the heading.
    std::string notice;
    // 120 rows at 7 points need 840 points, more than the height of a whole page, so the notice
    // has to break.
    for (int i = 0; i < 120; ++i) notice += "Clause " + std::to_string(i) + "\n";
    set_business({{"invoice_notice", notice}});
    runs = generate(id, "long_notice.pdf");
    // First and last clause are looked up by exact text, so "Clause 1" cannot be mistaken for
    // "Clause 119".
    const auto first = only(runs, "Clause 0");
    const auto last = only(runs, "Clause 119");
    EXPECT_EQ(first.page, 0);
    EXPECT_EQ(last.page, 1);
    // The start values lie outside the clause baselines, so the first clause seen on each page
    // replaces them.
    double lowest_on_first = 1000, top_on_second = 0;
    for (const auto& r : runs) {
        if (r.text.rfind("Clause ", 0) != 0) continue;
        EXPECT_NEAR(r.size, 5.5, 0.01);
        if (r.page == 0) lowest_on_first = std::min(lowest_on_first, r.baseline);
        if (r.page == 1) top_on_second = std::max(top_on_second, r.baseline);
    }
    EXPECT_GE(lowest_on_first, 60 - 0.3);
    // 682 - 10 - 13 = 659, the same start as for other content on a continued page.
    EXPECT_NEAR(top_on_second, 682 - 10 - 13, 0.3);  // below the repeated heading and rule

    // Nothing but blanks: no notice block at all.
    set_business({{"invoice_notice", "  \n \n"}});
    runs = generate(id, "no_notice.pdf");
    const double sig_with_none = only(runs, "Customer Signature:").baseline;
    set_business({{"invoice_notice", "X"}});
    runs = generate(id, "one_notice.pdf");
    // A notice of one row moves the signature down by 17 points: a gap of 6, the row of 7 and a
    // gap of 4. A blank notice must cost none of them.
    EXPECT_NEAR(sig_with_none - only(runs, "Customer Signature:").baseline, 6 + 7 + 4, 0.3);
}

TEST_F(InvoicePdfTest, NotesWrapAt95AndContinue) {
    // 270 characters of short words need several rows at a limit of 95.
    std::string notes;
    for (int i = 0; i < 40; ++i) notes += "word" + std::to_string(i) + " ";
    // The line break must start a new row, and 120 letters without a blank must be split because
    // they exceed the limit on their own.
    notes += "\nWELL-KNOWN " + std::string(120, 'Z');
    const std::string id = add_invoice({{"notes", notes}});
    add_line(id, {{"service", "Smog Test"}, {"price", 1.0}});
    const auto runs = generate(id);
    const auto heading = only(runs, "Notes:");
    EXPECT_NEAR(heading.x, 70, 0.6);
    EXPECT_EQ(heading.font, "Helvetica-Bold");
    std::vector<TextRun> rows;
    for (const auto& r : runs) {
        // Picks the notes by place: below the heading, within 100 points and indented to 90. That
        // has room for eight rows, the last at 13 + 7 * 12 = 97 below the heading.
        if (r.page == heading.page && r.baseline < heading.baseline && r.baseline > heading.baseline - 100 &&
            std::abs(r.x - 90) < 0.6)
            rows.push_back(r);
    }
    // The expected rows come from wrap_text itself, so this checks the limit passed to it and the
    // placing of the rows, not the choice of break points.
    const auto expected = wrap_text(notes, 95);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].text, expected[i]);
        // Counted in code points, since a byte count would be too high for accented text.
        EXPECT_LE(utf8_to_u32(rows[i].text).size(), 95u);
        EXPECT_NEAR(rows[i].baseline, heading.baseline - 13 - 12.0 * i, 0.3);
    }
}

// With both fields filled, phone and ARD stand at 725 and 713. When the phone is empty, the ARD
// row moves up to 725 instead of leaving a gap.
TEST_F(InvoicePdfTest, EmptyPhoneOrArdClosesUp) {
    struct Case {
        std::string phone, ard;
        std::vector<std::pair<std::string, double>> rows;
    };
    const std::vector<Case> cases = {
        {"", "AB1", {{"VENTURA, CA 93001", 737}, {"ARD #: AB1", 725}}},
        {"805", "", {{"Phone: 805", 725}}},
        {"", "", {{"VENTURA, CA 93001", 737}}},
    };
    const std::string id = add_invoice({});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phone + "/" + c.ard);
        // Both fields are set in each round, even to empty, because settings from the round before
        // would otherwise stay.
        set_business({{"phone", c.phone}, {"ard", c.ard}});
        const auto runs = generate(id, "h" + std::to_string(n++) + ".pdf");
        for (const auto& [text, y] : c.rows) EXPECT_NEAR(only(runs, text).baseline, y, 0.3);
        if (c.phone.empty()) {
            EXPECT_TRUE(find_runs(runs, "Phone:", true).empty());
        }
        if (c.ard.empty()) {
            EXPECT_TRUE(find_runs(runs, "ARD #:", true).empty());
        }
    }
}

class LogoTest : public InvoicePdfTest {
protected:
    // Makes a picture 60 by 30 with a red left half and a transparent right half, saves it in the
    // wanted format and returns its path.
    std::string write_logo(const char* format, const std::string& file) {
        QImage img(60, 30, QImage::Format_ARGB32);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.fillRect(0, 0, 30, 30, QColor(200, 0, 0));
        // The painter has to finish before the image is saved.
        p.end();
        const std::string path = pdf(file);
        if (std::string(format) == "GIF") {  // Qt reads GIF but does not write it
            const std::string png = path + ".png";
            EXPECT_TRUE(img.save(QString::fromStdString(png), "PNG"));
            // Needs ImageMagick's convert on the machine; without it the GIF case fails here.
            EXPECT_EQ(std::system(("convert '" + png + "' '" + path + "'").c_str()), 0);
        } else {
            EXPECT_TRUE(img.save(QString::fromStdString(path), format));
        }
        return path;
    }
};

// A readable logo moves the header text from 36 to 126. A broken, missing or unset logo leaves it
// at 36, and the PDF is still written.
TEST_F(LogoTest, ImageFormatsMoveTheTextAndBrokenFilesDoNot) {
    const std::string id = add_invoice({});
    std::ofstream(pdf("broken.png")) << "not an image";
    struct Case {
        std::string logo;
        double name_x;
    };
    const std::vector<Case> cases = {
        {write_logo("PNG", "logo.png"), 126},  {write_logo("JPEG", "logo.jpg"), 126},
        {write_logo("GIF", "logo.gif"), 126},  {write_logo("BMP", "logo.bmp"), 126},
        {pdf("broken.png"), 36},               {pdf("missing.png"), 36},
        {"", 36},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logo);
        set_business({{"logo_path", c.logo}});
        const std::string out = pdf("logo" + std::to_string(n++) + ".pdf");
        ASSERT_TRUE(generate_invoice_pdf(id, *db_, out));
        const auto runs = read_text(out);
        EXPECT_NEAR(only(runs, "VELMORA SMOG").x, c.name_x, 0.6);
        EXPECT_NEAR(only(runs, "1450 W HARBOR BLVD").x, c.name_x, 0.6);
    }
}

TEST_F(LogoTest, TransparentPartsOfThePngStayTransparent) {
    // Logo 60x30: left half red, right half transparent; fitted into 82x72 it
    // is 82 wide, 41 high, centred: y 707.5..748.5.
    set_business({{"logo_path", write_logo("PNG", "logo.png")}});
    const std::string id = add_invoice({});
    const std::string out = pdf("logo.pdf");
    ASSERT_TRUE(generate_invoice_pdf(id, *db_, out));
    const QImage page = render_page(out, 0, 1.0);
    // At zoom 1 a pixel is a point. The logo covers x 36..118 with its middle at 77, so x = 56
    // lies in the red half and x = 98 in the transparent one; y = 728 is its centre, row 64 from
    // the top.
    const QColor left = page.pixelColor(36 + 20, 792 - 728);
    const QColor right = page.pixelColor(36 + 62, 792 - 728);
    // Red is checked loosely because rendering may shift the colour a little. The transparent half
    // must be exactly the white of the page.
    EXPECT_GT(left.red(), 150);
    EXPECT_LT(left.green(), 60);
    EXPECT_EQ(right, QColor(Qt::white));
}

// The value is checked twice, as text from the function that builds it and as read from the
// rendered picture.
TEST_F(InvoicePdfTest, BarcodeCarriesTheDocumentsOwnFieldsOnTheLastPage) {
    struct Case {
        Json doc;
        std::string expected;
    };
    // The separator between the six fields. Empty fields keep their separators, so a document with
    // only a plate starts with one and has four between the plate and PENDING.
    const std::string rs = "\x1e";
    const std::vector<Case> cases = {
        {{{"vin", " 1HGCM82633A004352 "}, {"plate", "7ABC123"}, {"year", "2015"}, {"make", "HONDA"},
          {"model", "ACCORD"}, {"invoice_number", 1042}},
         "1HGCM82633A004352" + rs + "7ABC123" + rs + "2015" + rs + "HONDA" + rs + "ACCORD" + rs + "1042"},
        {{{"plate", "8XYZ999"}, {"invoice_number", 0}}, rs + "8XYZ999" + rs + rs + rs + rs + "PENDING"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string id = add_invoice(c.doc);
        // A line with its own vehicle must not leak into the value.
        add_line(id, {{"service", "Smog Test"}, {"vin", "LINEVIN"}, {"plate", "LINEPLATE"}, {"price", 1.0}});
        const std::string out = pdf("bc" + std::to_string(n++) + ".pdf");
        ASSERT_TRUE(generate_invoice_pdf(id, *db_, out));
        // Checked before the picture, so a failure shows whether the value or the drawing is
        // wrong. The blanks around the first VIN must be gone, and number 0 must read as PENDING.
        EXPECT_EQ(invoice_barcode_value(c.doc), c.expected);
        const int last = page_count(out) - 1;
        // Rendered at zoom 4 so that narrow bars are several pixels wide for the reader.
        EXPECT_EQ(decode_barcode(render_page(out, last, 4.0), dir_), c.expected);
    }
}

TEST_F(InvoicePdfTest, BarcodeSpansExactlyTheTargetWidth) {
    const std::string id = add_invoice({{"invoice_number", 5}});
    const std::string out = pdf("w.pdf");
    ASSERT_TRUE(generate_invoice_pdf(id, *db_, out));
    const QImage img = render_page(out, 0, 4.0);
    int first = -1, last = -1;
    // One row of pixels through the middle of the band 18..36: (792 - 27) * 4 = 3060.
    const int row = static_cast<int>((792 - 27) * 4);
    for (int x = 0; x < img.width(); ++x) {
        if (qGray(img.pixel(x, row)) < 128) {
            // Keeps the outermost dark pixels of the row, the left edge of the first bar and the
            // right edge of the last.
            if (first < 0) first = x;
            last = x;
        }
    }
    // Quiet zones (10 modules each side) leave the bars inside 72..540.
    ASSERT_GE(first, 0);
    EXPECT_GT(first / 4.0, 72 + 3);
    EXPECT_LT(last / 4.0, 540 - 3);
    // last is the index of a pixel, so the bar's right edge lies at last + 1. Equal margins show
    // that the code is centred in its width.
    EXPECT_NEAR(first / 4.0 - 72, 540 - (last + 1) / 4.0, 1.0);  // quiet zones alike on both sides
    // Nothing dark may lie below 17.5 or just above 36.5, which ties the bars to the band's
    // height.
    EXPECT_EQ(dark_pixels(out, 0, 0, 0, 612, 17.5), 0);
    EXPECT_EQ(dark_pixels(out, 0, 0, 36.5, 612, 37.5), 0);
}

// Code 128 cannot carry these Cyrillic letters, so the barcode is left out while the rest of the
// document is saved and its path recorded.
TEST_F(InvoicePdfTest, RefusedBarcodeValueStillSavesThePdf) {
    const std::string id = add_invoice({{"plate", "ЖУК"}, {"invoice_number", 3}});
    const std::string out = pdf("nobarcode.pdf");
    ASSERT_TRUE(generate_invoice_pdf(id, *db_, out));
    // The rectangle is wider and higher than the barcode band, so a partly drawn code would show
    // as well.
    EXPECT_EQ(dark_pixels(out, 0, 60, 10, 560, 40), 0);
    EXPECT_EQ(pdf_path_of(id), out);
}

// An unknown id is reported by the return value, not by an exception, and no file may appear.
TEST_F(InvoicePdfTest, MissingDocumentWritesNothing) {
    const std::string out = pdf("none.pdf");
    EXPECT_FALSE(generate_invoice_pdf("no-such-id", *db_, out));
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(InvoicePdfTest, FailedWriteKeepsTheOldFileAndPdfPath) {
    const std::string id = add_invoice({{"invoice_number", 1}});
    const std::string good = pdf("sub/dir/good.pdf");
    ASSERT_TRUE(generate_invoice_pdf(id, *db_, good));  // creates the folders
    // The size serves as a simple sign that the earlier file was left alone.
    const auto size_before = std::filesystem::file_size(good);

    // The target is a folder: the rename fails, nothing half-written remains.
    std::filesystem::create_directories(pdf("sub/dir/blocked.pdf"));
    EXPECT_THROW(generate_invoice_pdf(id, *db_, pdf("sub/dir/blocked.pdf")), std::runtime_error);
    // The row still names the last good file, so the path may change only after the new file is in
    // place.
    EXPECT_EQ(pdf_path_of(id), good);

    // A read-only folder: the temporary file cannot be made.
    std::filesystem::permissions(pdf("sub/dir"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (::access(pdf("sub/dir").c_str(), W_OK) != 0) {  // root writes anyway
        EXPECT_THROW(generate_invoice_pdf(id, *db_, good), std::runtime_error);
        EXPECT_EQ(std::filesystem::file_size(good), size_before);
    }
    // Write access is given back for the listing below and for the teardown, which has to delete
    // what is inside.
    std::filesystem::permissions(pdf("sub/dir"), std::filesystem::perms::owner_all);
    for (const auto& e : std::filesystem::directory_iterator(pdf("sub/dir"))) {
        // Files in progress carry ".tmp-" in their names; neither failed attempt may leave one
        // behind.
        EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

}  // namespace
}  // namespace velmora::output::testing
