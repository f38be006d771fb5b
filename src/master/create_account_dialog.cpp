/*
 * Collects a company name, user name and password, checks them locally and asks the service to
 * create the account. create() passes the field texts through check_new_account and gives accepted
 * values to run_master_call, whose result handler comes back on the interface thread. sending_
 * spans that round trip, so one dialog has at most one request out. A refused or failed attempt
 * leaves the dialog open with its error line filled; success shows a message, accepts the dialog
 * and then runs the creation callback.
 */
#include "master/create_account_dialog.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "master/master_calls.h"
#include "master/ui_bits.h"
#include "ui/dialogs.h"
#include "ui/theme.h"
#include "store/records.h"

namespace velmora::master {

// Trimming comes before both tests, so a field of blanks counts as missing and padding adds
// nothing to the password length: "  abc  " is 3 characters and is refused. The result holds
// either an account or an error text.
NewAccountCheck check_new_account(const std::string& company_name, const std::string& username,
                                  const std::string& password) {
    NewAccount a{store::trim(company_name), store::trim(username), store::trim(password)};
    // std::tolower is undefined for negative values, which bytes of non-ASCII text can be where
    // char is signed; hence the cast.
    for (char& c : a.username) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (a.company_name.empty() || a.username.empty() || a.password.empty())
        return {std::nullopt, "All fields required."};
    // Counted in characters, not bytes.
    if (QString::fromStdString(a.password).size() < 6)
        return {std::nullopt, "Password must be ≥ 6 chars."};
    return {std::move(a), {}};
}

CreateAccountDialog::CreateAccountDialog(QWidget* parent, std::function<void()> on_created)
    : QDialog(parent), on_created_(std::move(on_created)) {
    setObjectName(QStringLiteral("_ca_dialog"));
    setWindowTitle(QStringLiteral("Create Account"));
    // Closing deletes the dialog, so it has to be created with new.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(true);
    resize(380, 260);
    // The selector names this dialog's object name, which keeps the background from spreading to
    // child widgets; the two names must change together.
    setStyleSheet(QStringLiteral("QDialog#_ca_dialog { background: %1; }").arg(QLatin1String(ui::BG)));

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(16, 16, 16, 16);
    QGroupBox* card = make_card(this, QStringLiteral("New Shop Account"), "_ca_card");
    v->addWidget(card);
    auto* form = new QFormLayout(card);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto entry = [this](const char* name) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QLatin1String(name));
        e->setFixedWidth(char_width(e, 26));
        return e;
    };
    company_ = entry("_ca_company");
    username_ = entry("_ca_username");
    password_ = entry("_ca_password");
    password_->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("Company Name:"), company_);
    form->addRow(QStringLiteral("Username:"), username_);
    form->addRow(QStringLiteral("Password:"), password_);
    error_ = make_label(card, QString(), helvetica(9), QStringLiteral("#DC2626"), "_ca_error");
    form->addRow(error_);
    auto* buttons = new QHBoxLayout;
    create_btn_ = make_button(card, QStringLiteral("Create"), ui::ROLE_PRIMARY, "_ca_create");
    auto* cancel = make_button(card, QStringLiteral("Cancel"), nullptr, "_ca_cancel");
    buttons->addWidget(create_btn_);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    form->addRow(buttons);

    connect(create_btn_, &QPushButton::clicked, this, [this] { create(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    company_->setFocus();
}

void CreateAccountDialog::create() {
    // create() is public, so the disabled button alone would not stop a second request.
    if (sending_) return;
    const NewAccountCheck check =
        check_new_account(company_->text().toStdString(), username_->text().toStdString(),
                          password_->text().toStdString());
    if (!check.account) {
        error_->setText(qs(check.error));
        return;
    }
    error_->clear();
    sending_ = true;
    create_btn_->setEnabled(false);
    const NewAccount a = *check.account;
    const sync::MasterCredentials creds = master_credentials();
    // The worker's function captures copies and no `this`, because the dialog may be gone while
    // the call runs. The result handler may use `this`, since run_master_call drops the result
    // once the receiver is gone.
    run_master_call(
        this,
        [creds, a](const sync::MasterClient& c) {
            // All three are strings and their order differs from NewAccount's, so the compiler
            // would not notice a swap.
            return c.master_create_account(creds, a.username, a.password, a.company_name);
        },
        [this, user = a.username](sync::MasterResult r) {
            sending_ = false;
            create_btn_->setEnabled(true);
            if (!r.ok) {
                error_->setText(qs(r.error));  // the dialog stays for another try
                return;
            }
            QPointer<CreateAccountDialog> self(this);
            ui::dialogs().info(this, QStringLiteral("Created"),
                                  QStringLiteral("Account '@%1' created successfully.").arg(qs(user)));
            auto done = on_created_;
            if (self) self->accept();
            if (done) done();
        });
}

}  // namespace velmora::master
