/*
 * Provides two customer windows, a modal dialog that edits one customer and a separate read-only
 * window showing a customer's details and invoice history. The dialog copies the record into its
 * entries, and on Save normalizes them, insists on a name or company, writes to the database,
 * calls the caller's callback and closes, in that order. A failed check or write leaves it open.
 * The profile window has no database access: it shows the CustomerProfile it was built from and
 * does not follow later changes.
 */
#include "backoffice/customer_windows.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "ui/fields.h"
#include "ui/dialogs.h"
#include "ui/theme.h"

namespace velmora::backoffice {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Pixel width for a number of characters, measured by the digit 0 in the widget's font plus 12
// pixels. With a 7 pixel digit, the 6 characters for the state give 54.
int char_width(const QWidget* w, int chars) {
    return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * chars + 12;
}

QLabel* right_label(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

}  // namespace

// The record is only read while the dialog is being built. Afterwards the customer id, the
// database reference and the callback are what remain, so the database has to outlive the dialog
// but the record need not.
CustomerEditDialog::CustomerEditDialog(store::Db& db, const CustomerRecord& c,
                                       std::function<void()> on_saved, QWidget* parent)
    : QDialog(parent), db_(db), customer_id_(c.customer_id), on_saved_(std::move(on_saved)) {
    setObjectName(QStringLiteral("_cust_edit"));
    setWindowTitle(QStringLiteral("Edit Customer"));
    setFixedSize(480, 420);
    setModal(true);
    ui::install_return_rule();

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(16, 16, 16, 16);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    // Creates an entry that already holds the stored value. The name gets the _ce_ prefix that
    // entry() searches for.
    auto make = [&](const char* name, const std::string& value, int chars) {
        auto* e = new QLineEdit(qs(value), this);
        e->setObjectName(QStringLiteral("_ce_") + QLatin1String(name));
        e->setFixedWidth(char_width(e, chars));
        return e;
    };
    const store::CustomerFields& f = c.f;
    first_ = make("first", f.first_name, 28);
    last_ = make("last", f.last_name, 28);
    company_ = make("company", f.company_name, 28);
    phone_ = make("phone", f.phone, 28);
    email_ = make("email", f.email, 28);
    address_ = make("address", f.address, 28);
    city_ = make("city", f.city, 28);
    state_ = make("state", f.state, 6);
    zip_ = make("zip", f.zip, 10);
    // The seven entries that have a row to themselves, in display order. State and ZIP are left
    // out because they share the row after these.
    const std::pair<const char*, QLineEdit*> rows[] = {
        {"First Name:", first_}, {"Last Name:", last_}, {"Company:", company_},
        {"Phone:", phone_},      {"Email:", email_},    {"Address:", address_},
        {"City:", city_}};
    int r = 0;
    for (const auto& [caption, e] : rows) {
        grid->addWidget(right_label(QString::fromUtf8(caption), this), r, 0);
        grid->addWidget(e, r, 1, Qt::AlignLeft);
        ++r;
    }
    // Here r is 7, the first row after the loop. The inner layout puts both entries in grid column
    // 1, and its stretch keeps them to the left.
    grid->addWidget(right_label(QStringLiteral("State:"), this), r, 0);
    auto* srow = new QHBoxLayout;
    srow->addWidget(state_);
    srow->addSpacing(8);
    srow->addWidget(new QLabel(QStringLiteral("ZIP:"), this));
    srow->addWidget(zip_);
    srow->addStretch(1);
    grid->addLayout(srow, r, 1);
    grid->setColumnStretch(1, 1);
    v->addLayout(grid);
    v->addStretch(1);

    auto* buttons = new QHBoxLayout;
    auto* save_btn = new QPushButton(QStringLiteral("Save"), this);
    save_btn->setObjectName(QStringLiteral("_ce_save"));
    ui::set_role(save_btn, ui::ROLE_PRIMARY);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Qt would then let
    // Return in an entry click one. Turning this off for both buttons keeps that Qt behaviour from
    // saving or cancelling the dialog.
    save_btn->setAutoDefault(false);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("_ce_cancel"));
    cancel->setAutoDefault(false);
    buttons->addStretch(1);
    buttons->addWidget(save_btn);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    v->addLayout(buttons);

