// Two program instances against the stand-in cloud service. The first test
// has both main windows in this process, each with its own data folder,
// database, device id and engine; the second runs the real program as a
// second process beside this one.
#include <QCoreApplication>
#include <QDate>
#include <QLabel>
#include <QScrollBar>
#include <QTableView>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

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

using testing::count_rows;
using testing::Doc;
using testing::insert_customer;
using testing::insert_doc;
using testing::insert_line;
using velmora::testing::set_text;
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
        store_credentials({.token = r.token,
                           .company_id = r.company_id,
                           .company_name = r.company_name,
                           .username = "shop1",
                           .password = "secret1"});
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

    // An invoice as this computer stores it when issued: number 0, one
    // line, its events queued. Returns its id.
    std::string issue_pending_invoice() {
        const std::string id = store::new_uuid();
        auto db = open_db();
        insert_customer(*db, "cust-1", "JOHN");
        insert_doc(*db, Doc{.id = id,
                            .number = 0,
                            .date = "2024-03-05",
                            .plate = "7ABC123",
                            .vin = "1FTFW1ET5DFC10312",
                            .year = "2013",
                            .make = "FORD",
                            .model = "F150",
                            .customer_id = "cust-1",
                            .customer_name = "JOHN DOE",
                            .amount_cents = 4900,
                            .test_result = "PASS"});
        insert_line(*db, id, "1FTFW1ET5DFC10312", "7ABC123", "2013", "FORD", "F150");
        sync::enqueue_document(*db, id);
        return id;
    }

    static DocListScreen* list(shell::App& a) {
        return dynamic_cast<DocListScreen*>(a.screen("doc_list"));
    }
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
    const std::string id = issue_pending_invoice();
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

