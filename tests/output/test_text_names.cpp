// Money text, WinAnsi encoding, wrapping and file names.
#include <gtest/gtest.h>

#include "output/file_names.h"
#include "output/text_format.h"

namespace velmora::output {
namespace {

// Checks the text helpers against tables of inputs and exact results, covering money, single-byte
// encoding, line wrapping and file names. Most rows are compared with EXPECT and print their input
// on failure, so one bad row does not hide the others. The tables also fix the edge cases callers
// meet, such as empty text, broken UTF-8 and names with no usable characters.
TEST(MoneyText, GroupsThousandsAndPlacesTheSign) {
    const std::vector<std::pair<double, std::string>> money = {
        {0, "$0.00"},         {7.75, "$7.75"},           {1234.5, "$1,234.50"}, {-5, "$-5.00"},
        {1234567.891, "$1,234,567.89"}, {-1234.5, "$-1,234.50"}, {999.999, "$1,000.00"}, {100, "$100.00"}};
    // Grouping follows rounding, so 999.999 gains a comma as $1,000.00. A negative amount carries
    // its sign after the dollar sign.
    for (const auto& [v, s] : money) EXPECT_EQ(format_money(v), s) << v;
    // A discount is passed as a positive amount, and its minus goes before the dollar sign.
    EXPECT_EQ(format_discount(5), "-$5.00");
    EXPECT_EQ(format_discount(1500.25), "-$1,500.25");
}

TEST(WinAnsi, KeepsWhatTheEncodingCarriesAndMarksTheRest) {
    struct Case {
        std::string in, out;
    };
    // A character outside the encoding becomes one question mark however many bytes it has, while
    // broken UTF-8 gives one per stray byte, hence two for the cut sequence. The literal after
    // \xD3 is split because the following D would otherwise be read as another hex digit.
    const std::vector<Case> cases = {
        {"PLAIN 123", "PLAIN 123"},
        {"JOSÉ", "JOS\xC9"},
        {"€ “x” – ™", "\x80 \x93x\x94 \x96 \x99"},
        {"ŁÓDŹ", "?\xD3" "D?"},
        {"car 😀!", "car ?!"},
        {"a\tb\nc", "a b c"},
        {std::string("bad \xff byte"), "bad ? byte"},
        {std::string("cut \xe2\x82"), "cut ??"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_winansi(c.in), c.out) << c.in;
}

TEST(Wrap, GreedyRowsWithHyphensLongWordsAndBlanks) {
    struct Case {
        std::string text;
        std::size_t width;
        std::vector<std::string> rows;
    };
    // At width 9, "one two" takes 7 and adding "three" would need 13, so a new row starts. A
    // hyphen stays on the row it ends, and a word longer than the width is cut into full rows.
    // Leading blanks survive, trailing ones go, and blank text gives no rows.
    const std::vector<Case> cases = {
        {"one two three four", 9, {"one two", "three", "four"}},
        {"a\nb\tc", 10, {"a b c"}},
        {"WELL-KNOWN SHOP", 8, {"WELL-", "KNOWN", "SHOP"}},
        {"ABCDEFGHIJKL", 5, {"ABCDE", "FGHIJ", "KL"}},
        {"  lead kept", 20, {"  lead kept"}},
        {"end   ", 10, {"end"}},
        {"x    y", 3, {"x", "y"}},
        {"", 10, {}},
        {"   ", 10, {}},
        {"A-1 B-2", 4, {"A-1", "B-2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.width), c.rows) << c.text;
    // Rows never exceed the width, whatever the text.
    std::string long_text;
    // Mixes short words, hyphenated words and numbers of one to three digits, so row ends fall at
    // many different places.
    for (int i = 0; i < 300; ++i) long_text += (i % 7 == 0 ? "hyphen-ated " : "w") + std::to_string(i) + " ";
    for (const auto& row : wrap_text(long_text, 95)) EXPECT_LE(utf8_to_u32(row).size(), 95u);
    // Width counts characters, not bytes.
    EXPECT_EQ(wrap_text("ÉÉÉ ÉÉÉ", 3), (std::vector<std::string>{"ÉÉÉ", "ÉÉÉ"}));
}

TEST(FileNames, SafePartsAndPaths) {
    // Each run of other characters collapses to one underscore and the ends are trimmed; if
    // nothing remains, "Customer" is used. É counts as such a character, so "É " in the middle of
    // a name gives a single underscore.
    const std::vector<std::pair<std::string, std::string>> parts = {
        {" O'Brien & Sons, Inc. ", "O_Brien_Sons_Inc"},
        {"", "Customer"},
        {"  ", "Customer"},
        {"&&!,.", "Customer"},
        {"ACME TRUCKING", "ACME_TRUCKING"},
        {"2025-03-14", "2025_03_14"},
        {"JOSÉ PÉREZ", "JOS_P_REZ"},
        {"__a__b__", "a_b"},
    };
    for (const auto& [in, out] : parts) EXPECT_EQ(safe_filename_part(in), out) << in;

    EXPECT_EQ(build_invoice_pdf_path("/inv", "2025-03-14", "", "", "ACME TRUCKING", "", false),
              "/inv/invoice_ACME_TRUCKING_2025_03_14.pdf");
    EXPECT_EQ(build_invoice_pdf_path("/inv", "2025-01-02", "", "", "", "", true),
              "/inv/estimate_Customer_2025_01_02.pdf");
    EXPECT_EQ(build_invoice_pdf_path("/inv", "2025-01-02", "", "", "", "", false),
              "/inv/invoice_Customer_2025_01_02.pdf");
    // The two name parts are joined and win over the last name argument, which is used only when
    // the others are empty, as the next case shows.
    EXPECT_EQ(build_invoice_pdf_path("/inv", "2025-01-02", "ANA", "RUIZ", "", "X", false),
              "/inv/invoice_ANA_RUIZ_2025_01_02.pdf");
    EXPECT_EQ(build_invoice_pdf_path("/inv", "2025-01-02", "", "", "", "WALK IN", false),
              "/inv/invoice_WALK_IN_2025_01_02.pdf");
    // Same kind, name and date share a file; estimate and invoice do not.
    EXPECT_EQ(build_invoice_pdf_path("/inv", "2025-01-02", "A", "B", "", "", false),
              build_invoice_pdf_path("/inv", "2025-01-02", "A", "B", "", "", false));
    EXPECT_NE(build_invoice_pdf_path("/inv", "2025-01-02", "A", "B", "", "", false),
              build_invoice_pdf_path("/inv", "2025-01-02", "A", "B", "", "", true));
    // No date: today's, in the same form.
    const std::string today = build_invoice_pdf_path("/inv", "", "", "", "ACME", "", false);
    // Today's date varies, so only the length and the 18 characters before the date are compared.
    EXPECT_EQ(today.size(), std::string("/inv/invoice_ACME_2025_01_02.pdf").size());
    EXPECT_EQ(today.substr(0, 18), "/inv/invoice_ACME_");
}

}  // namespace
}  // namespace velmora::output
