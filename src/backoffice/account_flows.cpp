// The account screen's flows: showing, loading, stepping, finding, saving,
// the invoice table and payments.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <iterator>

#include "backoffice/account_dialogs.h"
#include "backoffice/account_screen.h"
#include "backoffice/doc_list_data.h"
#include "documents/doc_store.h"
#include "ui/screen.h"
#include "ui/clock.h"
#include "ui/dialogs.h"
#include "store/accounts.h"

namespace velmora::backoffice {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string trim_text(const QLineEdit* e) { return e->text().trimmed().toStdString(); }

}  // namespace

// Replaces the shared list but leaves _acct_index alone: a caller must set the index again, since
// the same position may now hold another name.
void AccountScreen::reload_names() {
    app_._acct_names.clear();
    for (const auto& n : documents::account_names(app_.db())) app_._acct_names << qs(n);
}

void AccountScreen::_on_show_account_setup(const std::optional<QString>& company_name) {
    reload_names();
    if (company_name) {
        // The match is exact, including case. A name that is not found falls through to the first
        // account in the list.
        const int i = static_cast<int>(app_._acct_names.indexOf(*company_name));
        if (i >= 0) {
            app_._acct_index = i;
            _load_acct(*company_name);
            return;
        }
    }
    if (app_._acct_names.isEmpty()) {
        // An index of -1 means that no listed account is selected.
        app_._acct_index = -1;
        _clear_acct_form();
        return;
    }
    app_._acct_index = 0;
    _load_acct(app_._acct_names.front());
}

// Fills the form from the stored row. Callers set _acct_index first, because the position shown is
// taken from it and not from the name.
void AccountScreen::_load_acct(const QString& name) {
    const auto a = load_account(app_.db(), name.toStdString());
    // A name without a row leaves the form as it was.
    if (!a) return;
    const std::map<std::string, const std::string*> values = {
        {"company_name", &a->company_name}, {"address1", &a->address1}, {"address2", &a->address2},
        {"city", &a->city},                 {"state", &a->state},       {"zip", &a->zip},
        {"contact_name", &a->contact_name}, {"phone", &a->phone},       {"email", &a->email}};
    // at() throws for a key without an entry, so these keys must match those the form was built
    // with.
    for (const auto& [key, value] : values) fields_.at(key)->setText(qs(*value));
    show_status(qs(a->account_status));
    tax_exempt_->setChecked(a->tax_exempt);
    require_po_->setChecked(a->require_po);
    // An empty list ticks every box, as it stands for all types; a list of only CASH and VISA
    // ticks those two and clears the rest.
    for (auto& [type, box] : pay_types_) {
        bool on = a->payment_types.empty();
        for (const auto& t : a->payment_types) on = on || qs(t) == type;
        box->setChecked(on);
    }
    // Cleared first because the account lists only services with a price of its own; otherwise the
    // previous account's prices would stay in the other entries.
    for (auto& [service, e] : prices_) e->clear();
    // A price for a service that has no entry on the form is passed over.
    for (const auto& [service, dollars] : a->custom_pricing) {
        auto it = prices_.find(qs(service));
        if (it != prices_.end()) it->second->setText(qs(price_text(dollars)));
    }
    pos_->setText(QString::number(app_._acct_index + 1));
    _refresh_acct_invoices(name);
}

void AccountScreen::show_status(const QString& status) {
    // A stored status outside the two choices (older data) is offered for
    // this account only, so it shows as stored and SAVE writes it back.
    const int choices = static_cast<int>(std::size(kAccountStatuses));
    while (status_->count() > choices) status_->removeItem(choices);
    // Added only when missing, so the two regular choices are never doubled.
    if (status_->findText(status) < 0) status_->addItem(status);
    status_->setCurrentText(status);
}

void AccountScreen::_clear_acct_form() {
    for (auto& [key, e] : fields_) e->clear();
    show_status(QStringLiteral("Active"));
    tax_exempt_->setChecked(false);
    require_po_->setChecked(false);
    // Ticked, not cleared: a new account starts by accepting all types, the same meaning an empty
    // stored list has.
    for (auto& [type, box] : pay_types_) box->setChecked(true);
    for (auto& [service, e] : prices_) e->clear();
    table_->setRowCount(0);
    history_->setRowCount(0);
    balance_->setText(QStringLiteral("Balance Owed: $0.00"));
}

