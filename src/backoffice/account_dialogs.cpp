/*
 * Builds the two dialogs and hands the typed text to callbacks, without checking it or touching
 * the database. The find dialog closes after its callback whatever came of it. The payment dialog
 * is accepted only when its callback returns true, so the result of exec() tells the caller
 * whether a payment was posted. Each callback also receives the dialog, to use as the parent of
 * its messages.
 */
#include "backoffice/account_dialogs.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui/theme.h"

namespace velmora::backoffice {

namespace {

int char_width(const QWidget* w, int chars) {
    // With a digit 8 pixels wide, 30 characters give 30 * 8 + 12 = 252.
    return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * chars + 12;
}

QPushButton* primary(QWidget* parent, const QString& caption, const char* name) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QLatin1String(name));
    // Without this, Return in an entry would also click the button: the find dialog would search
    // twice, and the payment dialog would save from its amount or note entry.
    b->setAutoDefault(false);
    ui::set_role(b, ui::ROLE_PRIMARY);
    return b;
}

}  // namespace

FindAccountDialog::FindAccountDialog(QWidget* parent,
                                     std::function<void(FindAccountDialog&, const QString&)> on_find)
    : QDialog(parent), on_find_(std::move(on_find)) {
    setObjectName(QStringLiteral("_acct_find_dialog"));
    setWindowTitle(QStringLiteral("Find Account"));
    setModal(true);
    resize(320, 130);
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QStringLiteral("Account name:"), this), 0, 0);
    entry_ = new QLineEdit(this);
    entry_->setObjectName(QStringLiteral("_acct_find_entry"));
    entry_->setMinimumWidth(char_width(entry_, 30));
    grid->addWidget(entry_, 1, 0);
    find_ = primary(this, QStringLiteral("Find"), "_acct_find_go");
    grid->addWidget(find_, 2, 0, Qt::AlignLeft);
    connect(find_, &QPushButton::clicked, this, [this] { find(); });
    connect(entry_, &QLineEdit::returnPressed, this, [this] { find(); });
    entry_->setFocus();
}

void FindAccountDialog::find() {
    // Runs before accept(), so the dialog is still open while the callback shows a message over
    // it.
    if (on_find_) on_find_(*this, entry_->text());
    accept();
}

PaymentDialog::PaymentDialog(QWidget* parent, const QString& name,
                             std::function<bool(PaymentDialog&, const QString&, const QString&)> on_save)
    : QDialog(parent) {
    setObjectName(QStringLiteral("_acct_pay_dialog"));
    setWindowTitle(QStringLiteral("Post Payment — %1").arg(name));
    setModal(true);
    resize(320, 160);
    auto* grid = new QGridLayout(this);
    // The style's window margins (11 on each side) left the note entry of 28
    // characters no room within 320: narrow side margins keep the dialog at
    // its size.
    const QMargins m = grid->contentsMargins();
    grid->setContentsMargins(4, m.top(), 4, m.bottom());
    grid->setHorizontalSpacing(6);
    grid->addWidget(new QLabel(QStringLiteral("Amount: $"), this), 0, 0, Qt::AlignRight);
    amount_ = new QLineEdit(this);
    amount_->setObjectName(QStringLiteral("_acct_pay_amount"));
    amount_->setFixedWidth(char_width(amount_, 14));
    grid->addWidget(amount_, 0, 1, Qt::AlignLeft);
    grid->addWidget(new QLabel(QStringLiteral("Note:"), this), 1, 0, Qt::AlignRight);
    note_ = new QLineEdit(this);
    note_->setObjectName(QStringLiteral("_acct_pay_note"));
    note_->setFixedWidth(char_width(note_, 28));
    grid->addWidget(note_, 1, 1, Qt::AlignLeft);
    save_ = primary(this, QStringLiteral("Save Payment"), "_acct_pay_save");
    grid->addWidget(save_, 2, 0, 1, 2, Qt::AlignCenter);
    // The closure owns the callback for as long as the button's connection lives, so no member is
    // needed. Unlike on_find, on_save is not tested and must not be empty.
    connect(save_, &QPushButton::clicked, this, [this, on_save = std::move(on_save)] {
        if (on_save(*this, amount_->text(), note_->text())) accept();
    });
    amount_->setFocus();
}

}  // namespace velmora::backoffice