    // Leaving the phone entry, and Return in it, reformat it.
    connect(phone_, &QLineEdit::editingFinished, this, [this] { format_phone_entry(); });
    // Qt also emits editingFinished on Return, so this can run twice for one key press. The second
    // run leaves the entry alone if the text is already in its formatted form.
    connect(phone_, &QLineEdit::returnPressed, this, [this] { format_phone_entry(); });
    connect(save_btn, &QPushButton::clicked, this, [this] { save(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    first_->setFocus();
}

// Takes the short name given to make, such as "zip", and gives null if there is no such entry.
QLineEdit* CustomerEditDialog::entry(const char* field) const {
    return findChild<QLineEdit*>(QStringLiteral("_ce_") + QLatin1String(field));
}

void CustomerEditDialog::format_phone_entry() {
    const QString formatted = qs(store::format_phone(phone_->text().toStdString()));
    // Setting the text moves the cursor to the end and clears the undo history, so an entry that
    // is already formatted is left alone.
    if (formatted != phone_->text()) phone_->setText(formatted);
}

// Returns true only after the write succeeded and the dialog was accepted. On false the dialog is
// still open and its entries are unchanged.
bool CustomerEditDialog::save() {
    CustomerEdit e;
    e.first = first_->text().toStdString();
    e.last = last_->text().toStdString();
    e.company = company_->text().toStdString();
    e.phone = phone_->text().toStdString();
    e.email = email_->text().toStdString();
    e.address = address_->text().toStdString();
    e.city = city_->text().toStdString();
    e.state = state_->text().toStdString();
    e.zip = zip_->text().toStdString();
    // The name check and the write both use the normalized fields, not the raw text, so what was
    // checked is exactly what is stored.
    const store::CustomerFields f = normalize_customer_edit(e);
    if (!has_customer_name(f)) {
        ui::dialogs().warning(this, QStringLiteral("Required"),
                                 QStringLiteral("Enter at least a name or company."));
        return false;
    }
    try {
        save_customer_edit(db_, customer_id_, f);
    } catch (const std::exception& ex) {
        // Nothing was written: the dialog stays open with what was typed.
        ui::dialogs().error(this, QStringLiteral("Database Error"),
                               QStringLiteral("The customer could not be saved in the local database:\n") +
                                   QString::fromUtf8(ex.what()));
        return false;
    }
    // Runs after the write, so a caller that reloads its list here can find the new values, and
    // before the dialog closes. The callback may be empty, and calling an empty std::function
    // would throw.
    if (on_saved_) on_saved_();
    accept();
    return true;
}

// A window of its own even when it has a parent, because of the Qt::Window flag.
CustomerProfileWindow::CustomerProfileWindow(const CustomerProfile& p, QWidget* parent)
    : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("_cust_profile"));
    // Closing the window deletes it, so a caller must not use a plain pointer to it after that.
    setAttribute(Qt::WA_DeleteOnClose);
    const store::CustomerFields& f = p.customer.f;
    setWindowTitle(QStringLiteral("Customer: ") + qs(f.first_name) + QLatin1Char(' ') + qs(f.last_name));
    setProperty("role", QStringLiteral("screen"));
    // A QWidget subclass does not paint a style sheet background by itself; this attribute makes
    // Qt draw it.
    setAttribute(Qt::WA_StyledBackground, true);

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(12, 12, 12, 12);

    auto* info = new QGroupBox(QStringLiteral("Customer Info"), this);
    ui::set_role(info, ui::ROLE_CARD);
    auto* grid = new QGridLayout(info);
    QFont bold(QStringLiteral("Helvetica"), 11);
    bold.setBold(true);
    std::string csz;
    for (const std::string* part : {&f.city, &f.state, &f.zip}) {
        // A space is added only when some text is already there, so a missing city leaves no
        // leading space: an empty city with "NV" and "89501" gives "NV 89501".
        if (!csz.empty()) csz.push_back(' ');
        csz += *part;
    }
    const std::pair<const char*, std::string> pairs[] = {
        {"Name", f.first_name + " " + f.last_name}, {"Company", f.company_name},
        {"Phone", f.phone},                          {"Email", f.email},
        {"Address", f.address},                      {"City/State/ZIP", csz}};
    for (int i = 0; i < 6; ++i) {
        // Two pairs to a row, each taking a caption column and a value column. Index 3, the email,
        // goes to row 1 with its caption in column 2 and its value in column 3.
        const int row = i / 2, col = (i % 2) * 2;
        grid->addWidget(new QLabel(QString::fromUtf8(pairs[i].first) + QLatin1Char(':'), info), row, col);
        auto* value = new QLabel(qs(pairs[i].second), info);
        value->setObjectName(QStringLiteral("_cp_value_%1").arg(i));
        value->setFont(bold);
        grid->addWidget(value, row, col + 1);
    }
    // Columns 1 and 3 hold the values and share the spare width, while the captions stay narrow.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    v->addWidget(info);

    auto* hist = new QGroupBox(QStringLiteral("Invoice History"), this);
    ui::set_role(hist, ui::ROLE_CARD);
    auto* hv = new QVBoxLayout(hist);
    static const std::pair<const char*, int> cols[] = {{"Type", 90},  {"Date", 90},  {"#", 50},
                                                       {"Plate", 90}, {"Vehicle", 180},
                                                       {"Total", 90}, {"Status", 80}};
    // The row count is fixed from the documents up front, since setItem does not add rows. Without
    // documents only the headings show.
    history_ = new QTableWidget(static_cast<int>(p.docs.size()), 7, hist);
    history_->setObjectName(QStringLiteral("_cp_history"));
    ui::style_table(history_);
    for (int c = 0; c < 7; ++c) {
        // Headings are made as items rather than plain labels so that each can be left-aligned
        // like the cells below it.
        auto* h = new QTableWidgetItem(QString::fromUtf8(cols[c].first));
        h->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        history_->setHorizontalHeaderItem(c, h);
        history_->setColumnWidth(c, cols[c].second);
    }
    for (int r = 0; r < static_cast<int>(p.docs.size()); ++r) {
        const ProfileDoc& d = p.docs[static_cast<std::size_t>(r)];
        // Must keep the order of cols above, because cells are matched to headings by index alone.
        // The pointers refer to strings inside the profile and are used only within this pass of
        // the loop.
        const std::string* cells[] = {&d.type, &d.date, &d.number, &d.plate, &d.vehicle, &d.total, &d.status};
        for (int c = 0; c < 7; ++c) {
            auto* item = new QTableWidgetItem(qs(*cells[c]));
            item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            // The table takes ownership of the item.
            history_->setItem(r, c, item);
        }
    }
    hv->addWidget(history_);
    // The total comes ready-made from the profile in cents; it is not added up from the rows
    // shown.
    total_ = new QLabel(QStringLiteral("Total Invoiced: ") + qs(format_cents(p.invoiced_cents)), hist);
    total_->setObjectName(QStringLiteral("_cp_total"));
    QFont tf(QStringLiteral("Helvetica"), 12);
    tf.setBold(true);
    total_->setFont(tf);
    total_->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(ui::PRIMARY)));
    total_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    hv->addWidget(total_);
    v->addWidget(hist, 1);
}

}  // namespace velmora::backoffice
