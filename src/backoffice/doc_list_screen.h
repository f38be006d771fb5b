#pragma once
// The document list, the home screen ("doc_list").
#include <QPoint>
#include <QPointer>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backoffice/doc_list_model.h"
#include "ui/screen.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QTableView;

namespace velmora::shell {
class App;
}

namespace velmora::backoffice {

class DocListScreen final : public ui::Screen {
    Q_OBJECT

public:
    DocListScreen(ui::Host& app, QWidget* parent = nullptr);
    ~DocListScreen() override;

    // Screen hooks: showing runs _on_show_doc_list, a sync refresh
    // refresh_doc_list, and the close handler saves column_widths().
    void on_show(const QVariantMap& kwargs) override;
    void refresh() override;
    // Just the changed rows, keeping the clerk's place; a pass that changed
    // too many reads the list again on a worker thread.
    void refresh_for_sync(const std::shared_ptr<const sync::PassChanges>& changes) override;
    void wait_background() override;
    // A read on the worker is under way (its rows not yet shown).
    bool reloading() const { return reloading_; }
    std::optional<nlohmann::ordered_json> column_widths() const override;

    void _on_show_doc_list();
    // Reads the documents again (filter in the query) and applies the search.
    void refresh_doc_list();
    void refresh_list();
    // The search over the rows already read (each keystroke).
    void apply_search();

    void view_selected();
    void edit_selected();
    void new_estimate();
    void show_all();
    void _dl_delete_selected();
    void _do_logout();

    // The context menu for a point of the table's viewport; nullptr (and no
    // menu) over empty space. The menu is open (popup) when returned.
    QMenu* open_context_menu(const QPoint& viewport_pos);

    QTableView* table() const { return table_; }
    DocListModel* model() const { return model_; }
    QLineEdit* search_entry() const { return search_; }
    QComboBox* filter_box() const { return filter_; }
    QLabel* count_label() const { return count_; }
    // Document id of the first selected row; empty without a selection.
    std::string selected_id() const;

private:
    void after_fill();
    // What a refresh the clerk did not ask for does.
    void apply_changes(const sync::PassChanges& changes);
    void reload_keeping_place();
    // Every document of the filter, read on this thread; none when the read failed.
    std::optional<std::vector<DocListRow>> read_all_rows();
    void reload_in_background();
    void show_count();
    void apply_stored_widths();
    // The Customer column grows into width the other columns leave free.
    void fill_spare_width();

    DocListModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    QLineEdit* search_ = nullptr;
    QComboBox* filter_ = nullptr;
    QLabel* count_ = nullptr;
    QPointer<QMenu> menu_;
    // Bumped by every full refresh: a worker's rows of an older one are dropped.
    int generation_ = 0;
    bool reloading_ = false;
    // Changes heard while the worker reads, applied again over its rows.
    std::vector<std::shared_ptr<const sync::PassChanges>> heard_while_reloading_;
    std::mutex threads_mu_;
    std::vector<std::thread> threads_;
};

}  // namespace velmora::backoffice
