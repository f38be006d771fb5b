#pragma once
// The sign-in form shown on the still empty main window before App is built.
#include <QWidget>
#include <functional>
#include <string>

#include "store/db.h"

class QLabel;
class QLineEdit;
class QMainWindow;
class QPushButton;

namespace velmora::sync {
class SyncEngine;
}

namespace velmora::shell {

// What a sign-in attempt came to; `message` is the text the form shows.
struct SignInOutcome {
    bool ok = false;
    QString message;
};

// The whole attempt: checks the fields, calls the service, runs the
// account-switch wipe when another company signs in, stores the credentials.
// Uses sync::credentials() and sync::api(); the wipe runs on its own connection.
// `may_wipe`, when given, is asked with that connection before the wipe
// (queued changes would go with it); false ends the attempt, nothing changed.
// With `engine`, the wipe and the new credentials wait for its push or pull
// under way and keep its next one out until both are done.
SignInOutcome sign_in(const QString& username, const QString& password,
                      const std::function<bool(store::Db&)>& may_wipe = {},
                      sync::SyncEngine* engine = nullptr);

// The form itself. Built on `win`, which it sizes, titles and places; it
// catches the window's close request while it waits.
class LoginForm : public QWidget {
public:
    enum class State { Waiting, SignedIn, GaveUp };

    explicit LoginForm(QMainWindow& win);
    ~LoginForm() override;

    State state() const { return state_; }
    // Runs when the state leaves Waiting.
    std::function<void()> on_finished;

    void sign_in();   // the "Sign In" button and Return in the password entry
    void give_up();   // "Exit" and the window's close button

    QLineEdit* user_entry() const { return user_; }
    QLineEdit* password_entry() const { return pass_; }
    QLabel* message_label() const { return msg_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void finish(State s);
    void show_message(const QString& text, bool error);

    QMainWindow& win_;
    State state_ = State::Waiting;
    // Storing the password may wait in a nested loop (keyring prompt): no
    // second attempt and no giving up half-way meanwhile.
    bool busy_ = false;
    QLineEdit* user_ = nullptr;
    QLineEdit* pass_ = nullptr;
    QLabel* msg_ = nullptr;
    QPushButton* eye_ = nullptr;
};

// True when the program may go on, false when the user gave up. With a user
// name and a password stored it returns true at once, without a call.
// Otherwise it shows the form on `win` and waits in a local event loop; the
// form is removed before it returns and the window made resizable again.
bool show_login(QMainWindow& win);

}  // namespace velmora::shell
