/*
 * Fills in the form from what has been typed so far, using the customer, account and vehicle
 * records, registration scans and the ZIP and VIN services. Most results go through fill(), which
 * leaves text already in a field alone, while a ZIP answer and a recognised scan replace text
 * directly. The handlers run when a field is left, on Return or after a typed key, and catch
 * failures themselves so that a failed look-up does not interrupt entry. One handler can lead into
 * another: a plate scan may start the VIN look-up and then fill the customer.
 */
#include "entry/estimate_entry.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <exception>

#include "ui/calendar.h"
#include "ui/fields.h"
#include "entry/form_util.h"
#include "documents/scan.h"
#include "ui/screen.h"
#include "sync/services.h"
#include "sync/log.h"

namespace velmora::entry {

namespace {

using store::to_upper;
using store::trim;
using namespace form;

const char* const kVinUnreachable = "VIN not decoded: service unreachable";
const char* const kZipUnreachable = "ZIP not looked up: service unreachable";

void show_note(QLabel* note, const char* text) {
    note->setText(QString::fromUtf8(text));
    note->show();
}

}  // namespace

// The look-ups that fill blank fields: customers, accounts, ZIP codes, VINs, plates.

void EstimateEntryScreen::_fill_from_row(const Json& c, bool matched_by_company) {
    // A company match yields one customer of that company, whose name need not be that of the
    // person at hand, so the name fields are left alone.
    if (!matched_by_company) {
        fill(_f_first, jtext(c, "first_name"));
        fill(_f_last, jtext(c, "last_name"));
    }
    fill(_f_company, jtext(c, "company_name"));
    fill(_f_addr, jtext(c, "address"));
    fill(_f_city, jtext(c, "city"));
    fill(_f_state, jtext(c, "state"));
    fill(_f_zip, jtext(c, "zip"));
    fill(_f_phone, jtext(c, "phone"));
    fill(_f_email, jtext(c, "email"));
}

void EstimateEntryScreen::_fill_customer() {
    const std::string first = trim(ss(_f_first->text()));
    const std::string last = trim(ss(_f_last->text()));
    const std::string company = trim(ss(_f_company->text()));
    if (first.empty() && last.empty() && company.empty()) return;
    try {
        // The company decides when it is given: the names are not tried, even if no customer has
        // that company. Without a company both names are needed; a first or last name alone fills
        // nothing.
        if (!company.empty()) {
            if (auto c = documents::first_customer_by_company(app_.db(), company)) _fill_from_row(*c, true);
        } else if (!first.empty() && !last.empty()) {
            if (auto c = documents::first_customer_by_names(app_.db(), first, last)) _fill_from_row(*c, false);
        }
    } catch (const std::exception& e) {
        sync::log_line(std::string("[Entry] customer fill failed: ") + e.what());
    }
}

void EstimateEntryScreen::_autocomplete() {
    const std::string first = to_upper(trim(ss(_f_first->text())));
    const std::string last = to_upper(trim(ss(_f_last->text())));
    const std::string company = to_upper(trim(ss(_f_company->text())));
    // Characters, not UTF-8 bytes: one accented letter is still one.
    if (QString::fromStdString(first + last + company).size() < 2) return;
    try {
        auto found = documents::autocomplete_candidates(app_.db(), first, last, company, 8);
        // With two or more candidates nothing is filled, since the choice would be a guess.
        if (found.size() == 1) {
            std::vector<QString> typed;
            for (ui::FieldEdit* f : customer_fields()) typed.push_back(f->text());
            _fill_from_customer(jtext(found[0], "first_name"), jtext(found[0], "last_name"),
                                jtext(found[0], "company_name"));
            std::vector<QString> now;
            for (ui::FieldEdit* f : customer_fields()) now.push_back(f->text());
            // Saved only when the fill changed something. Otherwise Escape would be taken as an
            // undo with nothing to undo.
            if (now != typed) typed_before_fill_ = std::move(typed);
        }
    } catch (const std::exception& e) {
        sync::log_line(std::string("[Entry] autocomplete failed: ") + e.what());
    }
}

std::vector<ui::FieldEdit*> EstimateEntryScreen::customer_fields() const {
    // The order is what ties saved text to its field, as _undo_autocomplete_fill restores by
    // index. The list covers the fields _fill_from_row writes; a field added there has to be added
    // here, or Escape would leave it filled.
    return {_f_first, _f_last, _f_company, _f_addr, _f_city, _f_state, _f_zip, _f_phone, _f_email};
}

bool EstimateEntryScreen::_undo_autocomplete_fill() {
    if (!typed_before_fill_) return false;
    const std::vector<QString> typed = std::move(*typed_before_fill_);
    // Moving the vector out does not empty the optional, so it is reset explicitly; a second
    // Escape then finds nothing to take back.
    typed_before_fill_.reset();
    const auto fields = customer_fields();
    for (std::size_t i = 0; i < fields.size() && i < typed.size(); ++i)
        if (fields[i]->text() != typed[i]) fields[i]->setText(typed[i]);
    return true;
}

void EstimateEntryScreen::_fill_from_customer(const std::string& first, const std::string& last,
                                              const std::string& company) {
    // Names come before the company here, the reverse of _fill_customer. Exceptions are left to
    // the caller, _autocomplete, which logs them.
    if (!first.empty() || !last.empty()) {
        if (auto c = documents::first_customer_by_names(app_.db(), first, last)) _fill_from_row(*c, false);
    } else if (!company.empty()) {
        if (auto c = documents::first_customer_by_company(app_.db(), company)) _fill_from_row(*c, true);
    }
}

void EstimateEntryScreen::_acct_selected() {
    const std::string text = trim(ss(_f_acct_id->currentText()));
    if (text.empty()) return;
    try {
        auto a = documents::find_account(app_.db(), text);
        if (!a) return;
        // An account has no first or last name to give, so those two fields are untouched.
        fill(_f_company, jtext(*a, "company_name"));
        fill(_f_phone, jtext(*a, "phone"));
        fill(_f_email, jtext(*a, "email"));
        fill(_f_addr, jtext(*a, "address1"));
        fill(_f_city, jtext(*a, "city"));
        fill(_f_state, jtext(*a, "state"));
        fill(_f_zip, jtext(*a, "zip"));
    } catch (const std::exception& e) {
        sync::log_line(std::string("[Entry] account fill failed: ") + e.what());
    }
}

void EstimateEntryScreen::_zip_lookup() {
    const std::string zip = trim(ss(_f_zip->text()));
    if (!sync::is_five_digit_zip(zip)) return;
    // One blank field of the two is enough to ask, and the answer then replaces both city and
    // state.
    if (!blank(_f_city) && !blank(_f_state)) return;
    if (zip == zip_asked_) return;
    // Noted before the call, so a ZIP that failed or could not be reached is not asked again until
    // its text changes.
    zip_asked_ = zip;
    try {
        bool unreachable = false;
        auto r = sync::api().api_zip_city_state(zip, &unreachable);
        if (unreachable) show_note(_zip_note, kZipUnreachable);
        if (!r) return;
        _f_city->setText(qs(r->city));
        _f_state->setText(qs(r->state));
    } catch (const std::exception&) {
        // silent by design: the fields stay as they were
    }
}

void EstimateEntryScreen::_vin_focusout() {
    const std::string text = to_upper(trim(ss(_f_vin->text())));
    if (text.empty()) return;
    std::string vin = text;
    if (auto scan = documents::parse_registration_scan(text)) {
        // The field held the whole scan; it now keeps just the VIN.
        _f_vin->setText(qs(scan->vin));
        if (!scan->plate.empty() && blank(_f_plate)) _f_plate->setText(qs(scan->plate));
        vin = scan->vin;
    }
    // The service is asked while the year or the make is blank; a blank model alone does not
    // count. The VIN must have its full 17 characters.
    if (vin.size() == 17 && !(!blank(_f_year) && !blank(_f_make)) && vin != vin_asked_) {
        vin_asked_ = vin;
        sync::VinInfo info;
        try {
            info = sync::api().api_decode_vin(vin);
        } catch (const std::exception&) {
            return;
        }
        if (info.unreachable) show_note(_vin_note, kVinUnreachable);
        fill(_f_year, info.year);
        fill(_f_make, info.make);
        fill(_f_model, info.model);
    }
}

void EstimateEntryScreen::_plate_focusout() {
    const std::string text = to_upper(trim(ss(_f_plate->text())));
    if (text.empty()) return;
    std::string plate = text;
    if (auto scan = documents::parse_registration_scan(text)) {
        plate = scan->plate.empty() ? text : scan->plate;
        _f_plate->setText(qs(plate));
        if (!scan->vin.empty() && blank(_f_vin)) {
            _f_vin->setText(qs(scan->vin));
            // Setting the text from code does not count as leaving the field, so the VIN look-up
            // is started by hand. It runs before the stored vehicle is read, so decoded year, make
            // and model take precedence over the stored ones.
            _vin_focusout();
        }
    }
    try {
        auto v = documents::vehicle_by_plate(app_.db(), plate);
        if (!v) return;
        fill(_f_vin, jtext(*v, "vin"));
        fill(_f_year, jtext(*v, "year"));
        fill(_f_make, jtext(*v, "make"));
        fill(_f_model, jtext(*v, "model"));
        // The owner is looked up through the vehicle's record, so a plate that is not on file
        // fills no customer.
        if (auto c = documents::customer_by_id(app_.db(), jtext(*v, "customer_id"))) _fill_from_row(*c, false);
    } catch (const std::exception& e) {
        sync::log_line(std::string("[Entry] plate look-up failed: ") + e.what());
    }
}

void EstimateEntryScreen::_pick_inv_date() {
    // The picker works on an entry-like object, so the date string is wrapped in a getter and a
    // setter. Writing goes through set_inv_date, not straight to _inv_date_var.
    ui::_VarEntry target([this] { return _inv_date_var; }, [this](const QString& d) { set_inv_date(d); });
    ui::_pick_date(this, target);
}

}  // namespace velmora::entry
