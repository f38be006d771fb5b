// Draws the home screen with a few thousand documents into a PNG:
//   doc_list_screenshot out.png
#include <QApplication>
#include <QPixmap>
#include <QTemporaryDir>

#include <cstdlib>
#include <random>

#include "backoffice/register.h"
#include "doc_fixtures.h"
#include "platform/deployment.h"
#include "platform/paths.h"
#include "platform/secret_store.h"
#include "shell/app.h"
#include "ui/clock.h"
#include "sync/services.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace velmora;

// Exits with 2 when no output path is given, 1 when the picture cannot be saved and 0 otherwise.
// The window is built last, over a temporary data folder, a filled database, and the services and
// clock set before it.
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt picks its platform plugin while this object is constructed, so the variable must be set
    // before it; the final 0 above lets a value from the caller's environment win.
    QApplication qapp(argc, argv);
    QTemporaryDir tmp;
    for (const char* v : {"APPDATA", "LOCALAPPDATA", "TEMP"}) ::setenv(v, tmp.path().toUtf8().constData(), 1);
    platform::reload_deployment();
    platform::ensure_data_dir();
    store::init_db();
    store::migrate_db();
    {
        auto db = store::get_db();
        store::WriteGroup g(*db);
        const char* makes[] = {"FORD", "HONDA", "TOYOTA", "CHEVROLET", "NISSAN", "KIA"};
        const char* models[] = {"F150", "CIVIC", "CAMRY", "SILVERADO", "ALTIMA", "SOUL"};
        const char* names[] = {"JOHN DOE", "MARIA GARCIA", "ACME FLEET", "WEI CHEN", "PRIYA PATEL"};
        const char* pay[] = {"CASH", "VISA", "MASTERCARD", "CHARGE"};
        const char* res[] = {"PASS", "PASS", "FAIL", "RETEST", "PASS"};
        // The seed is constant, so repeated runs draw the same plates, names and amounts.
        std::mt19937 r(3);
        for (int i = 0; i < 3000; ++i) {
            // Spreads the 3000 rows over days 0 to 429. Row 1500 gives day 215, so month 1 + 6 and
            // day 1 + 19, or 2023-07-20; the modulo by 28 keeps the day valid in February.
            const int day = i * 430 / 3000;
            char date[16];
            std::snprintf(date, sizeof date, "2023-%02d-%02d", 1 + (day / 31) % 12, 1 + day % 28);
            // The last nine rows have number 0, and the last six are dated on the day the fixed
            // clock shows.
            backoffice::testing::Doc d{.number = i > 2990 ? 0 : 1000 + i,
                                       .date = i >= 2994 ? "2024-03-05" : date,
                                       .plate = std::to_string(7000000 + static_cast<int>(r() % 999999)),
                                       .year = std::to_string(2000 + i % 24),
                                       .make = makes[i % 6],
                                       .model = models[i % 6],
                                       .veh_state = i % 17 == 0 ? "NV" : "",
                                       .customer_name = names[r() % 5],
                                       .amount_cents = 4000 + static_cast<std::int64_t>(r() % 60000),
                                       .payment_method = pay[i % 4],
                                       .is_estimate = i % 9 == 0 ? 1 : 0,
                                       .test_result = res[i % 5]};
            backoffice::testing::insert_doc(*db, d);
        }
        g.commit();
    }
    platform::MemorySecretStore secrets;
    sync::CredentialStore creds(platform::creds_path(), secrets);
    creds.save({.token = "t", .company_id = "c", .company_name = "Velmora Smog Ventura", .username = "clerk",
                .password = "p"});
    sync::ApiClient client({"http://127.0.0.1:9", "", ""}, creds);
    sync::set_services(&creds, &client);
    ui::FixedClock clock(QDateTime(QDate(2024, 3, 5), QTime(14, 7), Qt::LocalTime));
    ui::set_clock(&clock);

    backoffice::register_doc_list_screen();
    int rc = 1;
    {
        shell::App app(nullptr);
        app.resize(1400, 860);
        app.show();
        // No event loop runs here, so twenty explicit rounds handle the pending events, including
        // those that earlier rounds posted.
        for (int i = 0; i < 20; ++i) qapp.processEvents();
        rc = app.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
        app._on_close();
    }
    // Both globals point at locals of main, so they are cleared before those are destroyed, and
    // after the window's scope has ended.
    sync::set_services(nullptr, nullptr);
    ui::set_clock(nullptr);
    return rc;
}
