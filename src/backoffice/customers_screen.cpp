/*
 * Shows the customers table with its search and runs editing, profile and deletion for the
 * selected row. Rows reach the model in three ways: a full read on the interface thread, a read of
 * single ids after a sync pass, or a full read by a worker that posts its result back. A
 * generation counter ties these together: each full read raises it, and a worker's result with an
 * older number is dropped. Ids reported while a worker reads are kept and read again after its
 * rows are swapped in. Threads started here are collected under a mutex and joined before the
 * screen is destroyed.
 */
#include "backoffice/customers_screen.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <iostream>

#include "backoffice/customer_windows.h"
#include "backoffice/register.h"
#include "ui/screen.h"
#include "ui/dialogs.h"
#include "sync/services.h"
#include "ui/theme.h"
#include "ui/post.h"
#include "ui/table_place.h"
#include "sync/changes.h"
#include "sync/engine.h"
#include "sync/log.h"
#include "sync/tasks.h"
#include "store/db.h"
#include "store/pdf_files.h"

namespace velmora::backoffice {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QPushButton* button(const QString& caption, const char* role, const char* name, QWidget* parent) {
    return ui::role_button(parent, caption, role, name);
}

}  // namespace

CustomersScreen::CustomersScreen(ui::Host& app, QWidget* parent) : ui::Screen(app, parent) {
    setObjectName(QStringLiteral("customers"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    app.make_header(this);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(8, 6, 8, 6);
    bar->setSpacing(6);
    bar->addWidget(new QLabel(QStringLiteral("Search:"), this));
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("_cust_search"));
    // Room for 36 digits plus 12 pixels: with a font whose "0" is 8 pixels wide, 36 * 8 + 12 =
    // 300.
    search_->setFixedWidth(QFontMetrics(search_->font()).horizontalAdvance(QLatin1Char('0')) * 36 + 12);
    bar->addWidget(search_);
    bar->addStretch(1);
    // Right to left from the edge: Delete, Edit, BACK.
    auto* back = button(QStringLiteral("BACK"), ui::ROLE_GREY, "_cust_back", this);
    auto* edit = button(QStringLiteral("Edit Customer"), nullptr, "_cust_edit_btn", this);
    auto* del = button(QStringLiteral("Delete Customer"), ui::ROLE_DANGER, "_cust_delete_btn", this);
    bar->addWidget(back);
    bar->addWidget(edit);
    bar->addWidget(del);
    v->addLayout(bar);

    model_ = new CustomersModel(this);
    table_ = new QTableView(this);
    table_->setObjectName(QStringLiteral("_cust_tree"));
    ui::style_table(table_);
    table_->setModel(model_);
    // Qt does not make a row lower than this minimum, so 1 keeps it from limiting the row height.
    table_->verticalHeader()->setMinimumSectionSize(1);
    QHeaderView* h = table_->horizontalHeader();
    for (int c = 0; c < kCustomerColumnCount; ++c)
        h->resizeSection(c, kCustomerColumns[static_cast<std::size_t>(c)].width);
    // The last column takes the remaining width, so its configured width does not hold while the
    // table is wider.
    h->setStretchLastSection(true);
    auto* box = new QHBoxLayout;
    box->setContentsMargins(8, 0, 8, 8);
    box->addWidget(table_);
    v->addLayout(box, 1);

    connect(search_, &QLineEdit::textChanged, this, [this] { apply_search(); });
    connect(back, &QPushButton::clicked, this, [this] { app_.show_screen("doc_list"); });
    connect(edit, &QPushButton::clicked, this, [this] { _edit_selected_customer(); });
    connect(del, &QPushButton::clicked, this, [this] { _delete_selected_customer(); });
    connect(table_, &QTableView::doubleClicked, this, [this] { _open_customer_profile(); });
}

// The threads must be joined before the members go: destroying a std::thread that is still
// joinable ends the program.
CustomersScreen::~CustomersScreen() { wait_background(); }

// The list is swapped out under the lock and joined outside it, so the mutex is not held while
// waiting. A finished thread also stays joinable until it is joined here.
void CustomersScreen::wait_background() {
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> lk(threads_mu_);
        ts.swap(threads_);
    }
    for (auto& t : ts)
        if (t.joinable()) t.join();
}

void CustomersScreen::on_show(const QVariantMap&) { _on_show_customers(); }
void CustomersScreen::refresh() { _refresh_customers(); }
void CustomersScreen::_on_show_customers() { _refresh_customers(); }

