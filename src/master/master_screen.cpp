/*
 * Builds the operator's dashboard and runs its fetch cycle. The constructor lays out and connects
 * the widgets but sends nothing; the first showing in master mode reveals the dashboard and starts
 * loading. Each fetch goes through run_master_call and comes back as one Fetched, which is stored
 * in companies_, stats_ and revenue_ and then drawn by _master_render into the cards and the table
 * model. refreshing_ keeps a single fetch out at a time, and refresh_again_ remembers a request
 * made meanwhile. Table rows are matched to companies_ by index, so the two have to change
 * together.
 */
#include "master/master_screen.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <chrono>

#include "master/company_window.h"
#include "master/create_account_dialog.h"
#include "master/master_calls.h"
#include "master/register.h"
#include "master/ui_bits.h"
#include "ui/screen.h"
#include "ui/clock.h"
#include "ui/dialogs.h"
#include "ui/theme.h"
#include "store/records.h"

namespace velmora::master {

namespace {

// Takes the time from ui::clock() rather than from the system clock directly, with millisecond
// precision.
std::chrono::system_clock::time_point now_utc() {
    return std::chrono::system_clock::time_point(
        std::chrono::milliseconds(ui::clock().now().toMSecsSinceEpoch()));
}

// Carries both answers of one fetch, so the result handler gets them together. revenue stays at
// its default when the companies call failed.
struct Fetched {
    sync::CompaniesResult companies;
    sync::RevenueResult revenue;
};

}  // namespace

MasterScreen::MasterScreen(ui::Host& app, QWidget* parent) : ui::Screen(app, parent) {
    setObjectName(QStringLiteral("master"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    app.make_header(this);

    // Hidden until the first showing in master mode.
    dashboard_ = new QWidget(this);
    dashboard_->setObjectName(QStringLiteral("_m_dashboard"));
    dashboard_->hide();
    v->addWidget(dashboard_, 1);
    auto* d = new QVBoxLayout(dashboard_);
    d->setContentsMargins(12, 8, 12, 8);
    d->setSpacing(6);

    auto* bar = new QHBoxLayout;
    bar->addWidget(make_label(dashboard_, QStringLiteral("Admin Backend"), helvetica(14, true),
                              QLatin1String(ui::PRIMARY), "_m_title"));
    bar->addStretch(1);
    auto* create = make_button(dashboard_, QStringLiteral("＋ Create Account"), ui::ROLE_GREEN,
                               "_m_btn_create");
    auto* back = make_button(dashboard_, QStringLiteral("Back"), nullptr, "_m_btn_back");
    refresh_btn_ = make_button(dashboard_, QStringLiteral("Refresh"), nullptr, "_m_btn_refresh");
    bar->addWidget(create);
    bar->addWidget(back);
    bar->addWidget(refresh_btn_);
    d->addLayout(bar);

    auto* srow = new QHBoxLayout;
    srow->addWidget(make_label(dashboard_, QStringLiteral("Search:"), helvetica(10)));
    search_ = new QLineEdit(dashboard_);
    search_->setObjectName(QStringLiteral("_m_search"));
    search_->setFixedWidth(char_width(search_, 26));
    srow->addWidget(search_);
    go_btn_ = make_button(dashboard_, QStringLiteral("Go"), nullptr, "_m_btn_go");
    clear_btn_ = make_button(dashboard_, QStringLiteral("Clear"), nullptr, "_m_btn_clear");
    srow->addWidget(go_btn_);
    srow->addWidget(clear_btn_);
    srow->addStretch(1);
    d->addLayout(srow);

    cards_box_ = new QWidget(dashboard_);
    cards_box_->setObjectName(QStringLiteral("_m_cards"));
    cards_row_ = new QHBoxLayout(cards_box_);
    cards_row_->setContentsMargins(0, 0, 0, 0);
    cards_row_->setSpacing(10);
    d->addWidget(cards_box_);

    QGroupBox* list_card = make_card(dashboard_, QStringLiteral("Companies"), "_m_companies_card");
    auto* lv = new QVBoxLayout(list_card);
    model_ = new MasterTableModel({kCompanyColumns.begin(), kCompanyColumns.end()}, this);
    table_ = make_table(list_card, "_m_tree", model_, model_->columns());
    lv->addWidget(table_);
    d->addWidget(list_card, 1);

    // Draws the cards from the still default stats_ and revenue_, so the row is filled before the
    // first answer arrives. cards_row_ has to exist by now.
    rebuild_cards();

    connect(create, &QPushButton::clicked, this, [this] { _master_create_account_dialog(); });
    connect(back, &QPushButton::clicked, this, [this] { app_.show_screen("doc_list"); });
    connect(refresh_btn_, &QPushButton::clicked, this, [this] { user_refresh(); });
    connect(go_btn_, &QPushButton::clicked, this, [this] { user_refresh(); });
    connect(search_, &QLineEdit::returnPressed, this, [this] { user_refresh(); });
    // Clear reloads the list without a search. While a fetch is out it leaves the text alone,
    // since no new fetch would follow to match the emptied field.
    connect(clear_btn_, &QPushButton::clicked, this, [this] {
        if (refreshing_) return;
        search_->clear();
        _master_refresh();
    });
    // Goes by the table's selection, not by the index that was double-clicked.
    connect(table_, &QTableView::doubleClicked, this, [this] { _master_open_company(); });
}

void MasterScreen::on_show(const QVariantMap&) { _on_show_master(); }

// opened_ is set only after the master check, so a showing outside master mode does not use up the
// first load.
void MasterScreen::_on_show_master() {
    if (!app_.is_master()) return;  // no dashboard, and nothing sent, for anyone else
    if (opened_) return;            // later showings keep what was loaded
    opened_ = true;
    dashboard_->show();
    _master_refresh();
}

void MasterScreen::user_refresh() {
    // A press while the fetch is out sends nothing (Return has no button to
    // disable).
    if (!refreshing_) _master_refresh();
}

// Keeps the flag and the three buttons in step. Create and Back stay enabled during a fetch.
void MasterScreen::set_refreshing(bool on) {
    refreshing_ = on;
    for (QPushButton* b : {refresh_btn_, go_btn_, clear_btn_}) b->setEnabled(!on);
}

// While a fetch is out, requests only set refresh_again_, so five of them lead to one further
// fetch, not five. The callbacks of the account dialog and the company window come here directly;
// presses by the user are dropped before they get this far.
void MasterScreen::_master_refresh() {
    if (!app_.is_master()) return;
    if (refreshing_) {
        refresh_again_ = true;
        return;
    }
    set_refreshing(true);
    // Search and credentials are read here and captured by copy, because the job runs off the
    // interface thread and must not touch the widgets.
    const std::string search = store::trim(search_->text().toStdString());
    const sync::MasterCredentials creds = master_credentials();
    run_master_call(
        this,
        [creds, search](const sync::MasterClient& c) {
            Fetched f;
            f.companies = c.master_companies(creds, search);
            // Asked only once the companies came back well, and without the search text: a search
            // narrows the first call alone.
            if (f.companies.ok) f.revenue = c.master_revenue(creds);
            return f;
        },
        [this](Fetched f) {
            // Has to come before the repeat below: with refreshing_ still true, _master_refresh
            // would just set refresh_again_ again and send nothing.
            set_refreshing(false);
            if (!f.companies.ok) {
                // What was shown stays.
                ui::dialogs().error(this, QStringLiteral("Refresh Failed"),
                                       qs(f.companies.error));
            } else {
                companies_ = std::move(f.companies.companies);
                stats_ = f.companies.stats;
                // When only the revenue call failed, an empty result replaces the earlier one, so
                // old revenue never stands beside new stats.
                revenue_ = f.revenue.ok ? f.revenue : sync::RevenueResult{};
                _master_render();
            }
            // Reached after a failed fetch too. The flag is cleared first, so a request made
            // during the repeat can set it anew.
            if (refresh_again_) {
                refresh_again_ = false;
                _master_refresh();
            }
        });
}

void MasterScreen::rebuild_cards() {
    // takeAt gives up the layout item but does not delete its widget, so both are deleted here.
    // Deleting at once keeps old and new cards from sharing names such as _m_card_0.
    while (QLayoutItem* item = cards_row_->takeAt(0)) {
        if (QWidget* w = item->widget()) delete w;
        delete item;
    }
    const auto cards = summary_cards(stats_, revenue_);
    int i = 0;
    for (const SummaryCard& c : cards) {
        QGroupBox* card = make_card(cards_box_, qs(c.caption));
        card->setObjectName(QStringLiteral("_m_card_%1").arg(i++));
        auto* cv = new QVBoxLayout(card);
        cv->addWidget(make_label(card, qs(c.value), helvetica(26, true), qs(c.colour), "_m_card_value"));
        cv->addWidget(make_label(card, qs(c.sub), helvetica(8), QStringLiteral("grey"), "_m_card_sub"));
        cards_row_->addWidget(card, 1);
    }
}

// Expects the three stored results to be up to date. The time is taken once, so the whole table is
// built against the same moment.
void MasterScreen::_master_render() {
    rebuild_cards();
    model_->set_rows(company_rows(companies_, now_utc()));
}

std::string MasterScreen::_fmt_last_seen(const std::string& text) {
    return fmt_last_seen(text, now_utc());
}

// Row n of the model stands for companies_[n]; the check against rowCount() also refuses companies
// the table has no row for. The pointer is good only until the next successful fetch replaces the
// vector.
const sync::MasterCompany* MasterScreen::company_at(int row) const {
    if (row < 0 || row >= static_cast<int>(companies_.size()) || row >= model_->rowCount())
        return nullptr;
    return &companies_[static_cast<std::size_t>(row)];
}

// The callback may come after this screen is gone; the QPointer is null then and nothing is
// refreshed. open() does not wait, so the dialog is still showing when its pointer is returned.
CreateAccountDialog* MasterScreen::_master_create_account_dialog() {
    QPointer<MasterScreen> self(this);
    auto* dlg = new CreateAccountDialog(window(), [self] {
        if (self) self->_master_refresh();
    });
    dlg->open();
    return dlg;
}

// The first selected row decides. A selected row without a company gives nullptr as well.
QWidget* MasterScreen::_master_open_company() {
    const QModelIndexList rows = table_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return nullptr;
    const sync::MasterCompany* c = company_at(rows.first().row());
    if (!c) return nullptr;
    QPointer<MasterScreen> self(this);
    auto* w = new CompanyWindow(*c, window(), [self] {
        if (self) self->_master_refresh();
    });
    w->show();
    return w;
}

// Hands the registry a factory; the screen itself is built when that factory is called.
void register_master_screen() {
    ui::register_screen("master", [](ui::Host& app, QWidget* parent) -> ui::Screen* {
        return new MasterScreen(app, parent);
    });
}

}  // namespace velmora::master
