/*
 * Creates the labels, buttons, cards and tables of the master windows in one look, using the roles
 * and the table style of the ui theme. The helpers keep no state: each works from its arguments,
 * and new widgets go under the given parent.
 */
#include "master/ui_bits.h"

#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>

#include "ui/theme.h"

namespace velmora::master {

QFont helvetica(int points, bool bold) {
    QFont f(QStringLiteral("Helvetica"));
    f.setPointSize(points);
    f.setBold(bold);
    return f;
}

// Measures in the widget's current font, so a font has to be set before the call. The 12 pixels
// are added once: with digits 8 wide, 26 characters give 26 * 8 + 12 = 220.
int char_width(const QWidget* w, int chars) {
    return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * chars + 12;
}

QPushButton* make_button(QWidget* parent, const QString& caption, const char* role,
                         const char* object_name) {
    return ui::role_button(parent, caption, role, object_name);
}

QGroupBox* make_card(QWidget* parent, const QString& title, const char* object_name) {
    auto* g = new QGroupBox(title, parent);
    if (object_name) g->setObjectName(QLatin1String(object_name));
    ui::set_role(g, ui::ROLE_CARD);
    return g;
}

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const QString& colour,
                   const char* object_name) {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    if (!colour.isEmpty()) l->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    if (object_name) l->setObjectName(QLatin1String(object_name));
    return l;
}

QTableView* make_table(QWidget* parent, const char* object_name, QAbstractItemModel* model,
                       const std::vector<TableColumn>& columns) {
    auto* t = new QTableView(parent);
    t->setObjectName(QLatin1String(object_name));
    ui::style_table(t);
    // Has to precede the resizing below, as the header has no sections until a model is set.
    t->setModel(model);
    t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QHeaderView* h = t->horizontalHeader();
    h->setStretchLastSection(true);
    for (std::size_t c = 0; c < columns.size(); ++c)
        h->resizeSection(static_cast<int>(c), columns[c].width);
    return t;
}

}  // namespace velmora::master
