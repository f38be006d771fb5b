// The Sync / Account page's two clearing actions.
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "backoffice/sync_page.h"
#include "ui/screen.h"
#include "ui/dialogs.h"
#include "ui/post.h"
#include "sync/services.h"
#include "store/wipe.h"
#include "ui/wipe_guard.h"
#include "store/settings.h"
#include "sync/engine.h"
#include "sync/master_client.h"

namespace velmora::backoffice {

// Asks for confirmation, finds the master credentials and sends the clear on a thread of its own.
// Each early return comes before the button is disabled, so a cancelled or refused start leaves
// the page as it was.
void SyncPage::clear_server_data() {
    if (clearing_server_) return;  // the earlier clear is still out
    sync::Credentials c;
    // A failed read leaves the user name empty, which the next check treats as not signed in.
    try {
        c = sync::credentials().current();
    } catch (const std::exception&) {
    }
    if (c.username.empty()) {
        ui::dialogs().error(this, QStringLiteral("Not signed in"), QStringLiteral("Sign in first."));
        return;
    }
    const QString user = QString::fromStdString(c.username);
    if (!ui::dialogs().ask_yes_no(
            this, QStringLiteral("Clear Test Data"),
            QStringLiteral("This will permanently delete ALL invoices and customers for '%1' from the "
                           "server.\n\nYour invoice number sequence will be preserved so the next real "
                           "invoice continues from where it left off.\n\nYour LOCAL database on this "
                           "computer will NOT be affected — you can clear that separately.\n\nContinue?")
                .arg(user)))
        return;
    sync::MasterCredentials m;
    try {
        // A setting that reads as empty is no error: the master password is then asked for below.
        m.username = store::get_setting(app_.db(), "master_username");
    } catch (const std::exception& e) {
        ui::dialogs().error(this, QStringLiteral("Error"), QString::fromUtf8(e.what()));
        return;
    }
    if (!m.username.empty() && c.username == m.username) {
        // The signed-in account is the master account itself, so its password is already at hand
        // and nobody is asked for it.
        m.password = c.password;
    } else {
        const auto typed = ui::dialogs().ask_text(
            this, QStringLiteral("Master Password"),
            QStringLiteral("Password of the master account to clear '%1' on the server:").arg(user), true);
        // No value means the question was cancelled; nothing has been sent so far.
        if (!typed) return;
        m.password = typed->toStdString();
    }
    // Up to the call's 15 s on a worker: the window stays usable meanwhile
    // and the button waits for the answer.
    if (server_call_.joinable()) server_call_.join();
    // The flag stops a direct call of this public method and the disabled button stops a click.
    // finish_clear_server undoes both together.
    clearing_server_ = true;
    clear_server_->setEnabled(false);
    QPointer<SyncPage> self(this);
    // Configuration, credentials and user name are copied into the thread, so it reads no field of
    // the page while the user goes on working.
    server_call_ = std::thread([self, config = sync::api().config(), m, user = c.username] {
        const sync::MasterClient client(config);
        sync::ClearEventsResult r = client.master_clear_events(m, user);
        ui::post_to_ui([self, r = std::move(r)] {
            // If the page is gone or the window closed, the answer is dropped without a box.
            if (self && !self->app_.closed()) self->finish_clear_server(r);
        });
    });
}

void SyncPage::finish_clear_server(const sync::ClearEventsResult& r) {
    clearing_server_ = false;
    clear_server_->setEnabled(true);
    // A failure without a text of its own shows the status instead, such as "HTTP 503".
    if (!r.ok) {
        ui::dialogs().error(this, QStringLiteral("Error"),
                               QString::fromStdString(r.error.empty() ? "HTTP " + std::to_string(r.status) : r.error));
        return;
    }
    ui::dialogs().info(this, QStringLiteral("Done"),
                          QStringLiteral("Server cleared.\nEvents deleted: %1\nInvoice sequence: %2")
                              .arg(r.events_deleted)
                              .arg(QString::fromStdString(r.invoice_sequence)));
}

// Works on the UI thread: confirm, offer to push what is queued, wipe, then reload. Declining the
// question or the push step ends it with the data untouched.
void SyncPage::clear_local_database() {
    if (!ui::dialogs().ask_yes_no(
            this, QStringLiteral("Clear Local Database"),
            QStringLiteral("This will delete ALL local invoices, customers, and accounts from THIS computer "
                           "only.\n\nServer data is NOT affected.\n\nContinue?")))
        return;
    sync::SyncEngine* engine = app_.engine();
    // Queued changes would go with the wipe.
    if (!ui::push_before_wipe(this, engine, app_.db(), QStringLiteral("Clear Local Database"))) return;
    // Both are filled by reference inside the work and read right after it, so run_exclusive has
    // to return only once the work is done.
    std::string error;
    bool ok = false;
    auto work = [&] {
        ok = store::clear_local_database_wipe(app_.db(), &error);
    };
    // No push or pull in the middle of the wipe.
    if (engine)
        engine->run_exclusive(work);
    else
        work();
    // Reloaded before the result is looked at, so the list shows what the database holds now even
    // if the wipe failed.
    app_.refresh_list();
    if (!ok) {
        ui::dialogs().error(this, QStringLiteral("Error"), QString::fromStdString(error));
        return;
    }
    // The refused count is read from the database that was just wiped, so the number on the page
    // would otherwise be out of date.
    refresh_rejected();
    ui::dialogs().info(this, QStringLiteral("Done"), QStringLiteral("Local database cleared."));
}

}  // namespace velmora::backoffice
