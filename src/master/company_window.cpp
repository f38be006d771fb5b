/*
 * Shows one company's account to the operator, with its billing by month, and offers notes,
 * password reset, suspension, deletion and a list of invoices. Server calls share one route: the
 * values they need are copied, run_master_call runs the work with a client, and a handler receives
 * the result and updates the window. The button actions go through send, which also blocks their
 * button until the answer is there. The window works from the copy of the company given to the
 * constructor, so suspending or deleting closes it on success and then calls refresh_dashboard_ to
 * bring the dashboard up to date.
 */
#include "master/company_window.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "master/master_calls.h"
#include "master/master_model.h"
#include "master/ui_bits.h"
#include "ui/clock.h"
#include "ui/dialogs.h"
#include "ui/theme.h"
#include "store/records.h"

namespace velmora::master {

namespace {

// Any day in March 2025 gives "2025-03". The constructor passes this text on as the current month
// for the billing figures and the table.
std::string now_month() {
    return ui::clock().today().toString(QStringLiteral("yyyy-MM")).toStdString();
}

// Qt's milliseconds since 1970 fit system_clock directly, as both count from the same epoch.
std::string last_seen(const std::string& text) {
    return fmt_last_seen(text, std::chrono::system_clock::time_point(std::chrono::milliseconds(
                                   ui::clock().now().toMSecsSinceEpoch())));
}

// Brings the server's answer and the figures computed from it back together. billing is filled
// only when result.ok is true, so check that first.
struct MonthlyLoad {
    sync::MonthlyResult result;
    Billing billing;
};

}  // namespace

// work receives the client and returns a result; done receives that result. The button stays
// disabled in between, so a second click cannot send the same request again. The work lambdas in
// this class capture copies and not this, so they do not depend on the window.
template <class Work, class Done>
void CompanyWindow::send(QPushButton* button, Work work, Done done) {
    button->setEnabled(false);
    // Becomes null if the button is destroyed before the answer comes, and enabling it is then
    // skipped.
    QPointer<QPushButton> b(button);
    run_master_call(this, std::move(work), [b, done = std::move(done)](auto result) mutable {
        // Comes before done, because done may show a dialog or close the window, and so that a
        // failed call can be tried again.
        if (b) b->setEnabled(true);
        done(std::move(result));
    });
}

CompanyWindow::CompanyWindow(sync::MasterCompany company, QWidget* parent,
                             std::function<void()> refresh_dashboard)
    : QWidget(parent, Qt::Window),
      company_(std::move(company)),
      refresh_dashboard_(std::move(refresh_dashboard)),
      suspend_action_(!company_.is_suspended) {
    // The style sheet below selects by this name, which keeps the background colour from spreading
    // to the child widgets.
    setObjectName(QStringLiteral("_cw"));
    // Closing also destroys the window. Code that goes on after a dialog must therefore check that
    // the window still exists.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Company: ") + qs(shown_name(company_)));
    resize(700, 740);
    // Without this attribute Qt does not paint a style sheet background for a plain QWidget
    // subclass.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QWidget#_cw { background: %1; }").arg(QLatin1String(ui::BG)));

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(14, 10, 14, 10);
    v->setSpacing(8);

    // Account data.
    QGroupBox* info = make_card(this, QStringLiteral("Account Info"), "_cw_info");
    auto* grid = new QGridLayout(info);
    const QString status = company_.is_suspended ? QStringLiteral("🔴 SUSPENDED") : QStringLiteral("🟢 Active");
    const QString status_colour = company_.is_suspended ? QStringLiteral("#c0392b") : QStringLiteral("#27ae60");
    // The grid shows the rows in this order, so a further one needs only an entry here. The
    // creation time is cut to its first ten characters: "2024-05-17T09:30:00" becomes
    // "2024-05-17", and an empty text stays empty.
    const struct {
        const char* caption;
        QString value;
        QString colour;
        const char* name;
    } rows[] = {
        {"Username", QStringLiteral("@") + qs(company_.username), {}, "_cw_username"},
        {"Company", qs(shown_name(company_)), {}, "_cw_company"},
        {"Status", status, status_colour, "_cw_status"},
        {"Last Seen", qs(last_seen(company_.last_seen_at)), {}, "_cw_last_seen"},
        {"Member Since", qs(company_.created_at.substr(0, 10)), {}, "_cw_member_since"},
        {"Total Invoices", QString::number(company_.invoice_count), {}, "_cw_total"},
    };
    int r = 0;
    for (const auto& row : rows) {
        auto* cap = make_label(info, QString::fromUtf8(row.caption) + QLatin1Char(':'), helvetica(10));
        // One width for all captions, with right alignment, puts the colons in a line.
        cap->setFixedWidth(char_width(cap, 16));
        cap->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(cap, r, 0);
        grid->addWidget(make_label(info, row.value, helvetica(11, true), row.colour, row.name), r, 1);
        ++r;
    }
    grid->setColumnStretch(1, 1);
    v->addWidget(info);

    // The operator's note.
    QGroupBox* notes = make_card(this, QStringLiteral("Admin Notes"), "_cw_notes_card");
    auto* nrow = new QHBoxLayout(notes);
    notes_ = new QLineEdit(qs(company_.admin_notes), notes);
    notes_->setObjectName(QStringLiteral("_cw_notes"));
    notes_->setMinimumWidth(char_width(notes_, 60));
    save_btn_ = make_button(notes, QStringLiteral("Save"), nullptr, "_cw_save");
    nrow->addWidget(notes_, 1);
    nrow->addWidget(save_btn_);
    v->addWidget(notes);

    // Billing, filled by the monthly load.
    billing_card_ = make_card(this, QStringLiteral("Billing Summary"), "_cw_billing");
    billing_box_ = new QVBoxLayout(billing_card_);
    // Kept as a member because the load either turns this label into the error message or removes
    // it.
    loading_ = make_label(billing_card_, QStringLiteral("Loading billing data…"), helvetica(10),
                          QString(), "_cw_billing_loading");
    billing_box_->addWidget(loading_);
    v->addWidget(billing_card_);

    QGroupBox* monthly = make_card(this, QStringLiteral("Monthly Breakdown"), "_cw_monthly_card");
    auto* mv = new QVBoxLayout(monthly);
    monthly_model_ = new MasterTableModel({kMonthlyColumns.begin(), kMonthlyColumns.end()}, this);
    monthly_table_ = make_table(monthly, "_cw_monthly", monthly_model_, monthly_model_->columns());
    // The card takes the height the window has left: seven rows as a minimum
    // pushed the window taller once the billing figures filled their card,
    // so only two rows are held back and the rest scroll.
    monthly_table_->setMinimumHeight(monthly_table_->horizontalHeader()->sizeHint().height() +
                                     2 * monthly_table_->verticalHeader()->defaultSectionSize() + 4);
    mv->addWidget(monthly_table_);
    // Only this card has a stretch factor, so it takes the spare height when the window grows.
    v->addWidget(monthly, 1);

    auto* buttons = new QHBoxLayout;
    view_btn_ = make_button(this, QStringLiteral("📋  View Invoices"), ui::ROLE_PRIMARY, "_cw_view");
    reset_btn_ = make_button(this, QStringLiteral("🔑  Reset Password"), nullptr, "_cw_reset");
    // suspend_action_ is the opposite of the state at opening. toggle_suspended reads the same
    // field, so the label and the request agree.
    suspend_btn_ = make_button(
        this, suspend_action_ ? QStringLiteral("🔒  Suspend") : QStringLiteral("🔓  Unsuspend"),
        nullptr, "_cw_suspend");
    delete_btn_ = make_button(this, QStringLiteral("🗑  Delete Company"), ui::ROLE_DANGER, "_cw_delete");
    buttons->addWidget(view_btn_);
    buttons->addWidget(reset_btn_);
    buttons->addWidget(suspend_btn_);
    // The stretch moves Delete to the far right, away from the other buttons.
    buttons->addStretch(1);
    buttons->addWidget(delete_btn_);
    v->addLayout(buttons);

    connect(save_btn_, &QPushButton::clicked, this, [this] { save_notes(); });
    connect(reset_btn_, &QPushButton::clicked, this, [this] { reset_password(); });
    connect(suspend_btn_, &QPushButton::clicked, this, [this] { toggle_suspended(); });
    connect(delete_btn_, &QPushButton::clicked, this, [this] { delete_company(); });
    connect(view_btn_, &QPushButton::clicked, this, [this] { view_invoices(); });

    // The monthly figures load as the window opens; a window closed before
    // they arrive drops them.
    const std::string month = now_month();
    // The month above is read once and used for both the computation and the display, so a window
    // opened just before midnight at the end of a month does not mix two months.
    const sync::MasterCredentials creds = master_credentials();
    run_master_call(
        this,
        [creds, user = company_.username, month](const sync::MasterClient& c) {
            MonthlyLoad l;
            l.result = c.master_company_monthly(creds, user);
            // A failed answer has no months to add up; the handler then shows only the error.
            if (l.result.ok) l.billing = compute_billing(l.result.monthly, month);
            return l;
        },
        [this, month](MonthlyLoad l) {
            if (!l.result.ok)
                show_billing_failure(l.result.error);
            else
                show_billing(l.billing, l.result.monthly, month);
        });
}

// Reuses the loading label, so it needs loading_ to be still there. billing_shown_ is not set, and
// the monthly table gets no rows.
void CompanyWindow::show_billing_failure(const std::string& error) {
    loading_->setText(QStringLiteral("Failed to load billing: ") + qs(error));
    loading_->setStyleSheet(QStringLiteral("color: #DC2626;"));
}

// Meant to run once, after a successful load: it adds its boxes to the card, and a second call
// would add another set beside the first.
void CompanyWindow::show_billing(const Billing& b, const std::vector<sync::MonthlyEntry>& monthly,
                                 const std::string& current_month) {
    // Deleting a widget also takes it out of its layout. The pointer is cleared so that it does
    // not dangle.
    delete loading_;
    loading_ = nullptr;
    auto* boxes = new QHBoxLayout;
    // Builds one amount card from a sum in cents and a line below it. The equal stretch gives both
    // cards the same share of the width.
    auto box = [this, boxes](const QString& title, const char* name, std::int64_t cents,
                             const char* colour, const QString& sub) {
        QGroupBox* g = make_card(billing_card_, title, name);
        auto* gv = new QVBoxLayout(g);
        gv->addWidget(make_label(g, qs(money_text(cents)), helvetica(18, true), QLatin1String(colour),
                                 "_cw_amount"));
        gv->addWidget(make_label(g, sub, helvetica(9), QStringLiteral("grey"), "_cw_amount_sub"));
        boxes->addWidget(g, 1);
    };
    box(QStringLiteral("This Month"), "_cw_this_month", b.month_cents, ui::PRIMARY,
        QString::number(b.month_count) + QStringLiteral(" invoices"));
    // The amount comes from the billing figures, but the count comes from the company record, as
    // in "Total Invoices" above.
    box(QStringLiteral("All Time"), "_cw_all_time", b.all_time_cents, ui::GREEN,
        QString::number(company_.invoice_count) + QStringLiteral(" invoices"));
    billing_box_->addLayout(boxes);
    auto* due_row = new QHBoxLayout;
    due_row->addWidget(make_label(billing_card_, qs(amount_due_text(b)), helvetica(13, true),
                                  QStringLiteral("#e67e22"), "_cw_due"));
    due_row->addWidget(make_label(billing_card_, qs(amount_due_explanation(b)), helvetica(9),
                                  QStringLiteral("grey"), "_cw_due_explain"));
    due_row->addStretch(1);
    billing_box_->addLayout(due_row);
    monthly_model_->set_rows(monthly_rows(monthly, current_month));
    // Set last, so true means that the cards, the amount due and the table have all been filled.
    billing_shown_ = true;
}

// Sends the text without trimming or checking it, so an emptied field is sent as an empty note.
void CompanyWindow::save_notes() {
    const std::string notes = notes_->text().toStdString();  // exactly as typed
    const sync::MasterCredentials creds = master_credentials();
    send(
        save_btn_,
        [creds, user = company_.username, notes](const sync::MasterClient& c) {
            return c.master_save_notes(creds, user, notes);
        },
        [this](sync::MasterResult r) {
            if (!r.ok) {
                ui::dialogs().error(this, QStringLiteral("Error"), qs(r.error));
                return;
            }
            // Copied before the dialog: the window may be closed and destroyed while the message
            // is open, and the member would be gone with it. After the dialog only the local copy
            // is used.
            auto refresh = refresh_dashboard_;
            ui::dialogs().info(this, QStringLiteral("Saved"), QStringLiteral("Notes saved."));
            if (refresh) refresh();
        });
}

// Asks for the new password, checks its length here and sends it trimmed. A cancelled question
// ends in the same warning as a short password, and nothing is sent.
void CompanyWindow::reset_password() {
    const QString user = qs(company_.username);
    const std::optional<QString> answer = ui::dialogs().ask_text(
        this, QStringLiteral("Reset Password"), QStringLiteral("New password for @%1:").arg(user), true);
    const QString pw = answer ? answer->trimmed() : QString();
    // Counts after trimming: " abc12 " has five characters left and is refused, "abc123" passes.
    if (!answer || pw.size() < 6) {
        ui::dialogs().warning(this, QStringLiteral("Invalid"),
                                 QStringLiteral("Password must be at least 6 characters."));
        return;
    }
    const sync::MasterCredentials creds = master_credentials();
    send(
        reset_btn_,
        [creds, u = company_.username, p = pw.toStdString()](const sync::MasterClient& c) {
            return c.master_reset_password(creds, u, p);
        },
        [this, user](sync::MasterResult r) {
            if (r.ok)
                ui::dialogs().info(this, QStringLiteral("Done"),
                                      QStringLiteral("Password reset for @%1.").arg(user));
            else
                ui::dialogs().error(this, QStringLiteral("Error"), qs(r.error));
        });
}

// Asks first, then sends the change that the button's label names. On failure the window stays
// open; on success it closes, because its status row and button label still show the old state.
void CompanyWindow::toggle_suspended() {
    const bool suspend = suspend_action_;
    // Both words also serve the message at the end, which adds "ed": "Suspend" gives the title
    // "Suspended", "unsuspend" gives "unsuspended" in the text.
    const QString verb = suspend ? QStringLiteral("Suspend") : QStringLiteral("Unsuspend");
    const QString action = suspend ? QStringLiteral("suspend") : QStringLiteral("unsuspend");
    const QString user = qs(company_.username);
    // Passing all the values in one arg call replaces the markers in a single pass, so a user name
    // containing "%3" is not itself filled in.
    const QString question =
        QStringLiteral("%1 '@%2'?\n\n%3")
            .arg(verb, user,
                 suspend ? QStringLiteral("This will immediately block their access.")
                         : QStringLiteral("This will restore their access."));
    if (!ui::dialogs().ask_yes_no(this, verb + QStringLiteral(" Account"), question)) return;
    const sync::MasterCredentials creds = master_credentials();
    send(
        suspend_btn_,
        [creds, u = company_.username, suspend](const sync::MasterClient& c) {
            return c.master_set_suspended(creds, u, suspend);
        },
        [this, verb, action, user](sync::MasterResult r) {
            if (!r.ok) {
                ui::dialogs().error(this, QStringLiteral("Error"), qs(r.error));
                return;
            }
            auto refresh = refresh_dashboard_;
            // The message box runs its own event loop, in which this window can be closed and
            // destroyed. The guard tells afterwards whether there is still a window to close.
            QPointer<CompanyWindow> self(this);
            ui::dialogs().info(this, verb + QStringLiteral("ed"),
                                  QStringLiteral("Account '@%1' %2ed.").arg(user, action));
            if (self) self->close();
            // Runs from the local copy, because it is called even when the window is already gone.
            if (refresh) refresh();
        });
}

// Uses the warning form of the question, since the deletion also takes the company's invoices and
// PDFs. Answering no sends nothing.
void CompanyWindow::delete_company() {
    const QString user = qs(company_.username);
    const QString question =
        QStringLiteral("Permanently delete '%1' (@%2) and ALL their invoices, data, and PDFs?\n\n"
                       "This CANNOT be undone.")
            .arg(qs(shown_name(company_)), user);
    if (!ui::dialogs().ask_yes_no_warning(this, QStringLiteral("Delete Company"), question)) return;
    const sync::MasterCredentials creds = master_credentials();
    send(
        delete_btn_,
        [creds, u = company_.username](const sync::MasterClient& c) {
            return c.master_delete_company(creds, u);
        },
        [this, user](sync::MasterResult r) {
            if (!r.ok) {
                ui::dialogs().error(this, QStringLiteral("Error"), qs(r.error));
                return;
            }
            // The same order as after a suspension: copy the callback, show the message, close the
            // window if it still exists, then refresh from the copy.
            auto refresh = refresh_dashboard_;
            QPointer<CompanyWindow> self(this);
            ui::dialogs().info(this, QStringLiteral("Deleted"),
                                  QStringLiteral("Company '@%1' permanently deleted.").arg(user));
            if (self) self->close();
            if (refresh) refresh();
        });
}

// Fetches the invoices anew on each click and opens a window of its own for each successful
// answer; windows opened earlier stay as they are.
void CompanyWindow::view_invoices() {
    const sync::MasterCredentials creds = master_credentials();
    send(
        view_btn_,
        [creds, u = company_.username](const sync::MasterClient& c) {
            return c.master_company_invoices(creds, u);
        },
        [this](sync::InvoicesResult r) {
            if (!r.ok) {
                ui::dialogs().error(this, QStringLiteral("Error"), qs(r.error));
                return;
            }
            // With this as parent, the list is destroyed together with the company window.
            auto* w = new InvoicesWindow(shown_name(company_), r.invoices, this);
            // Refers to the latest list only; an earlier one that is still open is no longer
            // reachable from here.
            invoices_window_ = w;
            w->show();
        });
}

// Null before the first list has been opened, and again once the latest one has been closed and
// destroyed.
QWidget* CompanyWindow::invoices_window() const { return invoices_window_.data(); }

// Builds the whole list from the invoices handed in and makes no server call, so it shows the
// state at the time of the click. Qt::Window makes it a separate window although it has a parent.
InvoicesWindow::InvoicesWindow(const std::string& name, const std::vector<sync::MasterInvoice>& invoices,
                               QWidget* parent)
    : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("_iw"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Invoices — ") + qs(name));
    resize(860, 560);
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QWidget#_iw { background: %1; }").arg(QLatin1String(ui::BG)));
    auto* v = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(make_label(this,
                              qs(name) + QStringLiteral("  —  ") + QString::number(invoices.size()) +
                                  QStringLiteral(" invoices"),
                              helvetica(12, true), QLatin1String(ui::PRIMARY), "_iw_title"));
    top->addStretch(1);
    auto* close_btn = make_button(this, QStringLiteral("Close"), nullptr, "_iw_close");
    top->addWidget(close_btn);
    v->addLayout(top);
    // The window is the model's parent, so the model lives as long as the table that shows it.
    auto* model = new MasterTableModel({kInvoiceColumns.begin(), kInvoiceColumns.end()}, this);
    model->set_rows(invoice_rows(invoices));
    table_ = make_table(this, "_iw_tree", model, model->columns());
    v->addWidget(table_, 1);
    // Because of WA_DeleteOnClose this button also destroys the window.
    connect(close_btn, &QPushButton::clicked, this, &QWidget::close);
}

}  // namespace velmora::master
