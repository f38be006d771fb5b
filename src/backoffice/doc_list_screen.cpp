/*
 * Builds the document list screen and connects its search box, filter, table and button bar to the
 * list model. Rows arrive by three routes: a full read on the interface thread, a full read on a
 * worker whose result is posted back, or a read of just the documents named in a sync change. A
 * generation number decides whether a worker's result is still wanted, and changes heard during
 * its read are applied again after the swap. Deleting asks the service first and then removes the
 * local copy. Logging out has to stop background work before it counts unsent changes, wipes the
 * data and restarts the program.
 */
#include "backoffice/doc_list_screen.h"

#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>
#include <QTableView>
#include <QVBoxLayout>

#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <iostream>

#include "backoffice/register.h"
#include "documents/doc_store.h"
#include "output/file_names.h"
#include "output/viewer.h"
#include "platform/restart.h"
#include "ui/screen.h"
#include "ui/clock.h"
#include "ui/post.h"
#include "ui/table_place.h"
#include "ui/dialogs.h"
#include "backoffice/doc_list_bar.h"
#include "sync/services.h"
#include "ui/theme.h"
#include "store/wipe.h"
#include "store/accounts.h"
#include "platform/json_read.h"
#include "store/records.h"
#include "store/sync_queue.h"
#include "sync/changes.h"
#include "sync/engine.h"
#include "sync/log.h"

namespace velmora::backoffice {

namespace {

// Serves both as the menu caption and as the mark by which DangerEntryStyle finds the entry, so
// the two uses must share this constant.
const QString kDeleteCaption = QStringLiteral("Delete…");

// Draws the one danger entry of the context menu in red; the rest of the
// menu keeps the normal look.
class DangerEntryStyle final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        if (element == CE_MenuItem) {
            // The cast gives null when the option is not a menu item's, and drawing then takes the
            // normal path.
            if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
                item && item->text == kDeleteCaption) {
                // The option is const and belongs to the caller, so the colours go into a copy.
                QStyleOptionMenuItem red(*item);
                const QColor c(QLatin1String(ui::RED));
                // Styles differ in which palette role they paint menu text with; the highlighted
                // one keeps the entry red under the pointer.
                for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText,
                                  QPalette::HighlightedText})
                    red.palette.setColor(role, c);
                QProxyStyle::drawControl(element, &red, painter, widget);
                return;
            }
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

QFont helvetica(int points, bool bold = false) {
    QFont f(QStringLiteral("Helvetica"));
    f.setPointSize(points);
    f.setBold(bold);
    return f;
}

// Width of `chars` average characters of the widget's font, as a text
// entry of that many characters.
int char_width(const QWidget* w, int chars) {
    // The digit zero stands for an average character, and 12 pixels are added on top. With a zero
    // 7 pixels wide, 36 characters give 36 * 7 + 12 = 264.
    return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * chars + 12;
}

// Runs `fn` after each resize of the watched widget.
class ResizeWatcher final : public QObject {
public:
    ResizeWatcher(QObject* parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Resize) fn_();
        // False lets the event go on to the watched widget, which still has to handle its own
        // resize.
        return false;
    }

private:
    std::function<void()> fn_;
};

