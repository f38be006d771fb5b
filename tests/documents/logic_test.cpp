// Pricing, card fee, money texts, scans and derived document values: the
// plain rules of a document.
#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include "documents/lines.h"
#include "documents/scan.h"
#include "store/settings.h"

using namespace velmora::documents;
using velmora::store::Json;

namespace {

// Fills the line directly instead of through make_line, so nothing is rounded or cut and a test
// gets exactly the values it names.
LineRecord priced(const std::string& service, double price, const std::string& result = "Pass") {
    LineRecord l;
    l.service = service;
    l.price = price;
    l.result = result;
    return l;
}

}  // namespace

// The price is the list price, plus the certificate fee when a Smog Test passes: 51.75 + 8.25 =
// 60.00, while Fail and Retest stay at 51.75. A service that is not in the list costs 0.
TEST(Pricing, ServicePriceFromTheDefaultAndCustomLists) {
    const Json defaults = velmora::store::default_services();
    // Each entry probes one gap: Smog Test has no fee stored and falls back to 8.25 (40.00 + 8.25
    // = 48.25), Brake Check has a fee that must not be added, and No Price has nothing to charge.
    Json custom = Json::parse(R"({
        "Smog Test": {"price": 40.0},
        "Brake Check": {"price": 25.0, "cert_fee": 10.0},
        "No Price": {"cert_fee": 3.0}
    })");
    struct Case {
        const Json* list;
        const char* service;
        const char* result;
        double expected;
    } cases[] = {
        {&defaults, "Smog Test", "Pass", 60.0},
        {&defaults, "Smog Test", "Fail", 51.75},
        {&defaults, "Smog Test", "Retest", 51.75},
        {&defaults, "Clean Truck OBDII", "Pass", 120.0},
        {&defaults, "Clean Truck OBDII", "Fail", 120.0},
        {&defaults, "Clean Truck Opacity", "Retest", 180.0},
        {&defaults, "Unknown Service", "Pass", 0.0},
        {&defaults, "smog test", "Pass", 0.0},  // names are exact
        {&defaults, "Smog Test", "PASS", 60.0},   // a pulled line's result, any case
        {&defaults, "Smog Test", "pass", 60.0},
        {&custom, "Smog Test", "Pass", 48.25},    // no cert_fee stored: 8.25
        {&custom, "Brake Check", "Pass", 25.0},   // only Smog Test earns its fee
        {&custom, "No Price", "Pass", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " / " + c.result);
        EXPECT_DOUBLE_EQ(service_price(*c.list, c.service, c.result), c.expected);
    }
}

// The discount is rounded first and then taken off, with 0 as the floor: 60.00 less 1.005 stores
// 1.01 and leaves 58.99. A negative discount is a surcharge, so 51.75 less -5.00 gives 56.75. The
// double nearest to 1.005 lies slightly below it, so rounding has to follow the typed decimal and
// not the raw binary value.
TEST(Pricing, LinesHoldWholeCentsAndDiscountsNeverMakeThemNegative) {
    struct Case {
        double base, typed, discount, price;
    } cases[] = {{60.0, 0.0, 0.0, 60.0},     {60.0, 10.0, 10.0, 50.0},  {60.0, 60.0, 60.0, 0.0},
                 {60.0, 75.0, 75.0, 0.0},    {51.75, -5.0, -5.0, 56.75}, {0.0, 3.0, 3.0, 0.0},
                 // A typed fraction of a cent goes to the nearest cent, half
                 // away from zero, and the price follows the stored discount.
                 {60.0, 1.004, 1.0, 59.0},   {60.0, 1.005, 1.01, 58.99}, {51.75, 0.333, 0.33, 51.42},
                 {60.0, -0.125, -0.13, 60.13}, {60.0, 60.004, 60.0, 0.0}, {120.0, 0.1, 0.1, 119.9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + " - " + std::to_string(c.typed));
        LineRecord l = make_line("Smog Test", "Pass", c.base, c.typed, "", "", "", "", "", "", "");
        // Exactly the double of the cent amount, as a stored line reads back.
        EXPECT_EQ(l.price, c.price);
        EXPECT_EQ(l.discount, c.discount);  // the whole discount stays on the line
    }
}

