#pragma once
// GUI test harness for every screen's tests (target velmora_gui_harness,
// folder tests/shell/harness; #include "gui_harness.h").
//
// Linking velmora_gui_harness gives the test binary its main(): one
// QApplication on the offscreen platform, then GoogleTest.
//
// Fixture velmora::testing::GuiTest (derive your fixture from it):
//   SetUp   - a fresh temporary folder; APPDATA, LOCALAPPDATA, TEMP and HOME
//             point into it; deployment values reloaded without a master
//             user; local.db created and migrated; credentials in
//             <APPDATA>/VelmoraDesktop/creds.json with an in-memory secret
//             store; a cloud client for api_base() (no server unless the
//             test starts one); ScriptedDialogs and a FixedClock
//             (2024-03-05 14:07 local) installed; the screen registry
//             emptied.
//   TearDown- closes and deletes the App, stops the engine, restores the
//             seams, removes the folder.
//   data_dir(), db_path(), tmp()      the test's folders
//   open_db()                         a new connection to the test's local.db
//   creds()                           the test's sync::CredentialStore
//   store_credentials(c)              writes c (token, company, user, password)
//   set_api_base(url)                 client (and engine) talk to url
//   use_engine()                      make_app() then builds and starts a
//                                     SyncEngine on the test's database
//   set_engine_interval(ms)           the wait between the engine's passes
//                                     (default 10 s)
//   register(name, factory)           shell::register_screen before make_app
//   make_app()                        builds the App, shows it; returns it
//   app(), dialogs(), clock()         the pieces
//
// Free helpers:
//   find<T>(root, "_f_plate")         child by object name (nullptr if none)
//   must_find<T>(root, name)          same, fails the test when missing
//   type_text(widget, "abc")          key clicks into a widget (focus first)
//   set_text(line_edit, "abc")        replaces the text as typing would
//   press_key(widget, Qt::Key_Return) one key press and release
//   click(button)                     a left mouse click in its middle
//   process_events(ms)                runs the event loop for ms (0: pending)
//   wait_until(cond, ms)              runs the event loop until cond() holds;
//                                     false after ms
//   run_soon(fn, ms)                  runs fn from the event loop after ms:
//                                     drive a form that waits in its own
//                                     nested loop (show_login, modal dialogs)
//   expect_table_style(view)          the view looks and behaves as the
//                                     program's tables do: headings in the
//                                     primary colour, rows of the zoom's
//                                     height that the user cannot resize, no
//                                     grid or row numbers, read-only rows
//
// ScriptedDialogs records every call (kind, title, text, and for boxes the
// icon and for questions the default button) in calls() and answers from
// queues: queue_yes_no(bool), queue_text(optional<QString>),
// queue_file(QString); on_yes_no(fn) runs fn as each question is asked.
// Kinds: "error", "warning", "info", "yes_no" (both questions, told apart
// by icon), "text", "open_file", "save_file". An unanswered question fails
// the test and answers no / cancel.
//
// FakeCloud is a small stand-in service on a free loopback port: accounts
// for /v1/auth/login, empty pushes and pulls (or set_push_answer's and
// set_pull_answer's), an empty number map, the operator's clearing of a
// company's events; it counts the calls per path. hold(prefix) keeps the
// calls under a path waiting in the service until release(prefix): a pass
// caught in the middle of its work.
#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTableView>
#include <QString>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/secret_store.h"
#include "shell/app.h"
#include "ui/clock.h"
#include "ui/dialogs.h"
#include "store/db.h"
#include "sync/client.h"
#include "sync/credentials.h"
#include "sync/engine.h"

namespace httplib {
class Server;
struct Request;
}

namespace velmora::testing {

class ScriptedDialogs final : public ui::Dialogs {
public:
    struct Call {
        std::string kind;
        QString title;
        QString text;
        // The box's icon: "critical", "warning", "information"; for a yes_no
        // "question" or "warning". Empty for prompts and file dialogs.
        std::string icon;
        bool default_yes = false;  // yes_no: the button Return presses is Yes
    };

    void queue_yes_no(bool answer) { yes_no_.push_back(answer); }
    // Runs as each yes/no question is asked, before its answer: what the
    // program had done by then.
    void on_yes_no(std::function<void(const Call&)> fn) { on_yes_no_ = std::move(fn); }
    void queue_text(std::optional<QString> answer) { text_.push_back(std::move(answer)); }
    void queue_file(QString path) { files_.push_back(std::move(path)); }

    const std::vector<Call>& calls() const { return calls_; }
    void clear() { calls_.clear(); }
    // The calls of one kind, in order.
    std::vector<Call> calls_of(const std::string& kind) const;

