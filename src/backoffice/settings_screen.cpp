/*
 * Puts the four settings pages into tabs, with a button back to the document list, and registers
 * the screen under "settings". Each page is built once, in the constructor, into its own tab
 * frame, and does its own reading and saving. The screen passes events on: showing it refreshes
 * the sync and services pages, a pull reloads the price list, and waiting for background work goes
 * to the sync page.
 */
#include "backoffice/settings_screen.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "backoffice/business_page.h"
#include "backoffice/register.h"
#include "backoffice/services_page.h"
#include "backoffice/sync_page.h"
#include "output/printer_settings.h"
#include "ui/screen.h"
#include "ui/theme.h"

namespace velmora::backoffice {

SettingsScreen::SettingsScreen(ui::Host& app, QWidget* parent) : ui::Screen(app, parent) {
    setObjectName(QStringLiteral("settings"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    app.make_header(this);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(8, 8, 8, 8);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("_settings_tabs"));
    // Built in tab order, as the pages are listed.
    auto page = [this](const char* caption) {
        // The tab is added as soon as its frame exists, so the order of the calls below is the
        // order of the tabs.
        auto* frame = new QWidget(tabs_);
        tabs_->addTab(frame, QString::fromUtf8(caption));
        return frame;
    };
    sync_ = _build_sync_settings(page("  Sync / Account  "), app);
    business_ = _build_business_settings(page("  Business Info  "), app.db());
    services_ = _build_services_settings(page("  Services  "), app.db());
    printer_ = output::_build_printer_settings(page("  Printer  "), app.db());
    tabs_->setCurrentIndex(0);
    body->addWidget(tabs_, 1);

    auto* back = ui::role_button(this, QStringLiteral("BACK TO DOCUMENT LIST"), ui::ROLE_GREY,
                                 "_settings_back");
    body->addWidget(back, 0, Qt::AlignHCenter);
    v->addLayout(body, 1);
    connect(back, &QPushButton::clicked, this, [this] { app_.show_screen("doc_list"); });
}

void SettingsScreen::on_show(const QVariantMap&) {
    _on_show_settings();
    sync_->refresh_rejected();
    // Rows with typed text survive this, as reload keeps them.
    services_->reload();
}

void SettingsScreen::wait_background() { sync_->wait_background(); }

void SettingsScreen::refresh() { services_->reload(); }

void register_settings_screen() {
    ui::register_screen("settings", [](ui::Host& app, QWidget* parent) -> ui::Screen* {
        return new SettingsScreen(app, parent);
    });
}

}  // namespace velmora::backoffice