// The whole text, apart from blanks around it, has to be one finite decimal number with at most
// one sign. Anything else reads as 0 and not as an error: "5$" is not cut to 5, hex is refused,
// and 1e999 overflows to 0.
TEST(Pricing, DiscountTextReading) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {{"", 0.0},     {"   ", 0.0}, {"5", 5.0},   {" 2.5 ", 2.5}, {"-5", -5.0},
                 {"abc", 0.0},  {"5$", 0.0},  {"1e1", 10.0}, {"nan", 0.0},   {"inf", 0.0},
                 {"-inf", 0.0}, {"1e999", 0.0}, {"+5", 5.0},  {".5", 0.5},   {"1E1", 10.0},
                 {"0x10", 0.0}, {"0X1P3", 0.0}, {"+-5", 0.0}, {"++5", 0.0}, {"+", 0.0},
                 {"2,5", 0.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_discount(c.text), c.value) << '"' << c.text << '"';
}

// Qt takes the numeric locale from the environment; a decimal comma there
// must not change how "2.5" is read.
TEST(Pricing, DiscountTextIgnoresTheProcessLocale) {
    // Copied into a string, since a later setlocale call may overwrite the text behind the
    // returned pointer.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    const char* comma = nullptr;
    // Locale names differ between machines, so the first one that is installed is used. A
    // successful call has already switched the locale; a failed one changes nothing, so the skip
    // below has nothing to restore.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"})
        if (std::setlocale(LC_NUMERIC, name)) {
            comma = name;
            break;
        }
    if (!comma) GTEST_SKIP() << "no locale with a decimal comma installed";
    const double v = parse_discount("2.5");
    // Put back before the check, as the locale belongs to the whole process and would reach the
    // tests that run later.
    std::setlocale(LC_NUMERIC, before.c_str());
    EXPECT_DOUBLE_EQ(v, 2.5) << comma;
}

// Make keeps 8 characters and model keeps 10: the 12 of "SPRINTER2500" become "SPRINTER25".
// Shorter texts stay as they are.
TEST(Pricing, MakeAndModelAreCutOnTheLine) {
    LineRecord l = make_line("Smog Test", "Pass", 60, 0, "VIN", "PLATE", "1000", "2010", "MERCEDESBZ",
                             "SPRINTER2500", "C1");
    EXPECT_EQ(l.make, "MERCEDES");
    EXPECT_EQ(l.model, "SPRINTER25");
    LineRecord s = make_line("Smog Test", "Pass", 60, 0, "", "", "", "", "FORD", "F150", "");
    EXPECT_EQ(s.make, "FORD");
    EXPECT_EQ(s.model, "F150");
}

// All steps work on the same vector, so each starts from what the last one left. VISA to AMEX must
// not add a second fee, CASH must take it away, and CHARGE must bring it back. With the fee the
// total is 60 + 120 + 5 = 185.
TEST(CardFee, OneFeeLineAlwaysLastAcrossMethodChanges) {
    std::vector<LineRecord> lines{priced("Smog Test", 60.0), priced("Clean Truck OBDII", 120.0)};
    struct Step {
        const char* method;
        bool fee;
    } steps[] = {{"VISA", true},  {"AMEX", true},   {"CASH", false}, {"CHARGE", true},
                 {"CHECK", false}, {"DISCOVER", true}, {"", false},     {"ZELLE", true},
                 {"MASTERCARD", true}, {"visa", true}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.method);
        apply_payment_method(lines, s.method, 5.0);
        // Stops the test on a wrong size, because the checks below index up to lines[2].
        ASSERT_EQ(lines.size(), s.fee ? 3u : 2u);
        EXPECT_EQ(lines[0].service, "Smog Test");
        EXPECT_EQ(lines[1].service, "Clean Truck OBDII");
        if (s.fee) {
            EXPECT_EQ(lines[2].service, kCardFeeService);
            EXPECT_DOUBLE_EQ(lines[2].price, 5.0);
            EXPECT_EQ(lines[2].result, "");
            EXPECT_DOUBLE_EQ(lines_total(lines), 185.0);
        } else {
            EXPECT_DOUBLE_EQ(lines_total(lines), 180.0);
        }
    }
}

