/*
 * Builds the account page and runs sign-in, sign-out and the full re-pull. Sign-in asks the
 * service first. Only when the answer names another company does it offer to push queued changes,
 * wipe the local data and start a pull from zero. That pull runs on worker_ and hands progress and
 * result back to the UI thread, where finish_pull closes it off. pulling_ keeps a second pull from
 * starting, and the threads are joined before the page goes. The credentials store is the shared
 * state: each action reads it afresh instead of keeping a copy in the page.
 */
#include "backoffice/sync_page.h"

#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "backoffice/pull_progress.h"
#include "backoffice/settings_frame.h"
#include "ui/screen.h"
#include "ui/dialogs.h"
#include "sync/services.h"
#include "ui/theme.h"
#include "ui/post.h"
#include "store/wipe.h"
#include "ui/wipe_guard.h"
#include "sync/engine.h"
#include "sync/log.h"

namespace velmora::backoffice {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Width for a given number of digits in the widget's own font, plus 12 pixels for frame and
// padding. With a digit 7 pixels wide, 26 characters give 26 * 7 + 12 = 194. It measures the font
// as it is at the call, so a later font change does not resize the field.
int char_width(const QWidget* w, int chars) {
    return w->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars + 12;
}

QLabel* grey_note(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setStyleSheet(QStringLiteral("color: grey; font-family: Helvetica; font-size: 9pt;"));
    return l;
}

// A null role leaves the button with its default look. The object name is how a style sheet or a
// findChild call can reach it, so a renamed one breaks such lookups.
QPushButton* button(const QString& caption, const char* name, QWidget* parent, const char* role = nullptr) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QLatin1String(name));
    if (role) ui::set_role(b, role);
    return b;
}

}  // namespace

