// A clerk deletes a document (or its customer) while the engine's push of
// that document's queued events is already on its way to the service: the
// push lands after the delete. No desktop may get the document back.
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "backoffice/customers_data.h"
#include "cloud/test_server.h"
#include "documents/doc_store.h"
#include "fault_proxy.h"
#include "store/db.h"
#include "store/sync_queue.h"
#include "store/temp_env.h"  // tests/store
#include "sync/engine.h"
#include "sync/log.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// A desktop with a database file of its own, an open connection for the test's reads and writes,
// and an engine on the same file. The engine's config points at creds inside this object, so a
// Desk has to stay at its address while the engine lives.
struct Desk {
    Desk(const fs::path& dir, const std::string& device, const std::string& base, const sync::Credentials& c)
        : creds(c) {
        fs::create_directories(dir);
        path = dir / "local.db";
        store::init_db(path);
        store::migrate_db(path);
        db = store::get_db(path);
        sync::EngineConfig cfg;
        cfg.db_path = path;
        cfg.api.api_base = base;
        // The device name is copied into the callback, because the parameter is a reference that
        // may be gone when the engine asks.
        cfg.device_id = [device](store::Db&) { return device; };
        cfg.credentials = &creds;
        engine = std::make_unique<sync::SyncEngine>(cfg);
    }
    sync::StaticCredentials creds;
    fs::path path;
    store::DbPtr db;
    // Last member, so it is destroyed first, while the creds it was pointed at still exist.
    std::unique_ptr<sync::SyncEngine> engine;
};

// Binds id to the query's one placeholder. A query that yields no row gives -1, so it cannot pass
// for a count of 0.
long long count(store::Db& db, const std::string& sql, const std::string& id) {
    SQLite::Statement q(db, sql);
    q.bind(1, id);
    return q.executeStep() ? q.getColumn(0).getInt64() : -1;
}

struct RaceCase {
    const char* what;
    bool pushed_before;  // on the service already; the edit's push is in flight
    bool by_customer;    // the customers screen's delete, not the document's
};

class DeleteRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(DeleteRace, APushInFlightDoesNotBringTheDeletedBack) {
    const RaceCase c = GetParam();
    SCOPED_TRACE(c.what);
    sync::set_log_stdout(false);
    test_support::TempEnv env;
    cloud::TestServer server;
    server.start();
    server.create_company("shop", "pw-123456", "Shop One");
    sync::StaticCredentials probe;
    auto login = sync::ApiClient({server.base_url(), "", ""}, probe).api_login("shop", "pw-123456");
    ASSERT_TRUE(login.ok) << login.error;
    const sync::Credentials creds{login.token, login.company_id, login.company_name, "shop", "pw-123456"};
    // The restart callback just names the same port and faults are never switched on, so here the
    // proxy only holds requests. Desk a goes through it; desk b talks to the service directly.
    convergence::FaultProxy proxy(server.port(), [&] { return server.port(); }, 1, std::chrono::milliseconds(0));
    Desk a(env.root() / "a", "DESKTOP-2001", proxy.base(), creds);
    Desk b(env.root() / "b", "DESKTOP-2002", server.base_url(), creds);

    documents::FormRecord form;
    form.first = "ANN";
    form.last = "LEE";
    form.date = "2026-12-14";
    form.pay = "CASH";
    std::vector<documents::LineRecord> lines(1);
    lines[0].service = "Smog Test";
    lines[0].price = 49.75;
    lines[0].result = "Pass";
    lines[0].plate = "7ABC123";
    const std::string id = documents::save_document(*a.db, form, lines, false, "").invoice_id;
    if (c.pushed_before) {
        // Sent before hold() is set, so the 49.75 version goes through. The save below reuses the
        // id, and the held push then carries the 59.75 edit.
        ASSERT_TRUE(a.engine->_flush());
        lines[0].price = 59.75;
        documents::save_document(*a.db, form, lines, false, id);
    }
    const auto doc = documents::load_document(*a.db, id);
    ASSERT_TRUE(doc);
    const std::string customer = doc->row.value("customer_id", std::string());
    ASSERT_FALSE(customer.empty());

    // Set before the thread starts, or the push could get past the proxy ahead of the delete.
    proxy.hold("/v1/sync/push");
    std::thread push([&] { a.engine->_flush(); });
    ASSERT_TRUE(proxy.wait_held(std::chrono::seconds(20))) << "the push never left";
    // As the screen does it, on its own connection and client.
    sync::StaticCredentials screen_creds(creds);
    sync::ApiClient screen({proxy.base(), "", ""}, screen_creds);
    if (c.by_customer) {
        const bool queued = sync::has_queued_customer_events(*a.db, customer);
        const sync::CallResult r = screen.api_delete_customer(customer);
        std::string err = r.error.empty() ? "HTTP " + std::to_string(r.status) : r.error;
        // A 404 counts as deleted and passes null, as success does. Other failures pass their
        // text: status 500 with an empty error becomes "HTTP 500".
        backoffice::delete_customer_rows(*a.db, customer, !r.ok && r.status != 404 ? &err : nullptr, queued);
    } else {
        // A statement of its own, because C++ leaves the order of function arguments open and the
        // queue has to be read before the delete request goes out.
        const bool queued = sync::has_queued_document_events(*a.db, id);
        documents::delete_document_here(*a.db, id, screen.api_delete_invoice(id), queued);
    }
    // Has to come before join(): the push thread is waiting for its answer, and the proxy forwards
    // the request only now, after the delete call has returned.
    proxy.release();
    push.join();

    // Desk a sends before b pulls, so b can see what a sent in the same round. The second round
    // lets late effects of the first one spread.
    for (int round = 0; round < 2; ++round) {
        a.engine->_flush();
        a.engine->_pull();
        b.engine->_pull();
    }
    for (Desk* d : {&a, &b}) {
        SCOPED_TRACE(d == &a ? "the deleting desktop" : "the other desktop");
        EXPECT_EQ(count(*d->db, "SELECT COUNT(*) FROM invoices WHERE invoice_id = ?", id), 0);
        EXPECT_EQ(count(*d->db, "SELECT COUNT(*) FROM invoice_lines WHERE invoice_id = ?", id), 0);
        if (c.by_customer) {
            EXPECT_EQ(count(*d->db, "SELECT COUNT(*) FROM customers WHERE customer_id = ?", customer), 0);
        }
    }
    EXPECT_TRUE(store::list_pending_deletes(*a.db).empty()) << "the service never confirmed the delete";
    // A desktop that starts from nothing gets nothing of it either.
    Desk fresh(env.root() / "c", "DESKTOP-2003", server.base_url(), creds);
    fresh.engine->_pull();
    EXPECT_EQ(count(*fresh.db, "SELECT COUNT(*) FROM invoices WHERE invoice_id = ?", id), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeleteRace,
                         ::testing::Values(RaceCase{"new document", false, false},
                                           RaceCase{"edit of a pushed document", true, false},
                                           RaceCase{"customer of a new document", false, true},
                                           RaceCase{"customer of an edited document", true, true}),
                         [](const ::testing::TestParamInfo<RaceCase>& i) {
                             // Test names may not hold blanks, so "new document" becomes
                             // "newdocument". The case texts have to stay distinct after this.
                             std::string n;
                             for (const char* p = i.param.what; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                             return n;
                         });

}  // namespace