void CustomersScreen::_refresh_customers() {
    // A read here outdates whatever a worker is reading.
    ++generation_;
    reloading_ = false;
    // The full read below covers these customers too, and the worker they were kept for is now
    // outdated.
    heard_while_reloading_.clear();
    try {
        model_->refresh(app_.db(), normalize_query(search_->text().toStdString()));
    } catch (const std::exception& e) {
        // The rows shown so far stay; the next refresh tries again.
        std::cerr << "[Customers] refresh failed: " << e.what() << std::endl;
    }
}

// Picks the cheapest update that is still complete: a full read here when `changes` is null, a
// full read by a worker when the ids are not enough, otherwise just the ids named. A pass without
// customer changes leaves the table alone.
void CustomersScreen::refresh_for_sync(const std::shared_ptr<const sync::PassChanges>& changes) {
    if (!changes) {
        // Not known what changed: read everything here and now.
        const ui::TablePlace place = ui::keep_table_place(table_, CustomersModel::CustomerIdRole);
        _refresh_customers();
        ui::restore_table_place(table_, CustomersModel::CustomerIdRole, place,
                                [this](const QString& id) { return model_->row_of(id.toStdString()); });
        return;
    }
    if (changes->too_many || changes->unnamed_customer) {
        reload_in_background();
        return;
    }
    if (changes->customers.empty()) return;
    std::vector<std::string> ids(changes->customers.changed.begin(), changes->customers.changed.end());
    // Changed and removed ids are treated alike, because the database decides: an id that is not
    // found is taken out of the table, and one that is still stored stays or is updated.
    ids.insert(ids.end(), changes->customers.removed.begin(), changes->customers.removed.end());
    // The worker's rows may have been read before this change.
    if (reloading_) heard_while_reloading_.insert(heard_while_reloading_.end(), ids.begin(), ids.end());
    std::vector<std::string> search;
    std::vector<CustomerRow> rows;
    try {
        rows = load_customer_rows(app_.db(), ids, search);
    } catch (const std::exception& e) {
        std::cerr << "[Customers] refresh failed: " << e.what() << std::endl;
        return;
    }
    // Taken after the read has succeeded, so a database error leaves the table untouched.
    const ui::TablePlace place = ui::keep_table_place(table_, CustomersModel::CustomerIdRole);
    model_->apply_rows(ids, std::move(rows), std::move(search));
    ui::restore_table_place(table_, CustomersModel::CustomerIdRole, place,
                            [this](const QString& id) { return model_->row_of(id.toStdString()); });
}

void CustomersScreen::reload_in_background() {
    const std::string path = app_.db().getFilename();
    // A worker needs a connection of its own, and a second one to an in-memory or unnamed database
    // would not see this data. Passing null reads everything here and does not come back to this
    // function.
    if (path.empty() || path == ":memory:") {
        refresh_for_sync(nullptr);
        return;
    }
    // Raising the number also outdates a worker still running from an earlier call. If this one is
    // 5 and a refresh makes it 6, the result of 5 is dropped when it arrives.
    const int generation = ++generation_;
    reloading_ = true;
    heard_while_reloading_.clear();
    // The screen may be gone by the time the posted function runs. The pointer is tested there, on
    // the interface thread, and not in the worker.
    QPointer<CustomersScreen> self(this);
    std::lock_guard<std::mutex> lk(threads_mu_);
    threads_.emplace_back([self, path, generation] {
        // Shared pointers let the posted function be copied without copying every row.
        auto rows = std::make_shared<std::vector<CustomerRow>>();
        auto index = std::make_shared<SearchIndex>();
        bool ok = true;
        try {
            // Opened inside the worker for its own use; the connection of the interface thread is
            // not touched here. Building the index here as well leaves just the matching for the
            // interface thread.
            store::DbPtr db = store::get_db_one_thread(path);
            std::vector<std::string> search;
            *rows = load_customers(*db, search);
            *index = SearchIndex(search);
        } catch (const std::exception& e) {
            std::cerr << "[Customers] refresh failed: " << e.what() << std::endl;
            // The result is posted even after a failure, so that reloading_ is cleared; the rows
            // shown so far then stay.
            ok = false;
        }
        ui::post_to_ui([self, generation, rows, index, ok] {
            // This test comes before reloading_ is cleared. Otherwise an outdated worker would
            // switch the flag off while a newer one is still reading, and ids reported after that
            // would not be kept.
            if (!self || self->app_.closed() || self->generation_ != generation) return;
            self->reloading_ = false;
            if (ok) self->swap_in(std::move(*rows), std::move(*index));
        });
    });
}

