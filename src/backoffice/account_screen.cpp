#include "backoffice/account_screen.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "backoffice/account_dialogs.h"
#include "backoffice/doc_list_data.h"
#include "backoffice/register.h"
#include "entry/doc_store.h"
#include "shell/app.h"
#include "shell/clock.h"
#include "shell/dialogs.h"
#include "shell/theme.h"
#include "store/accounts.h"
#include "store/settings.h"

namespace velmora::backoffice {

namespace {

struct FieldDef {
    const char* key;
    const char* label;
    int chars;
};
// Rows 0 to 8 of the details grid.
const FieldDef kFields[] = {
    {"company_name", "Account Name", 28}, {"address1", "Address 1", 28}, {"address2", "Address 2", 28},
    {"city", "City", 18},                 {"state", "State", 6},         {"zip", "ZIP", 10},
    {"contact_name", "Contact Name", 28}, {"phone", "Phone", 18},        {"email", "Email", 28},
};

int char_width(const QWidget* w, int chars) {
    return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * chars + 12;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string trim_text(const QLineEdit* e) { return e->text().trimmed().toStdString(); }

QPushButton* button(QWidget* parent, const QString& caption, const char* role, const char* name, int chars = 0) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QLatin1String(name));
    b->setCursor(Qt::PointingHandCursor);
    shell::set_role(b, role);
    if (chars > 0) b->setFixedWidth(char_width(b, chars));
    return b;
}

QLabel* bold_label(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    QFont f(QStringLiteral("Helvetica"));
    f.setPointSize(10);
    f.setBold(true);
    l->setFont(f);
    return l;
}

}  // namespace

