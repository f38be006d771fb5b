// Pages compressed on worker threads while the next is drawn: the file is
// byte for byte the one libharu writes alone, and reads back whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "output/page_deflate.h"
#include "output/pdf_draw.h"
#include "support.h"

namespace velmora::output {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

constexpr int kPages = 37;

// Pages of different lengths, accented text, rules; one page is left inside
// a text object and one inside a saved state when the next page starts,
// which only libharu knows how to end.
void draw(PdfDocument& pdf, PageDeflater* deflater = nullptr) {
    for (int p = 0; p < kPages; ++p) {
        if (deflater && pdf.page()) deflater->add(pdf.page());
        pdf.add_page();
        const int rows = (p * 7) % 50;
        for (int r = 0; r < rows; ++r)
            pdf.text(pdf.helvetica(), 10, 60, 740 - 13 * r,
                     "Page " + std::to_string(p + 1) + " row " + std::to_string(r) + " Peña (x)");
        pdf.line(40, 60, 572, 60);
        if (p == 11) {
            HPDF_Page_BeginText(pdf.page());
            HPDF_Page_SetFontAndSize(pdf.page(), pdf.helvetica_bold(), 12);
            HPDF_Page_TextOut(pdf.page(), 300, 30, "left open");
        }
        if (p == 12) HPDF_Page_GSave(pdf.page());
    }
    pdf.text(pdf.helvetica_bold(), 11, 50, 40, "End of list");
}

TEST(PageDeflate, SameBytesAsLibharuAloneAndEveryPageReads) {
    const fs::path dir = fs::temp_directory_path() / ("velmora_page_deflate_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path plain = dir / "plain.pdf";
    {
        PdfDocument pdf;
        draw(pdf);
        pdf.save(plain);
    }
    const std::string expected = slurp(plain);
    ASSERT_FALSE(expected.empty());
    {
        // The pages it takes, all but the current one and the two left
        // inside something, come out as libharu writes them.
        PdfDocument pdf;
        PageDeflater deflater;
        draw(pdf, &deflater);
        EXPECT_EQ(deflater.install(), static_cast<std::size_t>(kPages - 3));
        const fs::path direct = dir / "direct.pdf";
        pdf.save(direct);
        EXPECT_TRUE(slurp(direct) == expected) << "the files differ";
    }
    // A long list's document does the same by itself.
    const fs::path ahead = dir / "long.pdf";
    {
        PdfDocument pdf(PdfDocument::Kind::long_list);
        draw(pdf);
        pdf.save(ahead);
    }
    EXPECT_TRUE(slurp(ahead) == expected) << "the files differ";
    ASSERT_EQ(testing::page_count(ahead.string()), kPages);
    const auto runs = testing::read_text(ahead.string());
    // The last row of the longest page, the text left open and the end.
    const auto last = testing::find_runs(runs, "Page 8 row 48 Peña (x)");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].page, 7);
    EXPECT_EQ(testing::find_runs(runs, "left open").size(), 1u);
    EXPECT_EQ(testing::find_runs(runs, "End of list").size(), 1u);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace velmora::output
