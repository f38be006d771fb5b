// DEVICE_ID: stored fallback, deployed id and the id renewed by a wipe.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>

#include "platform/deployment.h"
#include "platform/device_id.h"
#include "sync/device_id.h"
#include "store/db.h"

using namespace velmora;

namespace {

// Uses its own folder and passes the database path explicitly instead of relying on the default
// data folder.
class DeviceIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() / ("velmora-devid-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir);
        store::init_db(dir / "local.db");
        store::migrate_db(dir / "local.db");
        db = store::get_db(dir / "local.db");
    }
    void TearDown() override {
        // The connection is released before its folder is removed. The error code keeps a failed
        // clean-up from throwing.
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    store::DbPtr db;
};

TEST_F(DeviceIdTest, StableAcrossCallsAndStartsWithHardwareOrStoredFallback) {
    std::string a = sync::device_id(*db);
    EXPECT_TRUE(std::regex_match(a, std::regex("DESKTOP-[0-9]+"))) << a;
    EXPECT_EQ(sync::device_id(*db), a);
    auto hw = platform::hardware_device_id();
    // The outcome depends on the machine, so both are covered: a hardware id is used without being
    // stored, while a random fallback must be stored.
    if (hw) {
        EXPECT_EQ(a, *hw);
        EXPECT_EQ(store::stored_device_id(*db), "");
    } else {
        // The random fallback is kept, so a second start uses the same id.
        EXPECT_EQ(store::stored_device_id(*db), a);
    }
}

TEST_F(DeviceIdTest, RenewedIdReplacesHardwareIdFromThenOn) {
    std::string before = sync::device_id(*db);
    std::string renewed = store::renew_device_id(*db);
    EXPECT_NE(renewed, before);
    EXPECT_EQ(sync::device_id(*db), renewed);
    // A second connection shows that the renewed id lives in the database and not in the first
    // handle.
    auto db2 = store::get_db(dir / "local.db");
    EXPECT_EQ(sync::device_id(*db2), renewed);
    // Multicast bit of the 48-bit number is set.
    unsigned long long n = std::stoull(renewed.substr(8));
    // This is bit 40, the lowest bit of the first of six address bytes. Adapters' own addresses
    // have it clear, so a renewed id cannot equal one.
    EXPECT_NE(n & 0x010000000000ull, 0u);
    EXPECT_LT(n, 1ull << 48);
}

TEST_F(DeviceIdTest, DeployedIdStandsInForTheAdapterUntilAWipeRenewsIt) {
    ::setenv("VELMORA_DEVICE_ID", "DESKTOP-4242", 1);
    // The deployment values are loaded ahead of use, so a changed variable counts only after a
    // reload.
    platform::reload_deployment();
    EXPECT_EQ(sync::device_id(*db), "DESKTOP-4242");
    std::string renewed = store::renew_device_id(*db);
    // The variable is still set here, so the stored renewed id takes precedence over the deployed
    // one.
    EXPECT_EQ(sync::device_id(*db), renewed);
    ::unsetenv("VELMORA_DEVICE_ID");
    // Reloaded once more so that later tests do not see DESKTOP-4242.
    platform::reload_deployment();
}

}  // namespace
