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

// Returns the whole file as text, and an empty string if the file cannot be opened.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test its own folder and an in-memory secret store. Several CredentialStore objects in
// one test can share both, which is how a restart is imitated. The file itself is not created in
// advance.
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
    // The unnamed stream is destroyed at the end of this statement, which closes the file before
    // load reads it.
    std::ofstream(file()) << "{not json";
    s.load();
    EXPECT_EQ(s.current().username, "");
    std::ofstream(file()) << "[1,2]";
    s.load();
    EXPECT_EQ(s.current().company_id, "");
}

TEST_F(CredsTest, HostileFilesCountAsDamaged) {
    struct Case {
        const char* what;
        std::string text;
    };
    std::string deep;
    for (int i = 0; i < 60000; ++i) deep += "[";
    // Brackets are balanced and the members before the deep part are readable, so depth alone
    // makes the file count as damaged and nothing may be kept from it.
    std::string deep_object = R"({"token":"t","company_id":"c","username":)" + deep + "1" +
                              std::string(60000, ']') + "}";
    // Valid JSON, but above the size a credentials file can have.
    std::string huge = R"({"token":"t","company_id":"c","username":"u","pad":")" +
                       std::string(sync::kMaxCredsFileBytes, 'x') + "\"}";
    const Case cases[] = {{"deeply nested", deep_object}, {"too large", huge}};
    sync::CredentialStore s(file(), secrets);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << c.text;
        s.load();
        const sync::Credentials got = s.current();
        EXPECT_EQ(got.token + got.company_id + got.username, "");
    }
    // Just under the limit it is read.
    std::string padded = R"({"token":"t","company_id":"c","pad":")";
    // The 2 leaves room for the closing quote and brace, so the text comes out at exactly
    // kMaxCredsFileBytes. The limit itself is therefore still accepted.
    padded += std::string(sync::kMaxCredsFileBytes - padded.size() - 2, 'x') + "\"}";
    ASSERT_EQ(padded.size(), sync::kMaxCredsFileBytes);
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << padded;
    s.load();
    EXPECT_EQ(s.current().token, "t");
}

TEST_F(CredsTest, MembersOfTheWrongTypeCountAsMissing) {
    // Four members have the wrong type and one is right. Unlike broken JSON, this must not discard
    // the file: company_id is still read.
    std::ofstream(file()) << R"({"token":12345,"company_id":"co-1","company_name":{"a":1},)"
                             R"("username":["clerk"],"password":true})";
    sync::CredentialStore s(file(), secrets);
    s.load();
    const sync::Credentials c = s.current();
    EXPECT_EQ(c.token, "");
    EXPECT_EQ(c.company_name, "");
    EXPECT_EQ(c.username, "");
    EXPECT_EQ(c.password, "");
    EXPECT_EQ(c.company_id, "co-1");
    // A whole-number company id (as an earlier version may have stored it)
    // is still the company: an account switch must stay detectable.
    std::ofstream(file(), std::ios::trunc) << R"({"company_id":42,"token":"t"})";
    EXPECT_EQ(sync::read_creds_file(file()).company_id, "42");
    std::ofstream(file(), std::ios::trunc) << R"({"company_id":4.5})";
    // 4.5 is not a whole number, so unlike 42 it is not turned into text.
    EXPECT_EQ(sync::read_creds_file(file()).company_id, "");
}

TEST_F(CredsTest, SaveWritesFileWithoutPasswordAndStoresIt) {
    sync::CredentialStore s(file(), secrets);
    ASSERT_TRUE(s.save({"tok", "comp", "Shop", "clerk", "pa55word"}));
    std::string text = slurp(file());
    EXPECT_EQ(text.find("pa55word"), std::string::npos);
    // The member name is searched for as well, so an empty or masked password entry would also
    // fail.
    EXPECT_EQ(text.find("password"), std::string::npos);
    Json j = Json::parse(text);
    EXPECT_EQ(j, Json::parse(R"({"token":"tok","company_id":"comp","company_name":"Shop","username":"clerk"})"));
    EXPECT_NE(text.find("\n  \"token\""), std::string::npos);  // two-blank indentation
    // The secret is filed under the username, which the file keeps, so a later load can find it.
    EXPECT_EQ(secrets.read("clerk").value_or(""), "pa55word");
    EXPECT_EQ(s.current().password, "pa55word");
    // No temporary file may be left beside creds.json after a successful save.
    EXPECT_FALSE(std::filesystem::exists(tmp.root() / "creds.json.tmp"));

    // A second store over the same file and secrets acts as the next program start. Its password
    // can only come from the secret store, as the file has none.
    sync::CredentialStore again(file(), secrets);
    again.load();
    EXPECT_EQ(again.current().password, "pa55word");
    EXPECT_EQ(again.current().company_name, "Shop");
}

TEST_F(CredsTest, LegacyPasswordIsUsedThenMovedToStore) {
    // The secret store is still empty here, so the password in the file is the only one there is.
    std::ofstream(file()) << R"({"token":"t","company_id":"c","company_name":"","username":"u","password":"legacy-pw"})";
    sync::CredentialStore s(file(), secrets);
    s.load();
    EXPECT_EQ(s.current().password, "legacy-pw");
    FakeCloud cloud;
    sync::ApiClient client({cloud.base(), cloud.base(), ""}, s);
    client.api_invoice_numbers();
    // Checks the request itself, to show that the old password is used for calls before any save
    // has moved it.
    EXPECT_EQ(cloud.requests().at(0).header("x-password"), "legacy-pw");

    sync::Credentials c = s.current();
    // Saving the unchanged values is enough for the move: the file is rewritten without the
    // password, and the store receives it under "u".
    ASSERT_TRUE(s.save(c));
    EXPECT_EQ(slurp(file()).find("legacy-pw"), std::string::npos);
    EXPECT_EQ(secrets.read("u").value_or(""), "legacy-pw");
}

TEST_F(CredsTest, SignOutKeepsCompanyAndClearEmpties) {
    sync::CredentialStore s(file(), secrets);
    ASSERT_TRUE(s.save({"tok", "comp", "Shop", "clerk", "pw"}));
    ASSERT_TRUE(s.sign_out());
    // Only the company id survives a sign-out, so the next sign-in can still be compared with the
    // previous company.
    EXPECT_EQ(Json::parse(slurp(file())), Json::parse(R"({"company_id":"comp"})"));
    EXPECT_FALSE(secrets.read("clerk").has_value());
    EXPECT_EQ(s.current().token, "");
    EXPECT_EQ(s.current().company_id, "comp");
    // The sign-out removed the secret, so clear needs a new sign-in before there is anything for
    // it to remove.
    ASSERT_TRUE(s.save({"tok2", "comp", "Shop", "clerk", "pw2"}));
    ASSERT_TRUE(s.clear());
    // After clear the file is still there and holds an empty object.
    EXPECT_EQ(Json::parse(slurp(file())), Json::object());
    EXPECT_FALSE(secrets.read("clerk").has_value());
}

TEST_F(CredsTest, SignInTakesEffectOnNextCallOfOtherThreads) {
    sync::CredentialStore s(file(), secrets);
    FakeCloud cloud;
    sync::ApiClient client({cloud.base(), cloud.base(), ""}, s);
    // Each thread is joined before the next step, so one request surely runs before the save and
    // one after it. The client must ask for the credentials per call rather than keep those it
    // started with.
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
    // The copy in memory must not run ahead of the file: a failed save leaves the earlier, empty
    // credentials in force.
    EXPECT_EQ(s.current().token, "");
}

}  // namespace
