// The demo shop the stand-in service can seed, pulled by a desktop through the
// real sync core: it must arrive as a shop that adds up, made of documents the
// desktop itself could have saved.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "backoffice/report_data.h"
#include "cloud/demo_shop.h"
#include "cloud/service.h"
#include "cloud/test_server.h"
#include "documents/doc_store.h"
#include "documents/lines.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/temp_env.h"  // tests/store
#include "sync/engine.h"
#include "sync/payloads.h"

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

// A fresh demo shop pulled, in several pages, into a new local store.
struct PulledDemoShop {
    test_support::TempEnv env;
    cloud::TestServer server;
    cloud::DemoShopSummary summary;
    fs::path db_path;

    PulledDemoShop() {
        server.start();
        server.create_company("demo", "demo-pass", "Demo Smog Station");
        summary = cloud::seed_demo_shop(server.service(), "demo", "demo-pass", fixed_day());

        sync::StaticCredentials probe;
        sync::ApiClient client({server.base_url(), "", ""}, probe);
        const auto login = client.api_login("demo", "demo-pass");
        EXPECT_TRUE(login.ok) << login.error;
        sync::StaticCredentials creds(
            sync::Credentials{login.token, login.company_id, login.company_name, "demo", "demo-pass"});

        db_path = env.root() / "local.db";
        store::init_db(db_path);
        store::migrate_db(db_path);
        sync::EngineConfig cfg;
        cfg.db_path = db_path;
        cfg.api.api_base = server.base_url();
        cfg.device_id = [](store::Db&) { return std::string("DESKTOP-77"); };
        cfg.credentials = &creds;
        cfg.pull_page = 100;  // several pages, as a big shop would need
        sync::SyncEngine engine(cfg);
        EXPECT_TRUE(engine._pull());
    }
};

// A line's stored values, for comparing and for the failure message.
std::string line_text(const documents::LineRecord& l) {
    return l.service + "|" + l.result + "|" + l.cert + "|" + l.vin + "|" + l.plate + "|" + l.odometer + "|" +
           l.year + "|" + l.make + "|" + l.model + "|disc " + std::to_string(l.discount) + "|price " +
           std::to_string(l.price) + "|" + l.remote_item_id;
}

std::vector<std::string> line_texts(const std::vector<documents::LineRecord>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(line_text(l));
    return out;
}

std::string text_of(const documents::Json& row, const char* key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

TEST(DemoShop, ADesktopPullsAShopWhoseDocumentsAddUp) {
    PulledDemoShop shop;
    const auto& summary = shop.summary;
    ASSERT_GT(summary.documents, 40u);
    auto db = store::get_db(shop.db_path);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices"), static_cast<long long>(summary.documents));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers"), static_cast<long long>(summary.customers));
    EXPECT_GT(count(*db, "SELECT COUNT(*) FROM vehicles"), static_cast<long long>(summary.customers));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM invoices i WHERE NOT EXISTS "
                         "(SELECT 1 FROM invoice_lines l WHERE l.invoice_id = i.invoice_id)"),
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
    // Every charged fleet has its account, owing its charges.
    EXPECT_EQ(count(*db, "SELECT COUNT(DISTINCT UPPER(TRIM(company_name))) FROM invoices WHERE is_estimate = 0"
                         " AND UPPER(payment_method) = 'CHARGE' AND TRIM(company_name) <> ''"),
              count(*db, "SELECT COUNT(*) FROM accounts"));
    EXPECT_GT(count(*db, "SELECT COUNT(*) FROM accounts"), 0);
    SQLite::Statement a(*db, "SELECT company_name FROM accounts");
    while (a.executeStep()) {
        const std::string name = a.getColumn(0).getString();
        EXPECT_EQ(store::stored_balance(*db, name), store::derived_balance(*db, name)) << name;
        EXPECT_GT(store::stored_balance(*db, name), 0) << name;
    }
}

TEST(DemoShop, EveryDocumentIsOneTheDesktopCouldHaveSaved) {
    PulledDemoShop shop;
    auto db = store::get_db(shop.db_path);
    const documents::Json services = store::get_services(*db);
    const double card_fee =
        store::json_number(store::get_business_settings(*db), "card_fee", documents::kDefaultCardFee);

    // Over the whole history the lines' sales are the invoices' sales.
    const auto by_service = backoffice::query_summary(*db, backoffice::ReportId::by_service, "0000-01-01", "9999-12-31");
    const auto by_payment = backoffice::query_summary(*db, backoffice::ReportId::by_payment, "0000-01-01", "9999-12-31");
    EXPECT_GT(by_payment.total_cents, 0);
    EXPECT_EQ(by_service.total_cents, by_payment.total_cents);

    std::vector<std::string> ids;
    {
        SQLite::Statement q(*db, "SELECT invoice_id FROM invoices ORDER BY invoice_date, invoice_number");
        while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
    }
    ASSERT_EQ(ids.size(), shop.summary.documents);
    int discounted = 0, with_fee = 0;
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        const auto doc = documents::load_document(*db, id);
        ASSERT_TRUE(doc.has_value());
        const std::int64_t amount = doc->row["amount_cents"].get<std::int64_t>();
        const std::string method = text_of(doc->row, "payment_method");
        const bool estimate = doc->row["is_estimate"].get<std::int64_t>() != 0;

        // The total the form shows and a save stores: the sum of the lines.
        EXPECT_EQ(sync::to_cents(documents::lines_total(doc->lines)), amount);

        // Each service line as the form builds it from the price list and
        // its discount; the card fee line where the method brings one.
        std::vector<documents::LineRecord> made;
        for (const auto& l : doc->lines) {
            if (l.service == documents::kCardFeeService) continue;
            documents::LineRecord m = documents::make_line(
                l.service, l.result, documents::service_price(services, l.service, l.result), l.discount, l.vin,
                l.plate, l.odometer, l.year, l.make, l.model, l.cert);
            m.remote_item_id = l.remote_item_id;
            made.push_back(m);
            if (l.discount > 0) ++discounted;
        }
        documents::apply_payment_method(made, method, card_fee);
        if (!made.empty() && made.back().service == documents::kCardFeeService && !doc->lines.empty()) {
            // The pull gives a line without a vehicle its document's.
            const documents::LineRecord& stored = doc->lines.back();
            documents::LineRecord& fee = made.back();
            fee.vin = stored.vin;
            fee.plate = stored.plate;
            fee.year = stored.year;
            fee.make = stored.make;
            fee.model = stored.model;
            fee.remote_item_id = stored.remote_item_id;
            ++with_fee;
        }
        EXPECT_EQ(line_texts(doc->lines), line_texts(made));

        // Saving it again without a change stores what was pulled.
        documents::FormRecord form;
        form.first = text_of(doc->row, "first_name");
        form.last = text_of(doc->row, "last_name");
        form.company = text_of(doc->row, "company_name");
        form.date = text_of(doc->row, "invoice_date");
        form.pay = method;
        form.notes = text_of(doc->row, "notes");
        std::vector<documents::LineRecord> lines = doc->lines;
        const auto saved = documents::save_document(*db, form, lines, estimate, id);
        EXPECT_EQ(saved.amount_cents, amount);
        const auto again = documents::load_document(*db, id);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->row["amount_cents"].get<std::int64_t>(), amount);
        EXPECT_EQ(line_texts(again->lines), line_texts(doc->lines));
    }
    // The shop shows discounted lines and card fees, or this proves little.
    EXPECT_GT(discounted, 0);
    EXPECT_GT(with_fee, 0);
}

}  // namespace