// The form that load_doc_list and load_doc_rows expect for their date.
std::string today_text() {
    return ui::clock().today().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

DocListScreen::DocListScreen(ui::Host& app, QWidget* parent) : ui::Screen(app, parent) {
    setObjectName(QStringLiteral("doc_list"));
    setProperty("role", QStringLiteral("screen"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    app.make_header(this);

    // Search row.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(8, 4, 8, 2);
    row->setSpacing(4);
    auto* l_search = new QLabel(QStringLiteral("Search:"), this);
    l_search->setFont(helvetica(10));
    row->addWidget(l_search);
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("_dl_search"));
    search_->setFixedWidth(char_width(search_, 36));
    row->addWidget(search_);
    row->addSpacing(12);
    auto* l_show = new QLabel(QStringLiteral("Show:"), this);
    l_show->setFont(helvetica(10));
    row->addWidget(l_show);
    filter_ = new QComboBox(this);
    filter_->setObjectName(QStringLiteral("_dl_filter"));
    filter_->setEditable(false);
    // The captions double as values: readers pass the current text to filter_from_caption, which
    // takes an unknown one as All.
    for (const char* c : kFilterCaptions) filter_->addItem(QString::fromLatin1(c));
    filter_->setCurrentIndex(0);
    filter_->setFixedWidth(char_width(filter_, 12) + 16);
    row->addWidget(filter_);
    row->addStretch(1);
    count_ = new QLabel(this);
    count_->setObjectName(QStringLiteral("_dl_count"));
    count_->setFont(helvetica(10, true));
    count_->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(ui::PRIMARY)));
    row->addWidget(count_);
    v->addLayout(row);

    // The table.
    auto* table_box = new QHBoxLayout;
    table_box->setContentsMargins(8, 0, 8, 0);
    model_ = new DocListModel(this);
    table_ = new QTableView(this);
    table_->setObjectName(QStringLiteral("_dl_tree"));
    ui::set_role(table_, ui::ROLE_DOCLIST);
    // Also creates the selection model that selected_id and the context menu use.
    table_->setModel(model_);
    table_->verticalHeader()->hide();
    table_->setShowGrid(false);
    table_->setWordWrap(false);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A bar that is there regardless of the row count keeps the viewport width steady, so filling
    // the table does not upset the column widths.
    table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    QHeaderView* h = table_->horizontalHeader();
    h->setHighlightSections(false);
    h->setStretchLastSection(false);
    h->setMinimumSectionSize(20);
    for (int c = 0; c < kColumnCount; ++c) h->setSectionResizeMode(c, QHeaderView::Interactive);
    apply_stored_widths();
    // The viewport is watched rather than the table, since its width is what the columns have to
    // fill. As its child, the watcher goes away with it.
    table_->viewport()->installEventFilter(new ResizeWatcher(table_->viewport(), [this] { fill_spare_width(); }));
    // Font and row height follow the zoom: the main window sets them on
    // every table with a table role.
    table_->verticalHeader()->setMinimumSectionSize(1);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_box->addWidget(table_);
    v->addLayout(table_box, 1);

    // Button bar.
    v->addWidget(make_doc_list_button_bar(
        app, this, [this] { _do_logout(); }, [this] { show_all(); }));

    // Connected last, so that filling the boxes above starts no search or database read.
    connect(search_, &QLineEdit::textChanged, this, [this] { apply_search(); });
    connect(filter_, &QComboBox::currentIndexChanged, this, [this] { refresh_doc_list(); });
    connect(table_, &QTableView::doubleClicked, this, [this] { view_selected(); });
    connect(table_, &QTableView::customContextMenuRequested, this,
            [this](const QPoint& p) { open_context_menu(p); });
}

// Gives leftover width to the customer column and never narrows it. With a viewport of 1000
// pixels, the others taking 700 and the customer column at 200, it grows to 300; if the viewport
// then shrinks to 900, it stays at 300.
void DocListScreen::fill_spare_width() {
    QHeaderView* h = table_->horizontalHeader();
    int others = 0;
    for (int c = 0; c < kColumnCount; ++c)
        if (c != ColCustomer) others += h->sectionSize(c);
    const int spare = table_->viewport()->width() - others;
    if (spare > h->sectionSize(ColCustomer)) h->resizeSection(ColCustomer, spare);
}

