/*
 * Shows a form with two date fields, a button for each entry of kReports and two buttons that lead
 * to other screens. Both dates are set to today when the screen is built and again at each
 * on_show. A report button passes its id and the two texts as typed to generate_report, which does
 * the checking, the query and the PDF. The outcome it returns decides whether the user gets a
 * message or the report viewer.
 */
#include "backoffice/reports_screen.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "backoffice/register.h"
#include "backoffice/report_pdf.h"
#include "ui/calendar.h"
#include "output/viewer.h"
#include "ui/screen.h"
#include "ui/clock.h"
#include "ui/dialogs.h"
#include "ui/theme.h"

namespace velmora::backoffice {

namespace {

// The width of `chars` zeros in the widget's current font, plus 12 pixels: with 8-pixel digits, 14
// characters give 14 * 8 + 12 = 124. A font set on the widget afterwards does not change a width
// already fixed from this.
int char_width(const QWidget* w, int chars) {
    return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * chars + 12;
}

// Must stay in the form is_calendar_date accepts, since it fills both fields and is also the
// `today` given to generate_report.
QString today_text() { return ui::clock().today().toString(QStringLiteral("yyyy-MM-dd")); }

// With `chars` at 0 no width is fixed here, and the layout or the caller decides it.
QPushButton* button(QWidget* parent, const QString& caption, const char* role, const QString& name,
                    int chars = 0) {
    QPushButton* b = ui::role_button(parent, caption, role, nullptr);
    b->setObjectName(name);
    if (chars > 0) b->setFixedWidth(char_width(b, chars));
    return b;
}

}  // namespace

ReportsScreen::ReportsScreen(ui::Host& app, QWidget* parent) : ui::Screen(app, parent) {
    setObjectName(QStringLiteral("reports"));
    setProperty("role", QStringLiteral("screen"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    app.make_header(this);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(20, 20, 20, 20);
    auto* card = new QGroupBox(QStringLiteral("Generate Report"), this);
    card->setObjectName(QStringLiteral("_rep_card"));
    ui::set_role(card, ui::ROLE_CARD);
    // Two halves side by side, each as wide as its contents: the begin date
    // and the left buttons, then 12 pixels on, the end date and the right
    // buttons; the spare width stays after them.
    auto* grid = new QGridLayout(card);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);

    // `entry` refers to the member pointer, so each call also fills in begin_ or end_.
    auto date_row = [&](const char* caption, int col, const char* name, QLineEdit*& entry) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* l = new QLabel(QString::fromUtf8(caption), card);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(l);
        entry = new QLineEdit(card);
        entry->setObjectName(QLatin1String(name));
        entry->setFixedWidth(char_width(entry, 14));
        row->addWidget(entry);
        auto* pick = button(card, QStringLiteral("📅"), ui::ROLE_GREY,
                            QLatin1String(name) + QStringLiteral("_pick"));
        pick->setFixedWidth(char_width(pick, 3));
        row->addWidget(pick);
        grid->addLayout(row, 0, col, Qt::AlignLeft | Qt::AlignVCenter);
        // The click handler runs long after this lambda has returned, so it captures a copy of the
        // pointer, not the reference parameter.
        QLineEdit* target = entry;
        connect(pick, &QPushButton::clicked, this, [this, target] {
            ui::LineEditTarget t(target);
            ui::_pick_date(this, t);
        });
    };
    date_row("Begin Date:", 0, "_rep_begin", begin_);
    date_row("End Date:", 1, "_rep_end", end_);

    int i = 0;
    for (const ReportInfo& r : kReports) {
        auto* b = button(card, QString::fromUtf8(r.caption), ui::ROLE_PRIMARY,
                         QStringLiteral("_rep_btn_") + QLatin1String(r.key), 22);
        // Row 0 holds the dates, so button i = 3 goes to row 2, column 1. Six reports fill rows 1
        // to 3; a seventh would land on row 4, where DOCUMENT LIST sits.
        grid->addWidget(b, 1 + i / 2, i % 2, Qt::AlignLeft | Qt::AlignVCenter);
        const ReportId id = r.id;
        connect(b, &QPushButton::clicked, this, [this, id] { _generate_report(id); });
        buttons_[id] = b;
        ++i;
    }
    auto* home = button(card, QStringLiteral("DOCUMENT LIST"), ui::ROLE_GREEN,
                        QStringLiteral("_rep_btn_doc_list"));
    grid->addWidget(home, 4, 0, Qt::AlignLeft | Qt::AlignVCenter);
    connect(home, &QPushButton::clicked, this, [this] { app_.show_screen("doc_list"); });
    auto* accounts = button(card, QStringLiteral("ACCOUNT REPORTS"), ui::ROLE_GREY,
                            QStringLiteral("_rep_btn_accounts"));
    grid->addWidget(accounts, 4, 1, Qt::AlignLeft | Qt::AlignVCenter);
    connect(accounts, &QPushButton::clicked, this, [this] { app_.show_screen("account_setup"); });
    // Column 2 is empty and alone has a stretch factor, so it takes the spare width.
    grid->setColumnStretch(2, 1);

    body->addWidget(card);
    body->addStretch(1);
    v->addLayout(body, 1);
    // Has to come after the date_row calls, which create the two fields.
    _on_show_reports();
}

// Coming back to the screen discards the dates typed before; the arguments are ignored.
void ReportsScreen::on_show(const QVariantMap&) { _on_show_reports(); }

void ReportsScreen::_on_show_reports() {
    begin_->setText(today_text());
    end_->setText(today_text());
}

// Runs within the click, so the window does not respond until the PDF is written. Both dates must
// be valid even for the open estimates, whose query takes none.
void ReportsScreen::_generate_report(ReportId id) {
    const ReportResult r = generate_report(app_.db(), app_.inv_dir(), id, begin_->text().toStdString(),
                                           end_->text().toStdString(), today_text().toStdString());
    switch (r.outcome) {
        case ReportOutcome::invalid_date:
            ui::dialogs().error(this, QStringLiteral("Invalid Date"), QString::fromStdString(r.message));
            return;
        case ReportOutcome::no_data:
            ui::dialogs().info(this, QStringLiteral("No Data"), QString::fromStdString(r.message));
            return;
        case ReportOutcome::failed:
            ui::dialogs().error(this, QStringLiteral("Report Error"),
                                   QStringLiteral("The report could not be written:\n%1")
                                       .arg(QString::fromStdString(r.message)));
            return;
        case ReportOutcome::written: break;
    }
    // Reached only for `written`, the one outcome that sets path and title.
    viewer_ = output::_show_report_viewer(this, app_.db(), r.path, QString::fromStdString(r.title));
}

void register_reports_screen() {
    ui::register_screen("reports", [](ui::Host& app, QWidget* parent) -> ui::Screen* {
        return new ReportsScreen(app, parent);
    });
}

}  // namespace velmora::backoffice
