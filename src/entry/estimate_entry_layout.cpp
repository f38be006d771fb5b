/*
 * Builds the entry form's widgets from top to bottom and connects their signals to the screen's
 * handlers. A document bar stays fixed above a scrolling column of cards, which ends with the
 * button bar, and the widgets are kept in member pointers that the line, payment and look-up code
 * reads and writes directly. Event wiring comes last in build() because it dereferences fields
 * created by the card blocks before it. The handlers share a little state: zip_asked_ and
 * vin_asked_ stop repeated questions, typed_before_fill_ holds what Escape can restore, and
 * acct_return_ tells a Return key from a real choice.
 */
#include "entry/estimate_entry.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <exception>

#include "ui/fields.h"
#include "entry/form_util.h"
#include "ui/screen.h"
#include "ui/theme.h"
#include "store/settings.h"

namespace velmora::entry {

namespace {

using store::to_upper;
using store::trim;
using namespace form;

QLabel* caption(const char* text, QWidget* parent) {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    return l;
}

QGroupBox* card(const char* title, QWidget* parent) {
    auto* g = new QGroupBox(QString::fromUtf8(title), parent);
    ui::set_role(g, ui::ROLE_CARD);
    return g;
}

QGridLayout* card_grid(QGroupBox* g) {
    auto* grid = new QGridLayout(g);
    grid->setHorizontalSpacing(8);  // 4 on each side of a cell
    grid->setVerticalSpacing(4);    // 2 above and below
    return grid;
}

// Left alignment keeps a widget at its own width inside the cell. Without it the grid would place
// the widget across the full column, and a column is as wide as its widest cell.
void add_cell(QGridLayout* grid, QWidget* w, int row, int col, int span = 1) {
    grid->addWidget(w, row, col, 1, span, Qt::AlignLeft | Qt::AlignVCenter);
}

// Hidden until a look-up has something to say about its field.
QLabel* field_note(QWidget* parent, const char* name) {
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    ui::set_role(l, ui::ROLE_FIELD_NOTE);
    // An explicit hide() survives the parent being shown, so the note stays out of sight until
    // show() is called on the note itself.
    l->hide();
    return l;
}

QPushButton* button(const char* text, const char* role, const char* name, QWidget* parent) {
    auto* b = new QPushButton(QString::fromUtf8(text), parent);
    b->setObjectName(QLatin1String(name));
    // A null role leaves the button without one, so it keeps the plain look.
    if (role) ui::set_role(b, role);
    return b;
}

}  // namespace

// The form's widgets, their layout and the events of its fields.

void EstimateEntryScreen::fit_lines_table() {
    // The height is the header, four rows at the current zoom and 6 pixels over. With a header of
    // 24 and rows of 22 that gives 24 + 88 + 6 = 118. _lines_tree must exist by now, so build()
    // calls this after creating the table.
    const int row_h = ui::row_height_for_zoom(ui::current_table_zoom());
    _lines_tree->setFixedHeight(_lines_tree->header()->sizeHint().height() + row_h * 4 + 6);
}

void EstimateEntryScreen::build() {
    // The cast is unchecked: the screen must already have a QVBoxLayout installed when build()
    // runs, because everything below is added to it.
    auto* outer = static_cast<QVBoxLayout*>(layout());

    // Document bar.
    auto* docbar = new QWidget(this);
    auto* db = new QHBoxLayout(docbar);
    db->setContentsMargins(8, 4, 8, 0);
    _ee_type_lbl = new QLabel(docbar);
    _ee_type_lbl->setObjectName(QStringLiteral("_ee_type_lbl"));
    _ee_type_lbl->setStyleSheet(
        QStringLiteral("color:%1; font: bold 12pt \"Helvetica\";").arg(QLatin1String(ui::PRIMARY)));
    _ee_num_lbl = new QLabel(docbar);
    _ee_num_lbl->setObjectName(QStringLiteral("_ee_num_lbl"));
    _ee_num_lbl->setStyleSheet(
        QStringLiteral("color:%1; font: 11pt \"Helvetica\";").arg(QLatin1String(ui::TEXT)));
    _inv_date_entry = new ui::FieldEdit(false, docbar);
    // The object name is that of the string behind the field, not of the widget member, so a
    // search by object name has to use "_inv_date_var".
    _inv_date_entry->setObjectName(QStringLiteral("_inv_date_var"));
    // Typing is blocked, so from this field the date changes through the picker that a click
    // opens.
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
    // The content follows the viewport's width and grows in height as needed. With the horizontal
    // bar switched off, the cards have to fit the width they are given.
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
    new EventWatcher(scroll_->viewport(), [this](QEvent* e) {
        if (e->type() != QEvent::Wheel) return false;
        // One unit per 120 of wheel movement; away from the user scrolls up.
        wheel_rest_ += static_cast<QWheelEvent*>(e)->angleDelta().y();
        // Division truncates toward zero and the remainder keeps its sign, so small movements add
        // up in both directions. From a rest of 0, a delta of -180 gives steps = -1 and a rest of
        // -60, which moves the bar down one step; a further -60 makes -120 and moves it one more.
        // A +60 instead would cancel the rest without scrolling.
        const int steps = wheel_rest_ / 120;
        wheel_rest_ %= 120;
        QScrollBar* bar = scroll_->verticalScrollBar();
        bar->setValue(bar->value() - steps * bar->singleStep());
        e->accept();
        return true;
    });

    // Widths are given in characters and turned into pixels by char_width for the widget at hand,
    // so the object must exist before its width can be set.
    auto edit = [](QWidget* parent, const char* name, int width, bool upper = true) {
        auto* e = new ui::FieldEdit(upper, parent);
        e->setObjectName(QLatin1String(name));
        e->setFixedWidth(char_width(e, width));
        return e;
    };
    // The column has no spacing of its own, so the gaps between cards come from these two values
    // added up. Vehicle Info leaves 4 below and Customer Info asks for 4 above, which puts 8
    // pixels between them. The wrapping layout supplies the 10 pixel side margins.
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
        // The VIN spans columns 5 to 9, which lets the row with the year put Model, the Odometer
        // caption and its field in columns 5, 6 and 7 underneath without widening the grid.
        add_cell(grid, _f_vin, 0, 5, 5);
        // Row 1 holds the VIN's note; empty while the note is hidden.
        _vin_note = field_note(g, "_vin_note");
        add_cell(grid, _vin_note, 1, 5, 5);
        add_cell(grid, caption("Year", g), 2, 0);
        add_cell(grid, _f_year, 2, 1);
        add_cell(grid, caption("Make", g), 2, 2);
        add_cell(grid, _f_make, 2, 3);
        add_cell(grid, caption("Model", g), 2, 4);
        add_cell(grid, _f_model, 2, 5);
        add_cell(grid, caption("Odometer", g), 2, 6);
        add_cell(grid, _f_odo, 2, 7);
        // Column 10 lies past the last used one, 9, and takes all spare width, so the cells before
        // it stay packed to the left. A widget added in column 10 would need this stretch moved
        // further right.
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
        // Return in an editable drop-down would otherwise add the typed text to the list as a new
        // entry. An ID can still be typed freely; _acct_selected reads the text, not the index.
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
        // This card uses columns 0 to 5, so the spare width goes to column 6.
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
        _zip_note = field_note(g, "_zip_note");
        // The note starts under the ZIP field and spans columns 5 to 9, so its long text does not
        // widen the narrow ZIP column alone.
        add_cell(grid, _zip_note, 1, 5, 5);
        add_cell(grid, caption("Phone", g), 2, 0);
        add_cell(grid, _f_phone, 2, 1);
        add_cell(grid, caption("Email", g), 2, 2);
        add_cell(grid, _f_email, 2, 3, 3);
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
        // The box is sized from its own font: three lines plus 12 pixels high, and 80 zeros plus
        // 12 wide. A line spacing of 16 gives a height of 60. Longer notes scroll inside the box.
        const QFontMetrics fm(_f_notes->font());
        _f_notes->setFixedHeight(fm.lineSpacing() * 3 + 12);
        _f_notes->setFixedWidth(fm.horizontalAdvance(QLatin1Char('0')) * 80 + 12);
        lay->addWidget(_f_notes, 0, Qt::AlignLeft);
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
        // The services are the keys of a settings object, listed in that object's order. When
        // reading throws, or the value is not an object, the list stays empty and the form still
        // opens; _add_line then refuses to add because no service is selected.
        try {
            const Json services = store::get_services(app_.db());
            if (services.is_object())
                for (auto it = services.begin(); it != services.end(); ++it) _f_svc->addItem(qs(it.key()));
        } catch (const std::exception&) {
        }
        if (_f_svc->count()) _f_svc->setCurrentIndex(0);
        // The count has to be taken right after the list is filled, before a line being edited can
        // bring in a service of its own. Entries from this index on are such extras. With five
        // services, choosing index 0 to 4 goes through select_value, while choosing an extra at
        // index 5 leaves the selection alone.
        svc_base_count_ = _f_svc->count();
        connect(_f_svc, &QComboBox::activated, this, [this](int i) {
            if (i < svc_base_count_) select_value(_f_svc, svc_base_count_, _f_svc->itemText(i));
        });
        _f_result = new QComboBox(g);
        _f_result->setObjectName(QStringLiteral("_f_result"));
        // These fixed entries play the part the services list plays above, with kResultCount as
        // the boundary. It has to agree with the number of entries added here, and reset_result
        // relies on "Pass" being among them.
        _f_result->addItems({QStringLiteral("Pass"), QStringLiteral("Fail"), QStringLiteral("Retest")});
        _f_result->setFixedWidth(char_width(_f_result, 8) + 20);
        connect(_f_result, &QComboBox::activated, this, [this](int i) {
            if (i < kResultCount) select_value(_f_result, kResultCount, _f_result->itemText(i));
        });
        _f_cert = edit(g, "_f_cert", 14);
        _f_disc = edit(g, "_f_disc", 7);
        auto* add = button("Add Line", ui::ROLE_PRIMARY, "btn_add_line", g);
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
        ui::set_role(_lines_tree, ui::ROLE_TABLE);
        _lines_tree->setRootIsDecorated(false);
        _lines_tree->setUniformRowHeights(true);
        _lines_tree->setItemsExpandable(false);
        _lines_tree->setSelectionMode(QAbstractItemView::SingleSelection);
        // The column order is shared by the header labels, the two arrays below and the column
        // numbers written in append_row. A new or moved column has to change in all four places.
        _lines_tree->setColumnCount(6);
        // Without this the last column, Price, would grow to the table's edge instead of keeping
        // the width set below.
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
        // Four rows without scrolling, again whenever the zoom changes the fonts.
        fit_lines_table();
        // The height depends on the header's size hint as well as on the row height, and each
        // widget receives its own font change, so both are watched. Returning false lets the event
        // go on to the widget, which still has to apply the new font.
        for (QObject* o : {static_cast<QObject*>(_lines_tree), static_cast<QObject*>(_lines_tree->header())})
            new EventWatcher(o, [this](QEvent* e) {
                if (e->type() == QEvent::FontChange) fit_lines_table();
                return false;
            });
        // Editing takes the line out of the table and puts its values back into the Add Service
        // Line fields; Add Line then appends it again.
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
                                      .arg(QLatin1String(ui::PRIMARY)));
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
        // The activated signal comes from a choice by the user, not from setting the index in
        // code. Code that changes the method itself has to call _payment_changed if the lines are
        // to be repriced.
        connect(_f_pay, &QComboBox::activated, this, [this](int) { _payment_changed(); });
        _ee_total_big = new QLabel(g);
        _ee_total_big->setObjectName(QStringLiteral("_ee_total_big"));
        _ee_total_big->setStyleSheet(QStringLiteral("color:%1; font: bold 14pt \"Helvetica\"; margin-right:12px;")
                                         .arg(QLatin1String(ui::PRIMARY)));
        add_cell(grid, caption("Method", g), 0, 0);
        add_cell(grid, _f_pay, 0, 1);
        grid->setColumnStretch(2, 1);
        grid->addWidget(_ee_total_big, 0, 3, Qt::AlignRight | Qt::AlignVCenter);
        place(g, 4, 4);
    }
    // Button bar.
    {
        // The bar is part of the scrolling column, not of the outer layout, so it moves with the
        // cards and can be out of view on a short window.
        col->addSpacing(8);
        auto* bar = new QFrame(content);
        bar->setObjectName(QStringLiteral("_ee_buttonbar"));
        bar->setProperty("role", QStringLiteral("buttonbar"));
        bar->setAttribute(Qt::WA_StyledBackground, true);
        auto* row = new QHBoxLayout(bar);
        row->setContentsMargins(0, 6, 0, 6);
        row->setSpacing(4);
        auto* b_list = button("DOCUMENT LIST", ui::ROLE_GREY, "btn_doc_list", bar);
        auto* b_est = button("SAVE ESTIMATE", ui::ROLE_GREY, "btn_save_estimate", bar);
        auto* b_issue = button("ISSUE", ui::ROLE_GREEN, "btn_issue", bar);
        auto* b_pdf = button("PRINT PDF", ui::ROLE_GREY, "btn_print_pdf", bar);
        auto* b_del = button("DELETE", ui::ROLE_DANGER, "btn_delete", bar);
        auto* b_clear = button("CLEAR", ui::ROLE_GREY, "btn_clear", bar);
        for (QPushButton* b : {b_list, b_est, b_issue, b_pdf, b_del, b_clear}) row->addWidget(b);
        row->addStretch(1);
        connect(b_list, &QPushButton::clicked, this, [this] { app_.show_screen("doc_list"); });
        connect(b_est, &QPushButton::clicked, this, [this] { _save_estimate_action(); });
        connect(b_issue, &QPushButton::clicked, this, [this] { _issue_action(); });
        connect(b_pdf, &QPushButton::clicked, this, [this] { _print_pdf_action(); });
        connect(b_del, &QPushButton::clicked, this, [this] { _delete_document_action(); });
        // The clicked signal carries a bool; these lambdas drop it and call the handlers without
        // arguments.
        connect(b_clear, &QPushButton::clicked, this, [this] { _clear_form(); });
        col->addWidget(bar);
    }
    // Takes up the spare height when the window is taller than the form, so the cards stay at the
    // top instead of spreading apart.
    col->addStretch(1);

    // Field events.
    auto on_return = [this](QLineEdit* e, auto fn) { connect(e, &QLineEdit::returnPressed, this, fn); };
    // Leaving and Return share one handler in the phone, ZIP, VIN and plate fields, so each of
    // these handlers must cope with running twice on the same text.
    _f_phone->on_leave = [this] { _format_phone_field(); };
    on_return(_f_phone, [this] { _format_phone_field(); });
    _f_zip->on_leave = [this] { _zip_lookup(); };
    on_return(_f_zip, [this] { _zip_lookup(); });
    // Only a key that adds text fills: deleting a filled-in name must not
    // bring it straight back, and Escape takes the fill back.
    for (ui::FieldEdit* e : {_f_first, _f_last, _f_company}) {
        // Escape is reported as handled only when there was a fill to take back; otherwise false
        // is returned. Any other key, and Escape with a modifier, drops the saved text at once.
        // That happens on the press, before the release of the same key can run _autocomplete and
        // save a newer state, so the two never mix.
        e->on_key_press = [this](QKeyEvent* k) {
            if (k->key() == Qt::Key_Escape && k->modifiers() == Qt::NoModifier)
                return _undo_autocomplete_fill();
            typed_before_fill_.reset();
            return false;
        };
        e->on_key_release = [this](ui::KeyEdit k) {
            if (k == ui::KeyEdit::Inserted) _autocomplete();
        };
        // Once the field is left, Escape can no longer take the fill back. The saved text goes
        // first because _fill_customer may fill further fields, and the old state would no longer
        // match the form.
        e->on_leave = [this] {
            typed_before_fill_.reset();
            _fill_customer();
        };
    }
    // A drop-down also reports Return in its text as a choice: only a choice
    // from the list and leaving the field run the fill.
    connect(_f_acct_id, &QComboBox::activated, this, [this](int) {
        // The key press has set the flag before the drop-down reports Return as a choice. It is
        // cleared on use, so that the next choice from the list is not swallowed.
        if (acct_return_) {
            acct_return_ = false;
            return;
        }
        _acct_selected();
    });
    // The drop-down holds the focus and hands keys to its text.
    new EventWatcher(_f_acct_id, [this](QEvent* e) {
        // Each key press sets the flag afresh: true for either Return key, false for any other.
        // The release clears it too, for a Return that reported no choice and would otherwise
        // block a later one. Opening the drop-down list also takes the focus away, with the popup
        // reason, and must not count as leaving the field.
        if (e->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(e)->key();
            acct_return_ = key == Qt::Key_Return || key == Qt::Key_Enter;
        } else if (e->type() == QEvent::KeyRelease) {
            acct_return_ = false;
        } else if (e->type() == QEvent::FocusOut &&
                   static_cast<QFocusEvent*>(e)->reason() != Qt::PopupFocusReason) {
            _acct_selected();
        }
        return false;
    });
    // textChanged fires for setText as well as for typing, so a ZIP filled in by a look-up also
    // forgets the last question. After a failed look-up, deleting one digit and typing it again is
    // enough to ask once more about the same ZIP.
    connect(_f_zip, &QLineEdit::textChanged, this, [this] {
        zip_asked_.clear();
        _zip_note->hide();
    });
    // The same rule for the VIN. It also fires when _vin_focusout replaces scanned text with the
    // VIN found in it, which is why that method sets vin_asked_ after changing the text.
    connect(_f_vin, &QLineEdit::textChanged, this, [this] {
        vin_asked_.clear();
        _vin_note->hide();
    });
    _f_vin->on_leave = [this] { _vin_focusout(); };
    on_return(_f_vin, [this] { _vin_focusout(); });
    _f_plate->on_leave = [this] { _plate_focusout(); };
    on_return(_f_plate, [this] { _plate_focusout(); });
}

}  // namespace velmora::entry
