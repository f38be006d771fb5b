// The demo shop the stand-in service can seed, pulled by a desktop through the
// real sync core: it must arrive as a shop that adds up.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>

#include "cloud/demo_shop.h"
#include "cloud/service.h"
#include "cloud/test_server.h"
#include "store/db.h"
#include "store/temp_env.h"  // tests/store
#include "sync/engine.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

std::tm fixed_day() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 21;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    std::mktime(&t);
    return t;
}

long long count(store::Db& db, const std::string& sql) {
    return db.execAndGet(sql).getInt64();
}

TEST(DemoShop, ADesktopPullsAShopWhoseDocumentsAddUp) {
    test_support::TempEnv env;
    cloud::TestServer server;
    server.start();
    server.create_company("demo", "demo-pass", "Demo Smog Station");
    const auto summary = cloud::seed_demo_shop(server.service(), "demo", "demo-pass", fixed_day());
    ASSERT_GT(summary.documents, 40u);

    sync::StaticCredentials probe;
    sync::ApiClient client({server.base_url(), "", ""}, probe);
    const auto login = client.api_login("demo", "demo-pass");
    ASSERT_TRUE(login.ok) << login.error;
    sync::StaticCredentials creds(
        sync::Credentials{login.token, login.company_id, login.company_name, "demo", "demo-pass"});

    const fs::path db_path = env.root() / "local.db";
    store::init_db(db_path);
    store::migrate_db(db_path);
    sync::EngineConfig cfg;
    cfg.db_path = db_path;
    cfg.api.api_base = server.base_url();
    cfg.device_id = [](store::Db&) { return std::string("DESKTOP-77"); };
    cfg.credentials = &creds;
    cfg.pull_page = 100;  // several pages, as a big shop would need
    sync::SyncEngine engine(cfg);
    ASSERT_TRUE(engine._pull());

    auto db = store::get_db(db_path);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices"), static_cast<long long>(summary.documents));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers"), static_cast<long long>(summary.customers));
    EXPECT_GT(count(*db, "SELECT COUNT(*) FROM vehicles"), static_cast<long long>(summary.customers));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices i WHERE NOT EXISTS "
                         "(SELECT 1 FROM invoice_lines l WHERE l.invoice_id = i.invoice_id)"),
              0);
    // Every document's lines add up to its total, to the cent.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices i WHERE amount_cents <> (SELECT "
                         "CAST(ROUND(SUM(price - discount) * 100) AS INTEGER) FROM invoice_lines l "
                         "WHERE l.invoice_id = i.invoice_id)"),
              0);
    // Issued invoices all carry a number from the service, none twice.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices WHERE is_estimate = 0 AND invoice_number <= 0"), 0);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) - COUNT(DISTINCT invoice_number) FROM invoices"), 0);
    EXPECT_GT(count(*db, "SELECT COUNT(*) FROM invoices WHERE is_estimate = 1 AND status = 'ESTIMATE'"), 0);
    // The payment methods a shop sees, a fleet company charged among them.
    EXPECT_GE(count(*db, "SELECT COUNT(DISTINCT payment_method) FROM invoices WHERE is_estimate = 0"), 5);
    EXPECT_GT(count(*db, "SELECT COUNT(*) FROM invoices WHERE status = 'CHARGE' AND payment_method = "
                         "'CHARGE' AND company_name <> ''"),
              0);
    EXPECT_GT(count(*db, "SELECT COUNT(*) FROM invoice_lines WHERE service = 'Credit Card Fee'"), 0);
    // Recent weeks, ending on the given day.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices WHERE invoice_date > '2026-12-21' OR "
                         "invoice_date < '2026-11-23'"),
              0);
    EXPECT_GT(count(*db, "SELECT COUNT(*) FROM invoices WHERE invoice_date = '2026-12-21'"), 0);
    // Fleet accounts stay local to a computer: none arrive.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM accounts"), 0);
}

}  // namespace
