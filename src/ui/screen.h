#pragma once
// Base of the seven screens, what a screen may ask of the program (`Host`),
// and the registry of screen builders. A screen is built once at start; its
// show hook reloads what it shows.
#include <QStringList>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <string>

#include "store/db.h"

class QLabel;

namespace velmora::sync {
class SyncEngine;
struct PassChanges;
}

namespace velmora::ui {

// The program as the screens see it: its database, its folders, the other
// screens by name and the header bars. The main window implements it.
class Host {
public:
    virtual ~Host() = default;

    // The shared connection; throws once closed (logout, close), so late
    // work fails loudly instead of using a dangling connection.
    virtual store::Db& db() = 0;
    // True once the window's close handler has run: posted work then does
    // nothing.
    virtual bool closed() const = 0;
    virtual const std::string& inv_dir() const = 0;
    virtual bool is_master() const = 0;
    // The program's sync engine; nullptr where nothing syncs (tests).
    virtual sync::SyncEngine* engine() = 0;

    virtual void show_screen(const std::string& name, const QVariantMap& kwargs = {}) = 0;
    // Header bar at the top of the given screen frame (its layout must be a
    // QVBoxLayout or empty); returns the bar.
    virtual QWidget* make_header(QWidget* screen_frame) = 0;

    virtual void _update_sync_status() = 0;
    // What a finished pull asks of the open lists (interface thread): with
    // no changes named, every list reads its rows again, keeping the
    // clerk's place.
    virtual void _apply_sync() = 0;
    virtual void _apply_sync_changes(std::shared_ptr<const sync::PassChanges> changes) = 0;
    // A label beside the header bars' that shows the same status text.
    virtual void track_status_label(QLabel* label) = 0;
    // Refills the document list (and the customers list for refresh_list).
    virtual void refresh_doc_list() = 0;
    virtual void refresh_list() = 0;
    // Waits for the program's background work: the start-up task and every
    // screen's own passes (Screen::wait_background).
    virtual void wait_background() = 0;
    // Closes the shared connection early (logout); db() must not be used after.
    virtual void close_db() = 0;
    // Closes the main window (and so ends this run of the program).
    virtual void close_window() = 0;

    // State shared between the screens.
    std::string _editing_id;
    QStringList _acct_names;
    int _acct_index = 0;
};

class Screen : public QWidget {
public:
    Screen(Host& app, QWidget* parent = nullptr) : QWidget(parent), app_(app) {}
    // Called by show_screen with its keyword arguments.
    virtual void on_show(const QVariantMap& kwargs) { Q_UNUSED(kwargs); }
    // Called by _apply_sync (after a pull changed something) on every
    // screen; the lists reload their rows, the settings its price list.
    virtual void refresh() {}
    // A refresh the sync asks for, with what its pass changed (nullptr: not
    // known). Lists apply just those rows and keep the clerk's place; the
    // rest refresh.
    virtual void refresh_for_sync(const std::shared_ptr<const sync::PassChanges>& changes) {
        Q_UNUSED(changes);
        refresh();
    }
    // The document list gives its current column widths (column id to
    // pixels), saved as dl_col_widths when the window closes; other screens
    // give nothing.
    virtual std::optional<nlohmann::ordered_json> column_widths() const { return std::nullopt; }
    // Waits for the threads this screen started (a save's sync, a customer
    // edit's, a re-pull). Sign-out needs them ended before it wipes: a pass
    // still under way would bring the company's rows back.
    virtual void wait_background() {}

protected:
    Host& app_;
};

// A screen builder: makes the screen's widget (which must call
// app.make_header(frame) first).
using ScreenFactory = std::function<Screen*(Host& app, QWidget* parent)>;

// Registered before the main window is built (by the executable and the GUI
// tests); a name without a builder gets an empty frame with its header bar.
void register_screen(const std::string& name, ScreenFactory factory);
void clear_screen_registry();
// The builder registered for `name`; empty when there is none.
ScreenFactory screen_factory(const std::string& name);

}  // namespace velmora::ui