// Steps stop at the ends and do not wrap. After a new form the index is -1, so "next" gives
// min(count - 1, 0) = 0 and "prev" gives max(0, -2) = 0: both open the first account.
void AccountScreen::_nav_acct(const QString& direction) {
    const int count = static_cast<int>(app_._acct_names.size());
    if (count == 0) return;
    int i = app_._acct_index;
    if (direction == QLatin1String("first")) i = 0;
    else if (direction == QLatin1String("prev")) i = std::max(0, i - 1);
    else if (direction == QLatin1String("next")) i = std::min(count - 1, i + 1);
    else if (direction == QLatin1String("last")) i = count - 1;
    else return;
    app_._acct_index = i;
    _load_acct(app_._acct_names.at(i));
}

void AccountScreen::_find_acct_dialog() {
    auto* dlg = new FindAccountDialog(this, [this](FindAccountDialog& d, const QString& text) {
        // Both sides are upper-cased, so case does not matter, and the first name containing the
        // text wins. Empty text is contained in every name and opens the first account.
        const QString q = text.trimmed().toUpper();
        for (int i = 0; i < app_._acct_names.size(); ++i) {
            if (app_._acct_names.at(i).toUpper().contains(q)) {
                app_._acct_index = i;
                _load_acct(app_._acct_names.at(i));
                return;
            }
        }
        ui::dialogs().info(&d, QStringLiteral("Not Found"), QStringLiteral("No account matching '%1'.").arg(q));
    });
    // Set before exec(), which does not return until the dialog has closed.
    find_dlg_ = dlg;
    dlg->exec();
    delete dlg;
}

void AccountScreen::_new_acct_action() {
    _clear_acct_form();
    // Detaches the form from the list, so a later refresh() does not tie it to the account shown
    // before.
    app_._acct_index = -1;
    fields_.at("company_name")->setFocus();
}

Account AccountScreen::form_account() const {
    Account a;
    // Upper-cased because the name is the row's key and account_invoices compares it with
    // upper-cased company names.
    a.company_name = fields_.at("company_name")->text().trimmed().toUpper().toStdString();
    a.address1 = trim_text(fields_.at("address1"));
    a.address2 = trim_text(fields_.at("address2"));
    a.city = trim_text(fields_.at("city"));
    a.state = trim_text(fields_.at("state"));
    a.zip = trim_text(fields_.at("zip"));
    a.contact_name = trim_text(fields_.at("contact_name"));
    a.phone = trim_text(fields_.at("phone"));
    a.email = trim_text(fields_.at("email"));
    a.account_status = status_->currentText().toStdString();
    a.tax_exempt = tax_exempt_->isChecked();
    a.require_po = require_po_->isChecked();
    // Walks the fixed list, so the types are collected in stored order whatever the order of the
    // boxes.
    for (const char* t : kPaymentTypes)
        if (pay_types_.at(QLatin1String(t))->isChecked()) a.payment_types.emplace_back(t);
    for (const QString& service : services_) {
        // An entry that is blank or not a plain decimal number adds no price for its service.
        if (auto d = read_decimal(prices_.at(service)->text().toStdString()))
            a.custom_pricing.emplace_back(service.toStdString(), *d);
    }
    return a;
}

void AccountScreen::_save_acct_action() {
    const Account a = form_account();
    // Checked after trimming, so a name of blanks only is refused too.
    if (a.company_name.empty()) {
        ui::dialogs().error(this, QStringLiteral("Missing"), QStringLiteral("Account name is required."));
        return;
    }
    const QString name = qs(a.company_name);
    // On a failure the form, the list and the index stay untouched, so the clerk can try again
    // without retyping.
    try {
        save_account(app_.db(), a);
    } catch (const std::exception& e) {
        ui::dialogs().error(this, QStringLiteral("Account Not Saved"),
                               QStringLiteral("Account '%1' could not be saved to the local database:\n%2")
                                   .arg(name, QString::fromUtf8(e.what())));
        return;
    }
    ui::dialogs().info(this, QStringLiteral("Saved"), QStringLiteral("Account '%1' saved.").arg(name));
    // The saved name may be new and shift the others, so the list is read again before the index
    // is looked up.
    reload_names();
    app_._acct_index = static_cast<int>(app_._acct_names.indexOf(name));
    _refresh_acct_invoices(name);
}