TEST(CardFee, AFeeLineInTheMiddleMovesToTheEnd) {
    std::vector<LineRecord> lines{priced("Smog Test", 60.0), priced(kCardFeeService, 5.0, ""),
                                  priced(kCardFeeService, 5.0, ""), priced("Clean Truck OBDII", 120.0)};
    // Both old fee lines go and one new line is appended, so four lines become three. Its amount
    // is the 3.5 passed here, not the 5.0 the old lines held.
    apply_payment_method(lines, "VISA", 3.5);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].service, "Clean Truck OBDII");
    EXPECT_EQ(lines[2].service, kCardFeeService);
    EXPECT_DOUBLE_EQ(lines[2].price, 3.5);
    // A card fee set with a fraction of a cent is charged to the cent.
    apply_payment_method(lines, "AMEX", 2.499);
    EXPECT_EQ(lines.back().price, 2.5);
}

// Rounding comes before grouping: 999.995 becomes 1000.00 and only then needs its comma. The minus
// sign stands after the dollar sign.
TEST(MoneyText, GroupsThousandsAndRoundsToCents) {
    struct Case {
        double v;
        const char* grouped;
        const char* plain;
    } cases[] = {{0.0, "$0.00", "$0.00"},
                 {5.0, "$5.00", "$5.00"},
                 {4.35, "$4.35", "$4.35"},
                 {1234.5, "$1,234.50", "$1234.50"},
                 {1234567.891, "$1,234,567.89", "$1234567.89"},
                 {999.995, "$1,000.00", "$1000.00"},
                 {100000.0, "$100,000.00", "$100000.00"},
                 {-5.0, "$-5.00", "$-5.00"}};
    for (const auto& c : cases) {
        EXPECT_EQ(money_text(c.v), c.grouped) << c.v;
        EXPECT_EQ(plain_money_text(c.v), c.plain) << c.v;
    }
    // decimal_text shows at least one decimal but does not pad to cents, so 5 gives "5.0" and 2.5
    // stays "2.5".
    EXPECT_EQ(decimal_text(5.0), "5.0");
    EXPECT_EQ(decimal_text(2.5), "2.5");
    EXPECT_EQ(decimal_text(0.35), "0.35");
    EXPECT_EQ(decimal_text(-5.0), "-5.0");
}

// One Fail or Retest makes the document FAIL, whatever the other lines say. Otherwise a single
// non-empty result is enough for PASS, even "Unknown", and no result at all gives an empty text.
// Blanks and case do not count, as " retest " shows.
TEST(DocumentValues, AggregateResult) {
    struct Case {
        std::vector<std::string> results;
        const char* expected;
    } cases[] = {{{"Pass"}, "PASS"},
                 {{"Pass", "Pass"}, "PASS"},
                 {{"Pass", "Retest"}, "FAIL"},
                 {{"Fail", "Pass"}, "FAIL"},
                 {{""}, ""},
                 {{"Pass", ""}, "PASS"},
                 {{" retest "}, "FAIL"},
                 {{"Unknown"}, "PASS"},
                 {{}, ""}};
    for (const auto& c : cases) {
        std::vector<LineRecord> lines;
        for (const auto& r : c.results) lines.push_back(priced("Smog Test", 1, r));
        EXPECT_EQ(aggregate_result(lines), c.expected);
    }
}

