#pragma once
// The main window: the screens' Host (shared state, header bars, zoom), the
// screens built from the registry, the sync engine wiring and the close
// handler.
#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "store/db.h"
#include "sync/health.h"
#include "ui/screen.h"

class QLabel;
class QStackedWidget;
class QTimer;
class QDateTime;

namespace velmora::sync {
class SyncEngine;
}

namespace velmora::shell {

using ui::Screen;
struct UiSink;

// A screen builder that takes the program's own window (tests).
using ScreenFactory = std::function<Screen*(class App& app, QWidget* parent)>;

// The names of the seven screens, in build order.
extern const char* const kScreenNames[7];

// Registers `factory` in the screens' registry (ui::register_screen) for the
// window when it is an App; clear_screen_registry empties that registry.
void register_screen(const std::string& name, ScreenFactory factory);
void clear_screen_registry();

class App : public QMainWindow, public ui::Host {
public:
    // engine: the program's sync engine (not owned; may be nullptr in tests
    // that do not sync).
    explicit App(sync::SyncEngine* engine, QWidget* parent = nullptr);
    ~App() override;

    // Shared state.
    // The shared connection; throws once closed (logout, close), so late
    // work fails loudly instead of using a dangling connection.
    store::Db& db() override;
    // True once the close handler has run: posted work then does nothing.
    bool closed() const override { return closed_; }
    const std::string& inv_dir() const override { return inv_dir_; }
    bool is_master() const override { return _is_master; }
    int app_zoom() const { return _app_zoom; }
    QString sync_status_text() const { return _sync_status_var; }
    sync::SyncEngine* engine() override { return engine_; }

    // Screens.
    void show_screen(const std::string& name, const QVariantMap& kwargs = {}) override;
    Screen* screen(const std::string& name) const;   // nullptr when not built as a Screen
    QWidget* screen_frame(const std::string& name) const;
    std::string current_screen() const;

    // Header bar at the top of the given screen frame (its layout must be a
    // QVBoxLayout or empty); returns the bar.
    QWidget* make_header(QWidget* screen_frame) override;

    void _tick_clock();
    void _zoom_in();
    void _zoom_out();
    void _zoom_apply();

    // Sync wiring.
    void _on_sync();                 // any thread: posts _apply_sync
    void _apply_sync() override;     // interface thread
    void _apply_sync_changes(std::shared_ptr<const sync::PassChanges> changes) override;
    void _update_sync_status() override;  // Connected / Not connected, or the start-up pull's count
    // Events received so far by the start-up task's pull ("Pulling… N events").
    void _show_startup_progress(std::size_t received);
    void set_sync_status(const QString& text);
    // A label beside the header bars' that shows the same status text.
    void track_status_label(QLabel* label) override;
    // The engine's last health, in every header's label beside the status.
    void set_sync_health(const sync::SyncHealth& h);
    const sync::SyncHealth& sync_health() const { return sync_health_; }
    std::vector<QLabel*> health_labels() const;

    // Close handler (also run by closeEvent).
    void _on_close();
    // Runs at the end of _on_close (the program quits its event loop).
    std::function<void()> on_closed;
    void bring_to_front();
    void set_topmost(bool on);

    // Closes the shared connection early (logout); db() must not be used after.
    void close_db() override;
    void close_window() override { close(); }

    // Refills the document list (and the customers list for refresh_list);
    // nothing while those screens are not built.
    void refresh_doc_list() override;
    void refresh_list() override;

    // Start-up step 7: window_state / window_geometry, else maximised. A
    // stored geometry is fitted to the available area of its screen.
    void restore_window_state();
    static QRect fit_to_screen(int x, int y, int w, int h);

    // The clock text of the header bars for a local time.
    static QString format_clock(const QDateTime& t);
    // Every header's date-and-time label and sync-status label, in build order.
    std::vector<QLabel*> clock_labels() const;
    std::vector<QLabel*> status_labels() const;

    // Runs the start-up synchronisation on its own thread (scheduled 800 ms
    // after construction).
    void start_startup_sync();
    // Waits for the start-up task and for each screen's threads.
    void wait_background() override;

protected:
    void closeEvent(class QCloseEvent* e) override;

private:
    void build_screens();

    sync::SyncEngine* engine_;
    store::DbPtr db_;
    std::string inv_dir_;
    QString _sync_status_var = QStringLiteral("Checking...");
    int _app_zoom = 11;
    bool _is_master = false;
    QStackedWidget* container_ = nullptr;
    std::map<std::string, QWidget*> _screens;
    std::vector<QPointer<QLabel>> _hdr_dt_labels;
    std::vector<QPointer<QLabel>> _hdr_status_labels;
    std::vector<QPointer<QLabel>> _hdr_health_labels;
    sync::SyncHealth sync_health_;
    void show_health(QLabel* label) const;
    std::vector<QPointer<QLabel>> _extra_status_labels;
    std::string current_;
    bool closed_ = false;
    bool in_close_event_ = false;
    QTimer* clock_timer_ = nullptr;
    // Shared with posted work and the engine's callback: null once App is gone.
    std::shared_ptr<UiSink> sink_;
    std::thread startup_thread_;
    // Set while the start-up task runs, once its pull has reported a page.
    std::optional<std::size_t> startup_progress_;
};

}  // namespace velmora::shell
