// Draws the reports and accounts screens with a small shop's data into PNGs
// and writes one report PDF:
//   backoffice_screenshots reports.png accounts.png report.pdf
#include <QApplication>
#include <QPixmap>
#include <QTemporaryDir>

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "backoffice/register.h"
#include "backoffice/report_data.h"
#include "backoffice/report_pdf.h"
#include "platform/deployment.h"
#include "platform/paths.h"
#include "platform/secret_store.h"
#include "shell/app.h"
#include "ui/clock.h"
#include "sync/services.h"

using namespace velmora;

namespace {

// Fills a temporary shop with sample invoices and accounts, opens the real main window on it and
// saves two screens as images and one daily report as a PDF. main first points the data
// directories at a temporary folder, then creates and seeds the database, and sets up credentials,
// a client on the loopback address and a fixed clock before the window is built. grab switches to
// a screen by name and saves what the window shows. The exit code is 0 when all three outputs were
// written, 1 when one failed and 2 when arguments are missing.
void seed(store::Db& db) {
    store::WriteGroup g(db);
    const char* services[] = {"Smog Test", "Smog Test", "Clean Truck OBDII", "Smog Test", "Retest"};
    const char* pay[] = {"CASH", "VISA", "CHARGE", "MASTERCARD", "CHECK"};
    const char* fleets[] = {"ACME FLEET", "BAYSIDE PLUMBING", "COASTAL DELIVERY"};
    SQLite::Statement inv(db,
                          "INSERT INTO invoices (invoice_id, invoice_number, invoice_date, customer_name, "
                          "company_name, amount_cents, payment_method, status, is_estimate, created_at, updated_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 't', 't')");
    SQLite::Statement line(db, "INSERT INTO invoice_lines (invoice_id, service, price) VALUES (?, ?, ?)");
    for (int i = 0; i < 60; ++i) {
        const std::string id = "doc-" + std::to_string(i);
        const bool charge = i % 5 == 2;
        const std::string company = charge ? fleets[i % 3] : "";
        const double price = i % 5 == 2 ? 120.0 : 51.75;
        const bool card = i % 5 == 1 || i % 5 == 3;
        // The 150 cents match the 1.50 fee line added below for cards, so the amount equals the
        // sum of the lines: 51.75 plus 1.50 gives 5325.
        const long long cents = static_cast<long long>(price * 100) + (card ? 150 : 0);
        inv.bind(1, id);
        // Documents 57 to 59 get number 0, the value of a document whose number is still pending.
        inv.bind(2, i > 56 ? 0 : 2400 + i);
        // Six documents fall on each day from 26 February; the cap of 8 puts the last twelve (48
        // to 59) on 5 March 2024, the day of the fixed clock and of the report.
        inv.bind(3, backoffice::add_days("2024-02-26", std::min(i / 6, 8)));
        inv.bind(4, company.empty() ? "CUSTOMER " + std::to_string(i) : company);
        inv.bind(5, company);
        inv.bind(6, static_cast<int64_t>(cents));
        inv.bind(7, pay[i % 5]);
        inv.bind(8, charge ? "CHARGE" : (i % 11 == 0 ? "ESTIMATE" : "PAID"));
        inv.bind(9, i % 11 == 0 ? 1 : 0);
        inv.exec();
        // SQLite refuses new bindings on a statement that has run and was not reset.
        inv.reset();
        line.bind(1, id);
        line.bind(2, services[i % 5]);
        line.bind(3, price);
        line.exec();
        line.reset();
        if (card) {
            line.bind(1, id);
            line.bind(2, "Credit Card Fee");
            line.bind(3, 1.5);
            line.exec();
            line.reset();
        }
    }
    db.exec(
        "INSERT INTO accounts (company_name, total_owed, updated_at, contact_name, phone, email, address1, "
        "city, state, zip, payment_types, custom_pricing) VALUES "
        "('ACME FLEET', 360.0, 't', 'Dana Reyes', '(805) 555-0142', 'fleet@acme.example', '1200 HARBOR BLVD', "
        "'Ventura', 'CA', '93001', '[\"CHECK\",\"CHARGE\"]', '{\"Smog Test\":45,\"Clean Truck OBDII\":99.5}'),"
        "('BAYSIDE PLUMBING', 120.0, 't', '', '', '', '', '', '', '', '[]', '{}'),"
        "('COASTAL DELIVERY', 0.0, 't', '', '', '', '', '', '', '', '[]', '{}')");
    g.commit();
}

bool grab(shell::App& app, QApplication& qapp, const std::string& screen, const char* out) {
    app.show_screen(screen);
    // Several rounds, because handling one event can post further ones, such as layout and paint
    // requests.
    for (int i = 0; i < 20; ++i) qapp.processEvents();
    return app.grab().save(QString::fromLocal8Bit(out));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The platform plugin is picked while this object is built, so the variable is set before it;
    // overwrite 0 leaves a value from the caller in force.
    QApplication qapp(argc, argv);
    QTemporaryDir tmp;
    for (const char* v : {"APPDATA", "LOCALAPPDATA", "TEMP"}) ::setenv(v, tmp.path().toUtf8().constData(), 1);
    platform::reload_deployment();
    platform::ensure_data_dir();
    store::init_db();
    store::migrate_db();
    {
        auto db = store::get_db();
        seed(*db);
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
    backoffice::register_reports_screen();
    backoffice::register_account_screen();
    int rc = 1;
    {
        shell::App app(nullptr);
        app.resize(1400, 860);
        app.show();
        bool ok = grab(app, qapp, "reports", argv[1]) && grab(app, qapp, "account_setup", argv[2]);
        const auto r = backoffice::generate_report(app.db(), app.inv_dir(), backoffice::ReportId::daily,
                                                   "2024-03-05", "2024-03-05", "2024-03-05");
        std::error_code ec;
        ok = ok && r.outcome == backoffice::ReportOutcome::written &&
             std::filesystem::copy_file(r.path, argv[3], std::filesystem::copy_options::overwrite_existing, ec);
        rc = ok ? 0 : 1;
        app._on_close();
    }
    // Both registries were given pointers to locals of main, so they are cleared before those go;
    // the inner block has already destroyed the window.
    sync::set_services(nullptr, nullptr);
    ui::set_clock(nullptr);
    return rc;
}
