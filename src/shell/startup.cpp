#include "shell/startup.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QMainWindow>
#include <QTimer>
#include <SQLiteCpp/Database.h>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "platform/paths.h"
#include "platform/restart.h"
#include "shell/app.h"
#include "ui/dialogs.h"
#include "shell/log_file.h"
#include "shell/login.h"
#include "sync/services.h"
#include "ui/theme.h"
#include "store/db.h"
#include "sync/account_upgrade.h"
#include "sync/engine.h"
#include "sync/log.h"

namespace velmora::shell {

QString _icon_path() {
    return QString::fromStdString((platform::executable_dir() / "logo.ico").string());
}

namespace {

// Reads the schema on a read-only connection: a file that is not a database
// or is shorter than its header says fails here, before anything writes.
void check_existing_database(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) == 0) return;
    SQLite::Database probe(path.string(), SQLite::OPEN_READONLY);
    probe.execAndGet("SELECT COUNT(*) FROM sqlite_schema");
}

}  // namespace

bool prepare_local_database() {
    const std::filesystem::path path = platform::db_path();
    try {
        check_existing_database(path);
        store::init_db(path);
        store::migrate_db(path);
        auto db = store::get_db(path);
        sync::upgrade_old_account_rows(*db);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot open the local database %s: %s\n", path.string().c_str(),
                     e.what());
        ui::dialogs().error(nullptr, QStringLiteral("Local Database"),
                        QStringLiteral("The local database cannot be opened:\n%1\n\n%2\n\n"
                                       "The file has been left as it is. The program will close.")
                            .arg(QString::fromStdString(path.string()), QString::fromUtf8(e.what())));
        return false;
    }
}

int run_program(int argc, char** argv, const StartOptions& opts) {
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VelmoraDesktop"));
    QApplication::setOrganizationName(QStringLiteral("Velmora"));
    // App's close handler decides when the program ends.
    qapp.setQuitOnLastWindowClosed(false);

    // 1. Data folder; the console log follows it into a file when there is
    // no console to read.
    try {
        const auto data = platform::ensure_data_dir();
        if (opts.file_log) install_file_log(data);
        platform::write_own_pid_file();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot create the data folder: %s\n", e.what());
        return 1;
    }

    // 2. Database, then the engine that works on it (not running yet).
    if (!prepare_local_database()) return 1;
    sync::SyncEngine* engine = nullptr;
    try {
        engine = &sync::create_program_engine();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot open the local database: %s\n", e.what());
        return 1;
    }
    sync::credentials().load();

    // 3. Icon; a missing or unreadable one keeps the default.
    const QString icon_file = _icon_path();
    if (QFile::exists(icon_file)) {
        QIcon icon(icon_file);
        if (!icon.isNull()) QApplication::setWindowIcon(icon);
    }
    ui::apply_theme(qapp, 11);

    // 4. Sign-in on a window of its own; giving up ends the program here.
    {
        QMainWindow login_window;
        if (!show_login(login_window)) return 0;
        login_window.hide();
    }

    // 5-6. The main window (screens were registered by the executable).
    App* app = nullptr;
    try {
        app = new App(engine);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot open the main window: %s\n", e.what());
        return 1;
    }
    QObject::connect(&qapp, &QApplication::aboutToQuit, [] { std::fflush(stdout); });
    app->setAttribute(Qt::WA_QuitOnClose, false);

    // 7. Saved state; then to the front three times.
    app->restore_window_state();
    for (int ms : {0, 300, 800}) {
        QTimer::singleShot(ms, app, [app] { app->bring_to_front(); });
    }

    // The close handler has saved everything: the process ends with the
    // window, background threads with it.
    app->on_closed = [] { QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); }); };

    const int rc = qapp.exec();
    std::fflush(stdout);
    std::fflush(stderr);
    return rc;
}

}  // namespace velmora::shell
