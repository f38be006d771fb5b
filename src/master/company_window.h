#pragma once
// A company's own window: account data, the operator's note, the monthly
// billing, and the administrative actions.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

#include "master/master_data.h"
#include "sync/master_client.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QVBoxLayout;

namespace velmora::master {

class MasterTableModel;

class CompanyWindow final : public QWidget {
    Q_OBJECT

public:
    // A snapshot of `company`; `refresh_dashboard` runs after the actions
    // that change the list. Starts loading the monthly figures.
    CompanyWindow(sync::MasterCompany company, QWidget* parent,
                  std::function<void()> refresh_dashboard);

    void save_notes();
    void reset_password();
    void toggle_suspended();
    void delete_company();
    // Opens the documents window once they have arrived.
    void view_invoices();

    const sync::MasterCompany& company() const { return company_; }
    bool billing_shown() const { return billing_shown_; }
    // The window of the last "View Invoices" that opened one.
    QWidget* invoices_window() const;

private:
    void show_billing(const Billing& b, const std::vector<sync::MonthlyEntry>& monthly,
                      const std::string& current_month);
    void show_billing_failure(const std::string& error);
    // `action` runs off the interface thread with `button` disabled;
    // `done` gets its result.
    template <class Work, class Done>
    void send(QPushButton* button, Work work, Done done);

    sync::MasterCompany company_;
    std::function<void()> refresh_dashboard_;
    bool suspend_action_ = true;  // "suspend" for a company that is not suspended
    bool billing_shown_ = false;

    QLineEdit* notes_ = nullptr;
    QPushButton* save_btn_ = nullptr;
    QPushButton* view_btn_ = nullptr;
    QPushButton* reset_btn_ = nullptr;
    QPushButton* suspend_btn_ = nullptr;
    QPushButton* delete_btn_ = nullptr;
    QGroupBox* billing_card_ = nullptr;
    QVBoxLayout* billing_box_ = nullptr;
    QLabel* loading_ = nullptr;
    MasterTableModel* monthly_model_ = nullptr;
    QTableView* monthly_table_ = nullptr;
    QPointer<QWidget> invoices_window_;
};

// The documents of one company as received.
class InvoicesWindow final : public QWidget {
    Q_OBJECT

public:
    InvoicesWindow(const std::string& shown_name, const std::vector<sync::MasterInvoice>& invoices,
                   QWidget* parent);
    QTableView* table() const { return table_; }

private:
    QTableView* table_ = nullptr;
};

}  // namespace velmora::master
