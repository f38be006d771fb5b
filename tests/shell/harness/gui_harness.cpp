/*
 * Gives GUI tests a closed world: a temporary home directory and database, a fixed clock, scripted
 * dialog answers and an HTTP server on loopback. SetUp points the environment at the temporary
 * directory before it opens the store, credentials and client, and make_app then builds the window
 * on top of them. Dialog calls are recorded and answered from queues the test fills beforehand.
 * HTTP handlers run on server threads, so the state they share with the test sits behind one
 * mutex, and a condition variable lets a test freeze a request midway. TearDown takes things apart
 * from the window downwards, because the upper objects hold raw pointers to the lower ones.
 */
#include "gui_harness.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHeaderView>
#include <QImage>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/deployment.h"
#include "platform/paths.h"
#include "sync/services.h"
#include "ui/theme.h"

namespace velmora::testing {

// ---- ScriptedDialogs -------------------------------------------------------

std::vector<ScriptedDialogs::Call> ScriptedDialogs::calls_of(const std::string& kind) const {
    std::vector<Call> out;
    for (const auto& c : calls_)
        if (c.kind == kind) out.push_back(c);
    return out;
}

void ScriptedDialogs::error(QWidget*, const QString& title, const QString& text) {
    calls_.push_back({"error", title, text, "critical", false});
}
void ScriptedDialogs::warning(QWidget*, const QString& title, const QString& text) {
    calls_.push_back({"warning", title, text, "warning", false});
}
void ScriptedDialogs::info(QWidget*, const QString& title, const QString& text) {
    calls_.push_back({"info", title, text, "information", false});
}
bool ScriptedDialogs::ask_yes_no(QWidget*, const QString& title, const QString& text, bool default_yes) {
    calls_.push_back({"yes_no", title, text, "question", default_yes});
    // The hook runs after the call is recorded but before an answer is taken, so it can look at
    // the screen while the question is still open.
    if (on_yes_no_) on_yes_no_(calls_.back());
    return answer_yes_no(title);
}
bool ScriptedDialogs::ask_yes_no_warning(QWidget*, const QString& title, const QString& text) {
    // Shares the kind "yes_no" and the answer queue with ask_yes_no; only the recorded severity
    // tells the two apart. Answers must therefore be queued in the order the questions appear,
    // whichever form they take.
    calls_.push_back({"yes_no", title, text, "warning", false});
    if (on_yes_no_) on_yes_no_(calls_.back());
    return answer_yes_no(title);
}
bool ScriptedDialogs::answer_yes_no(const QString& title) {
    // An unscripted question fails the test but still returns "no", so the code under test carries
    // on instead of blocking on a dialog nobody will close.
    if (yes_no_.empty()) {
        ADD_FAILURE() << "unanswered yes/no question: " << title.toStdString();
        return false;
    }
    const bool a = yes_no_.front();
    yes_no_.pop_front();
    return a;
}
std::optional<QString> ScriptedDialogs::ask_text(QWidget*, const QString& title,
                                                 const QString& label, bool, const QString&) {
    calls_.push_back({"text", title, label, "", false});
    // With nothing queued the prompt is reported as a failure and returns nullopt, which is
    // distinct from an empty string.
    if (text_.empty()) {
        ADD_FAILURE() << "unanswered text prompt: " << title.toStdString();
        return std::nullopt;
    }
    auto a = text_.front();
    text_.pop_front();
    return a;
}
QString ScriptedDialogs::open_file(QWidget*, const QString& title, const QString& filter) {
    calls_.push_back({"open_file", title, filter, "", false});
    if (files_.empty()) {
        ADD_FAILURE() << "unanswered open-file dialog: " << title.toStdString();
        return {};
    }
    QString a = files_.front();
    files_.pop_front();
    return a;
}
QString ScriptedDialogs::save_file(QWidget*, const QString& title, const QString& suggested,
                                   const QString&) {
    calls_.push_back({"save_file", title, suggested, "", false});
    // Open and save dialogs draw on the same files_ queue. A test that opens one file and then
    // saves another must queue the two paths in that order.
    if (files_.empty()) {
        ADD_FAILURE() << "unanswered save-file dialog: " << title.toStdString();
        return {};
    }
    QString a = files_.front();
    files_.pop_front();
    return a;
}

// ---- FakeCloud -------------------------------------------------------------

FakeCloud::FakeCloud() : server_(std::make_unique<httplib::Server>()) {
    server_->Get("/v1/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
        // Must come before the lock: arrive takes mu_ itself, and std::mutex is not recursive, so
        // the reverse order would deadlock.
        arrive(req);
        const std::string user = req.get_header_value("x-username");
        const std::string pass = req.get_header_value("x-password");
        std::lock_guard<std::mutex> lock(mu_);
        auto it = accounts_.find(user);
        // An unknown user and a wrong password give the same 401 and body, so a client cannot tell
        // them apart.
        if (it == accounts_.end() || it->second.password != pass) {
            res.status = 401;
            res.set_content(R"({"success":false,"error":"invalid credentials"})", "application/json");
            return;
        }
        nlohmann::json j = {{"success", true},
                            {"token", it->second.token},
                            {"company_id", it->second.company_id},
                            {"company_name", it->second.company_name}};
        res.set_content(j.dump(), "application/json");
    });
    server_->Post("/v1/sync/push", [this](const httplib::Request& req, httplib::Response& res) {
        arrive(req);
        // The answer is read only after arrive returns. A test can hold a push, change the answer
        // with set_push_answer, release it, and the waiting request gets the new one.
        std::lock_guard<std::mutex> lock(mu_);
        res.status = push_status_;
        res.set_content(push_answer_, "application/json");
    });
    server_->Get(R"(/v1/sync/pull/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        arrive(req);
        std::lock_guard<std::mutex> lock(mu_);
        res.set_content(pull_answer_, "application/json");
    });
    server_->Get("/v1/invoice_numbers", [this](const httplib::Request& req, httplib::Response& res) {
        arrive(req);
        res.set_content(R"({"numbers":{}})", "application/json");
    });
    server_->Delete(R"(/v1/master/company/[^/]+/events)",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        arrive(req);
                        // The j delimiter is needed because the body contains a parenthesis
                        // followed by a quote, after "#8", which would end a plain raw string
                        // early.
                        res.set_content(R"j({"events_deleted":3,"invoice_sequence":"preserved (next #8)"})j",
                                        "application/json");
                    });
    // Binding happens here rather than on the thread, so port_ is known before anyone can ask for
    // base_url.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits for the listener to come up, for about a second at least (500 tries of 2 ms), then
    // goes on regardless.
    for (int i = 0; i < 500 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeCloud::~FakeCloud() {
    // Held handlers must be let go first; otherwise the join below could wait on one until its
    // 60-second limit runs out.
    release_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Records the request, then blocks the handler while some held prefix covers its path. The path is
// stored before the wait, so calls() already counts a request that is still frozen.
void FakeCloud::arrive(const httplib::Request& req) {
    std::unique_lock<std::mutex> lock(mu_);
    paths_.push_back(req.path);
    // Looked up afresh on each wake-up, because release erases the entry and an old iterator would
    // be invalid. If both "/v1/sync" and "/v1/sync/push" are held, releasing one leaves a push
    // blocked by the other.
    auto covering = [&] {
        for (auto& h : holds_)
            if (req.path.rfind(h.first, 0) == 0) return holds_.find(h.first);
        return holds_.end();
    };
    auto it = covering();
    if (it == holds_.end()) return;
    // Only the first covering prefix in the container's order gets the count, so with overlapping
    // holds wait_held may see the request under just one of them.
    ++it->second;
    held_cv_.notify_all();
    // Bounded, so that a test gone wrong fails instead of hanging.
    held_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return covering() == holds_.end(); });
}

