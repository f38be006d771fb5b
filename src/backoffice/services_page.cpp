/*
 * Builds the price list grid as widgets and carries edits between it and the stored list. Each
 * grid row keeps the stored entry it was built from, so its text can be compared with that entry
 * and a save can tell the clerk's changes from those made elsewhere. show_stored is the way from
 * store to grid: it matches the list to the rows, reuses, makes or drops widgets and ends in
 * lay_out. Adding, deleting and saving write through the functions of settings_data, then come
 * back through show_stored. Deleting and saving hold busy_ while they ask, so that a reload cannot
 * change rows_ under them.
 */
#include "backoffice/services_page.h"

#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "backoffice/settings_frame.h"
#include "ui/dialogs.h"
#include "sync/log.h"
#include "ui/theme.h"

namespace velmora::backoffice {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// `digit`: the width of one character of the page's font, as on the
// Business Info page.
QLineEdit* entry(QWidget* parent, int digit, int chars, const QString& text, const QString& name) {
    auto* e = new QLineEdit(text, parent);
    e->setObjectName(name);
    // With a digit 8 pixels wide, the 24 characters of a name entry give 8 * 24 + 12 = 204 pixels.
    e->setFixedWidth(digit * chars + 12);
    return e;
}

}  // namespace

ServicesPage::ServicesPage(store::Db& db, QWidget* parent) : QWidget(parent), db_(db) {
    setObjectName(QStringLiteral("_settings_services"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(20, 10, 20, 10);
    auto* card = new QGroupBox(QStringLiteral("Service Prices"), this);
    ui::set_role(card, ui::ROLE_CARD);
    auto* cv = new QVBoxLayout(card);
    auto* scroll = new QScrollArea(card);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    body_ = new QWidget(scroll);
    auto* body_v = new QVBoxLayout(body_);
    grid_ = new QGridLayout;
    auto* body_h = new QHBoxLayout;
    body_h->addLayout(grid_);
    body_h->addStretch(1);
    body_v->addLayout(body_h);
    body_v->addStretch(1);
    scroll->setWidget(body_);
    cv->addWidget(scroll);
    v->addWidget(card, 1);
    // Measured before the first entry() call below, since every entry takes its width from it.
    digit_ = QFontMetrics(font()).horizontalAdvance(QLatin1Char('0'));

    QFont head(QStringLiteral("Helvetica"), 10);
    head.setBold(true);
    const char* headings[] = {"Service Name", "Price $", "Cert Fee $", ""};
    for (int c = 0; c < 4; ++c) {
        auto* l = new QLabel(QString::fromUtf8(headings[c]), body_);
        l->setFont(head);
        grid_->addWidget(l, 0, c);
    }

    // From here to the Save button the widgets are made once and only stored in members. lay_out
    // puts them under the last service row and moves them as the list grows or shrinks.
    auto* sep = new QFrame(body_);
    sep->setFrameShape(QFrame::HLine);
    sep->setFrameShadow(QFrame::Sunken);
    separator_ = sep;
    auto* add_label = new QLabel(QStringLiteral("Add new service:"), body_);
    QFont bold = add_label->font();
    bold.setBold(true);
    add_label->setFont(bold);
    add_label_ = add_label;
    new_name_ = entry(body_, digit_, 24, QString(), QStringLiteral("_svc_new_name"));
    new_price_ = entry(body_, digit_, 10, QString(), QStringLiteral("_svc_new_price"));
    new_fee_ = entry(body_, digit_, 10, QString(), QStringLiteral("_svc_new_fee"));
    add_ = new QPushButton(QStringLiteral("Add Service"), body_);
    add_->setObjectName(QStringLiteral("_svc_add"));
    ui::set_role(add_, ui::ROLE_PRIMARY);
    save_ = new QPushButton(QStringLiteral("Save Changes"), body_);
    save_->setObjectName(QStringLiteral("_svc_save"));
    ui::set_role(save_, ui::ROLE_PRIMARY);
    connect(add_, &QPushButton::clicked, this, [this] { add_service_clicked(); });
    connect(save_, &QPushButton::clicked, this, [this] { save_changes(); });

    // rows_ is still empty, so each stored entry gets a new row. When the list cannot be read,
    // show_stored throws before its own lay_out; the call in the handler then places the add row
    // and the Save button, which would otherwise have no place in the grid.
    try {
        show_stored(false);
    } catch (const std::exception& e) {
        lay_out();
        report(e);
    }
}

// Compares the exact text, unlike service_edited, which compares amounts in cents. A price shown
// as "50.0" and retyped as "50.00" counts as typed in, so a reload leaves it alone, yet Save finds
// no change in it.
bool ServicesPage::typed_in(const Row& row) {
    return row.name->text().toStdString() != row.built.name_text ||
           row.price->text().toStdString() != row.built.price_text ||
           row.fee->text().toStdString() != row.built.fee_text;
}

ServiceEdit ServicesPage::edit_of(const Row& row) {
    return ServiceEdit{row.built, row.name->text().toStdString(), row.price->text().toStdString(),
                       row.fee->text().toStdString()};
}

// Moves `built` and the three entries together, so that the row no longer counts as typed in.
void ServicesPage::show_values(Row& row, const ServiceRow& sr) {
    row.built = sr;
    // Only what differs: an entry that keeps its text keeps its cursor.
    const auto put = [](QLineEdit* e, const std::string& text) {
        const QString t = qs(text);
        if (e->text() != t) e->setText(t);
    };
    put(row.name, sr.name_text);
    put(row.price, sr.price_text);
    put(row.fee, sr.fee_text);
}

// The entries get no object name here: names carry the row's position, which lay_out assigns.
ServicesPage::Row ServicesPage::make_row(const ServiceRow& sr) {
    Row row;
    row.built = sr;
    row.name = entry(body_, digit_, 24, qs(sr.name_text), QString());
    row.price = entry(body_, digit_, 10, qs(sr.price_text), QString());
    row.fee = entry(body_, digit_, 10, qs(sr.fee_text), QString());
    row.remove = new QPushButton(QStringLiteral("✕"), body_);
    row.remove->setFixedWidth(QFontMetrics(row.remove->font()).horizontalAdvance(QStringLiteral("✕")) + 16);
    QPushButton* button = row.remove;
    // The row is looked up by its button at the time of the click. An index captured here would go
    // stale: after row 1 is dropped, the row built as 3 stands at 2.
    connect(button, &QPushButton::clicked, this, [this, button] {
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (rows_[i].remove != button) continue;
            delete_row(static_cast<int>(i));
            return;
        }
    });
    return row;
}

void ServicesPage::drop_row(Row& row) {
    // deleteLater: the row's own "✕" may be the caller.
    for (QWidget* w : {static_cast<QWidget*>(row.name), static_cast<QWidget*>(row.price),
                       static_cast<QWidget*>(row.fee), static_cast<QWidget*>(row.remove)}) {
        grid_->removeWidget(w);
        // The widget lives on until the event loop deletes it, so it is hidden now and gives up
        // its name, which lay_out may hand to the row that moves into its place.
        w->hide();
        w->setObjectName(QString());
        w->deleteLater();
    }
}

void ServicesPage::lay_out() {
    // Row 0 (the headings) stays; the rest is placed again, the widgets kept
    // (the one with the focus keeps it).
    for (int i = grid_->count() - 1; i >= 0; --i) {
        int r = 0, c = 0, rs = 0, cs = 0;
        grid_->getItemPosition(i, &r, &c, &rs, &cs);
        if (r == 0) continue;
        // takeAt hands over the layout item, not the widget, so this delete leaves the entry or
        // button alive. It also shifts the later items down by one, which is why the loop runs
        // from the end.
        delete grid_->takeAt(i);
    }
    // Object names count from 0, grid rows from 1 because of the headings: the first service is
    // "_svc_name_0" in grid row 1.
    int r = 1;
    for (const Row& row : rows_) {
        const QString n = QString::number(r - 1);
        row.name->setObjectName(QStringLiteral("_svc_name_") + n);
        row.price->setObjectName(QStringLiteral("_svc_price_") + n);
        row.fee->setObjectName(QStringLiteral("_svc_fee_") + n);
        row.remove->setObjectName(QStringLiteral("_svc_del_") + n);
        grid_->addWidget(row.name, r, 0);
        grid_->addWidget(row.price, r, 1);
        grid_->addWidget(row.fee, r, 2);
        grid_->addWidget(row.remove, r, 3);
        ++r;
    }
    // With two services r is 3 here: the separator takes row 3, the label 4, the new entries with
    // their button 5 and Save 6. r moves on only after the last widget of a row.
    grid_->addWidget(separator_, r++, 0, 1, 4);
    grid_->addWidget(add_label_, r++, 0, 1, 4);
    grid_->addWidget(new_name_, r, 0);
    grid_->addWidget(new_price_, r, 1);
    grid_->addWidget(new_fee_, r, 2);
    grid_->addWidget(add_, r++, 3);
    grid_->addWidget(save_, r++, 0, 1, 4, Qt::AlignHCenter);
}

void ServicesPage::show_stored(bool keep_typing) {
    // Read before anything is touched: if this throws, the rows and loaded_ stay as they were.
    const Json list = store::get_services(db_);
    // The rows already stand for this list. With keep_typing false the work goes on even for an
    // equal list, because typed text must still give way to the stored values.
    if (keep_typing && list == loaded_) return;
    const std::vector<ServiceRow> stored = service_rows(list);
    std::vector<ServiceRow> shown;
    shown.reserve(rows_.size());
    for (const Row& r : rows_) shown.push_back(r.built);
    const std::vector<int> match = match_service_rows(shown, stored);
    // Turns the match round, from shown row to stored entry into stored entry to shown row. With
    // three stored entries, a match of {1, -1, 0} gives {2, 0, -1}: the grid then shows old row 2,
    // old row 0 and a new row, while old row 1 is dropped or kept at the end.
    std::vector<int> row_of(stored.size(), -1);
    for (std::size_t i = 0; i < match.size(); ++i)
        if (match[i] >= 0) row_of[static_cast<std::size_t>(match[i])] = static_cast<int>(i);

    std::vector<Row> next;
    next.reserve(stored.size());
    for (std::size_t j = 0; j < stored.size(); ++j) {
        if (row_of[j] < 0) {
            next.push_back(make_row(stored[j]));
            continue;
        }
        Row row = rows_[static_cast<std::size_t>(row_of[j])];
        // A row left alone here keeps its old `built` too, although the store has moved on.
        // save_services needs that difference to see a conflict; updating `built` alone would let
        // the clerk's text overwrite the other change without a question.
        if (!keep_typing || !typed_in(row)) show_values(row, stored[j]);
        next.push_back(row);
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (match[i] >= 0) continue;
        // Deleted elsewhere while the clerk typed in it: the text stays in
        // view; Save says it was not stored.
        if (keep_typing && typed_in(rows_[i]))
            next.push_back(rows_[i]);
        else
            drop_row(rows_[i]);
    }
    rows_ = std::move(next);
    loaded_ = list;
    lay_out();
}

void ServicesPage::show_stored_or_report(bool keep_typing) {
    try {
        show_stored(keep_typing);
    } catch (const std::exception& e) {
        report(e);
    }
}

void ServicesPage::reload() {
    if (busy_) return;  // the flow that is asking shows the list when it ends
    try {
        show_stored(true);
    } catch (const std::exception& e) {
        // Only logged, with no dialog: this runs without the clerk having asked for it, and the
        // grid keeps showing the earlier list.
        sync::log_line(std::string("[Services] the price list could not be read: ") + e.what());
    }
}

void ServicesPage::report(const std::exception& e) {
    ui::dialogs().error(this, QStringLiteral("Error"),
                           QStringLiteral("The services could not be stored:\n") + QString::fromUtf8(e.what()));
}

void ServicesPage::delete_row(int index) {
    if (busy_ || index < 0 || index >= static_cast<int>(rows_.size())) return;
    // A copy of what the row was built from: the question and the delete go by the stored name,
    // whatever is typed in the entry now.
    const ServiceRow built = rows_[static_cast<std::size_t>(index)].built;
    busy_ = true;
    const bool yes = ui::dialogs().ask_yes_no(
        this, QStringLiteral("Delete Service"),
        QStringLiteral("Delete '%1'?\nThis will sync the deletion to all devices.").arg(qs(built.orig_name)));
    busy_ = false;
    if (yes) {
        try {
            delete_service(db_, built);
        } catch (const std::exception& e) {
            report(e);
            return;
        }
        // What the clerk typed in this row goes with it.
        show_values(rows_[static_cast<std::size_t>(index)], built);
    }
    // Runs after a No as well, since a reload that came while the question was open was turned
    // away by busy_.
    show_stored_or_report(true);
}

void ServicesPage::add_service_clicked() {
    // add_service requires a trimmed name that is not empty; the check below keeps blanks from
    // reaching it.
    const std::string name = new_name_->text().trimmed().toStdString();
    if (name.empty()) {
        ui::dialogs().warning(this, QStringLiteral("Missing"), QStringLiteral("Enter a service name."));
        return;
    }
    try {
        add_service(db_, name, new_price_->text().toStdString(), new_fee_->text().toStdString());
    } catch (const std::exception& e) {
        report(e);
        return;
    }
    // Reached only once the service is stored. After a failure the three entries keep their text
    // for another try.
    new_name_->clear();
    new_price_->clear();
    new_fee_->clear();
    show_stored_or_report(true);
}

void ServicesPage::save_changes() {
    if (busy_) return;
    std::vector<ServiceEdit> edits;
    edits.reserve(rows_.size());
    // One edit for each row in the same order, untouched rows included, so that the row number in
    // a conflict is also the index into `edits`.
    for (const Row& r : rows_) edits.push_back(edit_of(r));
    ServiceSave result;
    busy_ = true;
    // Nothing is written while a question is open; each answer is checked
    // again against what is stored then.
    for (;;) {
        try {
            // Each round starts with a fresh result, so names from an earlier round do not pile
            // up. Say a row showed 50, the clerk typed 55 and the store now holds 52: that is a
            // conflict. After a Yes the row counts as shown 52 and typed 55, and the next round
            // writes it; after a No both are 52 and it is skipped. If the store has moved to 53
            // meanwhile, the Yes leads to a new question.
            result = save_services(db_, edits);
        } catch (const std::exception& e) {
            busy_ = false;
            report(e);
            return;
        }
        if (result.conflicts.empty()) break;
        for (const ServiceConflict& c : result.conflicts) {
            ServiceEdit& e = edits[c.row];
            const bool mine = ui::dialogs().ask_yes_no(this, QStringLiteral("Changed on Another Computer"),
                                                       qs(service_conflict_question(e, c.stored)), false);
            if (!mine) {  // theirs stays: the row no longer counts as changed
                e.name_text = c.stored.name_text;
                e.price_text = c.stored.price_text;
                e.fee_text = c.stored.fee_text;
            }
            // Needed for both answers: the entry the clerk has just been asked about becomes the
            // basis of the next comparison. Without it the same conflict would come back every
            // round.
            e.shown = c.stored;
        }
    }
    busy_ = false;
    QStringList lines;
    if (!result.saved.empty()) lines << QStringLiteral("Services saved and queued for sync.");
    if (!result.removed.empty()) {
        QStringList names;
        for (const auto& n : result.removed) names << qs(n);
        lines << QStringLiteral("Not saved, deleted on another computer: ") + names.join(QStringLiteral(", "));
    }
    if (lines.isEmpty()) lines << QStringLiteral("There are no changes to save.");
    ui::dialogs().info(this, result.saved.empty() ? QStringLiteral("Services") : QStringLiteral("Saved"),
                       lines.join(QStringLiteral("\n\n")));
    // Typed text is replaced now: rows where the other computer's values won show them, and rows
    // whose entry was deleted go away.
    show_stored_or_report(false);
}

ServicesPage* _build_services_settings(QWidget* frame, store::Db& db) {
    return fill_settings_frame(frame, new ServicesPage(db, frame));
}

}  // namespace velmora::backoffice
