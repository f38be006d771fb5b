// Draws the operator's dashboard and a company window into PNGs, against a
// stand-in service with a few shops:
//   master_screenshot master.png company.png
#include <QApplication>
#include <QPixmap>
#include <QTableView>
#include <QTemporaryDir>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "cloud/test_server.h"
#include "master/master_calls.h"
#include "master/master_screen.h"
#include "master/register.h"
#include "platform/deployment.h"
#include "platform/paths.h"
#include "platform/secret_store.h"
#include "shell/app.h"
#include "sync/services.h"
#include "store/settings.h"
#include "sync/client.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace velmora;
using Json = nlohmann::ordered_json;

namespace {

// Alternates Qt event handling with waits on the master calls, so a result delivered in one round
// can start work that the next round picks up. There is no early exit: each of the rounds runs, 30
// by default.
void settle(QApplication& qapp, int rounds = 30) {
    for (int i = 0; i < rounds; ++i) {
        qapp.processEvents();
        master::wait_master_calls(100);
    }
}

// A month of documents per shop, dated this month and the two before.
void push_documents(const cloud::TestServer& server, const std::string& user, const std::string& pw,
                    int per_month) {
    sync::StaticCredentials creds({"", "", "", user, pw});
    sync::ApiClient shop({server.base_url(), "", ""}, creds);
    Json events = Json::array();
    const QDate today = QDate::currentDate();
    for (int m = 0; m < 3; ++m) {
        const QDate month = today.addMonths(-m);
        // Older months get seven documents fewer each: 18 per month gives 18, 11 and 4. A count of
        // zero or less skips the month.
        for (int i = 0; i < per_month - m * 7; ++i) {
            // The day stays within 1..28, which exists in February too; i = 28 wraps back to day
            // 1. Documents of the current month may be dated after today.
            const QDate day(month.year(), month.month(), 1 + i % 28);
            const std::string id = user + "-" + std::to_string(m) + "-" + std::to_string(i);
            // The values vary by index but repeat on each run. Since 9 is a multiple of 3, a
            // customer id keeps one name: c0, c3 and c6 are always ACME FLEET. Amounts lie in
            // 4500..13499 cents, for example 5231 for i = 1.
            Json p = {{"invoice_id", id}, {"invoice_number", 0}, {"customer_id", "c" + std::to_string(i % 9)},
                      {"customer_name", i % 3 ? "ANN LEE" : "ACME FLEET"},
                      {"invoice_date", day.toString(QStringLiteral("yyyy-MM-dd")).toStdString()},
                      {"plate", std::to_string(7000000 + i)}, {"amount_cents", 4500 + (i * 731) % 9000},
                      {"payment_method", i % 2 ? "CASH" : "VISA"}, {"status", "PAID"}, {"finalized", true}};
            // The size is read before the event is added, so seq starts at 0 in each batch.
            events.push_back({{"event_id", "ev-" + id}, {"seq", events.size()}, {"entity", "invoice"},
                              {"action", "upsert"}, {"payload", p}});
            if (events.size() == 500) {  // the service takes at most 1000 at once
                shop.api_push("DESKTOP-1", events);
                events = Json::array();
            }
        }
    }
    // Sends the remainder. For 433 per month the total is 433 + 426 + 419 = 1278: two pushes of
    // 500 above and 278 here.
    if (!events.empty()) shop.api_push("DESKTOP-1", events);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt picks its platform plugin while this object is built, so the variable has to be set
    // before it. A value already in the environment wins.
    QApplication qapp(argc, argv);
    QTemporaryDir tmp;
    for (const char* v : {"APPDATA", "LOCALAPPDATA", "TEMP"}) ::setenv(v, tmp.path().toUtf8().constData(), 1);
    ::setenv("VELMORA_MASTER_USERNAME", "operator", 1);
    // Reloaded only now, after the variables point into the temporary folder; the data folder and
    // database calls below come after that.
    platform::reload_deployment();
    platform::ensure_data_dir();
    store::init_db();
    store::migrate_db();

    cloud::TestServer server;
    server.set_master("operator", "operator-pass");
    server.start();
    const struct {
        const char* user;
        const char* name;
        int docs;
    } shops[] = {{"ventura", "Ventura Smog Center", 120}, {"oxnard", "Oxnard Test Only", 64},
                 {"camarillo", "Camarillo Auto & Smog", 433}, {"simi", "Simi Smog", 18},
                 {"fillmore", "Fillmore Emissions", 0},    {"ojai", "Ojai Valley Smog", 41}};
    for (const auto& s : shops) {
        server.create_company(s.user, std::string(s.user) + "-pass", s.name);
        if (s.docs > 0) push_documents(server, s.user, std::string(s.user) + "-pass", s.docs);
    }
    sync::MasterClient admin({server.base_url(), "", ""});
    const sync::MasterCredentials m{"operator", "operator-pass"};
    // Suspended only after its documents were pushed with the shop's own login.
    admin.master_set_suspended(m, "oxnard", true);
    admin.master_save_notes(m, "camarillo", "Pays by check on the 5th");

    platform::MemorySecretStore secrets;
    sync::CredentialStore creds(platform::creds_path(), secrets);
    creds.save({.token = "", .company_id = "c", .company_name = "Master", .username = "operator",
                .password = "operator-pass"});
    sync::ApiClient client({server.base_url(), "", ""}, creds);
    // Raw pointers to locals of main: they must be cleared before main returns.
    sync::set_services(&creds, &client);
    master::set_master_client(std::make_shared<sync::MasterClient>(sync::ApiConfig{server.base_url(), "", ""}));

    master::register_master_screen();
    int rc = 1;
    {
        // The inner scope destroys the window before the clients it works with are taken away.
        shell::App app(nullptr);
        app.resize(1200, 760);
        app.show();
        app.show_screen("master");
        settle(qapp);
        rc = app.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;

        auto* screen = dynamic_cast<master::MasterScreen*>(app.screen("master"));
        // Looks the shop up by username, so the picture does not depend on the row order. The open
        // call below takes no row, hence the selection first.
        for (int r = 0; screen && r < screen->model()->rowCount(); ++r) {
            if (screen->company_at(r)->username == "camarillo") screen->table()->selectRow(r);
        }
        QWidget* w = screen ? screen->_master_open_company() : nullptr;
        settle(qapp);
        // Only ever sets a failure, so a first picture that could not be saved still decides the
        // exit code.
        if (!w || !w->grab().save(QString::fromLocal8Bit(argv[2]))) rc = 1;
        // Outstanding calls are waited for while the window still exists.
        master::wait_master_calls();
        app._on_close();
    }
    master::set_master_client(nullptr);
    sync::set_services(nullptr, nullptr);
    return rc;
}