    void error(QWidget*, const QString& title, const QString& text) override;
    void warning(QWidget*, const QString& title, const QString& text) override;
    void info(QWidget*, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget*, const QString& title, const QString& text, bool default_yes) override;
    bool ask_yes_no_warning(QWidget*, const QString& title, const QString& text) override;
    std::optional<QString> ask_text(QWidget*, const QString& title, const QString& label, bool masked,
                                    const QString& initial) override;
    QString open_file(QWidget*, const QString& title, const QString& filter) override;
    QString save_file(QWidget*, const QString& title, const QString& suggested,
                      const QString& filter) override;

private:
    bool answer_yes_no(const QString& title);

    std::vector<Call> calls_;
    std::function<void(const Call&)> on_yes_no_;
    std::deque<bool> yes_no_;
    std::deque<std::optional<QString>> text_;
    std::deque<QString> files_;
};

struct FakeAccount {
    std::string password;
    std::string company_id;
    std::string company_name;
    std::string token;
};

class FakeCloud {
public:
    FakeCloud();
    ~FakeCloud();
    void add_account(const std::string& username, FakeAccount a);
    // Every pull answers this (default: no events).
    void set_pull_answer(std::string json);
    // Every push answers this (default: 200 {"ok":true}).
    void set_push_answer(int status, std::string json);
    std::string base_url() const;  // http://127.0.0.1:<port>
    int calls(const std::string& path_prefix) const;
    int total_calls() const;

    // Calls whose path starts with `path_prefix` wait before they are
    // answered, from now until release(path_prefix) (or the destructor).
    void hold(const std::string& path_prefix);
    void release(const std::string& path_prefix);
    void release_all();
    // Waits until a call under a held `path_prefix` is waiting; false after
    // timeout_ms.
    bool wait_held(const std::string& path_prefix, int timeout_ms = 20000);

private:
    // Records the call, then waits while a hold covers its path.
    void arrive(const httplib::Request& req);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable held_cv_;
    std::map<std::string, FakeAccount> accounts_;
    std::vector<std::string> paths_;
    std::map<std::string, int> holds_;  // held prefix -> calls waiting on it
    std::string pull_answer_ = R"({"events":[]})";
    int push_status_ = 200;
    std::string push_answer_ = R"({"ok":true})";
};

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& tmp() const { return tmp_; }
    std::filesystem::path data_dir() const;
    std::filesystem::path db_path() const;
    store::DbPtr open_db() const;

    sync::CredentialStore& creds() { return *creds_; }
    void store_credentials(const sync::Credentials& c);
    void set_api_base(const std::string& url);
    void use_engine(bool on = true) { with_engine_ = on; }
    void set_engine_interval(std::chrono::milliseconds ms) { engine_interval_ = ms; }
    void register_screen(const std::string& name, shell::ScreenFactory f);

    shell::App& make_app();
    shell::App& app() { return *app_; }
    bool has_app() const { return app_ != nullptr; }
    // Deletes the App (after its close handler, if not run yet).
    void destroy_app();
    sync::SyncEngine* engine() { return engine_.get(); }
    ScriptedDialogs& dialogs() { return dialogs_; }
    ui::FixedClock& clock() { return *clock_; }

private:
    void rebuild_client();

    std::filesystem::path tmp_;
    std::string api_base_ = "http://127.0.0.1:9";  // discard port: nothing answers
    platform::MemorySecretStore secrets_;
    std::unique_ptr<sync::CredentialStore> creds_;
    std::unique_ptr<sync::ApiClient> client_;
    std::unique_ptr<sync::SyncEngine> engine_;
    std::unique_ptr<shell::App> app_;
    std::unique_ptr<ui::FixedClock> clock_;
    ScriptedDialogs dialogs_;
    bool with_engine_ = false;
    std::chrono::milliseconds engine_interval_ = sync::SYNC_INTERVAL;
};

template <class T = QWidget>
T* find(QWidget* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) {
        if (auto* t = qobject_cast<T*>(root)) return t;
    }
    return root->findChild<T*>(name);
}

template <class T = QWidget>
T* must_find(QWidget* root, const QString& name) {
    T* w = find<T>(root, name);
    EXPECT_NE(w, nullptr) << "no widget named " << name.toStdString();
    return w;
}

void type_text(QWidget* w, const QString& text);
void set_text(QLineEdit* w, const QString& text);
void press_key(QWidget* w, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier);
void click(QAbstractButton* b);
void process_events(int ms = 0);
bool wait_until(const std::function<bool()>& cond, int timeout_ms = 5000);
void run_soon(std::function<void()> fn, int delay_ms = 0);
void expect_table_style(QTableView* view);

}  // namespace velmora::testing
