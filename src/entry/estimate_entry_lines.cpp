/*
 * Keeps the document's service lines and shows them in the table, with prices that follow the
 * payment method. Each line lives twice, as a record in _lines_data and as a table row at the same
 * index, so adding, editing and removing must change both together. A new line passes from the
 * input fields through pricing into both, after which the payment method is applied to the whole
 * list and the table is rebuilt from the records.
 */
#include "entry/estimate_entry.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <exception>

#include "ui/fields.h"
#include "entry/form_util.h"
#include "ui/screen.h"
#include "ui/dialogs.h"
#include "store/settings.h"

namespace velmora::entry {

namespace {

using store::to_upper;
using store::trim;
using namespace form;

}  // namespace

// The service lines, their pricing and the payment method.

void EstimateEntryScreen::append_row(const documents::LineRecord& l) {
    // Constructing the item with the tree as parent appends it as the last row, matching a
    // push_back on _lines_data.
    auto* item = new QTreeWidgetItem(_lines_tree);
    item->setText(0, qs(l.vin));
    item->setText(1, qs(l.service));
    item->setText(2, qs(l.result));
    item->setText(3, qs(l.cert));
    item->setText(4, qs(documents::plain_money_text(l.discount)));
    item->setText(5, qs(documents::plain_money_text(l.price)));
    item->setTextAlignment(2, Qt::AlignHCenter | Qt::AlignVCenter);
    item->setTextAlignment(4, Qt::AlignRight | Qt::AlignVCenter);
    item->setTextAlignment(5, Qt::AlignRight | Qt::AlignVCenter);
}

void EstimateEntryScreen::rebuild_table() {
    _lines_tree->clear();
    for (const auto& l : _lines_data) append_row(l);
}

void EstimateEntryScreen::_update_total() {
    const std::string t = documents::money_text(documents::lines_total(_lines_data));
    _total_lbl->setText(QStringLiteral("Total: ") + qs(t));
    _ee_total_big->setText(QStringLiteral("TOTAL: ") + qs(t));
}

void EstimateEntryScreen::_add_line() {
    const std::string svc = ss(_f_svc->currentText());
    // Both checks are needed: the index is -1 when nothing is selected, and an entry could still
    // have empty text.
    if (_f_svc->currentIndex() < 0 || svc.empty()) {
        ui::dialogs().error(this, QStringLiteral("Missing"), QStringLiteral("Select a service."));
        return;
    }
    const std::string result = ss(_f_result->currentText());
    auto t = [](const QLineEdit* e) { return trim(ss(e->text())); };
    const double discount = documents::parse_discount(ss(_f_disc->text()));
    double base = 0.0;
    try {
        base = documents::_get_service_price(app_.db(), svc, result);
    } catch (const std::exception&) {
        // A failed price look-up does not stop the line; it goes on with a base price of 0.0.
        base = 0.0;
    }
    documents::LineRecord line = documents::make_line(svc, result, base, discount, t(_f_vin), t(_f_plate), t(_f_odo),
                                t(_f_year), t(_f_make), t(_f_model), t(_f_cert));
    _lines_data.push_back(line);
    append_row(line);
    _update_total();
    // Runs after the new record is stored, so that the method's pricing reaches it too.
    _payment_changed();
    // The vehicle belongs to the line just added, so its fields are emptied for the next one.
    // Customer, service and payment method stay.
    for (ui::FieldEdit* e : {_f_vin, _f_plate, _f_odo, _f_year, _f_make,
                         _f_model, _f_cert, _f_disc})
        e->clear();
    reset_result();
}

void EstimateEntryScreen::reset_result() { select_value(_f_result, kResultCount, QStringLiteral("Pass")); }

void EstimateEntryScreen::_edit_line() {
    QTreeWidgetItem* item = _lines_tree->currentItem();
    // A tree can have a current item that is not selected, so both are tested.
    if (!item || !item->isSelected()) return;
    const int idx = _lines_tree->indexOfTopLevelItem(item);
    if (idx < 0 || idx >= static_cast<int>(_lines_data.size())) return;
    const documents::LineRecord l = _lines_data[static_cast<std::size_t>(idx)];
    // The line's service may be missing from the services list; the base count tells select_value
    // where that list ends.
    select_value(_f_svc, svc_base_count_, qs(l.service));
    select_value(_f_result, kResultCount, qs(l.result));
    _f_cert->setText(qs(l.cert));
    _f_disc->setText(qs(documents::decimal_text(l.discount)));
    _lines_data.erase(_lines_data.begin() + idx);
    // takeTopLevelItem gives up ownership of the row, so it has to be deleted here.
    delete _lines_tree->takeTopLevelItem(idx);
    _update_total();
}

void EstimateEntryScreen::_remove_line() {
    QTreeWidgetItem* item = _lines_tree->currentItem();
    if (!item || !item->isSelected()) return;
    const int idx = _lines_tree->indexOfTopLevelItem(item);
    if (idx < 0) return;
    delete _lines_tree->takeTopLevelItem(idx);
    if (idx < static_cast<int>(_lines_data.size())) _lines_data.erase(_lines_data.begin() + idx);
    _update_total();
}

void EstimateEntryScreen::_payment_changed() {
    const std::string method = _f_pay->currentIndex() < 0 ? "" : to_upper(ss(_f_pay->currentText()));
    double fee = documents::kDefaultCardFee;
    try {
        // A missing fee or a failed read both end in the default card fee.
        fee = store::json_number(store::get_business_settings(app_.db()), "card_fee", documents::kDefaultCardFee);
    } catch (const std::exception&) {
    }
    // Changes the records in place, so the rows and totals are stale until the two calls below.
    documents::apply_payment_method(_lines_data, method, fee);
    rebuild_table();
    _update_total();
}

}  // namespace velmora::entry
