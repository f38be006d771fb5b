/*
 * Takes one sign-in from typed text to saved credentials while the caller waits in a nested event
 * loop. show_login builds a LoginForm, whose buttons and Return keys lead to its sign_in or
 * give_up; success and exit both pass through finish, whose on_finished callback ends the loop.
 * The free sign_in knows no widgets: it calls the service first, then wipes if the company
 * changed, then saves, so a refused login reaches neither the wipe nor the save. state_ leaves
 * Waiting once, and busy_ holds off a second attempt and an exit while one runs.
 */
#include "shell/login.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <exception>

#include "sync/services.h"
#include "ui/theme.h"
#include "store/wipe.h"
#include "ui/wipe_guard.h"
#include "sync/engine.h"
#include "store/db.h"
#include "sync/log.h"

namespace velmora::shell {

namespace {
// Also the answer when the wipe or the save fails or something throws; a failed wipe is told apart
// only by its log line.
const QString kFailed = QStringLiteral("Sign in failed. Check credentials.");
}

SignInOutcome sign_in(const QString& username, const QString& password,
                      const std::function<bool(store::Db&)>& may_wipe, sync::SyncEngine* engine) {
    // Spaces around both fields are dropped, so a password of blanks counts as empty.
    const std::string user = username.trimmed().toStdString();
    const std::string pass = password.trimmed().toStdString();
    if (user.empty() || pass.empty()) {
        return {false, QStringLiteral("Username and password required.")};
    }
    try {
        const sync::LoginResult r = sync::api().api_login(user, pass);
        if (r.unreachable) {
            // A clerk at a dead network or a wrong address should not hunt for a typo.
            return {false, kFailed + QStringLiteral("\nThe cloud service could not be reached at ") +
                               QString::fromStdString(sync::api().config().api_base) + QStringLiteral(".")};
        }
        if (!r.ok) return {false, kFailed};

        const sync::Credentials before = sync::credentials().current();
        // A first sign-in has no earlier company and never wipes: "" to "B" and "A" to "A" give
        // false, "A" to "B" gives true.
        const bool switched = !before.company_id.empty() && before.company_id != r.company_id;
        store::DbPtr db;
        if (switched) {
            db = store::get_db();
            // Asked before run_exclusive is entered, so the engine is not held back while the user
            // makes up their mind.
            if (may_wipe && !may_wipe(*db))
                return {false, QStringLiteral("Sign-in cancelled: the unsent changes are kept.")};
        }

        const sync::Credentials c = sync::credentials_from_login(r, user, pass);
        bool ok = false;
        // A pull between the wipe and the new credentials would bring the
        // earlier company's rows back under the new one.
        auto work = [&] {
            std::string error;
            // On a failed wipe ok stays false and the save is skipped, so the earlier company's
            // rows keep the earlier credentials.
            if (switched && !store::account_switch_wipe(*db, &error)) {
                sync::log_line("[Sync] account switch wipe failed: " + error);
                return;
            }
            ok = sync::credentials().save(c);
        };
        // work captures locals by reference and ok is read right after, so run_exclusive must have
        // finished it by the time it returns.
        if (engine)
            engine->run_exclusive(work);
        else
            work();
        if (!ok) return {false, kFailed};
        return {true, QString()};
    } catch (const std::exception&) {
        return {false, kFailed};
    }
}

LoginForm::LoginForm(QMainWindow& win) : QWidget(&win), win_(win) {
    setObjectName(QStringLiteral("_login_form"));
    win_.setWindowTitle(QStringLiteral("Velmora Smog — Sign In"));
    win_.setFixedSize(400, 310);
    // Either lookup may give no screen; the window is then left where the system puts it.
    QScreen* scr = win_.screen() ? win_.screen() : QGuiApplication::primaryScreen();
    if (scr) {
        const QRect g = scr->geometry();
        // 200 and 155 are half of the fixed 400 by 310. On a 1920 by 1080 screen at 0,0 this gives
        // 760,385; g.x() and g.y() carry the offset of a further screen.
        win_.move(g.x() + g.width() / 2 - 200, g.y() + g.height() / 2 - 155);
    }

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(24, 24, 24, 24);
    v->setSpacing(0);
    // The window keeps its fixed size: the gaps give way to a message of
    // several lines, so that every line of it shows.
    auto gap = [v](int px) {
        // Preferred allows a spacer to shrink below px, down to nothing, where a Fixed one would
        // hold its height.
        v->addSpacerItem(new QSpacerItem(0, px, QSizePolicy::Minimum, QSizePolicy::Preferred));
    };

    auto* title = new QLabel(QStringLiteral("Velmora Smog"), this);
    title->setObjectName(QStringLiteral("_login_title"));
    QFont tf(QStringLiteral("Segoe UI"), 16, QFont::Bold);
    title->setFont(tf);
    title->setAlignment(Qt::AlignHCenter);
    v->addWidget(title);
    gap(4);

    auto* sub = new QLabel(QStringLiteral("Sign in to continue"), this);
    sub->setObjectName(QStringLiteral("_login_subtitle"));
    sub->setFont(QFont(QStringLiteral("Segoe UI"), 10));
    sub->setAlignment(Qt::AlignHCenter);
    v->addWidget(sub);
    gap(20);

    v->addWidget(new QLabel(QStringLiteral("Username:"), this));
    user_ = new QLineEdit(this);
    user_->setObjectName(QStringLiteral("_login_user"));
    user_->setMinimumWidth(user_->fontMetrics().averageCharWidth() * 36);
    v->addWidget(user_);
    gap(10);

    v->addWidget(new QLabel(QStringLiteral("Password:"), this));
    auto* prow = new QHBoxLayout;
    prow->setSpacing(4);
    pass_ = new QLineEdit(this);
    pass_->setObjectName(QStringLiteral("_login_pass"));
    pass_->setEchoMode(QLineEdit::Password);
    prow->addWidget(pass_, 1);
    eye_ = new QPushButton(QStringLiteral("👁"), this);
    eye_->setObjectName(QStringLiteral("_login_eye"));
    eye_->setFlat(true);
    // A click on the eye leaves the cursor in the entry being typed in, and Tab passes the button
    // by.
    eye_->setFocusPolicy(Qt::NoFocus);
    eye_->setFixedWidth(eye_->fontMetrics().averageCharWidth() * 3 + 12);
    prow->addWidget(eye_);
    v->addLayout(prow);

    msg_ = new QLabel(this);
    msg_->setObjectName(QStringLiteral("_login_msg"));
    msg_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    msg_->setWordWrap(true);
    ui::set_role(msg_, "msg_error");
    v->addWidget(msg_);
    gap(10);

    auto* signin = new QPushButton(QStringLiteral("Sign In"), this);
    signin->setObjectName(QStringLiteral("_login_btn"));
    ui::set_role(signin, ui::ROLE_PRIMARY);
    v->addWidget(signin);
    gap(8);
    auto* exit = new QPushButton(QStringLiteral("Exit"), this);
    exit->setObjectName(QStringLiteral("_login_exit"));
    v->addWidget(exit);
    // Takes up the spare height, so the gaps keep their px while the message is empty.
    v->addStretch(1);
    // Only the gaps give way; no text is squeezed.
    for (QLabel* l : findChildren<QLabel*>())
        l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);