// Lays out the card on a four-column grid, adds the row of refused changes below it, connects the
// buttons and only then fills in the stored sign-in. app_ is set in the initializer list because
// build_rejected_row already reads the engine and the database through it.
SyncPage::SyncPage(ui::Host& app, QWidget* parent) : QWidget(parent), app_(app) {
    setObjectName(QStringLiteral("_settings_sync"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(20, 20, 20, 20);
    auto* card = new QGroupBox(QStringLiteral("Cloud Sync"), this);
    ui::set_role(card, ui::ROLE_CARD);
    auto* g = new QGridLayout(card);

    // The page never sets this label's text itself: the label is handed to the host at the end of
    // the constructor, and the page asks for a status update whenever the sign-in changes.
    status_ = new QLabel(card);
    status_->setObjectName(QStringLiteral("_sync_status"));
    status_->setFont(QFont(QStringLiteral("Helvetica"), 11));
    g->addWidget(status_, 0, 0, 1, 4, Qt::AlignLeft);

    auto* lu = new QLabel(QStringLiteral("Username:"), card);
    lu->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    user_ = new QLineEdit(card);
    user_->setObjectName(QStringLiteral("_sync_user"));
    user_->setFixedWidth(char_width(user_, 26));
    g->addWidget(lu, 1, 0);
    g->addWidget(user_, 1, 1, 1, 3, Qt::AlignLeft);

    auto* lp = new QLabel(QStringLiteral("Password:"), card);
    lp->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    pass_ = new QLineEdit(card);
    pass_->setObjectName(QStringLiteral("_sync_pass"));
    pass_->setEchoMode(QLineEdit::Password);
    pass_->setFixedWidth(char_width(pass_, 24));
    auto* eye = button(QStringLiteral("👁"), "_sync_eye", card);
    eye->setFlat(true);
    // Without focus of its own, the button leaves the cursor in the password box when it is
    // clicked.
    eye->setFocusPolicy(Qt::NoFocus);
    eye->setFixedWidth(char_width(eye, 3));
    auto* prow = new QHBoxLayout;
    prow->addWidget(pass_);
    prow->addWidget(eye);
    prow->addStretch(1);
    g->addWidget(lp, 2, 0);
    g->addLayout(prow, 2, 1, 1, 3);

    msg_ = new QLabel(card);
    msg_->setObjectName(QStringLiteral("_sync_msg"));
    // Only the starting role: show_message switches it between error and info with each text.
    ui::set_role(msg_, "msg_error");
    g->addWidget(msg_, 3, 0, 1, 4, Qt::AlignLeft);

    auto* b_in = button(QStringLiteral("Sign In"), "_sync_sign_in", card, ui::ROLE_PRIMARY);
    auto* b_out = button(QStringLiteral("Sign Out"), "_sync_sign_out", card);
    auto* b_pull = button(QStringLiteral("⟳  Force Re-pull All"), "_sync_repull", card);
    g->addWidget(b_in, 4, 1);
    g->addWidget(b_out, 4, 2);
    g->addWidget(b_pull, 4, 3, Qt::AlignLeft);

    auto* sep = new QFrame(card);
    sep->setFrameShape(QFrame::HLine);
    sep->setFrameShadow(QFrame::Sunken);
    g->addWidget(sep, 5, 0, 1, 4);

    auto* danger = new QLabel(QStringLiteral("⚠ Danger Zone"), card);
    danger->setStyleSheet(QStringLiteral("color: %1; font-family: Helvetica; font-size: 10pt; font-weight: bold;")
                              .arg(QLatin1String(ui::RED)));
    g->addWidget(danger, 6, 0, 1, 4, Qt::AlignLeft);
    auto* b_server = button(QStringLiteral("🗑  Clear Server Test Data (keep invoice #s)"), "_sync_clear_server", card);
    // Kept as a member because clear_server_data disables the button while its call runs and
    // finish_clear_server enables it again.
    clear_server_ = b_server;
    g->addWidget(b_server, 7, 0, 1, 4, Qt::AlignLeft);
    g->addWidget(grey_note(QStringLiteral("Deletes all server invoices & customers. Invoice sequence preserved."), card),
                 8, 0, 1, 4, Qt::AlignLeft);
    auto* b_local = button(QStringLiteral("🗑  Clear Local Database Only"), "_sync_clear_local", card);
    g->addWidget(b_local, 9, 0, 1, 4, Qt::AlignLeft);
    g->addWidget(grey_note(QStringLiteral("Clears this computer only. Server and other devices unaffected."), card),
                 10, 0, 1, 4, Qt::AlignLeft);
    // The last column takes the spare width, so the labels and the first buttons stay together on
    // the left.
    g->setColumnStretch(3, 1);
    v->addWidget(card);
    build_rejected_row(v);
    v->addStretch(1);

    connect(eye, &QPushButton::clicked, this, [this] {
        pass_->setEchoMode(pass_->echoMode() == QLineEdit::Password ? QLineEdit::Normal : QLineEdit::Password);
    });
    connect(b_in, &QPushButton::clicked, this, [this] { sign_in(); });
    connect(b_out, &QPushButton::clicked, this, [this] { sign_out(); });
    connect(b_pull, &QPushButton::clicked, this, [this] { force_repull(); });
    connect(b_server, &QPushButton::clicked, this, [this] { clear_server_data(); });
    connect(b_local, &QPushButton::clicked, this, [this] { clear_local_database(); });

    // If the stored credentials cannot be read, c stays empty and the page opens with blank fields
    // instead of failing to open.
    sync::Credentials c;
    try {
        c = sync::credentials().current();
    } catch (const std::exception&) {
    }
    user_->setText(qs(c.username));
    pass_->setText(qs(c.password));
    app_.track_status_label(status_);
    app_._update_sync_status();
}

// A std::thread destroyed while still joinable ends the program, so both threads are joined before
// the members go. Closing the page can therefore take as long as the call that is still running.
SyncPage::~SyncPage() { wait_background(); }

store::Db& SyncPage::app_db() { return app_.db(); }

// Call it from the UI thread only, since it joins and clears the same thread members that the
// page's actions assign. Results the threads have posted are not run here; they arrive later
// through the event loop.
void SyncPage::wait_background() {
    if (worker_.joinable()) worker_.join();
    if (server_call_.joinable()) server_call_.join();
}

void SyncPage::show_message(const QString& text, bool info) {
    msg_->setText(text);
    ui::set_role(msg_, info ? "msg_info" : "msg_error");
    // Painted at once: sign_in goes on working on the UI thread after showing a text, so an
    // ordinary update would appear only when it is over.
    msg_->repaint();
}

// Runs on the UI thread from start to end, the login call included. Nothing local changes until
// the service has accepted the login, and every failure after that point ends in the same catch,
// which shows its reason on the page.
void SyncPage::sign_in() {
    // Both values are trimmed, so a password of blanks alone counts as missing, and blanks around
    // a pasted one are not sent.
    const std::string user = user_->text().trimmed().toStdString();
    const std::string pass = pass_->text().trimmed().toStdString();
    if (user.empty() || pass.empty()) {
        show_message(QStringLiteral("Username and password required."), false);
        return;
    }
    show_message(QStringLiteral("Signing in..."), true);
    sync::SyncEngine* engine = app_.engine();
    bool switched = false;
    try {
        const sync::LoginResult r = sync::api().api_login(user, pass);
        if (!r.ok) throw std::runtime_error(r.error.empty() ? "Login rejected" : r.error);
        // Read before the save below, which replaces the company id that the comparison needs.
        const sync::Credentials before = sync::credentials().current();
        // A switch needs an earlier company. From none to B is a first sign-in and wipes nothing,
        // from A to A is a renewed sign-in, and only from A to B counts as a switch.
        switched = !before.company_id.empty() && before.company_id != r.company_id;
        if (switched) {
            show_message(QStringLiteral("Switching accounts — clearing local data…"), true);
            // The earlier company's queued changes would go with the wipe.
            if (!ui::push_before_wipe(this, engine, app_.db(), QStringLiteral("Switch Account"))) {
                show_message(QStringLiteral("Sign-in cancelled: the unsent changes are kept."), false);
                return;
            }
        }
        const sync::Credentials c = sync::credentials_from_login(r, user, pass);
        // The work below fills both by reference and they are read right after it, so
        // run_exclusive must have finished the work by the time it returns.
        std::string error;
        bool saved = false;
        // No pass of the engine between the wipe and the new credentials: it
        // would bring the earlier company's data back.
        auto work = [&] {
            // A failed wipe returns with saved still false. The new credentials are then not
            // stored, and the wipe's own error is what gets shown.
            if (switched && !store::account_switch_wipe(app_.db(), &error)) return;
            saved = sync::credentials().save(c);
            if (!saved) error = "the credentials could not be stored";
        };
        if (engine)
            engine->run_exclusive(work);
        else
            work();
        if (!saved) throw std::runtime_error(error);
    } catch (const std::exception& e) {
        show_message(QStringLiteral("Login failed: ") + QString::fromUtf8(e.what()), false);
        return;
    }
    show_message(QString(), false);
    app_._update_sync_status();
    // After a switch the wiped lists are shown first and the new company's data is then pulled
    // from the start. Signing in again to the same company keeps the local data, so reloading the
    // document list is enough.
    if (switched) {
        app_.refresh_list();
        start_pull_from_zero(true);
    } else {
        app_.refresh_doc_list();
    }
}

// Ends the sign-in but deletes no local data. The fields are cleared even if the file could not be
// written; that failure goes to the log only.
void SyncPage::sign_out() {
    if (!sync::credentials().sign_out())
        sync::log_line("[Sync] sign-out: the credentials file could not be written");
    user_->clear();
    pass_->clear();
    app_._update_sync_status();
}

// Checks the sign-in, then asks, then checks the engine, and starts the pull only when all three
// agree. Unreadable credentials leave the token empty and count as not signed in.
void SyncPage::force_repull() {
    sync::Credentials c;
    try {
        c = sync::credentials().current();
    } catch (const std::exception&) {
    }
    if (c.token.empty()) {
        ui::dialogs().error(this, QStringLiteral("Not signed in"), QStringLiteral("Sign in first."));
        return;
    }
    if (!ui::dialogs().ask_yes_no(
            this, QStringLiteral("Re-pull All from Server"),
            QStringLiteral("This will reset your sync position to zero and re-download every invoice and "
                           "customer from the server.\n\nExisting local data will be overwritten with "
                           "server data.\n\nContinue?")))
        return;
    if (!app_.engine()) {
        ui::dialogs().error(this, QStringLiteral("Error"), QStringLiteral("The sync engine is not running."));
        return;
    }
    start_pull_from_zero(false);
}

void SyncPage::start_pull_from_zero(bool after_switch) {
    sync::SyncEngine* engine = app_.engine();
    // A second request during a pull is dropped without a message. pulling_ needs no lock because
    // it is read and written on the UI thread only.
    if (!engine || pulling_) return;
    // An earlier pull may be finished while its thread is still joinable, and assigning a new
    // std::thread over a joinable one would end the program.
    wait_background();
    pulling_ = true;
    last_progress_.clear();
    progress_ = new PullProgressDialog(this);
    // Closing the window deletes the dialog but does not stop the pull. progress_ is a QPointer
    // and turns null then, which is why each use tests it first.
    progress_->setAttribute(Qt::WA_DeleteOnClose);
    progress_->show();
    QPointer<SyncPage> self(this);
    // The worker holds a raw engine pointer, so the engine has to outlive the thread. It only
    // passes self along; the page is touched in the posted functions, on the UI thread, where the
    // QPointer shows whether it still exists.
    worker_ = std::thread([engine, self, after_switch] {
        std::string error;
        // Events applied so far, after each page of this pull only: the
        // start-up task's pull may still be under way and has its own.
        const bool ok = engine->force_pull_from_zero(&error, [self](std::size_t applied) {
            ui::post_to_ui([self, applied] {
                if (!self || !self->progress_ || self->app_.closed()) return;
                self->progress_->set_progress(applied);
                // Copied out of the window, so the last progress can still be read once the dialog
                // is gone.
                self->last_progress_ = self->progress_->text();
            });
        });
        ui::post_to_ui([self, ok, error, after_switch] {
            if (self) self->finish_pull(ok, error, after_switch);
        });
    });
}

// Runs on the UI thread. The flag is cleared and the progress window finished before the closed
// check, so that happens on every way out.
void SyncPage::finish_pull(bool ok, const std::string& error, bool after_switch) {
    pulling_ = false;
    if (progress_) progress_->finish();
    // The window closed while the pull ran: its lists and boxes are gone.
    if (app_.closed()) return;
    // An empty failure means success from here on. A pull that failed without a text becomes "the
    // pull failed", so it cannot pass for a success.
    std::string failure = ok ? std::string() : (error.empty() ? "the pull failed" : error);
    try {
        // Reloaded after a failed pull too, because pages applied before the failure have already
        // changed the data.
        app_.refresh_list();
    } catch (const std::exception& e) {
        // The pull's own failure comes first; a refresh error is reported only when the pull went
        // well.
        if (failure.empty()) failure = e.what();
    }
    if (after_switch) {
        // The engine's next pass tries again; the sign-in itself succeeded.
        if (!failure.empty()) sync::log_line("[Sync] first pull after the account switch failed: " + failure);
        return;
    }
    if (failure.empty()) {
        ui::dialogs().info(this, QStringLiteral("Done"),
                              QStringLiteral("Re-pull complete. All server data has been downloaded."));
    } else {
        ui::dialogs().error(this, QStringLiteral("Error"), QString::fromUtf8(failure.c_str()));
    }
}

// The frame is the page's parent, so Qt deletes the page with it and the caller must not delete
// the returned pointer.
SyncPage* _build_sync_settings(QWidget* frame, ui::Host& app) {
    return fill_settings_frame(frame, new SyncPage(app, frame));
}

}  // namespace velmora::backoffice
