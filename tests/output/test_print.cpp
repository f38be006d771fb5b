// print_pdf through its routes: a stand-in SumatraPDF, and a real CUPS
// queue (cups-pdf) for the rendering route.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPrinterInfo>
#include <QProcess>
#include <QThread>
#include <QWidget>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "output/mupdf_doc.h"
#include "output/pdf_draw.h"
#include "output/print.h"
#include "recording_dialogs.h"
#include "support.h"

namespace velmora::output::testing {
namespace {

namespace fs = std::filesystem;
// Runs print_pdf against a two-page PDF drawn anew for each fixture test and checks what came out
// at the far end: a log written by a small shell script, files left by cups-pdf, or recorded
// dialogs. The fixture's PATH decides the route, since a SumatraPDF program is found only when a
// test puts one there. Queue contents are read through lpstat before and after printing, so jobs
// left by earlier runs are not counted. Tests that cannot do without the queue skip themselves
// when it is absent.
constexpr const char* kQueue = "velmora-pdf";

// Blocks for up to 20 seconds and returns standard output only. A program that cannot start gives
// an empty string, which queue_jobs turns into an empty set.
std::string run(const std::string& program, const QStringList& args) {
    QProcess p;
    p.start(QString::fromStdString(program), args);
    p.waitForFinished(20000);
    return p.readAllStandardOutput().toStdString();
}

// Job ids of the queue, completed ones or all.
std::set<int> queue_jobs(bool completed_only) {
    const std::string out = run("lpstat", {"-W", completed_only ? "completed" : "all", "-o", kQueue});
    std::set<int> ids;
    // A line starting "velmora-pdf-12" yields 12; the capture group holds just the digits.
    const std::regex re(std::string(kQueue) + "-(\\d+)");
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) ids.insert(std::stoi((*it)[1]));
    return ids;
}

bool queue_available() { return !QPrinterInfo::printerInfo(QString::fromLatin1(kQueue)).isNull(); }

fs::path cups_pdf_out() {
    // An unset variable and an empty one both fall back to the default folder.
    const char* v = std::getenv("VELMORA_CUPS_PDF_OUT");
    return v && *v ? fs::path(v) : fs::path("/var/spool/cups-pdf/velmora");
}

// PATH belongs to the whole process, so it is saved before each test and put back after it;
// otherwise one test's script could be found by the next.
class PrintTest : public OutputTest {
protected:
    void SetUp() override {
        OutputTest::SetUp();
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        // No SumatraPDF unless a test puts one there.
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        two_pages_ = pdf("two.pdf");
        PdfDocument doc;
        for (const char* t : {"PAGE ONE", "PAGE TWO"}) {
            doc.add_page();
            // Large bold type leaves enough dark pixels for the blank-sheet check, even on a page
            // rendered at half scale.
            doc.text(doc.helvetica_bold(), 40, 72, 600, t);
        }
        doc.save(two_pages_);
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        OutputTest::TearDown();
    }
    std::string old_path_;
    std::string two_pages_;
};

TEST(PrintGeometry, ResolutionAndFit) {
    // 600 is the ceiling: the finest offered value not above it wins, so 1200 and 2400 are passed
    // over here.
    EXPECT_EQ(print_resolution({150, 300, 600, 1200, 2400}), 600);
    EXPECT_EQ(print_resolution({1200}), 600);  // only finer ones: 600, not the 300 fallback
    EXPECT_EQ(print_resolution({1200, 2400}), 600);
    EXPECT_EQ(print_resolution({}), 300);
    EXPECT_EQ(print_resolution({72, 203}), 203);
    // Letter at 600 dpi onto Letter paper: as is. Onto A4 (4960 x 7016 at
    // 600 dpi): the width limits.
    EXPECT_EQ(fit_to_page({5100, 6600}, {5100, 6600}), QSize(5100, 6600));
    // The smaller of 4960/5100 and 7016/6600 sets the scale. The height is then 6600 * 4960 / 5100
    // = 6418.8, and the fraction is dropped.
    EXPECT_EQ(fit_to_page({5100, 6600}, {4960, 7016}), QSize(4960, 6418));
    // Small pages are enlarged too: the width allows a factor of 2 and the height about 3.8, so 2
    // is used and 792 becomes 1584.
    EXPECT_EQ(fit_to_page({612, 792}, {1224, 3000}), QSize(1224, 1584));
}

TEST_F(PrintTest, SumatraIsStartedOncePerCopyAndNothingReachesTheSpooler) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    const fs::path log = dir_ / "sumatra.log";
    {
        std::ofstream s(bin / "SumatraPDF");
        // Each start appends its arguments as one line, so the number of lines is the number of
        // starts.
        s << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\n";
    }
    // Without the execute bit the script could not be run as a program.
    fs::permissions(bin / "SumatraPDF", fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    const bool cups = queue_available();
    const auto jobs_before = cups ? queue_jobs(false) : std::set<int>{};

    ScopedDialogs dialogs;
    QWidget window;
    print_pdf(two_pages_, "Front Desk", 3, &window);
    print_pdf(two_pages_, "", 1, &window);

    std::vector<std::string> lines;
    QElapsedTimer t;
    t.start();
    // The log is polled because the started scripts may still be running after print_pdf returns.
    // It is reopened and read from the top on each pass, so lines are not counted twice.
    while (t.elapsed() < 15000) {
        lines.clear();
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        if (lines.size() >= 4) break;
        QThread::msleep(50);
    }
    QThread::msleep(300);  // a late fifth start would show now
    lines.clear();
    {
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 4u);
    // The starts may finish in any order, so lines are counted rather than compared by position; a
    // multiset keeps the three equal ones.
    std::multiset<std::string> got(lines.begin(), lines.end());
    EXPECT_EQ(got.count("-print-to Front Desk -silent " + two_pages_), 3u);
    // An empty printer name reaches the command line as "default".
    EXPECT_EQ(got.count("-print-to default -silent " + two_pages_), 1u);
    EXPECT_TRUE(dialogs.messages.empty());
    if (cups) {
        EXPECT_EQ(queue_jobs(false), jobs_before);
    }
}

TEST_F(PrintTest, RenderedRouteSpoolsOneJobPerCopyWithEveryPage) {
    if (!queue_available()) GTEST_SKIP() << "no CUPS queue " << kQueue << " (run scripts/start-cups as root)";
    // Takes unfinished jobs as well, so an older job that completes during the wait is not
    // mistaken for a new one.
    const auto before = queue_jobs(false);
    ScopedDialogs dialogs;
    QWidget window;
    print_pdf(two_pages_, kQueue, 2, &window);
    for (const auto& m : dialogs.messages) ADD_FAILURE() << m.title.toStdString() << ": " << m.text.toStdString();

    std::set<int> fresh;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 180000) {
        fresh.clear();
        for (int id : queue_jobs(true))
            if (!before.count(id)) fresh.insert(id);
        if (fresh.size() >= 2) break;
        QThread::msleep(250);
    }
    ASSERT_EQ(fresh.size(), 2u) << "completed jobs";
    for (int id : fresh) {
        SCOPED_TRACE(id);
        // The character after the id must not be a digit: for job 12, "job_12.pdf" and
        // "job_12-two.pdf" match but "job_123.pdf" does not.
        const std::regex name(".*job_" + std::to_string(id) + "([^0-9].*)?\\.pdf");
        fs::path found;
        // A completed job's file may appear a little later. The timer is still the one started
        // after printing, so the 200 seconds include the wait for the jobs.
        while (found.empty() && t.elapsed() < 200000) {
            for (const auto& e : fs::directory_iterator(cups_pdf_out()))
                if (std::regex_match(e.path().filename().string(), name)) found = e.path();
            if (found.empty()) QThread::msleep(200);
        }
        ASSERT_FALSE(found.empty()) << "no cups-pdf file for job " << id << " in " << cups_pdf_out();
        MuPdfDocument out(found.string());
        EXPECT_EQ(out.page_count(), 2);
        // Each page carries the drawn page image, not a blank sheet.
        for (int p = 0; p < out.page_count(); ++p) {
            // The rendered page is a temporary that ends with this statement; copy() gives img
            // pixels of its own.
            const QImage img = out.render(p, 0.5)->image().copy();
            int dark = 0;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x) dark += qGray(img.pixel(x, y)) < 128;
            EXPECT_GT(dark, 50) << "page " << p;
        }
        // Removes the output from the shared cups-pdf folder, which the fixture's own directory
        // does not cover.
        fs::remove(found);
    }
}

TEST_F(PrintTest, UnknownPrinterShowsPrintError) {
    if (!queue_available()) GTEST_SKIP() << "no CUPS queue " << kQueue << " (run scripts/start-cups as root)";
    ScopedDialogs dialogs;
    QWidget window;
    print_pdf(two_pages_, "no-such-printer", 1, &window);
    // Must be an ASSERT, because the next lines index the first message.
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].kind, "warning");
    EXPECT_EQ(dialogs.messages[0].title, "Print Error");
    EXPECT_EQ(dialogs.messages[0].text,
              "GDI print failed: printer not found: no-such-printer\n\nTry installing SumatraPDF for reliable printing.");
    // Without a window nothing is shown.
    print_pdf(two_pages_, "no-such-printer", 1, nullptr);
    EXPECT_EQ(dialogs.messages.size(), 1u);
}

}  // namespace
}  // namespace velmora::output::testing
