#include "entry/estimate_entry.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <exception>
#include <filesystem>

#include "entry/calendar.h"
#include "entry/fields.h"
#include "entry/scan.h"
#include "output/file_names.h"
#include "output/invoice_pdf.h"
#include "output/viewer.h"
#include "platform/deployment.h"
#include "shell/app.h"
#include "shell/clock.h"
#include "shell/dialogs.h"
#include "shell/services.h"
#include "shell/theme.h"
#include "shell/ui_post.h"
#include "store/records.h"
#include "store/settings.h"
#include "sync/engine.h"
#include "sync/log.h"
#include "sync/tasks.h"

namespace velmora::entry {

namespace {

using store::to_upper;
using store::trim;

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

std::string jtext(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::int64_t jint(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return 0;
    return it->is_number_integer() ? it->get<std::int64_t>()
                                   : static_cast<std::int64_t>(it->get<double>());
}

int char_width(const QWidget* w, int n) {
    return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * n + 10;
}

bool blank(const QLineEdit* e) { return trim(ss(e->text())).empty(); }

// The fill rule: only into a blank field, only a non-empty value.
void fill(QLineEdit* e, const std::string& value) {
    if (blank(e) && !value.empty()) e->setText(qs(value));
}

const char* const kMethods[] = {"CASH", "VISA", "MASTERCARD", "DISCOVER", "AMEX", "CHECK", "CHARGE"};
constexpr int kMethodCount = 7;

QLabel* caption(const char* text, QWidget* parent) {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    return l;
}

QGroupBox* card(const char* title, QWidget* parent) {
    auto* g = new QGroupBox(QString::fromUtf8(title), parent);
    shell::set_role(g, shell::ROLE_CARD);
    return g;
}

QGridLayout* card_grid(QGroupBox* g) {
    auto* grid = new QGridLayout(g);
    grid->setHorizontalSpacing(8);  // 4 on each side of a cell
    grid->setVerticalSpacing(4);    // 2 above and below
    return grid;
}

void add_cell(QGridLayout* grid, QWidget* w, int row, int col, int span = 1) {
    grid->addWidget(w, row, col, 1, span, Qt::AlignLeft | Qt::AlignVCenter);
}

// A read-only drop-down shows only its entries, so a value of an edited line
// that is none of the first `base` entries is added after them; an empty one
// leaves nothing chosen.
void select_value(QComboBox* box, int base, const QString& value) {
    while (box->count() > base) box->removeItem(box->count() - 1);
    if (value.isEmpty()) {
        box->setCurrentIndex(-1);
        return;
    }
    int i = box->findText(value);
    if (i < 0) {
        box->addItem(value);
        i = box->count() - 1;
    }
    box->setCurrentIndex(i);
}

constexpr int kResultCount = 3;

QPushButton* button(const char* text, const char* role, const char* name, QWidget* parent) {
    auto* b = new QPushButton(QString::fromUtf8(text), parent);
    b->setObjectName(QLatin1String(name));
    if (role) shell::set_role(b, role);
    return b;
}

}  // namespace

EstimateEntryScreen::EstimateEntryScreen(shell::App& app, QWidget* parent) : Screen(app, parent) {
    setObjectName(QStringLiteral("estimate_entry"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    app_.make_header(this);
    build();
    install_return_rule();
    _clear_form();
}

EstimateEntryScreen::~EstimateEntryScreen() { wait_post_save(); }

void EstimateEntryScreen::wait_post_save() {
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> lk(threads_mu_);
        ts.swap(post_threads_);
    }
    for (auto& t : ts)
        if (t.joinable()) t.join();
}

void EstimateEntryScreen::build() {
    auto* outer = static_cast<QVBoxLayout*>(layout());

    // Document bar.
    auto* docbar = new QWidget(this);
    auto* db = new QHBoxLayout(docbar);
    db->setContentsMargins(8, 4, 8, 0);
    _ee_type_lbl = new QLabel(docbar);
    _ee_type_lbl->setObjectName(QStringLiteral("_ee_type_lbl"));
    _ee_type_lbl->setStyleSheet(
        QStringLiteral("color:%1; font: bold 12pt \"Helvetica\";").arg(QLatin1String(shell::PRIMARY)));
    _ee_num_lbl = new QLabel(docbar);
    _ee_num_lbl->setObjectName(QStringLiteral("_ee_num_lbl"));
    _ee_num_lbl->setStyleSheet(
        QStringLiteral("color:%1; font: 11pt \"Helvetica\";").arg(QLatin1String(shell::TEXT)));
    _inv_date_entry = new FieldEdit(false, docbar);
    _inv_date_entry->setObjectName(QStringLiteral("_inv_date_var"));
    _inv_date_entry->setReadOnly(true);
    _inv_date_entry->setFixedWidth(char_width(_inv_date_entry, 11));
    _inv_date_entry->on_click = [this] { _pick_inv_date(); };
    db->addWidget(_ee_type_lbl);
    db->addSpacing(12);
    db->addWidget(_ee_num_lbl);
    db->addSpacing(20);
    db->addWidget(caption("Date:", docbar));
    db->addWidget(_inv_date_entry);
    db->addStretch(1);
    outer->addWidget(docbar);

    // Scrolling area.
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("_ee_scroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll_);
    content->setObjectName(QStringLiteral("_ee_content"));
    content->setProperty("role", QStringLiteral("frame"));
    content->setAttribute(Qt::WA_StyledBackground, true);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    scroll_->setWidget(content);
    outer->addWidget(scroll_, 1);

    auto edit = [](QWidget* parent, const char* name, int width, bool upper = true) {
        auto* e = new FieldEdit(upper, parent);
        e->setObjectName(QLatin1String(name));
        e->setFixedWidth(char_width(e, width));
        return e;
    };
    auto place = [&](QGroupBox* g, int above, int below) {
        col->addSpacing(above);
        auto* wrap = new QHBoxLayout();
        wrap->setContentsMargins(10, 0, 10, 0);
        wrap->addWidget(g);
        col->addLayout(wrap);
        col->addSpacing(below);
    };

    // Vehicle Info.
    {
        auto* g = card("Vehicle Info", content);
        g->setObjectName(QStringLiteral("grp_vehicle"));
        auto* grid = card_grid(g);
        _f_plate = edit(g, "_f_plate", 12);
        _f_vstate = edit(g, "_f_vstate", 5);
        _f_vin = edit(g, "_f_vin", 24);
        _f_year = edit(g, "_f_year", 6);
        _f_make = edit(g, "_f_make", 12);
        _f_model = edit(g, "_f_model", 14);
        _f_odo = edit(g, "_f_odo", 10);
        add_cell(grid, caption("License #", g), 0, 0);
        add_cell(grid, _f_plate, 0, 1);
        add_cell(grid, caption("State", g), 0, 2);
        add_cell(grid, _f_vstate, 0, 3);
        add_cell(grid, caption("VIN", g), 0, 4);
        add_cell(grid, _f_vin, 0, 5, 5);
        add_cell(grid, caption("Year", g), 1, 0);
        add_cell(grid, _f_year, 1, 1);
        add_cell(grid, caption("Make", g), 1, 2);
        add_cell(grid, _f_make, 1, 3);
        add_cell(grid, caption("Model", g), 1, 4);
        add_cell(grid, _f_model, 1, 5);
        add_cell(grid, caption("Odometer", g), 1, 6);
        add_cell(grid, _f_odo, 1, 7);
        grid->setColumnStretch(10, 1);
        place(g, 8, 4);
    }
    // Customer Info.
    {
        auto* g = card("Customer Info", content);
        g->setObjectName(QStringLiteral("grp_customer"));
        auto* grid = card_grid(g);
        _f_acct_id = new QComboBox(g);
        _f_acct_id->setObjectName(QStringLiteral("_f_acct_id"));
        _f_acct_id->setEditable(true);
        _f_acct_id->setInsertPolicy(QComboBox::NoInsert);
        _f_acct_id->setFixedWidth(char_width(_f_acct_id, 18) + 20);
        _f_first = edit(g, "_f_first", 16);
        _f_last = edit(g, "_f_last", 16);
        _f_company = edit(g, "_f_company", 22);
        _f_po = edit(g, "_f_po", 12);
        add_cell(grid, caption("Account ID", g), 0, 0);
        add_cell(grid, _f_acct_id, 0, 1);
        add_cell(grid, caption("First", g), 0, 2);
        add_cell(grid, _f_first, 0, 3);
        add_cell(grid, caption("Last Name", g), 0, 4);
        add_cell(grid, _f_last, 0, 5);
        add_cell(grid, caption("Company", g), 1, 0);
        add_cell(grid, _f_company, 1, 1, 3);
        add_cell(grid, caption("PO #", g), 1, 4);
        add_cell(grid, _f_po, 1, 5);
        grid->setColumnStretch(6, 1);
        place(g, 4, 4);
    }
    // Address.
    {
        auto* g = card("Address", content);
        g->setObjectName(QStringLiteral("grp_address"));
        auto* grid = card_grid(g);
        _f_addr = edit(g, "_f_addr", 36);
        _f_zip = edit(g, "_f_zip", 8);
        _f_city = edit(g, "_f_city", 18);
        _f_state = edit(g, "_f_state", 5);
        _f_phone = edit(g, "_f_phone", 16);
        _f_email = edit(g, "_f_email", 28);
        add_cell(grid, caption("Address", g), 0, 0);
        add_cell(grid, _f_addr, 0, 1, 3);
        add_cell(grid, caption("ZIP", g), 0, 4);
        add_cell(grid, _f_zip, 0, 5);
        add_cell(grid, caption("City", g), 0, 6);
        add_cell(grid, _f_city, 0, 7);
        add_cell(grid, caption("State", g), 0, 8);
        add_cell(grid, _f_state, 0, 9);
        add_cell(grid, caption("Phone", g), 1, 0);
        add_cell(grid, _f_phone, 1, 1);
        add_cell(grid, caption("Email", g), 1, 2);
        add_cell(grid, _f_email, 1, 3, 3);
        grid->setColumnStretch(10, 1);
        place(g, 2, 2);
    }
    // Notes.
    {
        auto* g = card("Notes", content);
        g->setObjectName(QStringLiteral("grp_notes"));
        auto* lay = new QVBoxLayout(g);
        lay->setContentsMargins(6, 4, 6, 4);
        _f_notes = new QPlainTextEdit(g);
        _f_notes->setObjectName(QStringLiteral("_f_notes"));
        const QFontMetrics fm(_f_notes->font());
        _f_notes->setFixedHeight(fm.lineSpacing() * 3 + 12);
        _f_notes->setMinimumWidth(fm.horizontalAdvance(QLatin1Char('0')) * 40);
        lay->addWidget(_f_notes);
        place(g, 4, 4);
    }
    // Add Service Line.
    {
        auto* g = card("Add Service Line", content);
        g->setObjectName(QStringLiteral("grp_add_line"));
        auto* grid = card_grid(g);
        _f_svc = new QComboBox(g);
        _f_svc->setObjectName(QStringLiteral("_f_svc"));
        _f_svc->setFixedWidth(char_width(_f_svc, 22) + 20);
        try {
            const Json services = store::get_services(app_.db());
            if (services.is_object())
                for (auto it = services.begin(); it != services.end(); ++it) _f_svc->addItem(qs(it.key()));
        } catch (const std::exception&) {
        }
        if (_f_svc->count()) _f_svc->setCurrentIndex(0);
        svc_base_count_ = _f_svc->count();
        connect(_f_svc, &QComboBox::activated, this, [this](int i) {
            if (i < svc_base_count_) select_value(_f_svc, svc_base_count_, _f_svc->itemText(i));
        });
        _f_result = new QComboBox(g);
        _f_result->setObjectName(QStringLiteral("_f_result"));
        _f_result->addItems({QStringLiteral("Pass"), QStringLiteral("Fail"), QStringLiteral("Retest")});
        _f_result->setFixedWidth(char_width(_f_result, 8) + 20);
        connect(_f_result, &QComboBox::activated, this, [this](int i) {
            if (i < kResultCount) select_value(_f_result, kResultCount, _f_result->itemText(i));
        });
        _f_cert = edit(g, "_f_cert", 14);
        _f_disc = edit(g, "_f_disc", 7);
        auto* add = button("Add Line", shell::ROLE_PRIMARY, "btn_add_line", g);
        connect(add, &QPushButton::clicked, this, [this] { _add_line(); });
        add_cell(grid, caption("Service", g), 0, 0);
        add_cell(grid, _f_svc, 0, 1, 2);
        add_cell(grid, caption("Result", g), 0, 3);
        add_cell(grid, _f_result, 0, 4);
        add_cell(grid, caption("Cert #", g), 0, 5);
        add_cell(grid, _f_cert, 0, 6);
        add_cell(grid, caption("Disc $", g), 0, 7);
        add_cell(grid, _f_disc, 0, 8);
        grid->addWidget(add, 0, 9, Qt::AlignLeft | Qt::AlignVCenter);
        grid->setColumnMinimumWidth(9, 0);
        grid->setColumnStretch(10, 1);
        grid->setHorizontalSpacing(8);
        place(g, 4, 4);
    }
    // Service Lines.
    {
        auto* g = card("Service Lines", content);
        g->setObjectName(QStringLiteral("grp_lines"));
        auto* lay = new QVBoxLayout(g);
        _lines_tree = new QTreeWidget(g);
        _lines_tree->setObjectName(QStringLiteral("_lines_tree"));
        shell::set_role(_lines_tree, shell::ROLE_TABLE);
        _lines_tree->setRootIsDecorated(false);
        _lines_tree->setUniformRowHeights(true);
        _lines_tree->setItemsExpandable(false);
        _lines_tree->setSelectionMode(QAbstractItemView::SingleSelection);
        _lines_tree->setColumnCount(6);
        _lines_tree->header()->setStretchLastSection(false);
        _lines_tree->setHeaderLabels({QStringLiteral("VIN"), QStringLiteral("Service"),
                                      QStringLiteral("Result"), QStringLiteral("Cert #"),
                                      QStringLiteral("Discount"), QStringLiteral("Price")});
        const int widths[] = {130, 180, 60, 100, 75, 80};
        const Qt::Alignment aligns[] = {Qt::AlignLeft, Qt::AlignLeft, Qt::AlignHCenter,
                                        Qt::AlignLeft, Qt::AlignRight, Qt::AlignRight};
        for (int c = 0; c < 6; ++c) {
            _lines_tree->setColumnWidth(c, widths[c]);
            _lines_tree->headerItem()->setTextAlignment(c, aligns[c] | Qt::AlignVCenter);
        }
        // Four rows without scrolling.
        const int row_h = shell::row_height_for_zoom(app_.app_zoom());
        _lines_tree->setFixedHeight(_lines_tree->header()->sizeHint().height() + row_h * 4 + 6);
        connect(_lines_tree, &QTreeWidget::itemDoubleClicked, this,
                [this](QTreeWidgetItem*, int) { _edit_line(); });
        lay->addWidget(_lines_tree);
        auto* row = new QHBoxLayout();
        auto* remove = new QPushButton(QStringLiteral("Remove Selected"), g);
        remove->setObjectName(QStringLiteral("btn_remove_line"));
        connect(remove, &QPushButton::clicked, this, [this] { _remove_line(); });
        _total_lbl = new QLabel(g);
        _total_lbl->setObjectName(QStringLiteral("_total_lbl"));
        _total_lbl->setStyleSheet(QStringLiteral("color:%1; font: bold 12pt \"Helvetica\"; margin-right:8px;")
                                      .arg(QLatin1String(shell::PRIMARY)));
        row->addWidget(remove);
        row->addStretch(1);
        row->addWidget(_total_lbl);
        lay->addLayout(row);
        place(g, 4, 4);
    }
    // Payment.
    {
        auto* g = card("Payment", content);
        g->setObjectName(QStringLiteral("grp_payment"));
        auto* grid = card_grid(g);
        grid->setContentsMargins(9, 6 + 9, 9, 6 + 9);
        _f_pay = new QComboBox(g);
        _f_pay->setObjectName(QStringLiteral("_f_pay"));
        for (const char* m : kMethods) _f_pay->addItem(QLatin1String(m));
        _f_pay->setFixedWidth(char_width(_f_pay, 14) + 20);
        connect(_f_pay, &QComboBox::activated, this, [this](int) { _payment_changed(); });
        _ee_total_big = new QLabel(g);
        _ee_total_big->setObjectName(QStringLiteral("_ee_total_big"));
        _ee_total_big->setStyleSheet(QStringLiteral("color:%1; font: bold 14pt \"Helvetica\"; margin-right:12px;")
                                         .arg(QLatin1String(shell::PRIMARY)));
        add_cell(grid, caption("Method", g), 0, 0);
        add_cell(grid, _f_pay, 0, 1);
        grid->setColumnStretch(2, 1);
        grid->addWidget(_ee_total_big, 0, 3, Qt::AlignRight | Qt::AlignVCenter);
        place(g, 4, 4);
    }
    // Button bar.
    {
        col->addSpacing(8);
        auto* bar = new QFrame(content);
        bar->setObjectName(QStringLiteral("_ee_buttonbar"));
        bar->setProperty("role", QStringLiteral("buttonbar"));
        bar->setAttribute(Qt::WA_StyledBackground, true);
        auto* row = new QHBoxLayout(bar);
        row->setContentsMargins(0, 6, 0, 6);
        row->setSpacing(4);
        auto* b_list = button("DOCUMENT LIST", shell::ROLE_GREY, "btn_doc_list", bar);
        auto* b_est = button("SAVE ESTIMATE", shell::ROLE_GREY, "btn_save_estimate", bar);
        auto* b_issue = button("ISSUE", shell::ROLE_GREEN, "btn_issue", bar);
        auto* b_pdf = button("PRINT PDF", shell::ROLE_GREY, "btn_print_pdf", bar);
        auto* b_del = button("DELETE", shell::ROLE_DANGER, "btn_delete", bar);
        auto* b_clear = button("CLEAR", shell::ROLE_GREY, "btn_clear", bar);
        for (QPushButton* b : {b_list, b_est, b_issue, b_pdf, b_del, b_clear}) row->addWidget(b);
        row->addStretch(1);
        connect(b_list, &QPushButton::clicked, this, [this] { app_.show_screen("doc_list"); });
        connect(b_est, &QPushButton::clicked, this, [this] { _save_estimate_action(); });
        connect(b_issue, &QPushButton::clicked, this, [this] { _issue_action(); });
        connect(b_pdf, &QPushButton::clicked, this, [this] { _print_pdf_action(); });
        connect(b_del, &QPushButton::clicked, this, [this] { _delete_document_action(); });
        connect(b_clear, &QPushButton::clicked, this, [this] { _clear_form(); });
        col->addWidget(bar);
    }
    col->addStretch(1);

    // Field events.
    auto on_return = [this](QLineEdit* e, auto fn) { connect(e, &QLineEdit::returnPressed, this, fn); };
    _f_phone->on_leave = [this] { _format_phone_field(); };
    on_return(_f_phone, [this] { _format_phone_field(); });
    _f_zip->on_leave = [this] { _zip_lookup(); };
    on_return(_f_zip, [this] { _zip_lookup(); });
    for (FieldEdit* e : {_f_first, _f_last, _f_company}) {
        e->on_key_release = [this] { _autocomplete(); };
        e->on_leave = [this] { _fill_customer(); };
    }
    connect(_f_acct_id, &QComboBox::activated, this, [this](int) { _acct_selected(); });
    if (QLineEdit* le = _f_acct_id->lineEdit()) {
        connect(le, &QLineEdit::editingFinished, this, [this] { _acct_selected(); });
        // Account names are upper case like every other entry.
        connect(le, &QLineEdit::textChanged, le, [le](const QString& t) {
            const QString up = t.toUpper();
            if (up == t) return;
            const int pos = le->cursorPosition();
            le->setText(up);
            le->setCursorPosition(std::min<int>(pos, static_cast<int>(up.size())));
        });
    }
    _f_vin->on_leave = [this] { _vin_focusout(); };
    on_return(_f_vin, [this] { _vin_focusout(); });
    _f_plate->on_leave = [this] { _plate_focusout(); };
    on_return(_f_plate, [this] { _plate_focusout(); });
}

// ---- the form -------------------------------------------------------------

void EstimateEntryScreen::set_inv_date(const QString& d) {
    _inv_date_var = d;
    _inv_date_entry->setText(d);
}

void EstimateEntryScreen::_on_show_estimate_entry(const QVariantMap& kwargs) {
    try {
        QSignalBlocker block(_f_acct_id);
        _f_acct_id->clear();
        for (const auto& name : account_names(app_.db())) _f_acct_id->addItem(qs(name));
        _f_acct_id->setCurrentIndex(-1);
        _f_acct_id->setEditText(QString());
    } catch (const std::exception& e) {
        sync::log_line(std::string("[Entry] could not read the accounts: ") + e.what());
    }
    const QString id = kwargs.value(QStringLiteral("invoice_id")).toString();
    if (!id.isEmpty())
        _load_invoice_into_form(ss(id));
    else
        _clear_form();
}

void EstimateEntryScreen::_clear_form() {
    app_._editing_id.clear();
    for (FieldEdit* e : {_f_first, _f_last, _f_company, _f_addr, _f_city,
                         _f_state, _f_zip, _f_phone, _f_email, _f_plate, _f_vstate, _f_year, _f_make,
                         _f_model, _f_vin, _f_odo, _f_po, _f_cert, _f_disc})
        e->clear();
    _f_acct_id->setCurrentIndex(-1);
    _f_acct_id->setEditText(QString());
    _f_vstate->setText(QStringLiteral("CA"));
    reset_result();
    set_payment(QString());
    _f_notes->clear();
    set_inv_date(shell::clock().today().toString(QStringLiteral("yyyy-MM-dd")));
    _lines_data.clear();
    _lines_tree->clear();
    _update_total();
    _ee_type_lbl->setText(QStringLiteral("NEW ESTIMATE"));
    _ee_num_lbl->clear();
}

FormRecord EstimateEntryScreen::_collect_form() const {
    FormRecord raw;
    raw.first = ss(_f_first->text());
    raw.last = ss(_f_last->text());
    raw.company = ss(_f_company->text());
    raw.addr = ss(_f_addr->text());
    raw.city = ss(_f_city->text());
    raw.state = ss(_f_state->text());
    raw.zip = ss(_f_zip->text());
    raw.email = ss(_f_email->text());
    raw.phone = ss(_f_phone->text());
    raw.veh_state = ss(_f_vstate->text());
    raw.acct_id = ss(_f_acct_id->currentText());
    raw.po = ss(_f_po->text());
    raw.date = ss(_inv_date_var);
    raw.pay = _f_pay->currentIndex() < 0 ? std::string() : ss(_f_pay->currentText());
    raw.notes = ss(_f_notes->toPlainText());
    return normalize_form(raw);
}

void EstimateEntryScreen::set_payment(const QString& method) {
    while (_f_pay->count() > kMethodCount) _f_pay->removeItem(_f_pay->count() - 1);
    if (method.isEmpty()) {
        _f_pay->setCurrentIndex(-1);
        return;
    }
    int idx = _f_pay->findText(method);
    if (idx < 0) {
        // A document from another device may carry a method of its own.
        _f_pay->addItem(method);
        idx = _f_pay->count() - 1;
    }
    _f_pay->setCurrentIndex(idx);
}

void EstimateEntryScreen::_format_phone_field() {
    const std::string t = ss(_f_phone->text());
    const std::string f = store::format_phone(t);
    if (f != t) _f_phone->setText(qs(f));
}

// ---- look-ups --------------------------------------------------------------

void EstimateEntryScreen::_fill_from_row(const Json& c, bool matched_by_company) {
    if (!matched_by_company) {
        fill(_f_first, jtext(c, "first_name"));
        fill(_f_last, jtext(c, "last_name"));
    }
    fill(_f_company, jtext(c, "company_name"));
    fill(_f_addr, jtext(c, "address"));
    fill(_f_city, jtext(c, "city"));
    fill(_f_state, jtext(c, "state"));
    fill(_f_zip, jtext(c, "zip"));
    fill(_f_phone, jtext(c, "phone"));
    fill(_f_email, jtext(c, "email"));
}

void EstimateEntryScreen::_fill_customer() {
    const std::string first = trim(ss(_f_first->text()));
    const std::string last = trim(ss(_f_last->text()));
    const std::string company = trim(ss(_f_company->text()));
    if (first.empty() && last.empty() && company.empty()) return;
    try {
        if (!company.empty()) {
            if (auto c = first_customer_by_company(app_.db(), company)) _fill_from_row(*c, true);
        } else if (!first.empty() && !last.empty()) {
            if (auto c = first_customer_by_names(app_.db(), first, last)) _fill_from_row(*c, false);
        }
    } catch (const std::exception& e) {
        sync::log_line(std::string("[Entry] customer fill failed: ") + e.what());
    }
}

void EstimateEntryScreen::_autocomplete() {
    const std::string first = to_upper(trim(ss(_f_first->text())));
    const std::string last = to_upper(trim(ss(_f_last->text())));
    const std::string company = to_upper(trim(ss(_f_company->text())));
    // Characters, not UTF-8 bytes: one accented letter is still one.
    if (QString::fromStdString(first + last + company).size() < 2) return;
    try {
        auto found = autocomplete_candidates(app_.db(), first, last, company, 8);
        if (found.size() == 1)
            _fill_from_customer(jtext(found[0], "first_name"), jtext(found[0], "last_name"),
                                jtext(found[0], "company_name"));
    } catch (const std::exception& e) {
        sync::log_line(std::string("[Entry] autocomplete failed: ") + e.what());
    }
}

void EstimateEntryScreen::_fill_from_customer(const std::string& first, const std::string& last,
                                              const std::string& company) {
    if (!first.empty() || !last.empty()) {
        if (auto c = first_customer_by_names(app_.db(), first, last)) _fill_from_row(*c, false);
    } else if (!company.empty()) {
        if (auto c = first_customer_by_company(app_.db(), company)) _fill_from_row(*c, true);
    }
}

void EstimateEntryScreen::_acct_selected() {
    const std::string text = trim(ss(_f_acct_id->currentText()));
    if (text.empty()) return;
    try {
        auto a = find_account(app_.db(), text);
        if (!a) return;
        fill(_f_company, jtext(*a, "company_name"));
        fill(_f_phone, jtext(*a, "phone"));
        fill(_f_email, jtext(*a, "email"));
        fill(_f_addr, jtext(*a, "address1"));
        fill(_f_city, jtext(*a, "city"));
        fill(_f_state, jtext(*a, "state"));
        fill(_f_zip, jtext(*a, "zip"));
    } catch (const std::exception& e) {
        sync::log_line(std::string("[Entry] account fill failed: ") + e.what());
    }
}

void EstimateEntryScreen::_zip_lookup() {
    const std::string zip = trim(ss(_f_zip->text()));
    if (!is_five_digit_zip(zip)) return;
    if (!blank(_f_city) && !blank(_f_state)) return;
    try {
        auto r = zip_city_state(platform::deployment().zip_api_base, zip, 3000);
        if (!r) return;
        _f_city->setText(qs(r->first));
        _f_state->setText(qs(r->second));
    } catch (const std::exception&) {
        // silent by design: the fields stay as they were
    }
}

void EstimateEntryScreen::_vin_focusout() {
    const std::string text = to_upper(trim(ss(_f_vin->text())));
    if (text.empty()) return;
    std::string vin = text;
    if (auto scan = parse_registration_scan(text)) {
        _f_vin->setText(qs(scan->vin));
        if (!scan->plate.empty() && blank(_f_plate)) _f_plate->setText(qs(scan->plate));
        vin = scan->vin;
    }
    if (vin.size() == 17 && !(!blank(_f_year) && !blank(_f_make))) {
        sync::VinInfo info;
        try {
            info = shell::api().api_decode_vin(vin);
        } catch (const std::exception&) {
            return;
        }
        fill(_f_year, info.year);
        fill(_f_make, info.make);
        fill(_f_model, info.model);
    }
}

void EstimateEntryScreen::_plate_focusout() {
    const std::string text = to_upper(trim(ss(_f_plate->text())));
    if (text.empty()) return;
    std::string plate = text;
    if (auto scan = parse_registration_scan(text)) {
        plate = scan->plate.empty() ? text : scan->plate;
        _f_plate->setText(qs(plate));
        if (!scan->vin.empty() && blank(_f_vin)) {
            _f_vin->setText(qs(scan->vin));
            _vin_focusout();
        }
    }
    try {
        auto v = vehicle_by_plate(app_.db(), plate);
        if (!v) return;
        fill(_f_vin, jtext(*v, "vin"));
        fill(_f_year, jtext(*v, "year"));
        fill(_f_make, jtext(*v, "make"));
        fill(_f_model, jtext(*v, "model"));
        if (auto c = customer_by_id(app_.db(), jtext(*v, "customer_id"))) _fill_from_row(*c, false);
    } catch (const std::exception& e) {
        sync::log_line(std::string("[Entry] plate look-up failed: ") + e.what());
    }
}

void EstimateEntryScreen::_pick_inv_date() {
    _VarEntry target([this] { return _inv_date_var; }, [this](const QString& d) { set_inv_date(d); });
    _pick_date(this, target);
}

// ---- lines and payment -----------------------------------------------------

void EstimateEntryScreen::append_row(const LineRecord& l) {
    auto* item = new QTreeWidgetItem(_lines_tree);
    item->setText(0, qs(l.vin));
    item->setText(1, qs(l.service));
    item->setText(2, qs(l.result));
    item->setText(3, qs(l.cert));
    item->setText(4, qs(plain_money_text(l.discount)));
    item->setText(5, qs(plain_money_text(l.price)));
    item->setTextAlignment(2, Qt::AlignHCenter | Qt::AlignVCenter);
    item->setTextAlignment(4, Qt::AlignRight | Qt::AlignVCenter);
    item->setTextAlignment(5, Qt::AlignRight | Qt::AlignVCenter);
}

void EstimateEntryScreen::rebuild_table() {
    _lines_tree->clear();
    for (const auto& l : _lines_data) append_row(l);
}

void EstimateEntryScreen::_update_total() {
    const std::string t = money_text(lines_total(_lines_data));
    _total_lbl->setText(QStringLiteral("Total: ") + qs(t));
    _ee_total_big->setText(QStringLiteral("TOTAL: ") + qs(t));
}

void EstimateEntryScreen::_add_line() {
    const std::string svc = ss(_f_svc->currentText());
    if (_f_svc->currentIndex() < 0 || svc.empty()) {
        shell::dialogs().error(this, QStringLiteral("Missing"), QStringLiteral("Select a service."));
        return;
    }
    const std::string result = ss(_f_result->currentText());
    auto t = [](const QLineEdit* e) { return trim(ss(e->text())); };
    const double discount = parse_discount(ss(_f_disc->text()));
    double base = 0.0;
    try {
        base = _get_service_price(app_.db(), svc, result);
    } catch (const std::exception&) {
        base = 0.0;
    }
    LineRecord line = make_line(svc, result, base, discount, t(_f_vin), t(_f_plate), t(_f_odo),
                                t(_f_year), t(_f_make), t(_f_model), t(_f_cert));
    _lines_data.push_back(line);
    append_row(line);
    _update_total();
    _payment_changed();
    for (FieldEdit* e : {_f_vin, _f_plate, _f_odo, _f_year, _f_make,
                         _f_model, _f_cert, _f_disc})
        e->clear();
    reset_result();
}

void EstimateEntryScreen::reset_result() { select_value(_f_result, kResultCount, QStringLiteral("Pass")); }

void EstimateEntryScreen::_edit_line() {
    QTreeWidgetItem* item = _lines_tree->currentItem();
    if (!item || !item->isSelected()) return;
    const int idx = _lines_tree->indexOfTopLevelItem(item);
    if (idx < 0 || idx >= static_cast<int>(_lines_data.size())) return;
    const LineRecord l = _lines_data[static_cast<std::size_t>(idx)];
    select_value(_f_svc, svc_base_count_, qs(l.service));
    select_value(_f_result, kResultCount, qs(l.result));
    _f_cert->setText(qs(l.cert));
    _f_disc->setText(qs(decimal_text(l.discount)));
    _lines_data.erase(_lines_data.begin() + idx);
    delete _lines_tree->takeTopLevelItem(idx);
    _update_total();
}

void EstimateEntryScreen::_remove_line() {
    QTreeWidgetItem* item = _lines_tree->currentItem();
    if (!item || !item->isSelected()) return;
    const int idx = _lines_tree->indexOfTopLevelItem(item);
    if (idx < 0) return;
    delete _lines_tree->takeTopLevelItem(idx);
    if (idx < static_cast<int>(_lines_data.size())) _lines_data.erase(_lines_data.begin() + idx);
    _update_total();
}

void EstimateEntryScreen::_payment_changed() {
    const std::string method = _f_pay->currentIndex() < 0 ? "" : to_upper(ss(_f_pay->currentText()));
    double fee = kDefaultCardFee;
    try {
        fee = store::json_number(store::get_business_settings(app_.db()), "card_fee", kDefaultCardFee);
    } catch (const std::exception&) {
    }
    apply_payment_method(_lines_data, method, fee);
    rebuild_table();
    _update_total();
}

// ---- saving, issuing, loading, deleting ------------------------------------

void EstimateEntryScreen::_save_estimate_action() { _save_doc(true); }

void EstimateEntryScreen::_issue_action() {
    auto& dlg = shell::dialogs();
    if (_lines_data.empty()) {
        dlg.error(this, QStringLiteral("No Lines"), QStringLiteral("Add at least one service line first."));
        return;
    }
    if (!app_._editing_id.empty()) {
        std::optional<Json> row;
        try {
            row = document_row(app_.db(), app_._editing_id);
        } catch (const std::exception&) {
        }
        if (row && jint(*row, "is_estimate") == 0) {
            dlg.info(this, QStringLiteral("Already Issued"),
                     QStringLiteral("This document is already an invoice."));
            return;
        }
        if (dlg.ask_yes_no(this, QStringLiteral("Issue Invoice"),
                           QStringLiteral("Convert this estimate to an invoice?\n"
                                          "You will need to select a payment method.")))
            _save_doc(false);
        return;
    }
    if (dlg.ask_yes_no(this, QStringLiteral("Issue Directly"),
                       QStringLiteral("No estimate has been saved yet.\n"
                                      "Issue directly as a new invoice?\n\n"
                                      "You will need to select a payment method.")))
        _save_doc(false);
}

bool EstimateEntryScreen::_save_doc(bool is_estimate) {
    auto& dlg = shell::dialogs();
    if (_lines_data.empty()) {
        dlg.error(this, QStringLiteral("Error"), QStringLiteral("Add at least one line."));
        return false;
    }
    const FormRecord form = _collect_form();
    if (!is_estimate && form.pay.empty()) {
        dlg.error(this, QStringLiteral("Missing"),
                  QStringLiteral("Select a payment method for issuing an invoice."));
        return false;
    }
    SaveResult saved;
    try {
        saved = save_document(app_.db(), form, _lines_data, is_estimate, app_._editing_id);
    } catch (const std::exception& e) {
        dlg.error(this, QStringLiteral("Error"),
                  QStringLiteral("The document could not be saved:\n") + QString::fromUtf8(e.what()));
        return false;
    }
    const std::string path =
        output::build_invoice_pdf_path(app_.inv_dir(), form.date, form.first, form.last,
                                       form.company, saved.customer_name, is_estimate);
    try {
        output::generate_invoice_pdf(saved.invoice_id, app_.db(), path);
    } catch (const std::exception& e) {
        dlg.error(this, QStringLiteral("PDF Error"),
                  QStringLiteral("The document is saved, but its PDF could not be written:\n") +
                      QString::fromUtf8(e.what()));
    }
    app_._editing_id = saved.invoice_id;
    app_.refresh_doc_list();
    app_.show_screen("doc_list");
    start_post_save(saved.invoice_id, path);
    return true;
}

void EstimateEntryScreen::start_post_save(const std::string& invoice_id, const std::string& pdf_path) {
    QPointer<EstimateEntryScreen> self(this);
    std::function<void()> finish = [self, invoice_id, pdf_path] {
        if (self) self->finish_after_sync(invoice_id, pdf_path);
    };
    sync::SyncEngine* engine = app_.engine();
    std::lock_guard<std::mutex> lk(threads_mu_);
    post_threads_.emplace_back([engine, finish = std::move(finish)]() mutable {
        if (engine) {
            auto step = [](const char* what, auto&& fn) {
                (void)what;
                try {
                    fn();
                } catch (const std::exception& e) {
                    sync::log_line(std::string("[Sync] post-save sync error: ") + e.what());
                } catch (...) {
                    sync::log_line("[Sync] post-save sync error: unknown error");
                }
            };
            step("push", [&] { engine->_flush(); });
            step("pull", [&] { engine->_pull(); });
            step("repair", [&] { sync::_repair_pending_invoice_numbers(*engine); });
        }
        shell::post_to_ui(std::move(finish));
    });
}

void EstimateEntryScreen::finish_after_sync(const std::string& invoice_id, const std::string& pdf_path) {
    app_._apply_sync();
    bool exists = true;
    try {
        store::DbPtr conn = store::get_db();
        exists = output::generate_invoice_pdf(invoice_id, *conn, pdf_path);
    } catch (const std::exception& e) {
        shell::dialogs().error(this, QStringLiteral("PDF Error"),
                               QStringLiteral("The document is saved, but its PDF could not be written:\n") +
                                   QString::fromUtf8(e.what()));
    }
    // Deleted meanwhile (a pulled deletion): nothing to show.
    if (!exists) return;
    std::error_code ec;
    if (!std::filesystem::exists(pdf_path, ec)) return;
    Json printer = store::default_printer();
    try {
        printer = store::get_printer_setting(app_.db());
    } catch (const std::exception&) {
    }
    const auto ap = printer.find("auto_print");
    const bool auto_print = ap != printer.end() && ap->is_boolean() && ap->get<bool>();
    last_viewer_ = output::_show_pdf_viewer(window(), pdf_path, printer, auto_print);
}

void EstimateEntryScreen::_load_invoice_into_form(const std::string& invoice_id) {
    _clear_form();
    std::optional<LoadedDocument> doc;
    try {
        doc = load_document(app_.db(), invoice_id);
    } catch (const std::exception& e) {
        sync::log_line(std::string("[Entry] could not load the document: ") + e.what());
        return;
    }
    if (!doc) return;
    const Json& r = doc->row;
    app_._editing_id = invoice_id;
    if (doc->customer) _fill_from_row(*doc->customer, false);
    _f_plate->setText(qs(jtext(r, "plate")));
    const std::string vs = jtext(r, "veh_state");
    _f_vstate->setText(qs(vs.empty() ? "CA" : vs));
    _f_year->setText(qs(jtext(r, "year")));
    _f_make->setText(qs(jtext(r, "make")));
    _f_model->setText(qs(jtext(r, "model")));
    _f_vin->setText(qs(jtext(r, "vin")));
    _f_acct_id->setEditText(qs(jtext(r, "account_id")));
    _f_po->setText(qs(jtext(r, "po_number")));
    set_inv_date(qs(jtext(r, "invoice_date")));
    set_payment(qs(jtext(r, "payment_method")));
    _f_notes->setPlainText(qs(jtext(r, "notes")));
    _ee_type_lbl->setText(jint(r, "is_estimate") ? QStringLiteral("ESTIMATE") : QStringLiteral("INVOICE"));
    const std::int64_t num = jint(r, "invoice_number");
    _ee_num_lbl->setText(QStringLiteral("# ") + (num ? QString::number(num) : QStringLiteral("PENDING")));
    _lines_data = doc->lines;
    rebuild_table();
    _update_total();
}

void EstimateEntryScreen::_delete_document_action() {
    auto& dlg = shell::dialogs();
    const std::string id = app_._editing_id;
    if (id.empty()) {
        dlg.warning(this, QStringLiteral("Nothing Open"), QStringLiteral("Open a document first."));
        return;
    }
    std::optional<Json> row;
    try {
        row = document_row(app_.db(), id);
    } catch (const std::exception&) {
    }
    if (!row) return;
    const QString label = jint(*row, "is_estimate") ? QStringLiteral("Estimate") : QStringLiteral("Invoice");
    const std::int64_t n = jint(*row, "invoice_number");
    const QString num = n ? QString::number(n) : qs(id.substr(0, 8));
    std::string cname = jtext(*row, "customer_name");
    if (cname.empty()) cname = trim(jtext(*row, "first_name") + " " + jtext(*row, "last_name"));
    if (!dlg.ask_yes_no(this, QStringLiteral("Delete"),
                        QStringLiteral("Delete %1 #%2 \u2014 %3?\n"
                                       "This removes it from this computer AND the server.\n"
                                       "Cannot be undone.")
                            .arg(label, num, qs(cname))))
        return;

    sync::CallResult res;
    try {
        res = shell::api().api_delete_invoice(id);
    } catch (const std::exception& e) {
        res.ok = false;
        res.error = e.what();
    }
    if (!res.ok) {
        std::string e = res.error;
        if (e.empty()) e = "HTTP " + std::to_string(res.status);
        dlg.warning(this, QStringLiteral("Server"),
                    QStringLiteral("Server delete failed: %1\nDeleted locally only.").arg(qs(e)));
    }
    const std::string pdf = jtext(*row, "pdf_path");
    if (!pdf.empty()) {
        std::error_code ec;
        std::filesystem::remove(pdf, ec);
    }
    try {
        delete_document_rows(app_.db(), id);
    } catch (const std::exception& e) {
        dlg.error(this, QStringLiteral("Error"),
                  QStringLiteral("The document could not be deleted:\n") + QString::fromUtf8(e.what()));
        return;
    }
    dlg.info(this, QStringLiteral("Deleted"), QStringLiteral("%1 #%2 deleted.").arg(label, num));
    _clear_form();
    app_.show_screen("doc_list");
}

void EstimateEntryScreen::_print_pdf_action() {
    if (app_._editing_id.empty()) return;
    output::_open_selected_pdf(window(), app_.db(), app_.inv_dir(), app_._editing_id);
}

}  // namespace velmora::entry