void CustomersScreen::swap_in(std::vector<CustomerRow> rows, SearchIndex index) {
    const ui::TablePlace place = ui::keep_table_place(table_, CustomersModel::CustomerIdRole);
    // The search text is read now and not when the worker started, since the user may have typed
    // in the meantime.
    model_->set_rows(std::move(rows), std::move(index), normalize_query(search_->text().toStdString()));
    // Changes heard meanwhile may be missing from what the worker read.
    const std::vector<std::string> heard = std::move(heard_while_reloading_);
    // A moved-from vector is valid but its contents are unspecified, so it is emptied explicitly.
    heard_while_reloading_.clear();
    if (!heard.empty()) {
        // A failure here keeps the worker's rows, which are complete except perhaps for the
        // customers reported meanwhile.
        try {
            std::vector<std::string> search;
            std::vector<CustomerRow> fresh = load_customer_rows(app_.db(), heard, search);
            model_->apply_rows(heard, std::move(fresh), std::move(search));
        } catch (const std::exception& e) {
            std::cerr << "[Customers] refresh failed: " << e.what() << std::endl;
        }
    }
    // Restored last, because reading the reported customers again can still move, add or remove
    // rows.
    ui::restore_table_place(table_, CustomersModel::CustomerIdRole, place,
                            [this](const QString& id) { return model_->row_of(id.toStdString()); });
}

void CustomersScreen::apply_search() {
    model_->set_query(normalize_query(search_->text().toStdString()));
}

// An empty string means that nothing is selected, and the callers test for that. With several rows
// selected, the first in the list counts.
std::string CustomersScreen::selected_id() const {
    const QModelIndexList rows = table_->selectionModel()->selectedRows();
    return rows.isEmpty() ? std::string() : model_->customer_id(rows.first().row());
}

// Without an engine this does nothing, and a saved edit keeps its event in the queue.
void CustomersScreen::start_sync_now() {
    sync::SyncEngine* engine = app_.engine();
    if (!engine) return;
    QPointer<CustomersScreen> self(this);
    std::lock_guard<std::mutex> lk(threads_mu_);
    // The thread holds a plain pointer to the engine, so the engine has to outlive it; the join in
    // wait_background marks the latest end of the thread. The closing step goes through the post
    // function and tests there whether the screen still exists.
    threads_.emplace_back([engine, self] {
        sync::_sync_now_background(
            *engine, [](std::function<void()> fn) { ui::post_to_ui(std::move(fn)); },
            [self] {
                if (self) self->app_._apply_sync();
            });
    });
}

CustomerEditDialog* CustomersScreen::_edit_selected_customer() {
    const std::string id = selected_id();
    if (id.empty()) return nullptr;
    std::optional<CustomerRecord> c;
    try {
        // Read again from the database: the table row holds five display values and may be out of
        // date, while the dialog needs all nine fields.
        c = load_customer(app_.db(), id);
    } catch (const std::exception& e) {
        ui::dialogs().error(this, QStringLiteral("Database Error"), QString::fromUtf8(e.what()));
        return nullptr;
    }
    // The customer may have been removed since the table was read; then no dialog opens.
    if (!c) return nullptr;
    // Runs after a successful save: the table is refreshed first, so the edit shows at once, and
    // the sync that sends the queued event follows in the background.
    QPointer<CustomersScreen> self(this);
    auto* dlg = new CustomerEditDialog(
        app_.db(), *c,
        [self] {
            if (!self) return;
            self->_refresh_customers();
            self->start_sync_now();
        },
        this);
    // The dialog deletes itself when closed, and show() returns at once, so the returned pointer
    // is good just while the dialog is open.
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowModality(Qt::ApplicationModal);
    dlg->show();
    return dlg;
}

// The profile is read when the window opens. Null comes back when nothing is selected, the read
// fails or the customer is no longer stored.
CustomerProfileWindow* CustomersScreen::_open_customer_profile() {
    const std::string id = selected_id();
    if (id.empty()) return nullptr;
    std::optional<CustomerProfile> p;
    try {
        p = load_customer_profile(app_.db(), id);
    } catch (const std::exception& e) {
        ui::dialogs().error(this, QStringLiteral("Database Error"), QString::fromUtf8(e.what()));
        return nullptr;
    }
    if (!p) return nullptr;
    auto* w = new CustomerProfileWindow(*p, this);
    w->showMaximized();
    return w;
}

