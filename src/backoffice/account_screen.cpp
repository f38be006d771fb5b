/*
 * Builds the widgets of the account setup screen and wires its buttons. The constructor puts a
 * navigation bar above two cards, the details form and the invoices with their history, and fills
 * maps that let other code reach an entry by field key, payment type or service name. No account
 * is loaded during construction: that starts from on_show, which passes on the account name if it
 * was given one. The price rows come from the database while the constructor runs, so the host's
 * database must be usable by then.
 */
#include "backoffice/account_screen.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <array>
#include <QVBoxLayout>

#include "backoffice/register.h"
#include "ui/screen.h"
#include "ui/theme.h"
#include "store/settings.h"

namespace velmora::backoffice {

namespace {

// One text entry of the details form. The key ends up both in the object name and in the fields_
// map, so changing it breaks lookups by either. The chars value sets only the visible width; it
// does not limit how much can be typed.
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

// Turns a character count into pixels, using the digit 0 of the widget's current font as the unit
// plus 12 pixels of margin. With a digit 7 pixels wide, 10 characters give 7 * 10 + 12 = 82. A
// font set afterwards does not change a width already fixed.
int char_width(const QWidget* w, int chars) {
    return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * chars + 12;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// With chars left at 0 the button keeps the width its layout gives it; a positive count fixes the
// width.
QPushButton* button(QWidget* parent, const QString& caption, const char* role, const char* name, int chars = 0) {
    QPushButton* b = ui::role_button(parent, caption, role, name);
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

// The table starts with no rows. Headings and widths are both arrays of four, so the compiler
// rejects a longer list, and the loops can index all four columns without a bounds check.
QTableWidget* four_column_table(QWidget* parent, const char* name, const std::array<const char*, 4>& headings,
                                const std::array<int, 4>& widths) {
    auto* t = new QTableWidget(0, 4, parent);
    t->setObjectName(QLatin1String(name));
    ui::style_table(t);
    QStringList labels;
    for (const char* h : headings) labels << QString::fromUtf8(h);
    t->setHorizontalHeaderLabels(labels);
    for (int c = 0; c < 4; ++c) t->setColumnWidth(c, widths[c]);
    return t;
}

}  // namespace

// The widgets made here are given a parent, so Qt deletes them with the screen. The member
// pointers only refer to them and must not be deleted separately.
AccountScreen::AccountScreen(ui::Host& app, QWidget* parent) : ui::Screen(app, parent) {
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
    // The dir strings are the words _nav_acct takes as its direction, so a change here has to be
    // matched there.
    const struct {
        const char* caption;
        const char* name;
        const char* dir;
    } steps[] = {{"<<", "_acct_first", "first"}, {"<", "_acct_prev", "prev"},
                 {">", "_acct_next", "next"},    {">>", "_acct_last", "last"}};
    for (const auto& s : steps) {
        auto* b = button(this, QLatin1String(s.caption), ui::ROLE_GREY, s.name, 3);
        // The lambda keeps its own copy of the direction, because it runs on a click, long after
        // this loop and its table are gone.
        const QString dir = QLatin1String(s.dir);
        connect(b, &QPushButton::clicked, this, [this, dir] { _nav_acct(dir); });
        nav->addWidget(b);
    }
    auto* b_find = button(this, QStringLiteral("FIND"), ui::ROLE_GREY, "_acct_find");
    connect(b_find, &QPushButton::clicked, this, [this] { _find_acct_dialog(); });
    nav->addWidget(b_find);
    auto* b_new = button(this, QStringLiteral("NEW ACCOUNT"), ui::ROLE_GREEN, "_acct_new");
    connect(b_new, &QPushButton::clicked, this, [this] { _new_acct_action(); });
    nav->addWidget(b_new);
    auto* b_save = button(this, QStringLiteral("SAVE"), ui::ROLE_PRIMARY, "_acct_save");
    connect(b_save, &QPushButton::clicked, this, [this] { _save_acct_action(); });
    nav->addWidget(b_save);
    nav->addStretch(1);
    auto* b_back = button(this, QStringLiteral("BACK"), ui::ROLE_GREY, "_acct_back");
    // Goes through the app_ member rather than the constructor's app parameter, so capturing this
    // is enough when the click comes later.
    connect(b_back, &QPushButton::clicked, this, [this] { app_.show_screen("doc_list"); });
    nav->addWidget(b_back);
    v->addLayout(nav);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(8, 0, 8, 8);
    body->setSpacing(8);

    // Account details.
    auto* details = new QGroupBox(QStringLiteral("Account Details"), this);
    details->setObjectName(QStringLiteral("_acct_details"));
    ui::set_role(details, ui::ROLE_CARD);
    auto* grid = new QGridLayout(details);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    // Next free grid row, carried through the whole card. The nine text entries take rows 0 to 8,
    // the status 9, the two check boxes 10 and 11, the payment types 12 and 13, the pricing
    // heading 14, and the services start at 15.
    int row = 0;
    for (const FieldDef& f : kFields) {
        grid->addWidget(new QLabel(QLatin1String(f.label), details), row, 0, Qt::AlignRight | Qt::AlignVCenter);
        auto* e = new QLineEdit(details);
        e->setObjectName(QStringLiteral("_acct_f_") + QLatin1String(f.key));
        e->setFixedWidth(char_width(e, f.chars));
        grid->addWidget(e, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
        // field() looks entries up here with at(), which throws for a key that is not in kFields.
        fields_[f.key] = e;
        ++row;
    }
    grid->addWidget(new QLabel(QStringLiteral("Account Status"), details), row, 0, Qt::AlignRight | Qt::AlignVCenter);
    status_ = new QComboBox(details);
    status_->setObjectName(QStringLiteral("_acct_status"));
    for (const char* st : kAccountStatuses) status_->addItem(QLatin1String(st));
    // Allows 16 pixels more than an entry of the same length: with a 7 pixel digit, 12 * 7 + 12 +
    // 16 = 112.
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
    // Fills two columns from left to right: index 5 lands in row 2, column 1, and index 6 stands
    // alone in row 3. The count is fixed at 7, so kPaymentTypes must hold at least that many
    // names.
    for (int i = 0; i < 7; ++i) {
        const QString t = QLatin1String(kPaymentTypes[i]);
        auto* c = new QCheckBox(t, details);
        c->setObjectName(QStringLiteral("_acct_pt_") + t);
        // Each type starts out accepted until something else sets the box.
        c->setChecked(true);
        types->addWidget(c, i / 2, i % 2);
        pay_types_[t] = c;
    }
    grid->addLayout(types, row++, 0, 1, 2);
    grid->addWidget(bold_label(QStringLiteral("Custom Pricing (leave blank for default):"), details), row++, 0, 1, 2);
    // One row per service as the list stands now; a service added later
    // appears at the next start.
    const auto services = store::get_services(app_.db());
    // Numbers the price entries from 0 for their object names, independently of the grid row: the
    // first service is _acct_price_0 in row 15. The number follows the order of the list, so it
    // does not identify a service lastingly.
    int i = 0;
    for (auto it = services.begin(); it != services.end(); ++it, ++i) {
        const QString name = qs(it.key());
        grid->addWidget(new QLabel(name + QLatin1Char(':'), details), row, 0, Qt::AlignRight | Qt::AlignVCenter);
        auto* e = new QLineEdit(details);
        e->setObjectName(QStringLiteral("_acct_price_%1").arg(i));
        e->setFixedWidth(char_width(e, 10));
        grid->addWidget(e, row++, 1, Qt::AlignLeft | Qt::AlignVCenter);
        // Keeps the services in display order. The prices_ map is sorted by name and serves only
        // to find the entry for a given service.
        services_.push_back(name);
        prices_[name] = e;
    }
    // The row after the last one in use takes the spare height, which keeps the rows above packed
    // at the top.
    grid->setRowStretch(row, 1);
    body->addWidget(details, 0);

    // Account invoices.
    auto* invoices = new QGroupBox(QStringLiteral("Account Invoices"), this);
    invoices->setObjectName(QStringLiteral("_acct_invoices"));
    ui::set_role(invoices, ui::ROLE_CARD);
    auto* right = new QVBoxLayout(invoices);
    table_ = four_column_table(invoices, "_acct_inv_tree", {"Invoice #", "Date", "Total", "Open Amt"},
                               {80, 90, 80, 80});
    right->addWidget(table_, 1);
    balance_ = new QLabel(QStringLiteral("Balance Owed: $0.00"), invoices);
    balance_->setObjectName(QStringLiteral("_acct_balance"));
    QFont bf(QStringLiteral("Helvetica"));
    bf.setPointSize(11);
    bf.setBold(true);
    balance_->setFont(bf);
    balance_->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(ui::PRIMARY)));
    right->addWidget(balance_, 0, Qt::AlignRight);
    auto* b_pay = button(invoices, QStringLiteral("Post Payment"), ui::ROLE_PRIMARY, "_acct_post");
    connect(b_pay, &QPushButton::clicked, this, [this] { _acct_post_payment(); });
    right->addWidget(b_pay, 0, Qt::AlignRight);
    // Charges and payments by date, with the balance after each.
    right->addWidget(new QLabel(QStringLiteral("History"), invoices));
    history_ = four_column_table(invoices, "_acct_history", {"Date", "Entry", "Amount", "Balance"}, {90, 220, 90, 90});
    right->addWidget(history_, 1);
    // Stretch 1 against 0 for the details card: extra window width goes to the tables, not to the
    // form.
    body->addWidget(invoices, 1);
    v->addLayout(body, 1);
}

void AccountScreen::on_show(const QVariantMap& kwargs) {
    // Presence of the key decides, not its content: an empty name is still passed on as a given
    // name, while a missing key calls the method with no name at all.
    if (kwargs.contains(QStringLiteral("company_name")))
        _on_show_account_setup(kwargs.value(QStringLiteral("company_name")).toString());
    else
        _on_show_account_setup();
}

// Registers only a factory, so no widget is built until the lambda is called. Its name must match
// the one callers pass when they open the screen.
void register_account_screen() {
    ui::register_screen("account_setup", [](ui::Host& app, QWidget* parent) -> ui::Screen* {
        return new AccountScreen(app, parent);
    });
}

}  // namespace velmora::backoffice