// Each field is looked up on its own, so the answer may mix lines: year and make come from a,
// plate, VIN and model from b. Nothing is left for c to supply.
TEST(DocumentValues, VehicleFieldsComeFromTheFirstLineThatHasThem) {
    LineRecord a = priced("Smog Test", 60);
    a.year = "2010";
    a.make = "HONDA";
    LineRecord b = priced("Smog Test", 60);
    b.plate = "7ABC123";
    b.vin = "1HGCM82633A004352";
    b.make = "TOYOTA";
    b.model = "CAMRY";
    LineRecord c = priced("Smog Test", 60);
    c.plate = "8XYZ999";
    c.model = "ACCORD";
    DocVehicle v = document_vehicle({a, b, c});
    EXPECT_EQ(v.plate, "7ABC123");
    EXPECT_EQ(v.vin, "1HGCM82633A004352");
    EXPECT_EQ(v.year, "2010");
    EXPECT_EQ(v.make, "HONDA");
    EXPECT_EQ(v.model, "CAMRY");
}

// The company wins over the person. Without one, the name parts that are present are joined
// without a stray blank, and "Customer" stands in when all are empty.
TEST(DocumentValues, CustomerName) {
    EXPECT_EQ(document_customer_name("JOHN", "DOE", "ACME"), "ACME");
    EXPECT_EQ(document_customer_name("JOHN", "DOE", ""), "JOHN DOE");
    EXPECT_EQ(document_customer_name("", "DOE", ""), "DOE");
    EXPECT_EQ(document_customer_name("", "", ""), "Customer");
}

// The fixed form takes its VIN by position alone, so even I, O and Q pass there, while free
// reading refuses them. In the short "%0" text the run has 18 characters: the first 17 become the
// VIN and the last "2" is left over. As plates, the cases accept words of 2 to 8 characters in
// order of appearance, so "CA" wins over the real plate, while the ten-letter word and "AB_12" are
// passed over.
TEST(RegistrationScan, Texts) {
    const std::string vin = "1HGCM82633A004352";
    struct Case {
        std::string text;
        std::optional<ScanResult> expected;
    } cases[] = {
        // fixed form: VIN at 3-19, one separator, plate at 21-27, rest skipped
        {"%0" + vin + "|7ABC123TRAILING", ScanResult{vin, "7ABC123"}},
        {"%0IOQ45678901234567X1234567Z", ScanResult{"IOQ45678901234567", "1234567"}},
        {"  %0" + vin + " |\t7ABC123X\n", ScanResult{vin, "7ABC123"}},  // blanks removed first
        // too short for the fixed form: read freely, and the "0" starts the run
        {"%0" + vin + "|7AB", ScanResult{"01HGCM82633A00435", "7AB"}},
        {vin, ScanResult{vin, ""}},
        {"1hgcm82633a004352", ScanResult{vin, ""}},
        {vin + " 7ABC123", ScanResult{vin, "7ABC123"}},
        // a token that is a whole VIN is taken before the runs of the joined text
        {"7ABC123 " + vin, ScanResult{vin, "7ABC123"}},
        {"CA\t7ABC123\n" + vin + " 2010", ScanResult{vin, "CA"}},
        {"7ABC123 " + vin + "X", ScanResult{"7ABC1231HGCM82633", "A004352X"}},  // no whole-VIN token
        {"PLATE:" + vin + "-AB_12-ABCDEFGHJK-8XYZ12", ScanResult{vin, "PLATE"}},
        {vin + "-AB_12-ABCDEFGHJK-8XYZ12", ScanResult{vin, "8XYZ12"}},
        {vin + "/" + vin + "/8XYZ123", ScanResult{vin, "8XYZ123"}},
        {"X-" + vin + "-Y", ScanResult{vin, ""}},  // one-letter words are no plate
        {"1HGCM82O33A004352", std::nullopt},        // letter O: no VIN run
        {"7ABC123", std::nullopt},
        {"", std::nullopt},
        {"   \t ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_registration_scan(c.text);
        // Once both sides agree on having a value, checking r alone is enough to read c.expected
        // as well.
        ASSERT_EQ(r.has_value(), c.expected.has_value());
        if (r) {
            EXPECT_EQ(r->vin, c.expected->vin);
            EXPECT_EQ(r->plate, c.expected->plate);
        }
    }
}