// The other computer saves, edits and deletes while the clerk here reads an
// older invoice in the middle of the list: each pass changes just those
// rows, and the clerk's row, the rows in view and the search stay.
TEST_F(DocListCloudTest, OtherComputersChangesKeepTheClerksPlace) {
    shell::App& a = make_app();
    make_second_instance();
    DocListScreen* la = list(a);
    QTableView* t = la->table();
    auto db_b = store::get_db(db_b_path_);
    insert_customer(*db_b, "cust-b", "ANN");
    auto date = [](int day) {
        return QDate(2024, 1, 1).addDays(day).toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    };
    auto save_on_b = [&](const std::string& id, int day, const std::string& name, std::int64_t cents) {
        insert_doc(*db_b, Doc{.id = id,
                              .date = date(day),
                              .plate = "P" + id,
                              .year = "2015",
                              .make = "HONDA",
                              .model = "CIVIC",
                              .customer_id = "cust-b",
                              .customer_name = name,
                              .amount_cents = cents});
        sync::enqueue_document(*db_b, id);
    };
    auto pass = [&] {
        std::string err;
        // A push sends one batch: the other computer sends all it has.
        for (int i = 0; i < 20 && count_rows(*db_b, "outbox") > 0; ++i)
            ASSERT_TRUE(engine_b_->_flush(&err)) << err;
        ASSERT_TRUE(engine()->_pull(&err)) << err;
        QCoreApplication::processEvents();
    };
    auto amount_of = [&](const std::string& id) {
        const int r = row_of(a, id);
        return r < 0 ? QString() : la->model()->index(r, ColAmount).data().toString();
    };
    auto top_id = [&] { return la->model()->invoice_id(t->rowAt(0)); };

    // 80 documents, every tenth day, all pulled here.
    for (int i = 0; i < 80; ++i) save_on_b("doc-" + std::to_string(100 + i), i * 10, "ANN LEE", 1000 + i);
    pass();
    ASSERT_TRUE(wait_until([&] { return la->model()->rowCount() == 80; }, 5000));

    // The clerk selects the 40th row and scrolls it to the top of the view.
    const std::string picked = "doc-139";
    t->selectRow(row_of(a, picked));
    t->scrollTo(la->model()->index(row_of(a, picked), 0), QAbstractItemView::PositionAtTop);
    ASSERT_EQ(top_id(), picked);
    const int bar_before = t->verticalScrollBar()->value();

    struct Step {
        const char* what;
        std::function<void()> on_b;
        int rows;
    };
    const Step steps[] = {
        {"saves: one older than all, one between, one newest",
         [&] {
             save_on_b("doc-new-old", -5, "ANN LEE", 500);
             save_on_b("doc-new-mid", 395, "ANN LEE", 600);  // right after the clerk's row
             save_on_b("doc-new-last", 2000, "ANN LEE", 700);
         },
         83},
        {"edits: the clerk's row, one above and one below",
         [&] {
             for (const char* id : {"doc-139", "doc-110", "doc-170"}) {
                 db_b->exec(std::string("UPDATE invoices SET amount_cents = amount_cents + 100000 "
                                        "WHERE invoice_id = '") + id + "'");
                 sync::enqueue_document(*db_b, id);
             }
         },
         83},
        {"deletes: two rows above the clerk's",
         [&] {
             for (const char* id : {"doc-101", "doc-new-old"})
                 ASSERT_TRUE(engine_b_->client().api_delete_invoice(id).ok);
         },
         81},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.on_b();
        pass();
        ASSERT_TRUE(wait_until([&] { return la->model()->rowCount() == step.rows; }, 5000));
        EXPECT_EQ(la->selected_id(), picked);
        EXPECT_EQ(la->model()->invoice_id(t->selectionModel()->currentIndex().row()), picked);
        EXPECT_EQ(top_id(), picked) << "the rows in view moved";
        EXPECT_EQ(la->count_label()->text(), QStringLiteral("%1 Documents").arg(step.rows));
    }
    // The first step moved the bar down by the row put in above the view,
    // the last up by the two taken out.
    EXPECT_EQ(t->verticalScrollBar()->value(), bar_before - 1);
    EXPECT_EQ(amount_of("doc-139"), "$1,010.39");
    EXPECT_EQ(amount_of("doc-110"), "$1,010.10");
    EXPECT_EQ(amount_of("doc-170"), "$1,010.70");
    EXPECT_EQ(amount_of("doc-138"), "$10.38");
    EXPECT_EQ(row_of(a, "doc-new-mid"), row_of(a, picked) + 1);
    EXPECT_EQ(row_of(a, "doc-new-last"), 80);
    EXPECT_EQ(row_of(a, "doc-101"), -1);
    // The stripes follow the new positions.
    EXPECT_EQ(la->model()->index(0, 0).data(DocListModel::PositionRole).toInt(), 0);
    EXPECT_EQ(la->model()->index(1, 0).data(DocListModel::TagsRole).toStringList().first(), "odd");

    // A search typed before the change filters the rows that come with it.
    set_text(la->search_entry(), "zed");
    ASSERT_EQ(la->model()->rowCount(), 0);
    save_on_b("doc-zed", 1500, "ZED ZULU", 800);
    save_on_b("doc-other", 1510, "BOB ROSS", 900);
    pass();
    ASSERT_TRUE(wait_until([&] { return la->model()->rowCount() == 1; }, 5000));
    EXPECT_EQ(la->model()->invoice_id(0), "doc-zed");
    EXPECT_EQ(la->count_label()->text(), QStringLiteral("1 Documents"));
    EXPECT_EQ(la->search_entry()->text(), "zed");
    set_text(la->search_entry(), "");
    EXPECT_EQ(la->model()->rowCount(), 83);
    EXPECT_EQ(row_of(a, "doc-other"), row_of(a, "doc-zed") + 1);
}

