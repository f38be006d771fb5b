// Whether two paths name one file: Windows ignores the case of the letters,
// other systems do not. The folding itself is tried both ways here.
#include <gtest/gtest.h>

#include "platform/file_paths.h"

using namespace velmora;

namespace {

TEST(FilePaths, FoldingTakesPathsThatDifferOnlyInCaseForOneFile) {
    struct Case {
        const char* a;
        const char* b;
        bool one_when_folded;
    } cases[] = {
        {"C:\\Inv\\invoice_JANE_ROE_2024-06-01.pdf", "C:\\Inv\\invoice_Jane_Roe_2024-06-01.pdf", true},
        {"/inv/Invoice_a_Z.PDF", "/INV/invoice_A_z.pdf", true},
        {"/inv/invoice_JANE_ROE_2024-06-01.pdf", "/inv/invoice_JANE_ROE_2024-06-01_2.pdf", false},
        {"/inv/invoice_JANE_ROE.pdf", "/inv/invoice_JANE_ROF.pdf", false},
        // Only letters fold: '@' and '`' sit next to 'A' and 'a'.
        {"/inv/a@.pdf", "/inv/a`.pdf", false},
        {"/inv/a[.pdf", "/inv/a{.pdf", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(platform::file_path_key(c.a, true) == platform::file_path_key(c.b, true), c.one_when_folded);
        // Unfolded, the path stays as it is: every one of these is another file.
        EXPECT_EQ(platform::file_path_key(c.a, false), c.a);
        EXPECT_NE(platform::file_path_key(c.a, false), platform::file_path_key(c.b, false));
        // This system: paths differing only in case are one file where names ignore case.
        EXPECT_EQ(platform::same_file_path(c.a, c.b), c.one_when_folded && platform::kFileNamesIgnoreCase);
        EXPECT_TRUE(platform::same_file_path(c.a, c.a));
    }
}

}  // namespace
