// Two program instances against the stand-in cloud service: one main window
// each, with its own data folder, database, device id and sync engine, in
// this one test process.
#include <QLabel>
#include <QTableView>

#include <cstdlib>
#include <filesystem>

#include "backoffice/doc_list_screen.h"
#include "backoffice/register.h"
#include "cloud/test_server.h"
#include "doc_fixtures.h"
#include "gui_harness.h"
#include "platform/paths.h"
#include "sync/engine.h"
#include "sync/payloads.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmora::backoffice {
namespace {

using testing::Doc;
using testing::count_rows;
using testing::insert_customer;
using testing::insert_doc;
using testing::insert_line;
using velmora::testing::wait_until;

class DocListCloudTest : public velmora::testing::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        register_doc_list_screen();
        server_.start();
        server_.create_company("shop1", "secret1", "Shop One");
        sync::StaticCredentials none;
        sync::ApiClient login({server_.base_url(), "", ""}, none);
        const auto r = login.api_login("shop1", "secret1");
        ASSERT_TRUE(r.ok) << r.error;
        store_credentials({.token = r.token, .company_id = r.company_id, .company_name = r.company_name,
                           .username = "shop1", .password = "secret1"});
        set_api_base(server_.base_url());
        use_engine();
    }

    void TearDown() override {
        app_b_.reset();
        if (engine_b_) {
            engine_b_->stop();
            engine_b_->join();
        }
        engine_b_.reset();
        GuiTest::TearDown();
    }

    // The second computer: its own data folder and device id.
    void make_second_instance() {
        const std::filesystem::path root = tmp() / "second";
        const std::string a_appdata = std::getenv("APPDATA"), a_local = std::getenv("LOCALAPPDATA");
        ::setenv("APPDATA", (root / "appdata").c_str(), 1);
        ::setenv("LOCALAPPDATA", (root / "localappdata").c_str(), 1);
        platform::ensure_data_dir();
        store::init_db();
        store::migrate_db();
        sync::EngineConfig cfg;
        cfg.db_path = platform::db_path();
        cfg.api.api_base = server_.base_url();
        cfg.device_id = [](store::Db&) { return std::string("DESKTOP-SECOND"); };
        cfg.credentials = &creds();
        engine_b_ = std::make_unique<sync::SyncEngine>(cfg);
        db_b_path_ = cfg.db_path;
        app_b_ = std::make_unique<shell::App>(engine_b_.get());
        app_b_->resize(1280, 800);
        app_b_->show();
        ::setenv("APPDATA", a_appdata.c_str(), 1);
        ::setenv("LOCALAPPDATA", a_local.c_str(), 1);
    }

    static DocListScreen* list(shell::App& a) { return dynamic_cast<DocListScreen*>(a.screen("doc_list")); }
    static int row_of(shell::App& a, const std::string& id) {
        DocListModel* m = list(a)->model();
        for (int r = 0; r < m->rowCount(); ++r)
            if (m->invoice_id(r) == id) return r;
        return -1;
    }

    cloud::TestServer server_;
    std::unique_ptr<sync::SyncEngine> engine_b_;
    std::unique_ptr<shell::App> app_b_;
    std::filesystem::path db_b_path_;
};

TEST_F(DocListCloudTest, IssuedInvoiceAppearsWithItsNumberAndDeletionReachesTheOther) {
    shell::App& a = make_app();
    make_second_instance();
    shell::App& b = *app_b_;
    ASSERT_NE(list(a), nullptr);
    ASSERT_NE(list(b), nullptr);

    // Issued on the first computer: stored with number 0, its events queued.
    const std::string id = store::new_uuid();
    {
        auto db = open_db();
        insert_customer(*db, "cust-1", "JOHN");
        insert_doc(*db, Doc{.id = id, .number = 0, .date = "2024-03-05", .plate = "7ABC123", .vin = "1FTFW1ET5DFC10312",
                            .year = "2013", .make = "FORD", .model = "F150", .customer_id = "cust-1",
                            .customer_name = "JOHN DOE", .amount_cents = 4900, .test_result = "PASS"});
        insert_line(*db, id, "1FTFW1ET5DFC10312", "7ABC123", "2013", "FORD", "F150");
        sync::enqueue_document(*db, id);
    }
    a.refresh_doc_list();
    ASSERT_EQ(row_of(a, id), 0);
    EXPECT_EQ(list(a)->model()->index(0, ColNumber).data().toString(), QStringLiteral("—"));
    EXPECT_EQ(row_of(b, id), -1);

    // One engine pass: the first pushes, the second pulls.
    std::string err;
    ASSERT_TRUE(engine()->_flush(&err)) << err;
    ASSERT_TRUE(engine_b_->_pull(&err)) << err;
    ASSERT_TRUE(wait_until([&] { return row_of(b, id) >= 0; }, 5000)) << "not on the second list";
    const int rb = row_of(b, id);
    const QString number = list(b)->model()->index(rb, ColNumber).data().toString();
    bool numeric = false;
    EXPECT_GT(number.toLongLong(&numeric), 0) << number.toStdString();
    EXPECT_TRUE(numeric);
    EXPECT_EQ(list(b)->model()->index(rb, ColPlate).data().toString(), "7ABC123");
    EXPECT_EQ(list(b)->model()->index(rb, ColCustomer).data().toString(), "JOHN DOE");
    EXPECT_EQ(list(b)->count_label()->text(), "1 Documents");

    // Deleted on the second computer: the service takes it, no warning.
    b.show_screen("doc_list");
    QTableView* t = list(b)->table();
    t->selectRow(rb);
    dialogs().queue_yes_no(true);
    list(b)->_dl_delete_selected();
    EXPECT_TRUE(dialogs().calls_of("warning").empty());
    EXPECT_EQ(row_of(b, id), -1);
    EXPECT_EQ(list(b)->count_label()->text(), "0 Documents");

    // The first computer's next pull removes it from its list.
    ASSERT_TRUE(engine()->_pull(&err)) << err;
    ASSERT_TRUE(wait_until([&] { return row_of(a, id) < 0; }, 5000)) << "still on the first list";
    auto db = open_db();
    EXPECT_EQ(count_rows(*db, "invoices"), 0);
}

}  // namespace
}  // namespace velmora::backoffice
