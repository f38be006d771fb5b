// creds.json and the password in the secret store.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/secret_store.h"
#include "support.h"
#include "sync/client.h"
#include "sync/credentials.h"

using namespace velmora;
using namespace velmora::synctest;
using sync::Json;

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CredsTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return tmp.root() / "creds.json"; }
    TempDir tmp;
    platform::MemorySecretStore secrets;
};

TEST_F(CredsTest, MissingOrDamagedFileGivesEmpty) {
    sync::CredentialStore s(file(), secrets);
    s.load();
    EXPECT_EQ(s.current().token, "");
    std::ofstream(file()) << "{not json";
    s.load();
    EXPECT_EQ(s.current().username, "");
    std::ofstream(file()) << "[1,2]";
    s.load();
    EXPECT_EQ(s.current().company_id, "");
}

TEST_F(CredsTest, SaveWritesFileWithoutPasswordAndStoresIt) {
    sync::CredentialStore s(file(), secrets);
    ASSERT_TRUE(s.save({"tok", "comp", "Shop", "clerk", "pa55word"}));
    std::string text = slurp(file());
    EXPECT_EQ(text.find("pa55word"), std::string::npos);
    EXPECT_EQ(text.find("password"), std::string::npos);
    Json j = Json::parse(text);
    EXPECT_EQ(j, Json::parse(R"({"token":"tok","company_id":"comp","company_name":"Shop","username":"clerk"})"));
    EXPECT_NE(text.find("\n  \"token\""), std::string::npos);  // two-blank indentation
    EXPECT_EQ(secrets.read("clerk").value_or(""), "pa55word");
    EXPECT_EQ(s.current().password, "pa55word");
    EXPECT_FALSE(std::filesystem::exists(tmp.root() / "creds.json.tmp"));

    sync::CredentialStore again(file(), secrets);
    again.load();
    EXPECT_EQ(again.current().password, "pa55word");
    EXPECT_EQ(again.current().company_name, "Shop");
}

TEST_F(CredsTest, LegacyPasswordIsUsedThenMovedToStore) {
    std::ofstream(file()) << R"({"token":"t","company_id":"c","company_name":"","username":"u","password":"legacy-pw"})";
    sync::CredentialStore s(file(), secrets);
    s.load();
    EXPECT_EQ(s.current().password, "legacy-pw");
    FakeCloud cloud;
    sync::ApiClient client({cloud.base(), cloud.base(), ""}, s);
    client.api_invoice_numbers();
    EXPECT_EQ(cloud.requests().at(0).header("x-password"), "legacy-pw");

    sync::Credentials c = s.current();
    ASSERT_TRUE(s.save(c));
    EXPECT_EQ(slurp(file()).find("legacy-pw"), std::string::npos);
    EXPECT_EQ(secrets.read("u").value_or(""), "legacy-pw");
}

TEST_F(CredsTest, SignOutKeepsCompanyAndClearEmpties) {
    sync::CredentialStore s(file(), secrets);
    ASSERT_TRUE(s.save({"tok", "comp", "Shop", "clerk", "pw"}));
    ASSERT_TRUE(s.sign_out());
    EXPECT_EQ(Json::parse(slurp(file())), Json::parse(R"({"company_id":"comp"})"));
    EXPECT_FALSE(secrets.read("clerk").has_value());
    EXPECT_EQ(s.current().token, "");
    EXPECT_EQ(s.current().company_id, "comp");
    ASSERT_TRUE(s.save({"tok2", "comp", "Shop", "clerk", "pw2"}));
    ASSERT_TRUE(s.clear());
    EXPECT_EQ(Json::parse(slurp(file())), Json::object());
    EXPECT_FALSE(secrets.read("clerk").has_value());
}

TEST_F(CredsTest, SignInTakesEffectOnNextCallOfOtherThreads) {
    sync::CredentialStore s(file(), secrets);
    FakeCloud cloud;
    sync::ApiClient client({cloud.base(), cloud.base(), ""}, s);
    std::thread([&] { client.api_invoice_numbers(); }).join();
    ASSERT_TRUE(s.save({"fresh", "c", "", "u", "p"}));
    std::thread([&] { client.api_invoice_numbers(); }).join();
    auto reqs = cloud.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[0].has_header("x-token"));
    EXPECT_EQ(reqs[1].header("x-token"), "fresh");
}

TEST_F(CredsTest, UnwritableFileLeavesCopyUnchanged) {
    std::filesystem::create_directories(file());  // a folder where the file should be
    sync::CredentialStore s(file(), secrets);
    EXPECT_FALSE(s.save({"t", "c", "", "u", "p"}));
    EXPECT_EQ(s.current().token, "");
}

}  // namespace
