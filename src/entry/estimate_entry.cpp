/*
 * Fills, clears and reads back the entry form. Showing the screen refreshes the account list, then
 * either loads the document named by invoice_id or clears the form for a new one; _collect_form
 * later turns the fields into a normalized record. The form's state is split between the widgets,
 * _lines_data, _inv_date_var and the application's _editing_id, so a reset has to cover them all.
 * Background threads in post_threads_ are joined before the screen goes away.
 */
#include "entry/estimate_entry.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <exception>

#include "ui/fields.h"
#include "entry/form_util.h"
#include "ui/screen.h"
#include "ui/clock.h"
#include "sync/log.h"

namespace velmora::entry {

namespace {

using store::to_upper;
using store::trim;
using namespace form;

}  // namespace

// The form's state: what it shows, clearing it and reading it back.

EstimateEntryScreen::EstimateEntryScreen(ui::Host& app, QWidget* parent) : Screen(app, parent) {
    setObjectName(QStringLiteral("estimate_entry"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    app_.make_header(this);
    build();
    ui::install_return_rule();
    // Must follow build(), because clearing writes through the field pointers.
    _clear_form();
}

// Destroying a std::thread that is still joinable ends the program, so the threads are joined
// before the members go.
EstimateEntryScreen::~EstimateEntryScreen() { wait_post_save(); }

void EstimateEntryScreen::wait_post_save() {
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> lk(threads_mu_);
        // The list is taken out under the lock but joined without it, so a thread that needs
        // threads_mu_ can still finish. Threads added after the swap are not waited for.
        ts.swap(post_threads_);
    }
    for (auto& t : ts)
        if (t.joinable()) t.join();
}

// Sets the variable and the field together; _collect_form reads the date from the variable, not
// from the field.
void EstimateEntryScreen::set_inv_date(const QString& d) {
    _inv_date_var = d;
    _inv_date_entry->setText(d);
}

void EstimateEntryScreen::_on_show_estimate_entry(const QVariantMap& kwargs) {
    try {
        // Keeps the combo box from signalling while it is refilled; the block ends with the try,
        // before the form is loaded or cleared. If reading the accounts throws, the list stays
        // empty and the form still opens.
        QSignalBlocker block(_f_acct_id);
        _f_acct_id->clear();
        for (const auto& name : documents::account_names(app_.db())) _f_acct_id->addItem(qs(name));
        _f_acct_id->setCurrentIndex(-1);
        _f_acct_id->setEditText(QString());
    } catch (const std::exception& e) {
        sync::log_line(std::string("[Entry] could not read the accounts: ") + e.what());
    }
    const QString id = kwargs.value(QStringLiteral("invoice_id")).toString();
    if (!id.isEmpty())
        _load_invoice_into_form(ss(id));
    else
        _clear_form();
}

void EstimateEntryScreen::_clear_form() {
    // save_document treats an empty id as a new document, so a leftover id would tie the next
    // entry to the old one.
    app_._editing_id.clear();
    typed_before_fill_.reset();
    for (ui::FieldEdit* e : {_f_first, _f_last, _f_company, _f_addr, _f_city,
                         _f_state, _f_zip, _f_phone, _f_email, _f_plate, _f_vstate, _f_year, _f_make,
                         _f_model, _f_vin, _f_odo, _f_po, _f_cert, _f_disc})
        e->clear();
    _f_acct_id->setCurrentIndex(-1);
    _f_acct_id->setEditText(QString());
    _f_vstate->setText(QStringLiteral("CA"));
    reset_result();
    set_payment(QString());
    _f_notes->clear();
    set_inv_date(ui::clock().today().toString(QStringLiteral("yyyy-MM-dd")));
    _lines_data.clear();
    _lines_tree->clear();
    // Runs after the lines are emptied, so the total does not reflect the previous document.
    _update_total();
    _ee_type_lbl->setText(QStringLiteral("NEW ESTIMATE"));
    _ee_num_lbl->clear();
}

documents::FormRecord EstimateEntryScreen::_collect_form() const {
    documents::FormRecord raw;
    raw.first = ss(_f_first->text());
    raw.last = ss(_f_last->text());
    raw.company = ss(_f_company->text());
    raw.addr = ss(_f_addr->text());
    raw.city = ss(_f_city->text());
    raw.state = ss(_f_state->text());
    raw.zip = ss(_f_zip->text());
    raw.email = ss(_f_email->text());
    raw.phone = ss(_f_phone->text());
    raw.veh_state = ss(_f_vstate->text());
    raw.acct_id = ss(_f_acct_id->currentText());
    raw.po = ss(_f_po->text());
    raw.date = ss(_inv_date_var);
    raw.pay = _f_pay->currentIndex() < 0 ? std::string() : ss(_f_pay->currentText());
    raw.notes = ss(_f_notes->toPlainText());
    return documents::normalize_form(raw);
}

// Entries beyond the first kMethodCount are dropped first, so a method added for one document is
// not offered on the next. An empty method means no selection, which _collect_form reads as empty
// text.
void EstimateEntryScreen::set_payment(const QString& method) {
    while (_f_pay->count() > kMethodCount) _f_pay->removeItem(_f_pay->count() - 1);
    if (method.isEmpty()) {
        _f_pay->setCurrentIndex(-1);
        return;
    }
    int idx = _f_pay->findText(method);
    if (idx < 0) {
        // A document from another device may carry a method of its own.
        _f_pay->addItem(method);
        idx = _f_pay->count() - 1;
    }
    _f_pay->setCurrentIndex(idx);
}

void EstimateEntryScreen::_format_phone_field() {
    const std::string t = ss(_f_phone->text());
    const std::string f = store::format_phone(t);
    // Unchanged text is not set again, as setText would move the cursor to the end.
    if (f != t) _f_phone->setText(qs(f));
}

}  // namespace velmora::entry
