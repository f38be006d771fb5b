/*
 * Shows the changes the server refused and lets the user queue them again. The dialog reads the
 * stored refusals into a table, requeues the selected rows one by one and reads the table anew.
 * The page's part shows their count, opens the dialog and counts again when it closes. Pushes
 * refused as a whole are a separate matter: their count comes from the engine and they never
 * appear in the table.
 */
#include "backoffice/sync_rejected.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <set>

#include "backoffice/rejected_data.h"
#include "backoffice/sync_page.h"
#include "ui/dialogs.h"
#include "ui/theme.h"
#include "store/sync_queue.h"
#include "sync/engine.h"
#include "sync/requeue.h"
#include "ui/screen.h"

namespace velmora::backoffice {

namespace {
constexpr int kAnswerShown = 200;  // characters of the service's answer on the page
}  // namespace

// Keeps a reference to the database, which must outlive the dialog. The table is filled by the
// last line, once its columns are in place.
RejectedEventsDialog::RejectedEventsDialog(store::Db& db, QWidget* parent) : QDialog(parent), db_(db) {
    setObjectName(QStringLiteral("_rejected_dialog"));
    setWindowTitle(QStringLiteral("Changes Refused by the Server"));
    resize(760, 420);
    auto* v = new QVBoxLayout(this);
    v->addWidget(new QLabel(QStringLiteral("The server refused these changes. Queue a change again once the "
                                           "record is corrected;\nit is sent as the record stands now."),
                            this));
    table_ = new QTableWidget(0, 4, this);
    table_->setObjectName(QStringLiteral("_rejected_table"));
    ui::style_table(table_);
    table_->setHorizontalHeaderLabels(
        {QStringLiteral("Kind"), QStringLiteral("Record"), QStringLiteral("Refused at"), QStringLiteral("Answer")});
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);  // several to queue again at once
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setColumnWidth(0, 120);
    table_->setColumnWidth(1, 210);
    table_->setColumnWidth(2, 190);
    v->addWidget(table_, 1);
    auto* row = new QHBoxLayout;
    auto* again = new QPushButton(QStringLiteral("Queue Selected Again"), this);
    again->setObjectName(QStringLiteral("_rejected_requeue"));
    ui::set_role(again, ui::ROLE_PRIMARY);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    row->addStretch(1);
    row->addWidget(again);
    row->addWidget(close);
    v->addLayout(row);
    connect(again, &QPushButton::clicked, this, [this] { queue_selected_again(); });
    connect(close, &QPushButton::clicked, this, [this] { accept(); });
    reload();
}

// Rebuilds the whole table from the database, so the selection is not kept. If the read fails,
// rows stays empty and the table is cleared after the error box.
void RejectedEventsDialog::reload() {
    std::vector<store::RejectedEvent> rows;
    try {
        rows = store::list_rejected_events(db_);
    } catch (const std::exception& e) {
        ui::dialogs().error(this, QStringLiteral("Error"), QString::fromUtf8(e.what()));
    }
    // ids_ and the table are refilled in the same loop so that ids_[r] belongs to row r. Anything
    // that reorders the table alone would make the requeue act on the wrong change.
    ids_.clear();
    table_->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const store::RejectedEvent& e = rows[static_cast<std::size_t>(r)];
        ids_.push_back(e.id);
        const RejectedRow shown = describe_rejected(e);
        const QString cells[] = {QString::fromStdString(shown.kind), QString::fromStdString(shown.record),
                                 QString::fromStdString(e.rejected_at), QString::fromStdString(shown.answer)};
        // The table takes ownership of each item and deletes the one it replaces.
        for (int c = 0; c < 4; ++c) table_->setItem(r, c, new QTableWidgetItem(cells[c]));
    }
}