// Brings the names and tables up to date but leaves the form's fields alone, so unsaved typing
// survives.
void AccountScreen::refresh() {
    // The name is remembered before the list is replaced: if a new name sorts in ahead of index 2,
    // the same account is found again at 3. If it is gone, the index becomes -1.
    const QString shown = app_._acct_index >= 0 && app_._acct_index < app_._acct_names.size()
                              ? app_._acct_names.at(app_._acct_index)
                              : QString();
    reload_names();
    if (!shown.isEmpty()) app_._acct_index = static_cast<int>(app_._acct_names.indexOf(shown));
    // Taken from the entry, not the list, so the tables follow the name on the form even when it
    // is not a listed account.
    const QString name = fields_.at("company_name")->text().trimmed().toUpper();
    if (!name.isEmpty()) _refresh_acct_invoices(name);
}

void AccountScreen::_refresh_acct_invoices(const QString& name) {
    // Emptied before reading, so rows of the previous account cannot remain under this one.
    table_->setRowCount(0);
    history_->setRowCount(0);
    const std::string n = name.toStdString();
    try {
        const auto rows = account_invoices(app_.db(), n);
        // The rows must exist before the cells are set, as setItem ignores positions outside the
        // table. The table then owns the items.
        table_->setRowCount(static_cast<int>(rows.size()));
        for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
            const QString cells[] = {qs(rows[r].number), qs(rows[r].date), qs(rows[r].total), qs(rows[r].open)};
            for (int c = 0; c < 4; ++c) table_->setItem(r, c, new QTableWidgetItem(cells[c]));
        }
        const auto history = account_history_rows(app_.db(), n);
        history_->setRowCount(static_cast<int>(history.size()));
        for (int r = 0; r < static_cast<int>(history.size()); ++r) {
            const QString cells[] = {qs(history[r].date), qs(history[r].what), qs(history[r].amount),
                                     qs(history[r].balance)};
            for (int c = 0; c < 4; ++c) history_->setItem(r, c, new QTableWidgetItem(cells[c]));
        }
        balance_->setText(qs(balance_text(store::stored_balance(app_.db(), n))));
    } catch (const std::exception& e) {
        // The failure may come after the first table was filled, so both are emptied and the
        // balance reset: no half-read account stays on screen.
        table_->setRowCount(0);
        history_->setRowCount(0);
        balance_->setText(QStringLiteral("Balance Owed: $0.00"));
        ui::dialogs().error(this, QStringLiteral("Account Invoices"),
                               QStringLiteral("The account's invoices could not be read:\n%1")
                                   .arg(QString::fromUtf8(e.what())));
    }
}

// The payment dialog's callback: false keeps the dialog open with both texts, so the amount can be
// corrected or the save repeated.
bool AccountScreen::take_payment(PaymentDialog& dlg, const QString& name, const QString& amount_text,
                                 const QString& note) {
    // The amount may be zero or negative: "-5" gives -500 cents.
    const auto amount = read_payment_cents(amount_text.toStdString());
    if (!amount) {
        ui::dialogs().error(&dlg, QStringLiteral("Invalid"), QStringLiteral("Enter a valid amount."));
        return false;
    }
    // Goes through the screen's clock object, so the payment's date follows whatever that clock
    // reports.
    const std::string today = ui::clock().today().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    try {
        post_payment(app_.db(), name.toStdString(), *amount, note.trimmed().toStdString(), today);
    } catch (const std::exception& e) {
        ui::dialogs().error(&dlg, QStringLiteral("Payment Not Saved"),
                               QStringLiteral("The payment to '%1' could not be saved to the local database; "
                                              "nothing was posted:\n%2")
                                   .arg(name, QString::fromUtf8(e.what())));
        return false;
    }
    return true;
}

// Takes the name from the form, normalised as form_account() does, so the payment is filed under
// the same key as the account.
void AccountScreen::_acct_post_payment() {
    const QString name = fields_.at("company_name")->text().trimmed().toUpper();
    if (name.isEmpty()) return;
    // The name is captured by value: the payment goes to the account named in the dialog's title.
    auto* dlg = new PaymentDialog(this, name, [this, name](PaymentDialog& d, const QString& amount, const QString& note) {
        return take_payment(d, name, amount, note);
    });
    pay_dlg_ = dlg;
    const bool posted = dlg->exec() == QDialog::Accepted;
    delete dlg;
    // Done once the dialog has closed, and only after a posted payment, since a cancelled one
    // changes neither history nor balance.
    if (posted) _refresh_acct_invoices(name);
}

}  // namespace velmora::backoffice
