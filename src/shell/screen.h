#pragma once
// Base of the seven screens. A screen is built once at start; its show hook
// reloads what it shows.
#include <QVariantMap>
#include <QWidget>
#include <nlohmann/json.hpp>
#include <optional>

namespace velmora::shell {

class App;

class Screen : public QWidget {
public:
    Screen(App& app, QWidget* parent = nullptr) : QWidget(parent), app_(app) {}
    // Called by App::show_screen with its keyword arguments.
    virtual void on_show(const QVariantMap& kwargs) { Q_UNUSED(kwargs); }
    // Called by App::apply_sync (after a pull changed something); the document
    // list and the customers screen reload their rows.
    virtual void refresh() {}
    // The document list gives its current column widths (column id to
    // pixels), saved as dl_col_widths when the window closes; other screens
    // give nothing.
    virtual std::optional<nlohmann::ordered_json> column_widths() const { return std::nullopt; }

protected:
    App& app_;
};

}  // namespace velmora::shell
