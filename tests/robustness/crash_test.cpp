// Processes killed with SIGKILL at random moments while they save documents
// or apply a long pull: after every kill the file is sound, nothing is
// half-stored, and the stored position never runs ahead of what was applied.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <thread>

#include "child_process.h"
#include "state_dump.h"
#include "store/db.h"

using namespace velmora;
using robust::scalar;

namespace {

unsigned test_seed() {
    const char* s = std::getenv("VELMORA_CRASH_SEED");
    return s && *s ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : std::random_device{}();
}

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        static const std::filesystem::path base = std::filesystem::temp_directory_path();
        dir_ = base / ("velmora-crash-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
        seed_ = test_seed();
        std::printf("[crash] seed %u (VELMORA_CRASH_SEED replays it)\n", seed_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Starts the child `kills` times and kills it after a random time up to
    // `max_ms` of work; `check` looks at the database after each kill.
    void kill_repeatedly(const char* mode, int kills, int max_ms,
                         const std::function<void(store::Db&)>& check) {
        std::mt19937 rng(seed_);
        std::uniform_int_distribution<int> delay(0, max_ms);
        const auto db_path = dir_ / "local.db";
        for (int i = 0; i < kills; ++i) {
            SCOPED_TRACE(std::string(mode) + " kill " + std::to_string(i + 1) + ", seed " +
                         std::to_string(seed_));
            robust::ChildProcess child(robust::bin_dir() / "robustness_crash_child",
                                       {mode, db_path.string()}, dir_ / "child.err");
            ASSERT_EQ(child.first_line(), "ready") << child.error_output();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
            ASSERT_TRUE(child.kill_now()) << "the child ended by itself:\n" << child.error_output();
            auto db = store::get_db(db_path);
            ASSERT_EQ(robust::scalar(*db, "SELECT COUNT(*) FROM pragma_integrity_check "
                                          "WHERE integrity_check <> 'ok'"), 0);
            ASSERT_EQ(robust::scalar(*db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
            check(*db);
            if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
        }
        std::printf("[crash] %d kills of the %s process survived\n", kills, mode);
    }

    std::filesystem::path dir_;
    unsigned seed_ = 0;
};

}  // namespace

TEST_F(CrashTest, SavingProcessKilledAtRandomMoments) {
    long long most = 0;
    kill_repeatedly("save", 120, 40, [&](store::Db& db) {
        robust::LinkChecks all;
        all.lines_queued = true;
        EXPECT_EQ(robust::broken_links(db, all), std::vector<std::string>{});
        most = scalar(db, "SELECT COUNT(*) FROM invoices");
    });
    // The kills came while documents were being stored, not before (a busy
    // machine stores about one between two kills).
    EXPECT_GT(most, 30);
    std::printf("[crash] %lld documents stored between kills\n", most);
}

TEST_F(CrashTest, PullingProcessKilledAtRandomMoments) {
    long long positions = 0;
    kill_repeatedly("pull", 90, 400, [&](store::Db& db) {
        const long long p = store::get_last_seq(db);
        positions += p > 0;
        // Every event up to the position is applied (customers are events
        // 1, 4, 7..., documents 2, 5, 8..., their lines 3, 6, 9...).
        const std::string upto = " AS INTEGER) <= " + std::to_string(p);
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM customers WHERE customer_id LIKE 'c-%' AND "
                             "CAST(substr(customer_id, 3)" + upto),
                  (p + 2) / 3);
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM invoices WHERE invoice_id LIKE 'p-%' AND "
                             "CAST(substr(invoice_id, 3)" + upto),
                  (p + 1) / 3);
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM invoice_lines WHERE remote_item_id LIKE 'it-%' "
                             "AND CAST(substr(remote_item_id, 4)" + upto),
                  p / 3);
        robust::LinkChecks pulled;
        pulled.every_document_has_lines = false;
        EXPECT_EQ(robust::broken_links(db, pulled), std::vector<std::string>{});
    });
    EXPECT_GT(positions, 0) << "no pull answer was ever stored before a kill";
    std::printf("[crash] %lld kills found a stored pull position\n", positions);
}