AccountScreen::AccountScreen(shell::App& app, QWidget* parent) : shell::Screen(app, parent) {
    setObjectName(QStringLiteral("account_setup"));
    setProperty("role", QStringLiteral("screen"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    app.make_header(this);

    // Navigation bar.
    auto* nav = new QHBoxLayout;
    nav->setContentsMargins(8, 6, 8, 6);
    nav->setSpacing(6);
    nav->addWidget(new QLabel(QStringLiteral("Account #:"), this));
    pos_ = new QLineEdit(this);
    pos_->setObjectName(QStringLiteral("_acct_pos"));
    pos_->setFixedWidth(char_width(pos_, 10));
    nav->addWidget(pos_);
    const struct {
        const char* caption;
        const char* name;
        const char* dir;
    } steps[] = {{"<<", "_acct_first", "first"}, {"<", "_acct_prev", "prev"},
                 {">", "_acct_next", "next"},    {">>", "_acct_last", "last"}};
    for (const auto& s : steps) {
        auto* b = button(this, QLatin1String(s.caption), shell::ROLE_GREY, s.name, 3);
        const QString dir = QLatin1String(s.dir);
        connect(b, &QPushButton::clicked, this, [this, dir] { _nav_acct(dir); });
        nav->addWidget(b);
    }
    auto* b_find = button(this, QStringLiteral("FIND"), shell::ROLE_GREY, "_acct_find");
    connect(b_find, &QPushButton::clicked, this, [this] { _find_acct_dialog(); });
    nav->addWidget(b_find);
    auto* b_new = button(this, QStringLiteral("NEW ACCOUNT"), shell::ROLE_GREEN, "_acct_new");
    connect(b_new, &QPushButton::clicked, this, [this] { _new_acct_action(); });
    nav->addWidget(b_new);
    auto* b_save = button(this, QStringLiteral("SAVE"), shell::ROLE_PRIMARY, "_acct_save");
    connect(b_save, &QPushButton::clicked, this, [this] { _save_acct_action(); });
    nav->addWidget(b_save);
    nav->addStretch(1);
    auto* b_back = button(this, QStringLiteral("BACK"), shell::ROLE_GREY, "_acct_back");
    connect(b_back, &QPushButton::clicked, this, [this] { app_.show_screen("doc_list"); });
    nav->addWidget(b_back);
    v->addLayout(nav);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(8, 0, 8, 8);
    body->setSpacing(8);

    // Account details.
    auto* details = new QGroupBox(QStringLiteral("Account Details"), this);
    details->setObjectName(QStringLiteral("_acct_details"));
    shell::set_role(details, shell::ROLE_CARD);
    auto* grid = new QGridLayout(details);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    int row = 0;
    for (const FieldDef& f : kFields) {
        grid->addWidget(new QLabel(QLatin1String(f.label), details), row, 0, Qt::AlignRight | Qt::AlignVCenter);
        auto* e = new QLineEdit(details);
        e->setObjectName(QStringLiteral("_acct_f_") + QLatin1String(f.key));
        e->setFixedWidth(char_width(e, f.chars));
        grid->addWidget(e, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
        fields_[f.key] = e;
        ++row;
    }
    grid->addWidget(new QLabel(QStringLiteral("Account Status"), details), row, 0, Qt::AlignRight | Qt::AlignVCenter);
    status_ = new QComboBox(details);
    status_->setObjectName(QStringLiteral("_acct_status"));
    status_->addItems({QStringLiteral("Active"), QStringLiteral("Inactive")});
    status_->setFixedWidth(char_width(status_, 12) + 16);
    grid->addWidget(status_, row++, 1, Qt::AlignLeft | Qt::AlignVCenter);

    tax_exempt_ = new QCheckBox(QStringLiteral("Tax Exempt"), details);
    tax_exempt_->setObjectName(QStringLiteral("_acct_tax_exempt"));
    grid->addWidget(tax_exempt_, row++, 0, 1, 2);
    require_po_ = new QCheckBox(QStringLiteral("Require Purchase Order #"), details);
    require_po_->setObjectName(QStringLiteral("_acct_require_po"));
    grid->addWidget(require_po_, row++, 0, 1, 2);
    grid->addWidget(bold_label(QStringLiteral("Accepted Payment Types:"), details), row++, 0, 1, 2);
    auto* types = new QGridLayout;
    for (int i = 0; i < 7; ++i) {
        const QString t = QLatin1String(kPaymentTypes[i]);
        auto* c = new QCheckBox(t, details);
        c->setObjectName(QStringLiteral("_acct_pt_") + t);
        c->setChecked(true);
        types->addWidget(c, i / 2, i % 2);
        pay_types_[t] = c;
    }
    grid->addLayout(types, row++, 0, 1, 2);
    grid->addWidget(bold_label(QStringLiteral("Custom Pricing (leave blank for default):"), details), row++, 0, 1, 2);
    // One row per service as the list stands now; a service added later
    // appears at the next start.
    const auto services = store::get_services(app_.db());
    int i = 0;
    for (auto it = services.begin(); it != services.end(); ++it, ++i) {
        const QString name = qs(it.key());
        grid->addWidget(new QLabel(name + QLatin1Char(':'), details), row, 0, Qt::AlignRight | Qt::AlignVCenter);
        auto* e = new QLineEdit(details);
        e->setObjectName(QStringLiteral("_acct_price_%1").arg(i));
        e->setFixedWidth(char_width(e, 10));
        grid->addWidget(e, row++, 1, Qt::AlignLeft | Qt::AlignVCenter);
        services_.push_back(name);
        prices_[name] = e;
    }
    grid->setRowStretch(row, 1);
    body->addWidget(details, 0);

    // Account invoices.
    auto* invoices = new QGroupBox(QStringLiteral("Account Invoices"), this);
    invoices->setObjectName(QStringLiteral("_acct_invoices"));
    shell::set_role(invoices, shell::ROLE_CARD);
    auto* right = new QVBoxLayout(invoices);
    table_ = new QTableWidget(0, 4, invoices);
    table_->setObjectName(QStringLiteral("_acct_inv_tree"));
    shell::set_role(table_, shell::ROLE_TABLE);
    table_->setHorizontalHeaderLabels(
        {QStringLiteral("Invoice #"), QStringLiteral("Date"), QStringLiteral("Total"), QStringLiteral("Open Amt")});
    const int widths[] = {80, 90, 80, 80};
    for (int c = 0; c < 4; ++c) table_->setColumnWidth(c, widths[c]);
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    right->addWidget(table_, 1);
    balance_ = new QLabel(QStringLiteral("Balance Owed: $0.00"), invoices);
    balance_->setObjectName(QStringLiteral("_acct_balance"));
    QFont bf(QStringLiteral("Helvetica"));
    bf.setPointSize(11);
    bf.setBold(true);
    balance_->setFont(bf);
    balance_->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(shell::PRIMARY)));
    right->addWidget(balance_, 0, Qt::AlignRight);
    auto* b_pay = button(invoices, QStringLiteral("Post Payment"), shell::ROLE_PRIMARY, "_acct_post");
    connect(b_pay, &QPushButton::clicked, this, [this] { _acct_post_payment(); });
    right->addWidget(b_pay, 0, Qt::AlignRight);
    body->addWidget(invoices, 1);
    v->addLayout(body, 1);
}

void AccountScreen::on_show(const QVariantMap& kwargs) {
    if (kwargs.contains(QStringLiteral("company_name")))
        _on_show_account_setup(kwargs.value(QStringLiteral("company_name")).toString());
    else
        _on_show_account_setup();
}

void AccountScreen::reload_names() {
    app_._acct_names.clear();
    for (const auto& n : entry::account_names(app_.db())) app_._acct_names << qs(n);
}

void AccountScreen::_on_show_account_setup(const std::optional<QString>& company_name) {
    reload_names();
    if (company_name) {
        const int i = static_cast<int>(app_._acct_names.indexOf(*company_name));
        if (i >= 0) {
            app_._acct_index = i;
            _load_acct(*company_name);
            return;
        }
    }
    if (app_._acct_names.isEmpty()) {
        app_._acct_index = -1;
        _clear_acct_form();
        return;
    }
    app_._acct_index = 0;
    _load_acct(app_._acct_names.front());
}

void AccountScreen::_load_acct(const QString& name) {
    const auto a = load_account(app_.db(), name.toStdString());
    if (!a) return;
    const std::map<std::string, const std::string*> values = {
        {"company_name", &a->company_name}, {"address1", &a->address1}, {"address2", &a->address2},
        {"city", &a->city},                 {"state", &a->state},       {"zip", &a->zip},
        {"contact_name", &a->contact_name}, {"phone", &a->phone},       {"email", &a->email}};
    for (const auto& [key, value] : values) fields_.at(key)->setText(qs(*value));
    status_->setCurrentText(qs(a->account_status));
    tax_exempt_->setChecked(a->tax_exempt);
    require_po_->setChecked(a->require_po);
    for (auto& [type, box] : pay_types_) {
        bool on = a->payment_types.empty();
        for (const auto& t : a->payment_types) on = on || qs(t) == type;
        box->setChecked(on);
    }
    for (auto& [service, e] : prices_) e->clear();
    for (const auto& [service, dollars] : a->custom_pricing) {
        auto it = prices_.find(qs(service));
        if (it != prices_.end()) it->second->setText(qs(price_text(dollars)));
    }
    pos_->setText(QString::number(app_._acct_index + 1));
    _refresh_acct_invoices(name);
}

void AccountScreen::_clear_acct_form() {
    for (auto& [key, e] : fields_) e->clear();
    status_->setCurrentText(QStringLiteral("Active"));
    tax_exempt_->setChecked(false);
    require_po_->setChecked(false);
    for (auto& [type, box] : pay_types_) box->setChecked(true);
    for (auto& [service, e] : prices_) e->clear();
    table_->setRowCount(0);
    balance_->setText(QStringLiteral("Balance Owed: $0.00"));
}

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
        const QString q = text.trimmed().toUpper();
        for (int i = 0; i < app_._acct_names.size(); ++i) {
            if (app_._acct_names.at(i).toUpper().contains(q)) {
                app_._acct_index = i;
                _load_acct(app_._acct_names.at(i));
                return;
            }
        }
        shell::dialogs().info(&d, QStringLiteral("Not Found"), QStringLiteral("No account matching '%1'.").arg(q));
    });
    find_dlg_ = dlg;
    dlg->exec();
    delete dlg;
}

