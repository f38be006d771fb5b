#pragma once
// The settings screen ("settings"): four tabbed pages and the way back.
#include "ui/screen.h"

class QTabWidget;

namespace velmora::output {
class PrinterSettingsPage;
}

namespace velmora::backoffice {

class BusinessPage;
class ServicesPage;
class SyncPage;

class SettingsScreen final : public ui::Screen {
    Q_OBJECT

public:
    SettingsScreen(ui::Host& app, QWidget* parent = nullptr);

    // Showing the screen again keeps what the clerk typed; the price list
    // is read again (another computer may have changed it).
    void on_show(const QVariantMap& kwargs) override;
    // After a pull: the price list as stored now.
    void refresh() override;
    void _on_show_settings() {}

    QTabWidget* tabs() const { return tabs_; }
    SyncPage* sync_page() const { return sync_; }
    BusinessPage* business_page() const { return business_; }
    ServicesPage* services_page() const { return services_; }
    output::PrinterSettingsPage* printer_page() const { return printer_; }
    // The Sync page's pull from zero and server clear.
    void wait_background() override;

private:
    QTabWidget* tabs_ = nullptr;
    SyncPage* sync_ = nullptr;
    BusinessPage* business_ = nullptr;
    ServicesPage* services_ = nullptr;
    output::PrinterSettingsPage* printer_ = nullptr;
};

}  // namespace velmora::backoffice
