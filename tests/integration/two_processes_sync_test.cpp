// Two desktops of one shop, each syncing through its own velmora-cloud
// process, both processes on one PostgreSQL database (as behind a load
// balancer): each sees the other's documents, numbered once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "cloud/cloud_process.h"  // tests/cloud
#include "cloud/pg_env.h"
#include "integration/desktop.h"
#include "store/temp_env.h"  // tests/store

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using cloud::testing::PgSchema;
using cloud::testing::Process;
using test_support::Desktop;
using test_support::number_of;
using test_support::save_document;

// Fixture with one PostgreSQL schema, two service processes on it, one shop account and two
// desktops signed in to that account. processes, urls and desktops run in parallel: index i in
// each belongs to the same pair. Without the service binary the tests are skipped, not failed.
class SyncThroughTwoProcesses : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(cloud::testing::cloud_binary())) {
            GTEST_SKIP() << "no " << cloud::testing::cloud_binary();
        }
        std::string uri;
        VELMORA_REQUIRE_PG(uri);
        schema = std::make_unique<PgSchema>(uri);
        std::ofstream(env.root() / "master.pw") << "operator-pass\n";
        for (int i = 0; i < 2; ++i) {
            // Port 0 lets the system pick a free port, so the two processes cannot collide. The
            // port really used is read back from the process output, which is why the wait for
            // "listening on" must come before port_from().
            processes.push_back(std::make_unique<Process>(std::vector<std::string>{
                "--pg", schema->conninfo(), "--port", "0", "--quiet", "--master-user",
                "operator", "--master-password-file", (env.root() / "master.pw").string()}));
            Process& p = *processes.back();
            ASSERT_TRUE(p.wait_for_output("listening on", 60)) << p.out() << p.err();
            urls.push_back("http://127.0.0.1:" + std::to_string(cloud::testing::port_from(p.out())));
        }
        // The account is made through the first process only. The second desktop's login below can
        // then succeed only if the second process finds the account in the shared database.
        httplib::Client op(urls[0]);
        op.set_read_timeout(30, 0);
        auto made = op.Post("/v1/master/create_account",
                            {{"x-username", "operator"}, {"x-password", "operator-pass"}},
                            R"({"username":"shop","password":"pw-123","company_name":"Shop One"})",
                            "application/json");
        ASSERT_TRUE(made);
        ASSERT_EQ(made->status, 201) << made->body;

        // Each desktop signs in through its own process.
        for (int i = 0; i < 2; ++i) {
            sync::StaticCredentials probe;
            sync::ApiClient client({urls[static_cast<std::size_t>(i)], "", ""}, probe);
            auto login = client.api_login("shop", "pw-123");
            ASSERT_TRUE(login.ok) << login.error;
            sync::Credentials c{login.token, login.company_id, login.company_name, "shop",
                                "pw-123"};
            desktops.push_back(std::make_unique<Desktop>(
                env.root() / ("desk" + std::to_string(i)), "DESKTOP-" + std::to_string(100 + i),
                urls[static_cast<std::size_t>(i)], c));
        }
    }
    void TearDown() override {
        // Users go before what they use: desktops, then the processes they talk to, then the
        // schema the processes have open. This also runs after a skipped SetUp, where the lists
        // are empty and schema is null, and does nothing then.
        desktops.clear();
        processes.clear();
        schema.reset();
    }

    // Declared first and so destroyed last: the desktops' folders and the password file lie under
    // its root.
    test_support::TempEnv env;
    std::unique_ptr<PgSchema> schema;
    std::vector<std::unique_ptr<Process>> processes;
    std::vector<std::string> urls;
    std::vector<std::unique_ptr<Desktop>> desktops;
};

}  // namespace

TEST_F(SyncThroughTwoProcesses, EachDesktopSeesTheOthersDocumentsNumberedOnce) {
    Desktop& a = *desktops[0];
    Desktop& b = *desktops[1];
    const std::string doc_a = store::new_uuid();
    const std::string doc_b = store::new_uuid();
    save_document(*a.db(), doc_a);
    save_document(*b.db(), doc_b);
    // Both push before either pulls, each to its own process.
    ASSERT_TRUE(a.engine->_flush());
    ASSERT_TRUE(b.engine->_flush());
    ASSERT_TRUE(a.sync_once());
    ASSERT_TRUE(b.sync_once());

    for (Desktop* d : {&a, &b}) {
        auto db = d->db();
        EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM invoices").getInt(), 2);
        // Two lines for each of the two documents.
        EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM invoice_lines").getInt(), 4);
    }
    // The same two numbers on both desktops, 1 and 2 in some order.
    auto adb = a.db();
    auto bdb = b.db();
    EXPECT_EQ(number_of(*adb, doc_a), number_of(*bdb, doc_a));
    EXPECT_EQ(number_of(*adb, doc_b), number_of(*bdb, doc_b));
    // Among positive numbers only 1 + 2 gives 3, so the test need not know which document was
    // numbered first.
    EXPECT_EQ(number_of(*adb, doc_a) + number_of(*adb, doc_b), 3);
    EXPECT_NE(number_of(*adb, doc_a), number_of(*adb, doc_b));

    // Numbering goes on across the processes: the next document, saved on
    // the other desktop, gets 3 and reaches the first.
    const std::string doc_c = store::new_uuid();
    save_document(*bdb, doc_c);
    // The order matters: this sync pushes doc_c and gets its number, and only then can the first
    // desktop fetch it.
    ASSERT_TRUE(b.sync_once());
    ASSERT_TRUE(a.sync_once());
    EXPECT_EQ(number_of(*bdb, doc_c), 3);
    EXPECT_EQ(number_of(*adb, doc_c), 3);
}
