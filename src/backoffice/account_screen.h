#pragma once
// The fleet accounts screen ("account_setup"): one account at a time, its
// invoices, its balance and the payments against it.
#include <QPointer>
#include <QString>
#include <map>
#include <optional>
#include <vector>

#include "backoffice/account_data.h"
#include "backoffice/account_dialogs.h"
#include "ui/screen.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace velmora::backoffice {

class AccountScreen final : public ui::Screen {
    Q_OBJECT

public:
    AccountScreen(ui::Host& app, QWidget* parent = nullptr);

    // kwargs may name the account to show ("company_name").
    void on_show(const QVariantMap& kwargs) override;
    // Another computer's charges, payments or accounts: the shown account's
    // tables and balance follow; the form keeps what the clerk typed.
    void refresh() override;
    void _on_show_account_setup(const std::optional<QString>& company_name = std::nullopt);
    void _load_acct(const QString& name);
    void _clear_acct_form();
    void _nav_acct(const QString& direction);  // "first", "prev", "next", "last"
    void _find_acct_dialog();
    void _new_acct_action();
    void _save_acct_action();
    void _refresh_acct_invoices(const QString& name);
    void _acct_post_payment();

    // The form as an account (name trimmed and upper-cased).
    Account form_account() const;

    QLineEdit* field(const char* key) const { return fields_.at(key); }
    QLineEdit* position_entry() const { return pos_; }
    QComboBox* status_box() const { return status_; }
    QCheckBox* tax_exempt_box() const { return tax_exempt_; }
    QCheckBox* require_po_box() const { return require_po_; }
    QCheckBox* payment_type_box(const QString& type) const { return pay_types_.at(type); }
    QLineEdit* price_entry(const QString& service) const { return prices_.at(service); }
    const std::vector<QString>& price_services() const { return services_; }
    QTableWidget* invoice_table() const { return table_; }
    QLabel* balance_label() const { return balance_; }
    QTableWidget* history_table() const { return history_; }
    // The dialog open while it waits for an answer (tests drive it).
    FindAccountDialog* find_dialog() const { return find_dlg_; }
    PaymentDialog* payment_dialog() const { return pay_dlg_; }

private:
    void reload_names();
    void show_status(const QString& status);
    bool take_payment(PaymentDialog& dlg, const QString& name, const QString& amount, const QString& note);

    QLineEdit* pos_ = nullptr;
    std::map<std::string, QLineEdit*> fields_;
    QComboBox* status_ = nullptr;
    QCheckBox* tax_exempt_ = nullptr;
    QCheckBox* require_po_ = nullptr;
    std::map<QString, QCheckBox*> pay_types_;
    std::vector<QString> services_;
    std::map<QString, QLineEdit*> prices_;
    QTableWidget* table_ = nullptr;
    QLabel* balance_ = nullptr;
    QTableWidget* history_ = nullptr;
    QPointer<FindAccountDialog> find_dlg_;
    QPointer<PaymentDialog> pay_dlg_;
};

}  // namespace velmora::backoffice
