// Pieces of the shell without a main window: the header's clock text, the
// rotating log file and the start-up check of the local database.
#include <fstream>

#include "gui_harness.h"
#include "shell/app.h"
#include "shell/log_file.h"
#include "shell/startup.h"
#include "store/db.h"
#include "sync/log.h"

using namespace velmora;
using velmora::testing::GuiTest;

namespace {

// The French default locale would bring French day names and a 24-hour habit into locale-dependent
// formatting, so a pass shows that format_clock does not follow it. The default is process-wide
// and is put back at the end.
TEST(ClockFormat, EnglishTwelveHourWithTwoBlanks) {
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
    EXPECT_EQ(shell::App::format_clock(QDateTime(QDate(2024, 1, 1), QTime(13, 5), Qt::LocalTime)),
              QStringLiteral("Mon, 01/01/2024  01:05 PM"));
    // Noon is the edge of the 12-hour clock: 12 stays 12 with PM, while 13:05 above becomes 01:05.
    EXPECT_EQ(shell::App::format_clock(QDateTime(QDate(2024, 6, 15), QTime(12, 0), Qt::LocalTime)),
              QStringLiteral("Sat, 06/15/2024  12:00 PM"));
    QLocale::setDefault(QLocale::c());
}

class LogFileTest : public GuiTest {};

// Reads in text mode, so a Windows line ending arrives as a plain "\n" and the searches below
// match on each platform. A file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LogFileTest, RotatesWhenFullAndKeepsOneOlderFile) {
    const auto path = tmp() / "velmora.log";
    shell::RotatingLogFile log(path, 100);
    // The twelve lines hold 266 characters before any line endings (ten of 22, two of 23). Two
    // files of at most 100 bytes cannot keep them all, so the oldest lines must be dropped.
    for (int i = 0; i < 12; ++i) log.write_line("[Sync] line " + std::to_string(i) + " ........");
    const auto old = std::filesystem::path(path.string() + ".1");
    ASSERT_TRUE(std::filesystem::exists(old));
    EXPECT_LE(std::filesystem::file_size(path), 100u);
    EXPECT_LE(std::filesystem::file_size(old), 100u);
    EXPECT_NE(slurp(path).find("line 11"), std::string::npos);
    EXPECT_EQ(slurp(path).find("line 0 "), std::string::npos);
}

TEST_F(LogFileTest, SyncLogLinesReachTheFile) {
    shell::install_file_log(data_dir());
    sync::log_line("[Sync] Pulling since seq=5");
    // The sink stays installed after the call that set it, so it is taken off before later tests
    // log anything.
    sync::set_log_sink(nullptr);
    EXPECT_NE(slurp(data_dir() / "velmora.log").find("[Sync] Pulling since seq=5\n"), std::string::npos);
}

// Start-up step 2 on a damaged local.db: a box naming the file and the
// error, the file left byte for byte as it was, and the start refused.
class LocalDatabaseStart : public GuiTest {
protected:
    static std::string bytes(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The side files go first, because SQLite could otherwise apply a leftover write-ahead log to
    // the new content. The error code absorbs failed removals, and the temporary stream closes
    // before put returns.
    void put(const std::string& data) {
        std::error_code ec;
        for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(db_path().string() + side, ec);
        std::ofstream(db_path(), std::ios::binary | std::ios::trunc) << data;
    }
};

TEST_F(LocalDatabaseStart, DamagedDatabaseIsReportedAndLeftAsItIs) {
    {
        auto db = open_db();
        db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                 " INSERT INTO customers (customer_id, first_name, created_at, updated_at)"
                 " SELECT 'c' || i, hex(randomblob(40)), 't', 't' FROM n");
        // Moves the pages still in the write-ahead log into local.db, since bytes() reads the main
        // file alone. The names take 3000 x 80 characters, about 240,000 bytes, so half the file
        // still spans many pages.
        db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const std::string good = bytes(db_path());
    ASSERT_GT(good.size(), 100000u);
    struct Case {
        const char* what;
        std::string data;
        const char* error;
    } cases[] = {
        {"not a database", std::string(5000, 'x'), "file is not a database"},
        {"truncated", good.substr(0, good.size() / 2), "malformed"},
        {"cut inside its first page", good.substr(0, 3000), "malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(c.data);
        dialogs().clear();
        EXPECT_FALSE(shell::prepare_local_database());
        const auto boxes = dialogs().calls_of("error");
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].title, "Local Database");
        EXPECT_TRUE(boxes[0].text.contains(QString::fromStdString(db_path().string())))
            << boxes[0].text.toStdString();
        EXPECT_TRUE(boxes[0].text.contains(QLatin1String(c.error))) << boxes[0].text.toStdString();
        EXPECT_EQ(bytes(db_path()), c.data) << "the file was changed";
    }
    // A sound database (and a missing one) starts without a word.
    put(good);
    dialogs().clear();
    EXPECT_TRUE(shell::prepare_local_database());
    // With the file gone, the next start has to build a new database. The count of 0 below tells
    // it apart from the one with 3000 customers.
    std::filesystem::remove(db_path());
    EXPECT_TRUE(shell::prepare_local_database());
    EXPECT_TRUE(dialogs().calls().empty());
    auto db = open_db();
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM customers").getInt(), 0);
}

}  // namespace