// Sets the column widths from the stored JSON object, keyed by column id. Text that does not
// parse, missing ids and unusable values fall back to the default width, column by column where
// possible.
void DocListScreen::apply_stored_widths() {
    nlohmann::ordered_json stored;
    try {
        stored = platform::parse_json_bounded(store::get_setting(app_.db(), "dl_col_widths", ""));
    } catch (const std::exception&) {
        stored = nullptr;
    }
    // Valid JSON of another kind, such as a list or a number, is treated like no stored widths, so
    // that the lookups below work on an object.
    if (!stored.is_object()) stored = nlohmann::ordered_json::object();
    QHeaderView* h = table_->horizontalHeader();
    for (int c = 0; c < kColumnCount; ++c) {
        const ColumnSpec& spec = kColumns[static_cast<std::size_t>(c)];
        int width = spec.default_width;
        auto it = stored.find(spec.id);
        // Negative numbers and other types are passed over. Fractions are cut off, so 120.7
        // becomes 120.
        if (it != stored.end() && it->is_number() && it->get<double>() >= 0)
            width = static_cast<int>(it->get<double>());
        h->resizeSection(c, width);
    }
}

// Uses the same column ids as keys that apply_stored_widths looks up, so its result can be stored
// and read back.
std::optional<nlohmann::ordered_json> DocListScreen::column_widths() const {
    nlohmann::ordered_json w = nlohmann::ordered_json::object();
    const QHeaderView* h = table_->horizontalHeader();
    for (int c = 0; c < kColumnCount; ++c)
        w[kColumns[static_cast<std::size_t>(c)].id] = h->sectionSize(c);
    return w;
}

void DocListScreen::on_show(const QVariantMap&) { _on_show_doc_list(); }

void DocListScreen::refresh() { refresh_doc_list(); }

void DocListScreen::_on_show_doc_list() {
    refresh_doc_list();
    app_._update_sync_status();
}

void DocListScreen::refresh_list() { refresh_doc_list(); }

// A std::thread destroyed while still joinable ends the program, so the workers are joined before
// the members go.
DocListScreen::~DocListScreen() { wait_background(); }

// Takes the threads out of the list under the lock and joins them outside it, so that the lock is
// not held for the length of a database read.
void DocListScreen::wait_background() {
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> lk(threads_mu_);
        ts.swap(threads_);
    }
    for (auto& t : ts)
        if (t.joinable()) t.join();
}

void DocListScreen::show_count() { count_->setText(QStringLiteral("%1 Documents").arg(model_->shown())); }

// Picks the cheapest refresh that covers the change: without details everything is read here, too
// many changes go to a worker, and otherwise only the affected rows are read.
void DocListScreen::refresh_for_sync(const std::shared_ptr<const sync::PassChanges>& changes) {
    if (!changes) {
        reload_keeping_place();
        return;
    }
    if (changes->too_many) {
        reload_in_background();
        return;
    }
    if (changes->documents.empty() && changes->vehicle_customers.empty() &&
        changes->vehicle_vins.empty())
        return;
    // The worker's rows may have been read before this change.
    if (reloading_) heard_while_reloading_.push_back(changes);
    // Applied at once even during a reload, so the list is current in the meantime; the copy kept
    // above is for the rows that the worker will swap in.
    apply_changes(*changes);
}

// Collects the ids of changed and removed documents and of rows showing a vehicle found elsewhere,
// reads those again and hands both lists to the model. An id for which no row comes back, because
// it was removed or the filter excludes it, is taken out of the list.
void DocListScreen::apply_changes(const sync::PassChanges& c) {
    std::vector<std::string> ids;
    ids.reserve(c.documents.size());
    ids.insert(ids.end(), c.documents.changed.begin(), c.documents.changed.end());
    ids.insert(ids.end(), c.documents.removed.begin(), c.documents.removed.end());
    if (!c.vehicle_customers.empty() || !c.vehicle_vins.empty()) {
        const std::vector<std::string> customers(c.vehicle_customers.begin(), c.vehicle_customers.end());
        const std::vector<std::string> vins(c.vehicle_vins.begin(), c.vehicle_vins.end());
        // These documents did not change themselves, but a vehicle they show may have.
        for (std::string& id : model_->ids_shown_with_vehicles(customers, vins)) ids.push_back(std::move(id));
    }
    if (ids.empty()) return;
    const DocFilter f = filter_from_caption(filter_->currentText().toStdString());
    std::vector<DocListRow> rows;
    // The read comes before the model is touched, so a failure leaves the shown rows as they were.
    try {
        rows = load_doc_rows(app_.db(), f, today_text(), ids);
    } catch (const std::exception& e) {
        std::cerr << "[DocList] refresh failed: " << e.what() << std::endl;
        return;
    }
    // Taken before the rows change and restored by document id, because row numbers may shift in
    // between.
    const ui::TablePlace place = ui::keep_table_place(table_, DocListModel::InvoiceIdRole);
    model_->apply_rows(ids, std::move(rows));
    ui::restore_table_place(table_, DocListModel::InvoiceIdRole, place,
                            [this](const QString& id) { return model_->row_of(id.toStdString()); });
    show_count();
}