void AccountScreen::_new_acct_action() {
    _clear_acct_form();
    app_._acct_index = -1;
    fields_.at("company_name")->setFocus();
}

Account AccountScreen::form_account() const {
    Account a;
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
    for (const char* t : kPaymentTypes)
        if (pay_types_.at(QLatin1String(t))->isChecked()) a.payment_types.emplace_back(t);
    for (const QString& service : services_) {
        if (auto d = read_decimal(prices_.at(service)->text().toStdString()))
            a.custom_pricing.emplace_back(service.toStdString(), *d);
    }
    return a;
}

void AccountScreen::_save_acct_action() {
    const Account a = form_account();
    if (a.company_name.empty()) {
        shell::dialogs().error(this, QStringLiteral("Missing"), QStringLiteral("Account name is required."));
        return;
    }
    const QString name = qs(a.company_name);
    try {
        save_account(app_.db(), a);
    } catch (const std::exception& e) {
        shell::dialogs().error(this, QStringLiteral("Account Not Saved"),
                               QStringLiteral("Account '%1' could not be saved to the local database:\n%2")
                                   .arg(name, QString::fromUtf8(e.what())));
        return;
    }
    shell::dialogs().info(this, QStringLiteral("Saved"), QStringLiteral("Account '%1' saved.").arg(name));
    reload_names();
    app_._acct_index = static_cast<int>(app_._acct_names.indexOf(name));
    _refresh_acct_invoices(name);
}

