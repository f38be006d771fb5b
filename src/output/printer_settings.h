#pragma once
// The Printer page of the settings screen: printer, copies, automatic print.
#include <QStringList>
#include <QWidget>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "store/db.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace velmora::output {

class PrinterSettingsPage : public QWidget {
    Q_OBJECT
public:
    using PrinterSource = std::function<QStringList()>;

    // Builds the page, fills the printer list, shows the stored setting and
    // stores it once (the mode handler runs). `printers` lists the system's
    // printers; the default asks the print system.
    explicit PrinterSettingsPage(store::Db& db, QWidget* parent = nullptr, PrinterSource printers = {});

    void _refresh_printers();
    void _on_printer_mode_change();
    void _save_printer_settings();

    // The record the page shows; nothing when the copies field is not a whole number.
    std::optional<nlohmann::ordered_json> page_setting() const;

    static QString no_printers_text();

    QRadioButton* pdf_button() const { return pdf_radio_; }
    QRadioButton* printer_button() const { return printer_radio_; }
    QComboBox* printer_list() const { return printer_combo_; }
    QSpinBox* copies_box() const { return copies_; }
    QCheckBox* auto_print_box() const { return auto_print_; }
    QPushButton* refresh_button() const { return refresh_; }
    QPushButton* save_button() const { return save_; }

private:
    bool store_setting();
    std::string chosen_printer() const;

    store::Db& db_;
    PrinterSource printers_;
    QRadioButton* pdf_radio_ = nullptr;
    QRadioButton* printer_radio_ = nullptr;
    QComboBox* printer_combo_ = nullptr;
    QSpinBox* copies_ = nullptr;
    QCheckBox* auto_print_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* save_ = nullptr;
};

// Builds the page into the settings screen's tab frame (added to its layout,
// or given a layout when it has none).
PrinterSettingsPage* _build_printer_settings(QWidget* frame, store::Db& db);

}  // namespace velmora::output
