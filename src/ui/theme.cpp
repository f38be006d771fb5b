/*
 * Gives the program its look: the Fusion style, a palette, a default font and one style sheet
 * whose rules match widgets by their "role" property. set_role sets that property and makes the
 * style look at the widget again, while style_table and role_button build on it. The table zoom is
 * shared in g_table_zoom, which apply_theme and apply_table_zoom write and set_role reads for
 * tables made later. Zoom reaches a table by two ways, the sheet and apply_zoom_to_view, and both
 * take row heights from row_height_for_zoom so that they agree.
 */
#include "ui/theme.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFont>
#include <QHeaderView>
#include <QTableView>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace velmora::ui {

namespace {

// Limits a zoom to 8 to 24 points: 5 becomes 8 and 30 becomes 24. Everything that stores or
// applies a zoom here passes through it.
int clamp_zoom(int level) { return level < 8 ? 8 : (level > 24 ? 24 : level); }

// Holds a clamped level at all times. The starting value serves tables that get their role before
// apply_theme has run.
int g_table_zoom = 11;

// One sheet for the whole program; the two table rules carry the zoom.
QString style_sheet(int zoom) {
    // At zoom 11 the rows are 26 pixels high, the same figure apply_zoom_to_view sets on a table
    // view's vertical header.
    const int rows = row_height_for_zoom(zoom);
    QString s = QStringLiteral(R"(
QStackedWidget#screen_container, QWidget[role="screen"], QWidget[role="frame"] { background: %BG%; }
QLabel { color: %TEXT%; }
QLineEdit, QComboBox, QPlainTextEdit, QTextEdit, QSpinBox, QDoubleSpinBox, QDateEdit {
  background: %WHITE%; color: %TEXT%;
}
QLineEdit { lineedit-password-character: 42; }
QGroupBox { color: %PRIMARY%; font: bold 12pt "Helvetica"; }
QGroupBox[role="card"] {
  background: %BG%; border: 1px ridge #9AA5B1; margin-top: 14px; padding-top: 6px;
}
QGroupBox[role="card"]::title {
  subcontrol-origin: margin; subcontrol-position: top left; left: 8px;
  background: %PRIMARY%; color: white; font: bold 11pt "Helvetica"; padding: 2px 6px;
}
QPushButton[role="primary"], QPushButton[role="green"], QPushButton[role="grey"],
QPushButton[role="danger"] {
  color: white; border: none; border-radius: 2px;
}
QPushButton[role="primary"] { background: %PRIMARY%; font: bold 11pt "Helvetica"; padding: 4px 10px; }
QPushButton[role="primary"]:hover, QPushButton[role="primary"]:pressed { background: %ACCENT%; }
QPushButton[role="green"] { background: %BTN_GREEN%; font: bold 11pt "Helvetica"; padding: 4px 10px; }
QPushButton[role="green"]:hover, QPushButton[role="green"]:pressed { background: #1B5E20; }
QPushButton[role="grey"] { background: %BTN_GRAY%; font: bold 10pt "Helvetica"; padding: 4px 8px; }
QPushButton[role="grey"]:hover, QPushButton[role="grey"]:pressed { background: #263238; }
QPushButton[role="danger"] { background: %RED%; font: bold 10pt "Helvetica"; padding: 4px 8px; }
QPushButton[role="danger"]:hover, QPushButton[role="danger"]:pressed { background: #991b1b; }
QPushButton:disabled[role] { background: #B0BEC5; }
QFrame[role="header"] { background: %PRIMARY%; }
QFrame[role="header"] QLabel { background: transparent; }
QLabel[role="header_title"] { color: white; font: bold 13pt "Helvetica"; }
QLabel[role="header_clock"] { color: white; font: 9pt "Helvetica"; }
QLabel[role="header_status"] { color: #90EE90; font: 9pt "Helvetica"; }
QLabel[role="header_health"] { color: #FDE68A; font: bold 9pt "Helvetica"; }
QPushButton[role="zoom"] {
  background: %BTN_GRAY%; color: white; border: none; font: bold 9pt "Helvetica";
  padding: 1px 4px;
}
QPushButton[role="zoom"]:hover { background: #263238; }
QFrame[role="buttonbar"] { background: #37474F; }
QLabel[role="msg_error"] { color: %RED%; }
QLabel[role="msg_info"] { color: blue; }
QLabel[role="field_note"] { color: #6B7280; font: 9pt "Helvetica"; }
QTreeView[role="table"], QTableView[role="table"], QTreeView[role="doclist"], QTableView[role="doclist"] {
  background: %WHITE%; alternate-background-color: #F6F8FC; font: %ZOOM%pt "Helvetica";
}
QTreeView[role="table"]::item, QTreeView[role="doclist"]::item { height: %ROWS%px; }
QTableView[role="table"] QHeaderView::section:vertical,
QTableView[role="doclist"] QHeaderView::section:vertical { height: %ROWS%px; }
QTreeView[role="table"] QHeaderView::section:horizontal, QTableView[role="table"] QHeaderView::section:horizontal,
QTreeView[role="doclist"] QHeaderView::section:horizontal, QTableView[role="doclist"] QHeaderView::section:horizontal {
  background: %PRIMARY%; color: white; font: bold 10pt "Helvetica";
  border: none; border-right: 1px solid #3D7FB0; padding: 3px 6px;
}
QTreeView[role="table"] QHeaderView::section:horizontal:hover, QTableView[role="table"] QHeaderView::section:horizontal:hover,
QTreeView[role="doclist"] QHeaderView::section:horizontal:hover, QTableView[role="doclist"] QHeaderView::section:horizontal:hover {
  background: %ACCENT%;
}
)");
    // Each token has a percent sign at both ends, so none can match inside another and the order
    // of the replacements does not matter. A new token in the sheet needs its own line here, or it
    // stays in the text as it is.
    s.replace(QStringLiteral("%BG%"), QLatin1String(BG));
    s.replace(QStringLiteral("%TEXT%"), QLatin1String(TEXT));
    s.replace(QStringLiteral("%WHITE%"), QLatin1String(WHITE));
    s.replace(QStringLiteral("%PRIMARY%"), QLatin1String(PRIMARY));
    s.replace(QStringLiteral("%ACCENT%"), QLatin1String(ACCENT));
    s.replace(QStringLiteral("%BTN_GREEN%"), QLatin1String(BTN_GREEN));
    s.replace(QStringLiteral("%BTN_GRAY%"), QLatin1String(BTN_GRAY));
    s.replace(QStringLiteral("%RED%"), QLatin1String(RED));
    // Only the number is filled in; the unit stands in the sheet, so "%ZOOM%pt" becomes "11pt" at
    // zoom 11.
    s.replace(QStringLiteral("%ZOOM%"), QString::number(zoom));
    s.replace(QStringLiteral("%ROWS%"), QString::number(rows));
    return s;
}

}  // namespace

// Integer division drops the fraction: level 11 gives 264 / 10 = 26 pixels, and the smallest zoom,
// 8, gives 192 / 10 = 19. The level is not clamped here, so callers pass one already in range.
int row_height_for_zoom(int level) {
    // Whole tenths avoid the floating-point floor of 2.4 * level (e.g. 10 * 2.4).
    return (level * 24) / 10;
}

// Decides which widgets follow the table zoom. It reads the property set by set_role, so it
// answers false for a table that has not been given its role yet.
bool has_table_role(const QWidget* w) {
    if (!w) return false;
    const QString role = w->property("role").toString();
    return role == QLatin1String(ROLE_TABLE) || role == QLatin1String(ROLE_DOCLIST);
}

void apply_zoom_to_view(QAbstractItemView* view, int zoom_level) {
    if (!view) return;
    // Clamped here as well, since a caller may pass any level and not just the stored one. The
    // stored zoom is not changed: this call affects one view only.
    const int level = clamp_zoom(zoom_level);
    QFont f = view->font();
    f.setFamily(QStringLiteral("Helvetica"));
    f.setPointSize(level);
    view->setFont(f);
    // The sheet's item height reaches tree views only; a table view's rows
    // are its vertical header's sections.
    if (auto* table = qobject_cast<QTableView*>(view)) {
        QHeaderView* rows = table->verticalHeader();
        const int h = row_height_for_zoom(level);
        // The minimum section size is the smallest height a row may have, so it has to come down
        // before a small zoom can take effect. std::min only ever lowers it, so a minimum that is
        // already small enough stays.
        rows->setMinimumSectionSize(std::min(rows->minimumSectionSize(), h));
        rows->setDefaultSectionSize(h);
    }
}

int current_table_zoom() { return g_table_zoom; }

// Sets up a read-only list in which whole rows are selected, one at a time. Giving the role first
// also applies the current zoom, so the view needs no separate zoom call.
void style_table(QTableView* view) {
    if (!view) return;
    set_role(view, ROLE_TABLE);
    QHeaderView* rows = view->verticalHeader();
    // Hidden, the vertical header still decides the row heights. Fixed keeps them at the default
    // section size that apply_zoom_to_view sets, whatever the cells contain.
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    view->setShowGrid(false);
    view->setWordWrap(false);
    // Whole-row selection matters beyond the look: keep_table_place asks for selectedRows, which
    // lists only rows selected in every column.
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView* h = view->horizontalHeader();
    h->setHighlightSections(false);
    h->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

// The property must be set before the polish below, because the sheet's selectors are matched
// against it at that moment. A null widget is ignored.
void set_role(QWidget* w, const char* role) {
    if (!w) return;
    w->setProperty("role", QString::fromLatin1(role));
    // A role changed after the sheet was applied needs a fresh polish, of the
    // children too: rules such as a table's headings match through the role
    // of their parent, and a header polished before the role kept no colour.
    QList<QWidget*> polish{w};
    // findChildren goes down through all levels, so a role set on a large frame polishes
    // everything inside it again. Setting it before the children are added costs less.
    polish += w->findChildren<QWidget*>();
    for (QWidget* x : polish) {
        if (!x->style()) continue;
        x->style()->unpolish(x);
        x->style()->polish(x);
    }
    // A table made after the last zoom change starts at the current zoom.
    if (has_table_role(w)) apply_zoom_to_view(qobject_cast<QAbstractItemView*>(w), g_table_zoom);
    w->update();
}

// Meant for start-up, in this order: the style comes first because the palette is taken from it,
// and the sheet comes last with the zoom just stored. Calling it again sets everything anew.
void apply_theme(QApplication& app, int zoom_level) {
    // Plain, non-native look where the toolkit offers it.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);

    // Starting from the style's own palette leaves every colour role not named below at a value
    // that suits the style.
    QPalette pal = app.style()->standardPalette();
    const QColor bg{QLatin1String(BG)}, text{QLatin1String(TEXT)}, white{QLatin1String(WHITE)};
    pal.setColor(QPalette::Window, bg);
    pal.setColor(QPalette::Base, white);
    pal.setColor(QPalette::AlternateBase, QColor(0xF6, 0xF8, 0xFC));
    // Text colours for the enabled groups only: set for every group, a
    // disabled button's caption stayed as dark as an enabled one's.
    const QColor faded{QLatin1String(DISABLED_TEXT)};
    // Three text roles in three states each: active and inactive windows share the normal colour,
    // and only disabled widgets get the faded one.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        pal.setColor(QPalette::Active, role, text);
        pal.setColor(QPalette::Inactive, role, text);
        pal.setColor(QPalette::Disabled, role, faded);
    }
    pal.setColor(QPalette::Highlight, QColor{QLatin1String(PRIMARY)});
    pal.setColor(QPalette::HighlightedText, white);
    app.setPalette(pal);

    QFont f(QStringLiteral("Helvetica"));
    f.setPointSize(11);
    app.setFont(f);

    g_table_zoom = clamp_zoom(zoom_level);
    app.setStyleSheet(style_sheet(g_table_zoom));
}

// Rebuilds the whole sheet, since the zoom is written into its text, and replaces whatever sheet
// the application had. It visits no view itself: the row height of a table view already open
// changes through apply_zoom_to_view.
void apply_table_zoom(QApplication& app, int zoom_level) {
    g_table_zoom = clamp_zoom(zoom_level);
    app.setStyleSheet(style_sheet(g_table_zoom));
}

// Makes a button owned by its parent. Without a role it matches none of the role rules and keeps
// the style's plain look; without an object name it stays unnamed.
QPushButton* role_button(QWidget* parent, const QString& caption, const char* role,
                         const char* object_name) {
    auto* b = new QPushButton(caption, parent);
    if (object_name) b->setObjectName(QLatin1String(object_name));
    b->setCursor(Qt::PointingHandCursor);
    if (role) set_role(b, role);
    return b;
}

}  // namespace velmora::ui