std::optional<std::vector<DocListRow>> DocListScreen::read_all_rows() {
    // A full read outdates whatever a worker is reading.
    ++generation_;
    // The raised generation makes the worker's result be dropped, so there will be no swap after
    // which the heard changes would need repeating.
    reloading_ = false;
    heard_while_reloading_.clear();
    try {
        return load_doc_list(app_.db(), filter_from_caption(filter_->currentText().toStdString()),
                             today_text());
    } catch (const std::exception& e) {
        // The rows shown so far stay; the next refresh tries again.
        std::cerr << "[DocList] refresh failed: " << e.what() << std::endl;
        // Tells callers to leave the model alone, which differs from an empty list: that one would
        // clear the table.
        return std::nullopt;
    }
}

// Differs from refresh_doc_list in what the user sees: the place in the table is kept instead of
// jumping to the end.
void DocListScreen::reload_keeping_place() {
    std::optional<std::vector<DocListRow>> rows = read_all_rows();
    if (!rows) return;
    const ui::TablePlace place = ui::keep_table_place(table_, DocListModel::InvoiceIdRole);
    model_->set_rows(std::move(*rows), normalize_query(search_->text().toStdString()));
    ui::restore_table_place(table_, DocListModel::InvoiceIdRole, place,
                            [this](const QString& id) { return model_->row_of(id.toStdString()); });
    show_count();
}

// Starts a full read on a worker thread and returns. Each start raises the generation, so if
// reload 5 is still reading when reload 6 starts, the result of 5 finds a different number and is
// dropped.
void DocListScreen::reload_in_background() {
    const std::string path = app_.db().getFilename();
    // An SQLite database in memory or without a file name belongs to its own connection; a second
    // one opened by the worker would not see these tables.
    if (path.empty() || path == ":memory:") {
        reload_keeping_place();
        return;
    }
    const int generation = ++generation_;
    reloading_ = true;
    heard_while_reloading_.clear();
    // The filter and date are copied here because widgets may be used only on the interface
    // thread.
    const DocFilter f = filter_from_caption(filter_->currentText().toStdString());
    const std::string today = today_text();
    // Becomes null when the screen is destroyed. The worker merely carries it along; it is tested
    // in the posted functions.
    QPointer<DocListScreen> self(this);
    std::lock_guard<std::mutex> lk(threads_mu_);
    threads_.emplace_back([self, path, f, today, generation] {
        // Rows and search index built here; the interface thread only swaps
        // them in.
        auto rows = std::make_shared<std::vector<DocListRow>>();
        // Shared ownership lets the rows and the index outlive the thread function until the
        // posted function has used them.
        auto index = std::make_shared<SearchIndex>();
        try {
            // The worker opens a connection of its own from the path instead of using the one the
            // screen works with.
            store::DbPtr db = store::get_db_one_thread(path);
            *rows = load_doc_list(*db, f, today);
            *index = SearchIndex(*rows);
        } catch (const std::exception& e) {
            std::cerr << "[DocList] refresh failed: " << e.what() << std::endl;
            // Clears the flag only if no later read has taken over, whose state this would
            // otherwise overwrite. The list keeps its rows, including changes already applied
            // while the worker was reading.
            ui::post_to_ui([self, generation] {
                if (self && self->generation_ == generation) self->reloading_ = false;
            });
            return;
        }
        ui::post_to_ui([self, generation, rows, index] {
            // The screen may have gone, the program may be closing, or a later read may have
            // started since the worker finished. The pointer has to be tested first, as the other
            // tests go through it.
            if (!self || self->app_.closed() || self->generation_ != generation) return;
            DocListScreen& s = *self;
            s.reloading_ = false;
            const ui::TablePlace place = ui::keep_table_place(s.table_, DocListModel::InvoiceIdRole);
            // Uses the search text as it is now, which may differ from when the reload started.
            s.model_->set_rows(std::move(*rows), std::move(*index),
                               normalize_query(s.search_->text().toStdString()));
            ui::restore_table_place(s.table_, DocListModel::InvoiceIdRole, place, [&s](const QString& id) {
                return s.model_->row_of(id.toStdString());
            });
            // Changes heard meanwhile may be missing from what the worker read.
            auto heard = std::move(s.heard_while_reloading_);
            // A moved-from vector has no guaranteed content, so it is emptied explicitly for the
            // next reload.
            s.heard_while_reloading_.clear();
            // Reads the named documents again through the screen's own connection, so repeating a
            // change that the worker had already seen does no harm.
            for (const auto& c : heard) s.apply_changes(*c);
            s.show_count();
        });
    });
}