void AccountScreen::_refresh_acct_invoices(const QString& name) {
    table_->setRowCount(0);
    const std::string n = name.toStdString();
    try {
        const auto rows = account_invoices(app_.db(), n);
        table_->setRowCount(static_cast<int>(rows.size()));
        for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
            const QString cells[] = {qs(rows[r].number), qs(rows[r].date), qs(rows[r].total), QString()};
            for (int c = 0; c < 4; ++c) table_->setItem(r, c, new QTableWidgetItem(cells[c]));
        }
        balance_->setText(QStringLiteral("Balance Owed: ") + qs(format_cents(store::stored_balance(app_.db(), n))));
    } catch (const std::exception& e) {
        table_->setRowCount(0);
        balance_->setText(QStringLiteral("Balance Owed: $0.00"));
        shell::dialogs().error(this, QStringLiteral("Account Invoices"),
                               QStringLiteral("The account's invoices could not be read:\n%1")
                                   .arg(QString::fromUtf8(e.what())));
    }
}

bool AccountScreen::take_payment(PaymentDialog& dlg, const QString& name, const QString& amount_text,
                                 const QString& note) {
    const auto amount = read_decimal(amount_text.toStdString());
    if (!amount) {
        shell::dialogs().error(&dlg, QStringLiteral("Invalid"), QStringLiteral("Enter a valid amount."));
        return false;
    }
    const std::string today = shell::clock().today().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    try {
        store::post_payment(app_.db(), name.toStdString(), store::stored_cents(*amount), note.trimmed().toStdString(),
                            today);
    } catch (const std::exception& e) {
        shell::dialogs().error(&dlg, QStringLiteral("Payment Not Saved"),
                               QStringLiteral("The payment to '%1' could not be saved to the local database; "
                                              "nothing was posted:\n%2")
                                   .arg(name, QString::fromUtf8(e.what())));
        return false;
    }
    return true;
}

void AccountScreen::_acct_post_payment() {
    const QString name = fields_.at("company_name")->text().trimmed().toUpper();
    if (name.isEmpty()) return;
    auto* dlg = new PaymentDialog(this, name, [this, name](PaymentDialog& d, const QString& amount, const QString& note) {
        return take_payment(d, name, amount, note);
    });
    pay_dlg_ = dlg;
    const bool posted = dlg->exec() == QDialog::Accepted;
    delete dlg;
    if (posted) _refresh_acct_invoices(name);
}

void register_account_screen() {
    shell::register_screen("account_setup", [](shell::App& app, QWidget* parent) -> shell::Screen* {
        return new AccountScreen(app, parent);
    });
}

}  // namespace velmora::backoffice
