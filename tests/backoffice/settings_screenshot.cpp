// Draws the customers screen and each settings page into PNGs:
//   settings_screenshot out_folder
// writes customers.png and settings-sync.png, settings-business.png,
// settings-services.png, settings-printer.png.
#include <QApplication>
#include <QPixmap>
#include <QTabWidget>
#include <QTemporaryDir>

#include <cstdlib>

#include "backoffice/register.h"
#include "backoffice/settings_screen.h"
#include "platform/deployment.h"
#include "platform/paths.h"
#include "platform/secret_store.h"
#include "shell/app.h"
#include "ui/clock.h"
#include "sync/services.h"
#include "store/db.h"

using namespace velmora;

int main(int argc, char** argv) {
    // Exit code 2 means that no folder was given; 1, at the end, means that a picture could not be
    // saved.
    if (argc < 2) return 2;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt reads the platform name while this object is built, so the variable is set before it. The
    // 0 there leaves a value from the caller in force.
    QApplication qapp(argc, argv);
    QTemporaryDir tmp;
    // Sends the program's data folders into a temporary one, before the lines below work out their
    // paths. The user's own database is not opened, and the folder goes away with `tmp`.
    for (const char* v : {"APPDATA", "LOCALAPPDATA", "TEMP"}) ::setenv(v, tmp.path().toUtf8().constData(), 1);
    platform::reload_deployment();
    platform::ensure_data_dir();
    store::init_db();
    store::migrate_db();
    {
        auto db = store::get_db();
        // One group around the 40 inserts, made final by commit() below. The block ends the group
        // and its connection before the app starts.
        store::WriteGroup g(*db);
        const char* first[] = {"JOHN", "MARIA", "WEI", "PRIYA", "LIAM", "OLGA", "", "AHMED"};
        const char* last[] = {"DOE", "GARCIA", "CHEN", "PATEL", "BROWN", "IVANOVA", "", "KHAN"};
        const char* company[] = {"", "", "CHEN LOGISTICS", "", "", "", "ACME FLEET", "BAY TAXI"};
        const char* city[] = {"VENTURA", "OXNARD", "CAMARILLO", "OJAI", "SANTA PAULA"};
        SQLite::Statement q(*db,
                            "INSERT INTO customers (customer_id, first_name, last_name, company_name, phone, email, "
                            "city, created_at, updated_at) VALUES (?,?,?,?,?,?,?,'t','t')");
        // The lists are stepped through at different rates, so names, companies and cities do not
        // repeat in one fixed pattern.
        for (int i = 0; i < 40; ++i) {
            char phone[16];
            // % binds before +, so the last customer, i = 39, gets 805-863-6109. That is 12
            // characters and fits the buffer.
            std::snprintf(phone, sizeof phone, "805-%03d-%04d", 200 + i * 17 % 700, 1000 + i * 131 % 9000);
            q.bind(1, store::new_uuid());
            q.bind(2, first[i % 8]);
            q.bind(3, last[(i / 2) % 8]);
            q.bind(4, company[i % 8]);
            q.bind(5, phone);
            // Every third customer gets an address; the others get an empty one.
            q.bind(6, std::string(i % 3 ? "" : "customer") + (i % 3 ? "" : std::to_string(i) + "@mail.com"));
            q.bind(7, city[i % 5]);
            q.exec();
            // A statement that has run must be reset before values can be bound to it again.
            q.reset();
        }
        g.commit();
    }
    platform::MemorySecretStore secrets;
    sync::CredentialStore creds(platform::creds_path(), secrets);
    creds.save({.token = "t", .company_id = "c", .company_name = "Velmora Smog Ventura", .username = "clerk",
                .password = "p"});
    sync::ApiClient client({"http://127.0.0.1:9", "", ""}, creds);
    sync::set_services(&creds, &client);
    // A fixed time keeps dates in the pictures the same from run to run.
    ui::FixedClock clock(QDateTime(QDate(2024, 3, 5), QTime(14, 7), Qt::LocalTime));
    ui::set_clock(&clock);

    backoffice::register_customers_screen();
    backoffice::register_settings_screen();
    const QString out = QString::fromLocal8Bit(argv[1]) + QLatin1Char('/');
    bool ok = true;
    {
        shell::App app(nullptr);
        app.resize(1400, 860);
        app.show();
        auto snap = [&](const QString& name) {
            // Several rounds, because handling one event may post others, such as layout and paint
            // requests.
            for (int i = 0; i < 20; ++i) qapp.processEvents();
            // save() stands before `&& ok`, so later pictures are still written after one has
            // failed.
            ok = app.grab().save(out + name) && ok;
        };
        app.show_screen("customers");
        snap(QStringLiteral("customers.png"));
        app.show_screen("settings");
        auto* s = dynamic_cast<backoffice::SettingsScreen*>(app.screen("settings"));
        const char* pages[] = {"settings-sync.png", "settings-business.png", "settings-services.png",
                               "settings-printer.png"};
        for (int t = 0; t < 4; ++t) {
            s->tabs()->setCurrentIndex(t);
            snap(QString::fromLatin1(pages[t]));
        }
        app._on_close();
    }
    // The app is gone by now, and these pointers lead to local objects, so they are cleared before
    // those end.
    sync::set_services(nullptr, nullptr);
    ui::set_clock(nullptr);
    return ok ? 0 : 1;
}