// The full read for showing the screen, changing the filter and after a delete; it ends at the
// bottom of the list.
void DocListScreen::refresh_doc_list() {
    std::optional<std::vector<DocListRow>> rows = read_all_rows();
    if (!rows) return;
    model_->set_rows(std::move(*rows), normalize_query(search_->text().toStdString()));
    after_fill();
}

void DocListScreen::apply_search() {
    // Comes before the search so that a list left open past midnight gets its new tint without
    // reading the database.
    model_->set_today(today_text());
    model_->set_query(normalize_query(search_->text().toStdString()));
    after_fill();
}

void DocListScreen::after_fill() {
    show_count();
    // Rows run from oldest to newest, so the bottom is where the latest documents are.
    table_->scrollToBottom();
}

// Several rows can be selected, but the actions work on one: the topmost. selectedRows promises no
// order, so with rows 7, 3 and 5 selected the loop picks 3. Without a selection the id is empty,
// and callers then do nothing.
std::string DocListScreen::selected_id() const {
    const QModelIndexList rows = table_->selectionModel()->selectedRows();
    int first = -1;
    for (const QModelIndex& i : rows)
        if (first < 0 || i.row() < first) first = i.row();
    return first < 0 ? std::string() : model_->invoice_id(first);
}

void DocListScreen::view_selected() {
    const std::string id = selected_id();
    if (id.empty()) return;
    output::_open_pdf_for_invoice(this, app_.db(), app_.inv_dir(), id);
}

void DocListScreen::edit_selected() {
    const std::string id = selected_id();
    if (id.empty()) return;
    // Passing the id opens that document; new_estimate shows the same screen without one.
    app_.show_screen("estimate_entry", QVariantMap{{QStringLiteral("invoice_id"), qs(id)}});
}

void DocListScreen::new_estimate() { app_.show_screen("estimate_entry"); }

void DocListScreen::show_all() {
    {
        // With signals on, clearing the box would run a search and resetting the filter a full
        // read, both made pointless by the refresh below. The inner scope turns them on again
        // before it.
        const QSignalBlocker b1(search_), b2(filter_);
        search_->clear();
        filter_->setCurrentIndex(0);
    }
    refresh_doc_list();
}