// The steps have a fixed order: confirm, look for queued events, ask the service, delete the local
// rows, then remove the files. A refusal by the service does not stop the local deletion; it is
// recorded there to be sent again. A local failure keeps the files and is reported as not deleted,
// even if the service has already deleted the customer.
void CustomersScreen::_delete_selected_customer() {
    const std::string id = selected_id();
    if (id.empty()) {
        ui::dialogs().warning(this, QStringLiteral("No Selection"), QStringLiteral("Select a customer first."));
        return;
    }
    std::optional<CustomerRecord> c;
    std::int64_t count = 0;
    try {
        c = load_customer(app_.db(), id);
        if (c) count = count_customer_documents(app_.db(), id);
    } catch (const std::exception& e) {
        ui::dialogs().error(this, QStringLiteral("Database Error"), QString::fromUtf8(e.what()));
        return;
    }
    if (!c) return;
    std::string name = person_name(c->f.first_name, c->f.last_name);
    // A customer stored with a company alone is named by it in the messages.
    if (name.empty()) name = c->f.company_name;
    const QString inv_note =
        count == 0 ? QString()
                   : QStringLiteral("\n\n⚠ This customer has %1 invoice(s) that will also be deleted.").arg(count);
    // Both values go into one arg() call, which replaces the markers in a single pass. With
    // chained calls, a name containing "%2" would be taken for a marker.
    const QString question =
        QStringLiteral("Permanently delete customer:\n\n    %1\n%2\n\nThis will remove them from BOTH this "
                       "computer and the server,\nalong with all their vehicles and invoices.\n\nThis "
                       "CANNOT be undone. Continue?")
            .arg(qs(name), inv_note);
    if (!ui::dialogs().ask_yes_no_warning(this, QStringLiteral("Delete Customer"), question)) return;

    QStringList warnings;
    bool queued = false;
    try {
        // Asked before the local deletion, which drops these events; afterwards the answer would
        // no longer tell whether any had been waiting.
        queued = sync::has_queued_customer_events(app_.db(), id);
    } catch (const std::exception&) {
        queued = true;  // unknown: the service is asked again later
    }
    const sync::CallResult r = sync::api().api_delete_customer(id);
    std::string server_error;
    // Without a message from the service the status stands in, so a 500 reads "Server: HTTP 500".
    // A 404 is shown as a warning too, although it is not counted as a reason to retry.
    if (!r.ok) {
        server_error = r.error.empty() ? "HTTP " + std::to_string(r.status) : r.error;
        warnings << QStringLiteral("Server: ") + qs(server_error);
    }
    // 404: the service has no such customer, nothing left to send.
    const bool retry_later = !r.ok && r.status != 404;
    std::vector<std::string> pdfs;
    bool deleted = false;
    try {
        // A status of 500 passes the error and records a pending deletion. A success or a 404
        // passes null, and then a deletion is recorded just when events were queued.
        pdfs = delete_customer_rows(app_.db(), id, retry_later ? &server_error : nullptr, queued);
        deleted = true;
    } catch (const std::exception& e) {
        // The transaction left everything in place, so `deleted` stays false and the file removal
        // below is skipped.
        warnings << QStringLiteral("Local: ") + QString::fromUtf8(e.what());
    }
    // Only once the rows are gone for good: a failed deletion keeps every file.
    if (deleted) {
        // The deleted documents are already out of the database, so they no longer count as users
        // of a shared file. A failure here is just logged: the customer is gone, and the message
        // to the user stays the same.
        try {
            // Two documents may share one file: only those no stored document names go.
            for (const std::string& p : pdfs) store::remove_pdf_unless_shared(app_.db(), p, "");
        } catch (const std::exception& e) {
            sync::log_line(std::string("[PDF] could not remove a deleted customer's files: ") + e.what());
        }
    }
    // Three endings: nothing removed here, removed here with a warning from the service, or
    // removed on both sides without a warning.
    if (!deleted) {
        // Nothing was removed here: saying "deleted locally" would be false.
        ui::dialogs().warning(this, QStringLiteral("Not Deleted"),
                                 QStringLiteral("Customer '%1' could not be deleted from this computer.\n\nWarnings:\n")
                                         .arg(qs(name)) +
                                     warnings.join(QLatin1Char('\n')));
    } else if (!warnings.isEmpty()) {
        ui::dialogs().warning(this, QStringLiteral("Partially Deleted"),
                                 QStringLiteral("Customer '%1' deleted locally.\n\nWarnings:\n").arg(qs(name)) +
                                     warnings.join(QLatin1Char('\n')));
    } else {
        ui::dialogs().info(
            this, QStringLiteral("Deleted"),
            QStringLiteral("Customer '%1' and all their data deleted from server and this computer.").arg(qs(name)));
    }
    // Both lists are read again after a failure too, so they show what is stored. The document
    // list is included because the customer's documents went with the customer.
    _refresh_customers();
    app_.refresh_doc_list();
}

void register_customers_screen() {
    // No screen is built at this point: the function is stored under the name and makes one when
    // called. The screen is handed its parent, which then owns it as Qt parents do.
    ui::register_screen("customers", [](ui::Host& app, QWidget* parent) -> ui::Screen* {
        return new CustomersScreen(app, parent);
    });
}

}  // namespace velmora::backoffice
