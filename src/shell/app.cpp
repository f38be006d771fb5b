/*
 * Builds the seven screens into one stacked widget and serves them as their shared host for the
 * database, header bars, zoom and sync state. Construction loads settings first, then builds the
 * screens, starts the engine, shows the document list and schedules the start-up sync. Other
 * threads reach the window through closures that hold a shared sink, whose pointer is cleared on
 * close or destruction. Sync results fan out through _apply_sync_changes to the screens and then
 * to the status labels. Closing cuts the sink, stops the engine, saves the window state and drops
 * the database, in that order.
 */
#include "shell/app.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <climits>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "platform/deployment.h"
#include "platform/paths.h"
#include "ui/clock.h"
#include "shell/placeholder_screens.h"
#include "shell/sync_health.h"
#include "ui/screen.h"
#include "sync/services.h"
#include "ui/theme.h"
#include "ui/post.h"
#include "store/records.h"
#include "store/settings.h"
#include "sync/engine.h"
#include "sync/log.h"
#include "sync/tasks.h"

namespace velmora::shell {

// These strings are the keys of the builder registry and of _screens, so a builder registered
// under another name is not built. Sync refreshes follow this order too.
const char* const kScreenNames[7] = {"doc_list", "estimate_entry", "account_setup", "reports",
                                     "settings", "customers",      "master"};

namespace {

// Clamps whole numbers to 8..24 and falls back to 11 for other text: " 30 " gives 24, "3" gives 8,
// "12.5" gives 11.
int parse_zoom(const std::string& text) {
    const QString t = QString::fromStdString(text).trimmed();
    bool ok = false;
    const qlonglong v = t.toLongLong(&ok);
    if (ok) return v < 8 ? 8 : (v > 24 ? 24 : static_cast<int>(v));
    // A whole number too long for any integer is still only out of range.
    static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
    // A 25-digit number fails toLongLong but matches here, so its sign alone picks the limit.
    if (whole.match(t).hasMatch()) return t.startsWith(QLatin1Char('-')) ? 8 : 24;
    return 11;
}

}  // namespace

// Posted work reaches App through this: it runs on the interface thread,
// where App clears the pointer when it goes away.
struct UiSink {
    // A plain pointer without a lock, so posted closures must test and use it on the interface
    // thread only.
    App* app = nullptr;
};

// Adapts a builder that wants an App to the registry's ui::Host signature. For any other host the
// wrapper returns null, which build_screens treats like a missing builder.
void register_screen(const std::string& name, ScreenFactory factory) {
    if (!factory) {
        // An empty factory must stay empty in the registry. Wrapped in the lambda below it would
        // look callable and throw std::bad_function_call when used.
        ui::register_screen(name, {});
        return;
    }
    ui::register_screen(name, [f = std::move(factory)](ui::Host& host, QWidget* parent) -> Screen* {
        auto* app = dynamic_cast<App*>(&host);
        return app ? f(*app, parent) : nullptr;
    });
}

void clear_screen_registry() {
    ui::clear_screen_registry();
}

// The order counts: the database, zoom and _is_master are set before build_screens, because the
// builders receive this window and can read them.
App::App(sync::SyncEngine* engine, QWidget* parent)
    : QMainWindow(parent), engine_(engine), sink_(std::make_shared<UiSink>()) {
    sink_->app = this;
    setObjectName(QStringLiteral("root"));
    setWindowTitle(QStringLiteral("Velmora Smog"));

    db_ = store::get_db();
    inv_dir_ = platform::ensure_invoice_dir().string();

    _sync_status_var = QStringLiteral("Checking...");
    _editing_id.clear();
    _acct_names.clear();
    _acct_index = 0;

    _app_zoom = parse_zoom(store::get_setting(*db_, "app_zoom", "11"));

    // The deployment names the operator's account; the setting is what the
    // screens read.
    const std::string deployed_master = platform::deployment().master_username;
    // Written only when it differs, and before the read below, so _is_master is judged against the
    // deployed name on this same start.
    if (!deployed_master.empty() &&
        store::get_setting(*db_, "master_username") != deployed_master) {
        store::set_setting(*db_, "master_username", deployed_master);
    }
    const std::string master = store::get_setting(*db_, "master_username");
    const std::string user = sync::credentials().current().username;
    // Without the empty test, no configured master and no signed-in user would compare equal and
    // grant the role.
    _is_master = !master.empty() && user == master;

    if (auto* qapp = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        ui::apply_theme(*qapp, _app_zoom);
    }

    build_screens();
    // Runs after build_screens because it walks existing widgets. It also saves the parsed value,
    // so a stored "99" is replaced by 24.
    _zoom_apply();
    _update_sync_status();

    if (engine_) {
        // The engine's callbacks hold the sink weakly and so do not prolong its life. A posted
        // closure holds it strongly, so the sink outlives the window for as long as the closure is
        // queued.
        std::weak_ptr<UiSink> weak = sink_;
        engine_->set_on_changes([weak](std::shared_ptr<const sync::PassChanges> changes) {
            if (auto sink = weak.lock()) {
                ui::post_to_ui([sink, changes = std::move(changes)] {
                    if (sink->app) sink->app->_apply_sync_changes(changes);
                });
            }
        });
        // Results of the steps on whichever thread ran them; the labels
        // change on this one, from the engine's latest (two steps' posts
        // may arrive in either order).
        engine_->set_on_health([weak](const sync::SyncHealth&) {
            if (auto sink = weak.lock()) {
                ui::post_to_ui([sink] {
                    if (sink->app && sink->app->engine())
                        sink->app->set_sync_health(sink->app->engine()->health());
                });
            }
        });
        // Started after both callbacks are set, so that the first pass cannot report before anyone
        // listens.
        engine_->start();
    }

    show_screen("doc_list");

    // The timer fires from the event loop, after the constructor has returned. Passing this as
    // context drops the call if the window is destroyed within the 800 ms.
    QTimer::singleShot(800, this, [this] { start_startup_sync(); });
}

// The pointer is cleared before the wait, so results posted meanwhile find no window. The join is
// required: destroying a joinable std::thread ends the program. The frames in _screens are still
// alive here, as the base class deletes child widgets after this body.
App::~App() {
    sink_->app = nullptr;
    if (engine_) {
        engine_->set_on_change(nullptr);
        engine_->set_on_health(nullptr);
    }
    wait_background();
}

store::Db& App::db() {
    if (!db_) throw std::logic_error("the window's database connection is closed");
    return *db_;
}

// A missing builder and one that returns null both lead to a fallback frame, so each name in
// kScreenNames ends up in _screens with a non-null widget and show_screen can use it unchecked.
void App::build_screens() {
    container_ = new QStackedWidget(this);
    container_->setObjectName(QStringLiteral("screen_container"));
    container_->setAutoFillBackground(true);
    setCentralWidget(container_);

    for (const char* name : kScreenNames) {
        QWidget* frame = nullptr;
        if (auto factory = ui::screen_factory(name)) frame = factory(*this, container_);
        if (!frame) {
            if (std::string(name) == "doc_list") {
                frame = new DocListFrame(*this, container_);
            } else {
                frame = new EmptyScreen(*this, name, container_);
            }
        }
        if (frame->objectName().isEmpty()) frame->setObjectName(QLatin1String(name));
        frame->setProperty("role", QStringLiteral("screen"));
        // A plain QWidget subclass does not paint a style sheet background without this attribute.
        frame->setAttribute(Qt::WA_StyledBackground, true);
        container_->addWidget(frame);
        _screens[name] = frame;
    }

    clock_timer_ = new QTimer(this);
    clock_timer_->setInterval(1000);
    connect(clock_timer_, &QTimer::timeout, this, [this] { _tick_clock(); });
    _tick_clock();
    clock_timer_->start();
}

// Fills the new labels from the current status, health and clock, so a bar made late agrees with
// the older ones, then records them for later updates.
QWidget* App::make_header(QWidget* screen_frame) {
    auto* bar = new QFrame(screen_frame);
    bar->setObjectName(QStringLiteral("_hdr"));
    bar->setProperty("role", QStringLiteral("header"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 4, 12, 4);
    row->setSpacing(0);

    std::string name;
    // A failed settings read must not cost the screen its bar. The name then stays empty and takes
    // the same default as one made of blanks.
    try {
        name = store::json_text(store::get_business_settings(*db_), "name", "VELMORA SMOG");
    } catch (const std::exception&) {
    }
    if (store::trim(name).empty()) name = "VELMORA SMOG";
    auto* title = new QLabel(QString::fromStdString(name).toUpper(), bar);
    title->setObjectName(QStringLiteral("_hdr_title"));
    title->setProperty("role", QStringLiteral("header_title"));
    row->addWidget(title);
    row->addStretch(1);

    auto* zoom_out = new QPushButton(QStringLiteral("A\u2212"), bar);
    zoom_out->setObjectName(QStringLiteral("_hdr_zoom_out"));
    zoom_out->setProperty("role", QStringLiteral("zoom"));
    zoom_out->setFlat(true);
    zoom_out->setFocusPolicy(Qt::NoFocus);
    auto* zoom_in = new QPushButton(QStringLiteral("A+"), bar);
    zoom_in->setObjectName(QStringLiteral("_hdr_zoom_in"));
    zoom_in->setProperty("role", QStringLiteral("zoom"));
    zoom_in->setFlat(true);
    zoom_in->setFocusPolicy(Qt::NoFocus);
    connect(zoom_out, &QPushButton::clicked, this, [this] { _zoom_out(); });
    connect(zoom_in, &QPushButton::clicked, this, [this] { _zoom_in(); });
    // Each widget keeps its own margins on both sides; neighbouring margins
    // add up (A- 4 on its left, A+ 1 on its right, clock 8, status 12).
    row->addSpacing(4);
    row->addWidget(zoom_out);
    row->addWidget(zoom_in);
    row->addSpacing(1);

    auto* dt = new QLabel(bar);
    dt->setObjectName(QStringLiteral("_hdr_dt"));
    dt->setProperty("role", QStringLiteral("header_clock"));
    row->addSpacing(8);
    row->addWidget(dt);
    row->addSpacing(8);

    auto* status = new QLabel(_sync_status_var, bar);
    status->setObjectName(QStringLiteral("_hdr_status"));
    status->setProperty("role", QStringLiteral("header_status"));
    row->addSpacing(12);
    row->addWidget(status);

    // Its margin instead of a spacing: hidden, it takes no room at all.
    auto* health = new QLabel(bar);
    health->setObjectName(QStringLiteral("_hdr_sync_health"));
    health->setProperty("role", QStringLiteral("header_health"));
    health->setContentsMargins(12, 0, 0, 0);
    row->addWidget(health);
    show_health(health);

    // Entries are added but not removed. QPointer turns null when Qt deletes a label, so loops
    // over these lists must test each entry.
    _hdr_dt_labels.emplace_back(dt);
    _hdr_status_labels.emplace_back(status);
    _hdr_health_labels.emplace_back(health);
    dt->setText(format_clock(ui::clock().now()));

    // In an existing vertical layout the bar goes above what the screen has already added. A frame
    // without a layout gets one with no margins, so the bar reaches its edges.
    if (auto* v = qobject_cast<QVBoxLayout*>(screen_frame->layout())) {
        v->insertWidget(0, bar);
    } else if (!screen_frame->layout()) {
        auto* nv = new QVBoxLayout(screen_frame);
        nv->setContentsMargins(0, 0, 0, 0);
        nv->setSpacing(0);
        nv->addWidget(bar);
    }
    return bar;
}

QString App::format_clock(const QDateTime& t) {
    // English weekday and AM/PM whatever the user's locale.
    static const QLocale en(QLocale::English, QLocale::UnitedStates);
    // With AP in the pattern hh counts in twelve hours: 14:07 reads 02:07 PM and 00:30 reads 12:30
    // AM.
    return en.toString(t, QStringLiteral("ddd, MM/dd/yyyy  hh:mm AP"));
}

void App::_tick_clock() {
    const QString text = format_clock(ui::clock().now());
    for (auto& label : _hdr_dt_labels) {
        if (label) label->setText(text);  // a label that is gone is skipped
    }
}

// Returns raw pointers that, unlike the stored QPointers, do not turn null, so callers should not
// keep them beyond the labels' life.
std::vector<QLabel*> App::clock_labels() const {
    std::vector<QLabel*> out;
    for (const auto& l : _hdr_dt_labels)
        if (l) out.push_back(l.data());
    return out;
}

std::vector<QLabel*> App::status_labels() const {
    std::vector<QLabel*> out;
    for (const auto& l : _hdr_status_labels)
        if (l) out.push_back(l.data());
    return out;
}

// The limits match parse_zoom. At 24 it returns early, so no view is restyled and no setting
// written.
void App::_zoom_in() {
    if (_app_zoom >= 24) return;
    ++_app_zoom;
    _zoom_apply();
}

void App::_zoom_out() {
    if (_app_zoom <= 8) return;
    --_app_zoom;
    _zoom_apply();
}

// Restyles first and saves last. A failed save is only logged, so the new zoom still holds for
// this run, and after close_db the save is skipped.
void App::_zoom_apply() {
    if (auto* qapp = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        ui::apply_table_zoom(*qapp, _app_zoom);
        // Every table, also in hidden screens and open dialogs, at once.
        for (QWidget* w : QApplication::allWidgets()) {
            if (!ui::has_table_role(w)) continue;
            if (auto* view = qobject_cast<QAbstractItemView*>(w)) ui::apply_zoom_to_view(view, _app_zoom);
        }
    }
    if (db_) {
        try {
            store::set_setting(*db_, "app_zoom", static_cast<long long>(_app_zoom));
        } catch (const std::exception& e) {
            sync::log_line(std::string("[Zoom] could not save app_zoom: ") + e.what());
        }
    }
}

// An unknown name changes nothing. on_show comes last, so the screen is already the visible page
// and current_screen() already returns its name. A frame that is not a Screen is simply displayed.
void App::show_screen(const std::string& name, const QVariantMap& kwargs) {
    auto it = _screens.find(name);
    if (it == _screens.end()) return;
    container_->setCurrentWidget(it->second);  // the others stay built, only hidden
    current_ = name;
    if (auto* s = dynamic_cast<Screen*>(it->second)) s->on_show(kwargs);
}

Screen* App::screen(const std::string& name) const {
    auto it = _screens.find(name);
    return it == _screens.end() ? nullptr : dynamic_cast<Screen*>(it->second);
}

QWidget* App::screen_frame(const std::string& name) const {
    auto it = _screens.find(name);
    return it == _screens.end() ? nullptr : it->second;
}

std::string App::current_screen() const {
    return current_;
}

void App::refresh_doc_list() {
    if (Screen* s = screen("doc_list")) s->refresh();
}

void App::refresh_list() {
    refresh_doc_list();
    if (Screen* s = screen("customers")) s->refresh();
}

// Captures the sink rather than this, so the closure may run after the window has gone and then
// does nothing.
void App::_on_sync() {
    std::shared_ptr<UiSink> sink = sink_;
    ui::post_to_ui([sink] {
        if (sink->app) sink->app->_apply_sync();
    });
}

// Passes no change set, so each screen's refresh_for_sync must accept a null pointer.
void App::_apply_sync() { _apply_sync_changes(nullptr); }

void App::_apply_sync_changes(std::shared_ptr<const sync::PassChanges> changes) {
    Q_ASSERT(ui::on_ui_thread());
    // close_db can drop the connection while the window is still open, so closed_ alone is not
    // enough: a refresh that calls db() would throw.
    if (closed_ || !db_) return;
    // Each step on its own: one failing must not keep the others stale.
    for (const char* name : kScreenNames) {
        try {
            if (Screen* s = screen(name)) s->refresh_for_sync(changes);
        } catch (const std::exception& e) {
            sync::log_line(std::string("[Sync] ") + name + " refresh failed: " + e.what());
        }
    }
    try {
        _update_sync_status();
    } catch (const std::exception& e) {
        sync::log_line(std::string("[Sync] status update failed: ") + e.what());
    }
}

// The count is stored first because _update_sync_status reads it. Once set, even to 0, it keeps
// the pulling text until the start-up task's completion resets it.
void App::_show_startup_progress(std::size_t received) {
    if (closed_) return;
    startup_progress_ = received;
    _update_sync_status();
}

void App::_update_sync_status() {
    // The count takes precedence over the connection state, so an ordinary sync pass during the
    // pull does not overwrite it. 12345 is shown as "Pulling… 12,345 events".
    if (startup_progress_) {
        static const QLocale en(QLocale::English, QLocale::UnitedStates);
        set_sync_status(QStringLiteral("Pulling… %1 events")
                            .arg(en.toString(static_cast<qulonglong>(*startup_progress_))));
        return;
    }
    sync::Credentials c;
    try {
        c = sync::credentials().current();
    } catch (const std::exception&) {
        return;  // unreadable credentials leave the text as it was
    }
    // Connected means no more here than that the current credentials hold a token. How the sync
    // itself fares is shown by the health label.
    if (!c.token.empty()) {
        set_sync_status(QStringLiteral("✅ Connected  —  ") +
                        QString::fromStdString(c.company_name));
    } else {
        set_sync_status(QStringLiteral("⚠️  Not connected"));
    }
}

// The text is kept as well as shown, because make_header and track_status_label give it to labels
// created later.
void App::set_sync_status(const QString& text) {
    _sync_status_var = text;
    for (auto& l : _hdr_status_labels)
        if (l) l->setText(text);
    for (auto& l : _extra_status_labels)
        if (l) l->setText(text);
}

// Keeps a copy so that make_header can show the latest health in a bar built after this call.
void App::set_sync_health(const sync::SyncHealth& h) {
    Q_ASSERT(ui::on_ui_thread());
    sync_health_ = h;
    for (auto& l : _hdr_health_labels)
        if (l) show_health(l);
}

// Visibility follows the text: an empty one hides the label, and the next non-empty one brings it
// back.
void App::show_health(QLabel* label) const {
    const QString text = sync_health_text(sync_health_);
    label->setText(text);
    label->setToolTip(sync_health_tooltip(sync_health_));
    label->setVisible(!text.isEmpty());
}

std::vector<QLabel*> App::health_labels() const {
    std::vector<QLabel*> out;
    for (const auto& l : _hdr_health_labels)
        if (l) out.push_back(l.data());
    return out;
}

// Shows the current text at once instead of waiting for the next change. The label stays with its
// owner, who may delete it without telling this window.
void App::track_status_label(QLabel* label) {
    label->setText(_sync_status_var);
    _extra_status_labels.emplace_back(label);
}

void App::start_startup_sync() {
    // A finished thread stays joinable until it is joined, so a second call does nothing unless
    // wait_background has run in between.
    if (closed_ || !engine_ || startup_thread_.joinable()) return;
    sync::SyncEngine* engine = engine_;
    std::shared_ptr<UiSink> sink = sink_;
    // The thread uses a raw engine pointer, so the engine must live until wait_background has
    // joined it.
    startup_thread_ = std::thread([engine, sink] {
        sync::_startup_sync(
            *engine, [](std::function<void()> fn) { ui::post_to_ui(std::move(fn)); },
            [sink] {
                if (!sink->app) return;
                // Reset before the refresh, whose last step updates the status. Otherwise the
                // label would keep the final pull count instead of the connection state.
                sink->app->startup_progress_.reset();
                // Everything was pulled again: the lists read theirs off
                // this thread.
                auto all = std::make_shared<sync::PassChanges>();
                all->too_many = true;
                sink->app->_apply_sync_changes(std::move(all));
            },
            [sink](std::size_t received) {
                ui::post_to_ui([sink, received] {
                    if (sink->app) sink->app->_show_startup_progress(received);
                });
            });
    });
}

// Blocks the calling thread until the work ends. After the join the start-up thread is no longer
// joinable, so a repeated call passes over it.
void App::wait_background() {
    if (startup_thread_.joinable()) startup_thread_.join();
    for (const auto& [name, frame] : _screens)
        if (auto* s = dynamic_cast<Screen*>(frame)) s->wait_background();
}

// The top-left point picks the screen, and the primary one serves when no screen contains it, as
// after a monitor is unplugged. On an area of 1920x1040 at 0,0, a window of 800x600 at 1800,-50
// moves to 1120,0 and keeps its size.
QRect App::fit_to_screen(int x, int y, int w, int h) {
    QScreen* scr = QGuiApplication::screenAt(QPoint(x, y));
    if (!scr) scr = QGuiApplication::primaryScreen();
    if (!scr) return QRect(0, 0, std::min(w, 1280), std::min(h, 800));
    // In 64 bits: a stored position near the int limits must not overflow.
    const QRect avail = scr->availableGeometry();
    // Size is fitted before position. A width within the area keeps the upper bound for x from
    // falling below the lower one, which std::clamp requires; height and y work the same way.
    const long long fw = std::clamp<long long>(w, 1, avail.width());
    const long long fh = std::clamp<long long>(h, 1, avail.height());
    const long long fx = std::clamp<long long>(x, avail.left(), avail.left() + avail.width() - fw);
    const long long fy = std::clamp<long long>(y, avail.top(), avail.top() + avail.height() - fh);
    return QRect(static_cast<int>(fx), static_cast<int>(fy), static_cast<int>(fw), static_cast<int>(fh));
}

// The stored geometry is used only when the state is not "zoomed" and the text parses to a
// positive size; otherwise the window opens maximised. A window closed while minimised ("iconic")
// comes back at its normal size.
void App::restore_window_state() {
    try {
        const std::string state =
            db_ ? store::get_setting(*db_, "window_state", "zoomed") : "zoomed";
        const std::string geo = db_ ? store::get_setting(*db_, "window_geometry", "") : "";
        if (state == "zoomed" || geo.empty()) {
            showMaximized();
            return;
        }
        // Reads the form _on_close writes: width, height, x, y. The plus sign stays before a
        // negative position, so "1200x800+-30+45" means x -30 and y 45.
        static const QRegularExpression re(QStringLiteral(R"(^(\d+)x(\d+)\+(-?\d+)\+(-?\d+)$)"));
        const auto m = re.match(QString::fromStdString(geo).trimmed());
        if (!m.hasMatch()) {
            showMaximized();
            return;
        }
        // toInt gives 0 for digits that overflow an int, so an oversized width or height is caught
        // by the check below, while an oversized position becomes 0.
        const int w = m.captured(1).toInt(), h = m.captured(2).toInt();
        const int x = m.captured(3).toInt(), y = m.captured(4).toInt();
        if (w <= 0 || h <= 0) {
            showMaximized();
            return;
        }
        // The stored size is the inside of the window, the position its
        // frame's: the frame (when the window has one yet) must fit as well.
        const int dw = std::max(0, frameGeometry().width() - geometry().width());
        const int dh = std::max(0, frameGeometry().height() - geometry().height());
        // With a 16x39 frame, an inside of 1000x700 is fitted as 1016x739, and the frame is taken
        // off again for resize. Comparing against INT_MAX - dw avoids overflow in the addition.
        const QRect fitted = fit_to_screen(x, y, w > INT_MAX - dw ? INT_MAX : w + dw,
                                           h > INT_MAX - dh ? INT_MAX : h + dh);
        resize(std::max(1, fitted.width() - dw), std::max(1, fitted.height() - dh));
        move(fitted.topLeft());
        show();
    } catch (const std::exception&) {
        try {
            showMaximized();
        } catch (const std::exception&) {
            resize(1280, 800);
        }
    }
}

// On the native window: QWidget::setWindowFlag hides and re-shows a visible
// window, which drops its activation, and an inactive window's widgets get
// no focus events (no leave handlers on the entry form).
void App::set_topmost(bool on) {
    if (QWindow* w = windowHandle()) {
        w->setFlag(Qt::WindowStaysOnTopHint, on);
    } else {
        // Before the native window exists there is nothing to hide, and the flag takes effect when
        // that window is created.
        setWindowFlag(Qt::WindowStaysOnTopHint, on);
    }
}

// A system may refuse activateWindow to a program in the background, so the window is also kept on
// top for 300 ms and then released, letting other windows cover it again.
void App::bring_to_front() {
    if (closed_) return;  // the three start-up passes must not reopen it
    try {
        showMaximized();
        raise();
        activateWindow();
        set_topmost(true);
        showMaximized();
        activateWindow();
        QPointer<App> self(this);
        QTimer::singleShot(300, this, [self] {
            // A closed window can still exist as an object, so closed_ is tested besides the
            // pointer.
            if (!self || self->closed_) return;
            self->set_topmost(false);
        });
    } catch (const std::exception&) {
    }
}

// From here db() throws, and the members that test db_ skip their database work.
void App::close_db() {
    db_.reset();
}

// Reached directly or through closeEvent. closed_ is set first, so the nested call caused by
// close() returns at once. The settings must be saved before close_db.
void App::_on_close() {
    if (closed_) return;
    closed_ = true;
    // Work already posted finds the window gone; the engine posts no more.
    sink_->app = nullptr;
    if (engine_) {
        engine_->set_on_change(nullptr);
        engine_->set_on_health(nullptr);
        engine_->stop();  // not waited for
    }
    if (clock_timer_) clock_timer_->stop();

    if (db_) {
        try {
            const bool zoomed = isMaximized();
            const std::string state = zoomed ? "zoomed" : (isMinimized() ? "iconic" : "normal");
            store::set_setting(*db_, "window_state", state);
            // While maximised, the geometry is left as stored, so the last normal size and place
            // survive.
            if (!zoomed) {
                // normalGeometry gives the unminimised inside size, while pos() includes the
                // frame. restore_window_state relies on this pairing.
                const QRect g = normalGeometry().isValid() ? normalGeometry() : geometry();
                const QPoint p = pos();
                const std::string text = std::to_string(g.width()) + "x" +
                                         std::to_string(g.height()) + "+" + std::to_string(p.x()) +
                                         "+" + std::to_string(p.y());
                store::set_setting(*db_, "window_geometry", text);
            }
        } catch (const std::exception&) {
        }
        // A separate try, so that a failure to save the window state does not also lose the column
        // widths. If the screen reports none, the stored ones stay.
        try {
            if (Screen* dl = screen("doc_list")) {
                if (auto widths = dl->column_widths()) {
                    store::set_setting(*db_, "dl_col_widths", widths->dump());
                }
            }
        } catch (const std::exception&) {
        }
    }
    close_db();
    // Inside closeEvent Qt is already closing the window, so close() is called only when this
    // handler was entered directly.
    if (!in_close_event_) close();
    if (on_closed) on_closed();  // called directly: the window goes as well
}

// The flag tells _on_close that a close is under way. The event is then accepted without asking
// the screens.
void App::closeEvent(QCloseEvent* e) {
    in_close_event_ = true;
    _on_close();
    in_close_event_ = false;
    e->accept();
}

}  // namespace velmora::shell
