// The keychain-backed secret store against the session's Secret Service.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <random>
#include <thread>

#include "platform/secret_store.h"

using velmora::platform::KeychainSecretStore;

namespace {

std::string unique(const char* what) {
    std::random_device rd;
    // Two random numbers make a clash with entries left by another run very unlikely.
    return std::string(what) + "-" + std::to_string(rd()) + std::to_string(rd());
}

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // A skip in SetUp also keeps the test body from running, so without a session bus no test
        // touches the store.
        if (!bus || !*bus) GTEST_SKIP() << "no D-Bus session: run under dbus-run-session with gnome-keyring";
    }
    // A service name of its own keeps parallel runs apart.
    KeychainSecretStore store{unique("VelmoraDesktopTest")};
};

TEST_F(KeychainTest, WriteReadReplaceRemove) {
    const std::string user = unique("clerk");
    ASSERT_TRUE(store.write(user, "first secret")) << store.last_error();
    EXPECT_EQ(store.read(user).value_or("<none>"), "first secret");
    ASSERT_TRUE(store.write(user, "second ünïcode")) << store.last_error();
    EXPECT_EQ(store.read(user).value_or("<none>"), "second ünïcode");
    ASSERT_TRUE(store.remove(user)) << store.last_error();
    EXPECT_FALSE(store.read(user).has_value());
    EXPECT_TRUE(store.remove(user));  // nothing filed: still fine
}

TEST_F(KeychainTest, AccountsAreSeparate) {
    const std::string a = unique("a"), b = unique("b");
    ASSERT_TRUE(store.write(a, "pa"));
    ASSERT_TRUE(store.write(b, "pb"));
    EXPECT_EQ(store.read(a).value_or(""), "pa");
    EXPECT_EQ(store.read(b).value_or(""), "pb");
    store.remove(a);
    store.remove(b);
}

TEST_F(KeychainTest, RefusedOffTheInterfaceThread) {
    const std::string user = unique("t");
    // Starts as true, so the false below must come from write(). The join makes the result safe to
    // read.
    bool wrote = true;
    std::thread([&] { wrote = store.write(user, "x"); }).join();
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(store.last_error().empty());
    // Read on the main thread, where access is allowed, to show that the refused write left
    // nothing behind.
    EXPECT_FALSE(store.read(user).has_value());
}

}  // namespace

int main(int argc, char** argv) {
    // Created before the tests run and on the thread that runs them, which makes this the
    // interface thread the store accepts.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
