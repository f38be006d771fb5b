#pragma once
// The customers screen ("customers"): the searchable list, the edit dialog,
// the profile window and the deletion.
#include <QPointer>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backoffice/customers_model.h"
#include "ui/screen.h"

class QLineEdit;
class QTableView;

namespace velmora::shell {
class App;
}

namespace velmora::backoffice {

class CustomerEditDialog;
class CustomerProfileWindow;

class CustomersScreen final : public ui::Screen {
    Q_OBJECT

public:
    CustomersScreen(ui::Host& app, QWidget* parent = nullptr);
    ~CustomersScreen() override;

    void on_show(const QVariantMap& kwargs) override;
    void refresh() override;
    // Just the changed customers, keeping the clerk's place.
    void refresh_for_sync(const std::shared_ptr<const sync::PassChanges>& changes) override;

    void _on_show_customers();
    void _refresh_customers();
    // Each keystroke: the search over the rows already read.
    void apply_search();
    // Opened modal; nullptr with no selection or when the customer is gone.
    CustomerEditDialog* _edit_selected_customer();
    CustomerProfileWindow* _open_customer_profile();
    void _delete_selected_customer();

    QTableView* table() const { return table_; }
    CustomersModel* model() const { return model_; }
    QLineEdit* search_entry() const { return search_; }
    std::string selected_id() const;
    // Waits for the background syncs started by edits.
    void wait_background() override;

private:
    void start_sync_now();
    // Every customer read again on a worker with its own connection and
    // swapped in at once, keeping the clerk's place.
    void reload_in_background();
    void swap_in(std::vector<CustomerRow> rows, SearchIndex index);

    CustomersModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    QLineEdit* search_ = nullptr;
    std::mutex threads_mu_;
    std::vector<std::thread> threads_;
    // Bumped by every refresh: a worker's rows of an older one are dropped.
    int generation_ = 0;
    bool reloading_ = false;
    // Customers changed while the worker reads, applied again over its rows.
    std::vector<std::string> heard_while_reloading_;
};

}  // namespace velmora::backoffice
