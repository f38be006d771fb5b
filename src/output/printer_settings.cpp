/*
 * Shows and edits the stored printer record: output mode, printer, copies and automatic printing.
 * The constructor builds the widgets, fills the printer list, loads the record into them and only
 * then connects the signals. From there a click on a mode radio or the save button goes through
 * store_setting, which reads the widgets with page_setting and writes the result to the database.
 * Edits live in the widgets until such a click, and refreshing the list changes the widgets
 * without storing.
 */
#include "output/printer_settings.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "output/print.h"
#include "ui/dialogs.h"
#include "ui/theme.h"
#include "store/settings.h"

namespace velmora::output {

using Json = nlohmann::ordered_json;

QString PrinterSettingsPage::no_printers_text() { return QStringLiteral("(No printers found)"); }

// A caller can pass its own printer source; an empty function is replaced by system_printers, so
// printers_ can be called without a check.
PrinterSettingsPage::PrinterSettingsPage(store::Db& db, QWidget* parent, PrinterSource printers)
    : QWidget(parent), db_(db), printers_(printers ? std::move(printers) : PrinterSource(&system_printers)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    auto* card = new QGroupBox(QStringLiteral("Invoice Output"), this);
    ui::set_role(card, ui::ROLE_CARD);
    outer->addWidget(card);
    outer->addStretch(1);

    auto* grid = new QGridLayout(card);
    pdf_radio_ = new QRadioButton(QStringLiteral("Save PDF only  (open with default viewer)"), card);
    printer_radio_ = new QRadioButton(QStringLiteral("Send to printer  (also saves PDF)"), card);
    auto* group = new QButtonGroup(this);
    group->addButton(pdf_radio_);
    group->addButton(printer_radio_);
    grid->addWidget(pdf_radio_, 0, 0, 1, 3);
    grid->addWidget(printer_radio_, 1, 0, 1, 3);

    auto* printer_label = new QLabel(QStringLiteral("Printer:"), card);
    printer_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    printer_combo_ = new QComboBox(card);
    printer_combo_->setEditable(false);
    printer_combo_->setMinimumWidth(printer_combo_->fontMetrics().averageCharWidth() * 42);
    refresh_ = new QPushButton(QStringLiteral("Refresh"), card);
    grid->addWidget(printer_label, 2, 0);
    grid->addWidget(printer_combo_, 2, 1);
    grid->addWidget(refresh_, 2, 2, Qt::AlignLeft);

    grid->addWidget(new QLabel(QStringLiteral("Copies per invoice:"), card), 3, 0);
    copies_ = new QSpinBox(card);
    // The range also bounds what is loaded: a stored count of 25 shows as 10, and the store at the
    // end of the constructor writes 10 back.
    copies_->setRange(1, 10);
    copies_->setValue(1);
    copies_->setMaximumWidth(copies_->fontMetrics().averageCharWidth() * 4 + 40);
    grid->addWidget(copies_, 3, 1, Qt::AlignLeft);

    auto_print_ = new QCheckBox(QStringLiteral("Automatically print when saving an invoice or estimate"), card);
    grid->addWidget(auto_print_, 4, 0, 1, 3);

    auto* note = new QLabel(
        QStringLiteral("Printing needs the system's print service and an installed printer."), card);
    note->setStyleSheet(QStringLiteral("color: grey; font-family: Helvetica; font-size: 9pt;"));
    grid->addWidget(note, 5, 0, 1, 3);

    save_ = new QPushButton(QStringLiteral("Save Printer Settings"), card);
    ui::set_role(save_, ui::ROLE_PRIMARY);
    grid->addWidget(save_, 6, 0, 1, 3, Qt::AlignLeft);
    grid->setColumnStretch(3, 1);

    // The list has to be filled first, because the stored name is looked up in it below.
    _refresh_printers();
    const Json rec = store::get_printer_setting(db_);
    copies_->setValue(static_cast<int>(store::json_number(rec, "copies", 1)));
    // The key is tested before the lookup because operator[] on a const json object needs it to
    // exist; a value that is not a boolean shows as unchecked.
    auto_print_->setChecked(rec.contains("auto_print") && rec["auto_print"].is_boolean() &&
                            rec["auto_print"].get<bool>());
    const std::string stored = store::json_text(rec, "printer_name");
    if (!stored.empty()) {
        const QString name = QString::fromStdString(stored);
        int idx = printer_combo_->findText(name);
        if (idx < 0) {
            // Kept visible until Refresh, even when no longer installed.
            printer_combo_->addItem(name);
            idx = printer_combo_->count() - 1;
        }
        printer_combo_->setCurrentIndex(idx);
    }
    (store::json_text(rec, "mode", "pdf") == "printer" ? printer_radio_ : pdf_radio_)->setChecked(true);

    // clicked reports user clicks but not setChecked, so loading the mode does not run the
    // handler; hence the direct call after the connections.
    connect(pdf_radio_, &QRadioButton::clicked, this, [this] { _on_printer_mode_change(); });
    connect(printer_radio_, &QRadioButton::clicked, this, [this] { _on_printer_mode_change(); });
    connect(refresh_, &QPushButton::clicked, this, [this] { _refresh_printers(); });
    connect(save_, &QPushButton::clicked, this, [this] { _save_printer_settings(); });
    _on_printer_mode_change();
}

void PrinterSettingsPage::_refresh_printers() {
    // Read before clear() empties the box, so the choice survives a refresh by name. A name no
    // longer listed falls back to the first entry, as does the empty text of the first call.
    const QString current = printer_combo_->currentText();
    QStringList names = printers_();
    if (names.isEmpty()) names << no_printers_text();
    printer_combo_->clear();
    printer_combo_->addItems(names);
    const int idx = names.indexOf(current);
    printer_combo_->setCurrentIndex(idx >= 0 ? idx : 0);
}

std::string PrinterSettingsPage::chosen_printer() const {
    const QString t = printer_combo_->currentText();
    // The placeholder is display text only; an empty name is stored for it, which print_pdf takes
    // as the default printer.
    if (t == no_printers_text()) return {};
    return t.toStdString();
}

std::optional<Json> PrinterSettingsPage::page_setting() const {
    bool ok = false;
    // Taken from the text because value() cannot tell an emptied field from a number.
    const int copies = copies_->cleanText().trimmed().toInt(&ok);
    if (!ok) return std::nullopt;
    Json rec = store::get_printer_setting(db_);  // keeps members this page does not show
    rec["mode"] = printer_radio_->isChecked() ? "printer" : "pdf";
    rec["printer_name"] = chosen_printer();
    rec["copies"] = copies;
    rec["auto_print"] = auto_print_->isChecked();
    return rec;
}

bool PrinterSettingsPage::store_setting() {
    const auto rec = page_setting();
    if (!rec) return false;
    store::set_printer_setting(db_, *rec);
    return true;
}

void PrinterSettingsPage::_on_printer_mode_change() {
    // Switching the mode stores the whole page, so pending edits to the printer, copies and
    // automatic printing are saved with it, without a message.
    printer_combo_->setEnabled(printer_radio_->isChecked());
    store_setting();
}

void PrinterSettingsPage::_save_printer_settings() {
    if (!store_setting()) return;
    ui::dialogs().info(this, QStringLiteral("Saved"), QStringLiteral("Printer settings saved."));
}

PrinterSettingsPage* _build_printer_settings(QWidget* frame, store::Db& db) {
    auto* page = new PrinterSettingsPage(db, frame);
    QLayout* layout = frame->layout();
    // Constructing the layout with the frame as parent also installs it there; the page itself is
    // owned by the frame through its own parent.
    if (!layout) layout = new QVBoxLayout(frame);
    layout->addWidget(page);
    return page;
}

}  // namespace velmora::output