    connect(eye_, &QPushButton::clicked, this, [this] {
        pass_->setEchoMode(pass_->echoMode() == QLineEdit::Password ? QLineEdit::Normal
                                                                   : QLineEdit::Password);
    });
    connect(signin, &QPushButton::clicked, this, [this] { sign_in(); });
    connect(pass_, &QLineEdit::returnPressed, this, [this] { sign_in(); });
    // Return in the user name moves on to the password, as everywhere else.
    connect(user_, &QLineEdit::returnPressed, this, [this] { pass_->setFocus(); });
    connect(exit, &QPushButton::clicked, this, [this] { give_up(); });

    // The window now owns the form; show_login takes it back before deleting it.
    win_.setCentralWidget(this);
    win_.installEventFilter(this);

    // Credentials that cannot be read leave both fields empty instead of stopping the form. With a
    // stored user name alone, the cursor starts in the password.
    sync::Credentials c;
    try {
        c = sync::credentials().current();
    } catch (const std::exception&) {
    }
    user_->setText(QString::fromStdString(c.username));
    pass_->setText(QString::fromStdString(c.password));
    if (!c.username.empty()) {
        pass_->setFocus();
    } else {
        user_->setFocus();
    }
}

// win_ is a reference, so the window's object must still exist when the form goes.
LoginForm::~LoginForm() { win_.removeEventFilter(this); }

