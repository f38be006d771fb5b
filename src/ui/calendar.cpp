/*
 * Shows a modal month calendar and writes the clicked day into a text target. The dialog's state
 * is the displayed year and month; the arrows change them through step, and rebuild then recreates
 * the whole grid from them. Clicking a day stores its ISO date and accepts the dialog, after which
 * _pick_date copies the date to the target. The day lookups find buttons by the object names that
 * rebuild gives them.
 */
#include "ui/calendar.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/calendar_grid.h"
#include "ui/clock.h"
#include "ui/theme.h"

namespace velmora::ui {

QString LineEditTarget::text() const { return e_->text(); }
void LineEditTarget::set_text(const QString& t) { e_->setText(t); }

namespace {

// Width of n digits in the widget's own font plus 8 pixels of room; with 7-pixel digits, 3 gives
// 29.
int chars(const QWidget* w, int n) { return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * n + 8; }

}  // namespace

CalendarDialog::CalendarDialog(const QString& initial, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Select Date"));
    setModal(true);
    today_ = ui::clock().today();
    int y, m, d;
    // Only the year and month of the initial date are used: 2024-03-15 opens March 2024 without
    // marking the 15th. Unreadable text opens the current month.
    if (parse_iso_date(initial.toStdString(), y, m, d)) {
        year_ = y;
        month_ = m;
    } else {
        year_ = today_.year();
        month_ = today_.month();
    }

    auto* outer = new QVBoxLayout(this);
    auto* nav = new QHBoxLayout();
    heading_ = new QLabel(this);
    heading_->setObjectName(QStringLiteral("cal_heading"));
    QFont hf(QStringLiteral("Helvetica"), 12, QFont::Bold);
    heading_->setFont(hf);
    heading_->setFixedWidth(QFontMetrics(hf).horizontalAdvance(QLatin1Char('0')) * 20);
    heading_->setAlignment(Qt::AlignCenter);
    prev_ = new QPushButton(QStringLiteral("\u25C0"), this);
    next_ = new QPushButton(QStringLiteral("\u25B6"), this);
    prev_->setFixedWidth(chars(prev_, 3));
    next_->setFixedWidth(chars(next_, 3));
    nav->addWidget(heading_);
    nav->addWidget(prev_);
    nav->addWidget(next_);
    outer->addLayout(nav);

    grid_host_ = new QWidget(this);
    grid_host_->setObjectName(QStringLiteral("cal_grid"));
    grid_host_->setAutoFillBackground(true);
    grid_host_->setStyleSheet(QStringLiteral("#cal_grid { background: white; }"));
    outer->addWidget(grid_host_);

    connect(prev_, &QPushButton::clicked, this, [this] { step(-1); });
    connect(next_, &QPushButton::clicked, this, [this] { step(1); });
    rebuild();
    // The fixed-size constraint keeps the window at its size hint, so it also follows the grid
    // when a month needs more or fewer weeks.
    layout()->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
}

QString CalendarDialog::heading() const { return heading_->text(); }

void CalendarDialog::step(int delta) {
    step_month(year_, month_, delta);
    rebuild();
}

void CalendarDialog::rebuild() {
    heading_->setText(QString::fromStdString(month_heading(year_, month_)));
    // The old layout must go first, since a widget holds one layout and a second would not be
    // installed. Deleting a layout leaves its widgets alive, so they are deleted separately below.
    // This also destroys the day buttons, so rebuild must not be called from a day button's own
    // click handler.
    delete grid_;
    // A copy of the list, because each delete removes that child from the host's own list.
    const QObjectList kids = grid_host_->children();
    for (QObject* c : kids)
        if (c->isWidgetType()) delete c;
    grid_ = new QGridLayout(grid_host_);
    grid_->setSpacing(1);
    grid_->setContentsMargins(1, 1, 1, 1);

    static const char* names[] = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};
    QFont hf(QStringLiteral("Helvetica"), 9, QFont::Bold);
    const int cell = QFontMetrics(hf).horizontalAdvance(QLatin1Char('0')) * 4 + 8;
    for (int c = 0; c < 7; ++c) {
        auto* l = new QLabel(QLatin1String(names[c]), grid_host_);
        l->setFont(hf);
        l->setAlignment(Qt::AlignCenter);
        l->setFixedWidth(cell);
        l->setStyleSheet(QStringLiteral("background:#37474F; color:white;"));
        grid_->addWidget(l, 0, c);
    }
    const bool this_month = today_.year() == year_ && today_.month() == month_;
    const auto weeks = month_grid(year_, month_);
    for (std::size_t r = 0; r < weeks.size(); ++r) {
        for (int c = 0; c < 7; ++c) {
            // Zero marks a cell outside the month; a blank widget of the same width fills it and
            // gets no object name, so day_button cannot find it.
            const int day = weeks[r][static_cast<std::size_t>(c)];
            if (!day) {
                auto* blank = new QWidget(grid_host_);
                blank->setFixedWidth(cell);
                grid_->addWidget(blank, static_cast<int>(r) + 1, c);
                continue;
            }
            auto* b = new QPushButton(QString::number(day), grid_host_);
            b->setObjectName(QStringLiteral("day_%1").arg(day));
            b->setFlat(true);
            b->setFixedWidth(cell);
            // Both the month and the day must match: with today at 14 March 2024, the 14th of
            // April or of March 2025 stays plain. The property set from this lets is_today answer
            // without reading the style.
            const bool today = this_month && today_.day() == day;
            b->setProperty("today", today);
            b->setStyleSheet(
                QStringLiteral("QPushButton { border:none; padding:3px; background:%1; color:%2; }"
                               "QPushButton:pressed { background:%3; }")
                    .arg(QLatin1String(today ? ui::PRIMARY : "#EEEEEE"),
                         QLatin1String(today ? "white" : "black"), QLatin1String(ui::ACCENT)));
            // `day` is captured by value, while the year and month are read at the click. They
            // agree because every step rebuilds the buttons.
            connect(b, &QPushButton::clicked, this, [this, day] {
                chosen_ = QString::fromStdString(iso_date(year_, month_, day));
                accept();
            });
            grid_->addWidget(b, static_cast<int>(r) + 1, c);
        }
    }
}

QPushButton* CalendarDialog::day_button(int day) const {
    return grid_host_->findChild<QPushButton*>(QStringLiteral("day_%1").arg(day),
                                               Qt::FindDirectChildrenOnly);
}

// Gives the position with the first week as row 0. For a day the shown month lacks, such as 31 in
// April, it returns false and leaves row and col untouched.
bool CalendarDialog::day_cell(int day, int& row, int& col) const {
    QPushButton* b = day_button(day);
    if (!b) return false;
    int idx = grid_->indexOf(b);
    if (idx < 0) return false;
    int rs, cs;
    grid_->getItemPosition(idx, &row, &col, &rs, &cs);
    row -= 1;  // below the heading row
    return true;
}

bool CalendarDialog::is_today(int day) const {
    QPushButton* b = day_button(day);
    return b && b->property("today").toBool();
}

void _pick_date(QWidget* parent, DateTarget& target) {
    // exec blocks until the dialog closes, and the target is written only if a date was chosen, so
    // closing without a click keeps its text.
    CalendarDialog dlg(target.text(), parent);
    dlg.exec();
    if (auto d = dlg.chosen()) target.set_text(*d);
}

}  // namespace velmora::ui