// Each picked row is tried on its own, so one failure does not hold back the rest. With three
// picked and one failing it returns 2 and names the third in a warning.
int RejectedEventsDialog::queue_selected_again() {
    std::set<int> picked;
    // selectedRows lists only rows selected across all their columns. The set puts the row numbers
    // in ascending order, so failures are reported in table order.
    for (const QModelIndex& i : table_->selectionModel()->selectedRows()) picked.insert(i.row());
    if (picked.empty()) {
        ui::dialogs().warning(this, QStringLiteral("No Selection"), QStringLiteral("Select a change first."));
        return 0;
    }
    int queued = 0;
    QStringList failed;
    for (int r : picked) {
        // The table is left alone until the loop is over, so the row numbers still match both ids_
        // and the cells used for the failure text.
        const sync::RequeueResult res = sync::requeue_rejected_event(db_, ids_[static_cast<std::size_t>(r)]);
        if (res.ok)
            ++queued;
        else
            failed << table_->item(r, 0)->text() + QLatin1Char(' ') + table_->item(r, 1)->text() +
                          QStringLiteral(": ") + QString::fromStdString(res.error);
    }
    // Comes before the warning, so the table behind the box already shows what is still refused.
    reload();
    if (!failed.isEmpty())
        ui::dialogs().warning(this, QStringLiteral("Not Queued"),
                                 QStringLiteral("These changes could not be queued again:\n") + failed.join('\n'));
    return queued;
}

// The page's row: how many changes the service refused, and the list; below
// it, the pushes it refused as a whole, which set nothing aside.
void SyncPage::build_rejected_row(QVBoxLayout* page) {
    auto* card = new QGroupBox(QStringLiteral("Refused Changes"), this);
    ui::set_role(card, ui::ROLE_CARD);
    auto* v = new QVBoxLayout(card);
    auto* row = new QHBoxLayout;
    rejected_ = new QLabel(card);
    rejected_->setObjectName(QStringLiteral("_sync_rejected_count"));
    auto* show = new QPushButton(QStringLiteral("Review / Queue Again…"), card);
    show->setObjectName(QStringLiteral("_sync_rejected_show"));
    row->addWidget(rejected_);
    row->addSpacing(12);
    row->addWidget(show);
    row->addStretch(1);
    v->addLayout(row);
    request_refused_ = new QLabel(card);
    request_refused_->setObjectName(QStringLiteral("_sync_request_refused"));
    request_refused_->setWordWrap(true);
    ui::set_role(request_refused_, "msg_error");
    // Hidden until refresh_rejected finds a push refused as a whole.
    request_refused_->hide();
    v->addWidget(request_refused_);
    page->addWidget(card);
    connect(show, &QPushButton::clicked, this, [this] { show_rejected(); });
    // Both labels must exist by now, since the refresh writes to them.
    refresh_rejected();
}

// Updates the two labels independently. Without an engine the label for refused pushes stays as it
// is, while the count of refused changes still comes from the database.
void SyncPage::refresh_rejected() {
    if (sync::SyncEngine* engine = app_.engine()) {
        const sync::RequestRefusals r = engine->request_refusals();
        if (r.count > 0) {
            const QString times = r.count == 1 ? QStringLiteral("1 push")
                                               : QStringLiteral("%1 pushes").arg(r.count);
            // The server's answer goes in last because each arg() fills the lowest marker left: a
            // "%2" inside the answer would otherwise swallow the status. It is also cut to
            // kAnswerShown characters.
            request_refused_->setText(
                QStringLiteral("The server refused %1 as a whole (last: HTTP %2 %3); nothing was set "
                               "aside, the changes stay queued and are sent again.")
                    .arg(times)
                    .arg(r.status)
                    .arg(QString::fromStdString(r.answer).left(kAnswerShown)));
        }
        // A count back at zero hides the label, so its old text need not be cleared.
        request_refused_->setVisible(r.count > 0);
    }
    std::int64_t n = 0;
    try {
        n = store::count_rejected_events(app_db());
    } catch (const std::exception&) {
        return;  // the count stays as it was
    }
    rejected_->setText(n == 1 ? QStringLiteral("1 change was refused by the server.")
                              : QStringLiteral("%1 changes were refused by the server.").arg(n));
}

// Returns as soon as the dialog is shown, without waiting for it. The dialog deletes itself when
// closed, so a caller must not hold on to the pointer beyond that.
RejectedEventsDialog* SyncPage::show_rejected() {
    auto* d = new RejectedEventsDialog(app_db(), this);
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setWindowModality(Qt::ApplicationModal);
    // finished comes for each way of closing the dialog, so the count on the page follows whatever
    // was queued again.
    connect(d, &QDialog::finished, this, [this] { refresh_rejected(); });
    d->show();
    return d;
}

}  // namespace velmora::backoffice