bool LoginForm::eventFilter(QObject* watched, QEvent* event) {
    // During an attempt give_up returns at once, yet the close request is still swallowed, so the
    // window stays open. Once the state has left Waiting, a close goes through as usual.
    if (watched == &win_ && event->type() == QEvent::Close && state_ == State::Waiting) {
        event->ignore();  // the window stays for start-up to destroy
        give_up();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void LoginForm::show_message(const QString& text, bool error) {
    msg_->setText(text);
    ui::set_role(msg_, error ? "msg_error" : "msg_info");
    // A message longer than the gaps can make room for gets a smaller font
    // rather than lines cut off.
    msg_->setFont(QFont());
    // Applies the new text's layout now; otherwise the loop would compare against the height from
    // before the change.
    if (layout()) layout()->activate();
    QFont f = msg_->font();
    // Stops at 7 points even if the text still does not fit: from 11 it tries 10, 9, 8 and 7. A
    // font sized in pixels reports -1 and is left alone.
    while (msg_->heightForWidth(msg_->width()) > msg_->height() && f.pointSize() > 7) {
        f.setPointSize(f.pointSize() - 1);
        msg_->setFont(f);
        layout()->activate();
    }
}

void LoginForm::sign_in() {
    if (state_ != State::Waiting || busy_) return;
    // Same trimming as in the free function, checked here first so that "Signing in..." does not
    // flash up for an empty field.
    if (user_->text().trimmed().isEmpty() || pass_->text().trimmed().isEmpty()) {
        show_message(QStringLiteral("Username and password required."), true);
        return;
    }
    show_message(QStringLiteral("Signing in..."), false);
    // Paints at once; an ordinary update would wait for the event loop, which this handler is
    // holding up.
    msg_->repaint();
    busy_ = true;
    // Another company signing in empties this computer: the earlier
    // company's queued changes get one push, and a question if some remain.
    sync::SyncEngine* engine = nullptr;
    // A std::logic_error here means there is no engine to hold back; the attempt then runs its
    // wipe and save directly.
    try {
        engine = &sync::SYNC();
    } catch (const std::logic_error&) {
    }
    // The qualifier is needed: inside the class the plain name finds the member, not the free
    // function.
    const SignInOutcome r = shell::sign_in(
        user_->text(), pass_->text(),
        [this, engine](store::Db& db) {
            return ui::push_before_wipe(this, engine, db, QStringLiteral("Switch Account"));
        },
        engine);
    busy_ = false;
    if (!r.ok) {
        show_message(r.message, true);
        return;
    }
    show_message(QString(), true);
    finish(State::SignedIn);
}

void LoginForm::give_up() {
    if (state_ != State::Waiting || busy_) return;
    finish(State::GaveUp);
}

// The state is set before the callback, so whoever it wakes reads the result. Both callers check
// for Waiting first, which keeps the callback to one run.
void LoginForm::finish(State s) {
    state_ = s;
    if (on_finished) on_finished();
}

bool show_login(QMainWindow& win) {
    sync::Credentials c;
    try {
        c = sync::credentials().current();
    } catch (const std::exception&) {
    }
    if (!c.username.empty() && !c.password.empty()) return true;

    // The form is a child of win and would be deleted with it; the QPointer turns null then, and
    // that counts as not signed in.
    QPointer<LoginForm> form = new LoginForm(win);
    QEventLoop loop;
    form->on_finished = [&loop] { loop.quit(); };

    // To the front and held above the others for a moment.
    win.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    win.show();
    win.raise();
    win.activateWindow();
    QPointer<QMainWindow> wp(&win);
    // Dropped on the native window: QWidget::setWindowFlag hides and shows a
    // visible window again, which takes the activation and the fields' focus.
    QTimer::singleShot(300, &win, [wp] {
        // A window already hidden by a quick sign-in must stay hidden, and the show() below would
        // bring it back.
        if (!wp || !wp->isVisible()) return;
        if (QWindow* w = wp->windowHandle()) {
            w->setFlag(Qt::WindowStaysOnTopHint, false);
        } else {
            wp->setWindowFlag(Qt::WindowStaysOnTopHint, false);
            wp->show();
        }
    });

    // A quit() sent before exec() has no effect, so entering the loop after the form has finished
    // would wait forever.
    if (form->state() == LoginForm::State::Waiting) loop.exec();
    const bool ok = form && form->state() == LoginForm::State::SignedIn;

    if (form) {
        // The callback refers to the local loop and must not outlive it.
        form->on_finished = nullptr;
        if (win.centralWidget() == form) win.takeCentralWidget();
        delete form;
    }
    // The timer clears the flag on the native window, so the widget's own copy can still be set
    // here.
    win.setWindowFlag(Qt::WindowStaysOnTopHint, false);
    // setFixedSize set both the minimum and the maximum; both have to be lifted.
    win.setMinimumSize(0, 0);
    win.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    return ok;
}

}  // namespace velmora::shell