void FakeCloud::hold(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    // Holding a prefix that is already held keeps its current count. Holding it again after a
    // release starts from zero.
    holds_.emplace(prefix, 0);
}

void FakeCloud::release(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    holds_.erase(prefix);
    held_cv_.notify_all();
}

void FakeCloud::release_all() {
    std::lock_guard<std::mutex> lock(mu_);
    holds_.clear();
    held_cv_.notify_all();
}

// Returns true once a request has been counted under this hold, false on timeout. The prefix must
// be the exact string given to hold, since it is looked up as a key and not matched against paths.
bool FakeCloud::wait_held(const std::string& prefix, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return held_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        auto it = holds_.find(prefix);
        return it != holds_.end() && it->second > 0;
    });
}

void FakeCloud::set_pull_answer(std::string json) {
    std::lock_guard<std::mutex> lock(mu_);
    pull_answer_ = std::move(json);
}
void FakeCloud::set_push_answer(int status, std::string json) {
    // Status and body change under one lock, so a push never gets the new status with the old
    // body.
    std::lock_guard<std::mutex> lock(mu_);
    push_status_ = status;
    push_answer_ = std::move(json);
}

void FakeCloud::add_account(const std::string& username, FakeAccount a) {
    std::lock_guard<std::mutex> lock(mu_);
    accounts_[username] = std::move(a);
}