// The other computer as a real program process: its own data folders and
// device id, signed in from a stored credentials file, syncing on its own
// engine's schedule. What its list shows is what its database holds.
class ProgramProcess {
  public:
    ProgramProcess(const std::filesystem::path& root, const std::string& api_base,
                   const sync::Credentials& c)
        : root_(root) {
        const std::filesystem::path data = root / "appdata" / "VelmoraDesktop";
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(root / "localappdata");
        std::filesystem::create_directories(root / "temp");
        db_path_ = data / "local.db";
        store::init_db(db_path_);
        store::migrate_db(db_path_);
        {
            auto db = store::get_db(db_path_);
            store::set_setting(*db, "device_id", "DESKTOP-PROCESS-B");
        }
        // A file written by an earlier version may still carry the
        // password; the program reads it and skips the sign-in form.
        std::ofstream(data / "creds.json") << nlohmann::json{
            {"token", c.token},
            {"company_id", c.company_id},
            {"company_name", c.company_name},
            {"username", c.username},
            {"password", c.password}}.dump(2);
        const char* bin = std::getenv("VELMORA_BIN_DIR");
        exe_ = std::filesystem::path(bin ? bin : "") / "VelmoraDesktop";
        env_ = {"APPDATA=" + (root / "appdata").string(),
                "LOCALAPPDATA=" + (root / "localappdata").string(),
                "TEMP=" + (root / "temp").string(),
                "HOME=" + root.string(),
                "VELMORA_API_BASE=" + api_base,
                "QT_QPA_PLATFORM=offscreen",
                "ASAN_OPTIONS=detect_leaks=0"};
        for (const char* keep : {"PATH", "DBUS_SESSION_BUS_ADDRESS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(keep)) env_.push_back(std::string(keep) + "=" + v);
    }
    ~ProgramProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool available() const { return std::filesystem::exists(exe_); }
    bool start() {
        std::vector<char*> envp;
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = exe_.string();
        char* argv[] = {exe.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string log = (root_ / "program.log").string();
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0;
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string log() const {
        std::ifstream in(root_ / "program.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The document's number in the program's database, -1 while absent.
    long long number_of(const std::string& id) const {
        auto db = store::get_db(db_path_);
        SQLite::Statement q(*db, "SELECT invoice_number FROM invoices WHERE invoice_id = ?");
        q.bind(1, id);
        return q.executeStep() ? q.getColumn(0).getInt64() : -1;
    }

  private:
    std::filesystem::path root_, db_path_, exe_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
};

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        velmora::testing::process_events(200);
    }
    return cond();
}

TEST_F(DocListCloudTest, SecondProgramProcessGetsTheInvoiceWithinOnePassAndLosesItOnDelete) {
    ProgramProcess other(tmp() / "process-b", server_.base_url(), creds().current());
    if (!other.available()) GTEST_SKIP() << "VelmoraDesktop is not built";
    ASSERT_TRUE(other.start());
    // Up and synced once: the start-up sync has pulled from zero.
    ASSERT_TRUE(eventually([&] { return other.log().find("[Repair]") != std::string::npos; },
                           std::chrono::seconds(60)))
        << other.log();

    shell::App& a = make_app();
    const std::string id = issue_pending_invoice();
    std::string err;
    ASSERT_TRUE(engine()->_flush(&err)) << err;

    // The other program's engine passes every 10 s: one pass brings it.
    ASSERT_TRUE(eventually([&] { return other.number_of(id) > 0; }, std::chrono::seconds(25)))
        << other.log();
    EXPECT_TRUE(other.running());

    // Deleted here, on the service at once; gone there after its next pass.
    a.refresh_doc_list();
    ASSERT_EQ(row_of(a, id), 0);
    list(a)->table()->selectRow(0);
    dialogs().queue_yes_no(true);
    list(a)->_dl_delete_selected();
    EXPECT_TRUE(dialogs().calls_of("warning").empty());
    ASSERT_TRUE(eventually([&] { return other.number_of(id) == -1; }, std::chrono::seconds(25)))
        << other.log();
    EXPECT_TRUE(other.running());
}

}  // namespace
}  // namespace velmora::backoffice