// Returns the opened menu, or nullptr when the click was not on a row.
QMenu* DocListScreen::open_context_menu(const QPoint& viewport_pos) {
    const QModelIndex at = table_->indexAt(viewport_pos);
    if (!at.isValid()) return nullptr;
    // The menu's actions go by the selection, so the clicked row is made the only selected one;
    // otherwise they could act on a different document.
    table_->selectionModel()->setCurrentIndex(
        at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

    if (menu_) menu_->close();
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("_dl_menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setTearOffEnabled(false);
    auto* style = new DangerEntryStyle();
    // setStyle does not take ownership, so the style is made a child of the menu and is deleted
    // together with it.
    style->setParent(menu);
    menu->setStyle(style);
    menu->addAction(QStringLiteral("View Invoice"), this, [this] { view_selected(); });
    menu->addAction(QStringLiteral("Edit Invoice"), this, [this] { edit_selected(); });
    // Printing is done from the viewer.
    menu->addAction(QStringLiteral("Print PDF"), this, [this] { view_selected(); });
    menu->addSeparator();
    QAction* del = menu->addAction(kDeleteCaption, this, [this] { _dl_delete_selected(); });
    del->setProperty("danger", true);
    menu_ = menu;
    // Unlike exec, popup does not wait for a choice, so the menu can be handed back while it is
    // open.
    menu->popup(table_->viewport()->mapToGlobal(viewport_pos));
    return menu;
}

// Deletes the topmost selected document after a question: the service is asked first, then the
// local copy is removed with the service's answer in hand. A failed call to the service does not
// stop the local delete.
void DocListScreen::_dl_delete_selected() {
    const std::string id = selected_id();
    if (id.empty()) return;

    std::int64_t number = 0;
    std::string cname;
    bool estimate = false;
    {
        // The inner scope ends the statement before the question opens, so no read stays open on
        // the database while the dialog waits or during the delete.
        SQLite::Statement q(app_.db(),
                            "SELECT invoice_number, invoice_date, customer_name, first_name, "
                            "last_name, is_estimate FROM invoices WHERE invoice_id = ?");
        q.bind(1, id);
        // The document is already gone, so there is nothing to ask about.
        if (!q.executeStep()) return;
        number = q.getColumn(0).getInt64();
        cname = q.getColumn(2).getString();
        // Documents without a full customer name show first and last name; trimming removes the
        // joining space when one of them is missing.
        if (cname.empty())
            cname = store::trim(q.getColumn(3).getString() + " " + q.getColumn(4).getString());
        estimate = q.getColumn(5).getInt64() != 0;
    }
    const QString label = estimate ? QStringLiteral("Estimate") : QStringLiteral("Invoice");
    // A document whose number is 0 is named by the first eight characters of its id, or by the
    // whole id if that is shorter.
    const QString num = number != 0 ? QString::number(number) : qs(id.substr(0, 8));
    // The three texts go in with one arg call: chained calls would also replace a "%1" or "%2"
    // occurring in a customer's name.
    const QString question =
        QStringLiteral("Delete %1 #%2 — %3?\nRemoves from this computer AND the server.\nCannot be undone.")
            .arg(label, num, qs(cname));
    if (!ui::dialogs().ask_yes_no(this, QStringLiteral("Delete"), question)) return;

    bool queued = false;
    try {
        // Looked up before the delete, which takes this answer together with the service's.
        queued = sync::has_queued_document_events(app_.db(), id);
    } catch (const std::exception&) {
        queued = true;  // unknown: the service is asked again later
    }
    const sync::CallResult r = sync::api().api_delete_invoice(id);
    if (!r.ok) {
        // A reply without an error text is shown by its status, such as "HTTP 503".
        const std::string e = r.error.empty() ? "HTTP " + std::to_string(r.status) : r.error;
        ui::dialogs().warning(this, QStringLiteral("Server"),
                                 QStringLiteral("Server delete failed: %1\nDeleted locally only.").arg(qs(e)));
    }

    try {
        documents::delete_document_here(app_.db(), id, r, queued);
    } catch (const std::exception& e) {
        ui::dialogs().error(this, QStringLiteral("Error"),
                               QStringLiteral("Could not delete the document: %1").arg(qs(e.what())));
    }
    // Also runs after a failed delete, so the list shows what the database really holds.
    refresh_doc_list();
}

// Signs out in a fixed order: stop the work under way, try to send what is queued, ask about what
// is left, wipe the data and credentials together, then close and restart. Declining the second
// question returns to the running program.
void DocListScreen::_do_logout() {
    if (!ui::dialogs().ask_yes_no(this, QStringLiteral("Logout"),
                                     QStringLiteral("Sign out and return to login?")))
        return;

    sync::SyncEngine* engine = app_.engine();
    // Remembered before stopping, so that a cancelled logout can put the engine back as it was.
    const bool was_running = engine && engine->running();
    // Every pass ends before anything is counted or wiped: a pull still under
    // way (the engine's, a save's, a re-pull, the start-up task's) would
    // write this company's rows after the wipe, and a number repair may
    // queue changes again.
    sync::log_line("[Logout] stopping the sync, waiting for the work under way");
    if (engine) {
        // stop asks the engine to end and join waits until it has; the wait for other background
        // work follows.
        engine->stop();
        engine->join();
    }
    app_.wait_background();

    // The wipe empties the outbox: give queued changes one chance to reach the
    // service, and let the user keep them if they still could not.
    if (engine) engine->_flush();
    std::int64_t unsent = 0;
    try {
        // Counted after the flush, so changes that have just gone out are not reported as lost.
        unsent = app_.db().execAndGet("SELECT COUNT(*) FROM outbox").getInt64();
    } catch (const std::exception&) {
        unsent = 0;
    }
    if (unsent > 0) {
        const QString text =
            unsent == 1
                ? QStringLiteral("1 change has not reached the server yet and will be lost.\nSign out anyway?")
                : QStringLiteral("%1 changes have not reached the server yet and will be lost.\nSign out anyway?")
                      .arg(unsent);
        if (!ui::dialogs().ask_yes_no(this, QStringLiteral("Logout"), text, false)) {
            // The user keeps the data, so syncing resumes, but only if it was running before the
            // logout began.
            if (was_running) engine->start();
            return;
        }
        // Work started while the question was open (the start-up task's timer).
        app_.wait_background();
    }

    std::string error;
    bool wiped = false;
    // With the credentials under the engine's lock: no pass runs between the
    // wipe and the signed-out credentials.
    auto wipe = [&] {
        // Captures by reference the result and the error text that are checked below, so it must
        // run before this function goes on; both calls below do that.
        wiped = store::account_switch_wipe(app_.db(), &error);
        // When the rows are still here, this company's id stays, so that
        // signing in as another company clears them before anything syncs.
        if (wiped)
            sync::credentials().clear();
        else
            sync::credentials().sign_out();
    };
    if (engine)
        engine->run_exclusive(wipe);
    else
        wipe();
    // A failed wipe is reported but does not stop the logout: the credentials are signed out by
    // now, and the program still closes and restarts.
    if (!wiped) {
        std::cerr << "[Logout] local wipe failed: " << error << std::endl;
        ui::dialogs().error(
            this, QStringLiteral("Logout"),
            QStringLiteral("The local data could not be cleared:\n%1\n\n"
                           "It will be cleared when another company signs in here.")
                .arg(QString::fromStdString(error)));
    }

    // The database is closed before the new program starts, so that the new one does not meet this
    // one's open connection.
    app_.close_db();
    app_.close_window();
    if (!platform::restart_program()) std::cerr << "[Logout] could not start the program again" << std::endl;
}

// Ties the name "doc_list" to a factory that takes the host and parent when it is run, so it holds
// no state of its own.
void register_doc_list_screen() {
    ui::register_screen("doc_list", [](ui::Host& app, QWidget* parent) -> ui::Screen* {
        return new DocListScreen(app, parent);
    });
}

}  // namespace velmora::backoffice