std::string FakeCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Matches by prefix: "/v1/sync" counts pushes and pulls together, and an empty prefix counts
// everything recorded.
int FakeCloud::calls(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& p : paths_)
        if (p.rfind(prefix, 0) == 0) ++n;
    return n;
}

int FakeCloud::total_calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(paths_.size());
}

// ---- GuiTest ---------------------------------------------------------------

namespace {

std::filesystem::path base_temp() {
    // Resolved once and kept. SetUp later points TEMP into the test's own directory, which
    // TearDown deletes, so asking again in the next test could yield a path that no longer exists.
    static const std::filesystem::path base = std::filesystem::temp_directory_path();
    return base;
}

void set_env(const char* k, const std::filesystem::path& v) { ::setenv(k, v.c_str(), 1); }

}  // namespace

void GuiTest::SetUp() {
    std::string pattern = (base_temp() / "velmora-gui-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real directory name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
    for (const char* sub : {"appdata", "localappdata", "temp", "home"})
        std::filesystem::create_directories(tmp_ / sub);
    set_env("APPDATA", tmp_ / "appdata");
    set_env("LOCALAPPDATA", tmp_ / "localappdata");
    set_env("TEMP", tmp_ / "temp");
    set_env("HOME", tmp_ / "home");
    ::unsetenv("VELMORA_MASTER_USERNAME");
    ::unsetenv("VELMORA_API_BASE");
    // Public look-ups go to a closed loopback port unless a test starts its
    // own server: tests never reach outside this machine.
    ::setenv("VELMORA_ZIP_API_BASE", "http://127.0.0.1:9", 1);
    ::setenv("VELMORA_VPIC_API_BASE", "http://127.0.0.1:9", 1);
    platform::reload_deployment();

    platform::ensure_data_dir();
    store::init_db();
    store::migrate_db();

    creds_ = std::make_unique<sync::CredentialStore>(platform::creds_path(), secrets_);
    creds_->load();
    rebuild_client();

    // Given in local time, so the clock reads 14:07 on 5 March 2024 whatever the machine's time
    // zone.
    clock_ = std::make_unique<ui::FixedClock>(
        QDateTime(QDate(2024, 3, 5), QTime(14, 7, 0), Qt::LocalTime));
    ui::set_clock(clock_.get());
    ui::set_dialogs(&dialogs_);
    shell::clear_screen_registry();
}

void GuiTest::TearDown() {
    // The window goes first because it holds a raw pointer to the engine, and the engine in turn
    // was given a pointer to creds_.
    destroy_app();
    if (engine_) {
        engine_->stop();
        engine_->join();
        engine_.reset();
    }
    process_events();
    // Cleared before client_ and creds_ are destroyed, so the global services never point at freed
    // objects.
    sync::set_services(nullptr, nullptr);
    ui::set_dialogs(nullptr);
    ui::set_clock(nullptr);
    shell::clear_screen_registry();
    client_.reset();
    creds_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::filesystem::remove_all(tmp_, ec);
}

std::filesystem::path GuiTest::data_dir() const { return platform::data_dir(); }
std::filesystem::path GuiTest::db_path() const { return platform::db_path(); }
store::DbPtr GuiTest::open_db() const { return store::get_db(); }

void GuiTest::store_credentials(const sync::Credentials& c) { ASSERT_TRUE(creds_->save(c)); }

void GuiTest::rebuild_client() {
    sync::ApiConfig cfg;
    cfg.api_base = api_base_;
    client_ = std::make_unique<sync::ApiClient>(cfg, *creds_);
    // Services are registered as raw pointers, so every new client has to be registered again in
    // place of the destroyed one.
    sync::set_services(creds_.get(), client_.get());
}

void GuiTest::set_api_base(const std::string& url) {
    // Call this before make_app when the engine is in use: an engine copies the address when it is
    // built, and an existing one keeps the old address.
    api_base_ = url;
    rebuild_client();
}

void GuiTest::register_screen(const std::string& name, shell::ScreenFactory f) {
    shell::register_screen(name, std::move(f));
}

shell::App& GuiTest::make_app() {
    // The engine is built once and outlives destroy_app, so a test can close the window and open a
    // second one on the same engine. Without with_engine_ the window gets a null engine.
    if (with_engine_ && !engine_) {
        sync::EngineConfig cfg;
        cfg.db_path = db_path();
        cfg.api.api_base = api_base_;
        cfg.device_id = [](store::Db&) { return std::string("DESKTOP-TEST"); };
        cfg.credentials = creds_.get();
        cfg.interval = engine_interval_;
        engine_ = std::make_unique<sync::SyncEngine>(cfg);
    }
    app_ = std::make_unique<shell::App>(engine_.get());
    app_->resize(1280, 800);
    app_->show();
    process_events();
    return *app_;
}

void GuiTest::destroy_app() {
    // Returning early makes a second call harmless, so a test may close the window itself and
    // TearDown can still run.
    if (!app_) return;
    app_->_on_close();
    app_->wait_background();
    // Delivers events queued by the finished background work while the window still exists to
    // receive them.
    process_events();
    app_.reset();
}

// ---- helpers ---------------------------------------------------------------

void type_text(QWidget* w, const QString& text) {
    ASSERT_NE(w, nullptr);
    w->setFocus();
    QTest::keyClicks(w, text);
}

// Replaces the content by real key events, unlike type_text, which types at the cursor and keeps
// what is there. An empty text just clears the field.
void set_text(QLineEdit* w, const QString& text) {
    ASSERT_NE(w, nullptr);
    w->setFocus();
    w->selectAll();
    w->del();
    QTest::keyClicks(w, text);
}

void press_key(QWidget* w, Qt::Key key, Qt::KeyboardModifiers mods) {
    ASSERT_NE(w, nullptr);
    QTest::keyClick(w, key, mods);
}

void expect_table_style(QTableView* view) {
    ASSERT_NE(view, nullptr);
    const std::string name = view->objectName().toStdString();
    EXPECT_TRUE(ui::has_table_role(view)) << name;
    const QImage heading = view->horizontalHeader()->grab().toImage();
    ASSERT_FALSE(heading.isNull()) << name;
    // Samples a pixel near the left edge at mid-height to read the heading's background.
    // QColor::name gives lower-case hex, hence the toLower on the expected value.
    EXPECT_EQ(heading.pixelColor(3, heading.height() / 2).name(), QString::fromLatin1(ui::PRIMARY).toLower())
        << name << ": headings";
    EXPECT_FALSE(view->horizontalHeader()->highlightSections()) << name;
    EXPECT_TRUE(view->horizontalHeader()->defaultAlignment() & Qt::AlignLeft) << name;
    EXPECT_FALSE(view->verticalHeader()->isVisible()) << name << ": row numbers";
    EXPECT_EQ(view->verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed) << name;
    const int rows = ui::row_height_for_zoom(ui::current_table_zoom());
    for (int r = 0; r < view->model()->rowCount(); ++r) EXPECT_EQ(view->rowHeight(r), rows) << name << " row " << r;
    EXPECT_FALSE(view->showGrid()) << name;
    EXPECT_FALSE(view->wordWrap()) << name;
    EXPECT_EQ(view->editTriggers(), QAbstractItemView::NoEditTriggers) << name;
    EXPECT_EQ(view->selectionBehavior(), QAbstractItemView::SelectRows) << name;
}

void click(QAbstractButton* b) {
    ASSERT_NE(b, nullptr);
    // Qt ignores clicks on a disabled button, so without this check the test would fail later and
    // less clearly. The assertion leaves only this helper; the calling test continues.
    ASSERT_TRUE(b->isEnabled()) << "button is disabled: " << b->text().toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
}

void process_events(int ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (ms <= 0) return;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        // This call returns at once when nothing is pending, so the short sleep below keeps the
        // loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    // The condition is tested before the clock, so one that comes true during the last round of
    // events still counts. If it holds at the start, no events are processed at all.
    while (!cond()) {
        if (t.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void run_soon(std::function<void()> fn, int delay_ms) {
    // Schedule this before an action that blocks in a nested event loop, such as a modal dialog:
    // the timer fires inside that loop, where fn can act on the dialog.
    QTimer::singleShot(delay_ms, QCoreApplication::instance(), std::move(fn));
}

}  // namespace velmora::testing
