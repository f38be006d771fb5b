#pragma once
// The operator's dashboard ("master"): summary cards and the companies
// table over every shop of the service.
#include <QPointer>

#include <string>
#include <vector>

#include "master/master_model.h"
#include "ui/screen.h"
#include "sync/master_client.h"

class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QTableView;
class QWidget;

namespace velmora::master {

class CreateAccountDialog;

class MasterScreen final : public ui::Screen {
    Q_OBJECT

public:
    MasterScreen(ui::Host& app, QWidget* parent = nullptr);

    void on_show(const QVariantMap& kwargs) override;

    void _on_show_master();
    // Fetches the companies, then the revenue, off the interface thread and
    // renders both at once. Asked while one is out, it runs again after.
    void _master_refresh();
    void _master_render();
    static std::string _fmt_last_seen(const std::string& text);
    CreateAccountDialog* _master_create_account_dialog();
    // Opens the window of the selected company; nullptr when none.
    QWidget* _master_open_company();

    bool opened() const { return opened_; }
    bool refreshing() const { return refreshing_; }
    QTableView* table() const { return table_; }
    MasterTableModel* model() const { return model_; }
    QLineEdit* search_entry() const { return search_; }
    // The company object of a table row (the row map); nullptr out of range.
    const sync::MasterCompany* company_at(int row) const;

private:
    void user_refresh();
    void set_refreshing(bool on);
    void rebuild_cards();

    bool opened_ = false;
    bool refreshing_ = false;
    bool refresh_again_ = false;
    std::vector<sync::MasterCompany> companies_;  // as received; the row map
    sync::MasterStats stats_;
    sync::RevenueResult revenue_;

    QWidget* dashboard_ = nullptr;
    QLineEdit* search_ = nullptr;
    QPushButton* refresh_btn_ = nullptr;
    QPushButton* go_btn_ = nullptr;
    QPushButton* clear_btn_ = nullptr;
    QWidget* cards_box_ = nullptr;
    QHBoxLayout* cards_row_ = nullptr;
    QTableView* table_ = nullptr;
    MasterTableModel* model_ = nullptr;
};

}  // namespace velmora::master
