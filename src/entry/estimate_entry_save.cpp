/*
 * Turns the entry form into a stored document with a PDF, loads a stored document back into the
 * form, and deletes one. A save has two halves: the first writes the database and a first PDF and
 * switches to the document list; the second follows a background sync, writes the PDF again and
 * opens the viewer. app_._editing_id links the actions: when empty, a save makes a new document,
 * otherwise it names the one that save, issue, delete and print work on. The service lines are in
 * _lines_data, and neither saving nor issuing goes on while that is empty.
 */
#include "entry/estimate_entry.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <exception>
#include <filesystem>

#include "ui/fields.h"
#include "entry/form_util.h"
#include "output/file_names.h"
#include "output/invoice_pdf.h"
#include "output/viewer.h"
#include "ui/screen.h"
#include "ui/dialogs.h"
#include "sync/services.h"
#include "ui/post.h"
#include "store/settings.h"
#include "store/sync_queue.h"
#include "sync/engine.h"
#include "sync/log.h"
#include "sync/tasks.h"
#include "platform/file_paths.h"
#include "store/pdf_files.h"

namespace velmora::entry {

namespace {

using store::to_upper;
using store::trim;
using namespace form;

}  // namespace

// Saving, issuing, loading and deleting a document, and the work after a save.

void EstimateEntryScreen::_save_estimate_action() { _save_doc(true); }

// Both questions lead to _save_doc(false). With a document open, its stored row tells whether it
// can still be issued; with none open, the form becomes a new invoice without an estimate before
// it.
void EstimateEntryScreen::_issue_action() {
    auto& dlg = ui::dialogs();
    if (_lines_data.empty()) {
        dlg.error(this, QStringLiteral("No Lines"), QStringLiteral("Add at least one service line first."));
        return;
    }
    if (!app_._editing_id.empty()) {
        std::optional<Json> row;
        // A failed read leaves row empty and the user is asked as for an estimate, because only a
        // row that was read can show that the document is already an invoice.
        try {
            row = documents::document_row(app_.db(), app_._editing_id);
        } catch (const std::exception&) {
        }
        // jint also returns 0 for a missing or non-numeric value, so a row without a usable
        // is_estimate counts as an invoice here.
        if (row && jint(*row, "is_estimate") == 0) {
            dlg.info(this, QStringLiteral("Already Issued"),
                     QStringLiteral("This document is already an invoice."));
            return;
        }
        if (dlg.ask_yes_no(this, QStringLiteral("Issue Invoice"),
                           QStringLiteral("Convert this estimate to an invoice?\n"
                                          "You will need to select a payment method.")))
            _save_doc(false);
        return;
    }
    if (dlg.ask_yes_no(this, QStringLiteral("Issue Directly"),
                       QStringLiteral("No estimate has been saved yet.\n"
                                      "Issue directly as a new invoice?\n\n"
                                      "You will need to select a payment method.")))
        _save_doc(false);
}

// Returns true once the document is stored, even if its PDF could not be written. False means that
// a check or the database save failed; the screen is not changed then and no sync starts.
bool EstimateEntryScreen::_save_doc(bool is_estimate) {
    auto& dlg = ui::dialogs();
    if (_lines_data.empty()) {
        dlg.error(this, QStringLiteral("Error"), QStringLiteral("Add at least one line."));
        return false;
    }
    const documents::FormRecord form = _collect_form();
    // Only an invoice needs a payment method; an estimate is saved without one.
    if (!is_estimate && form.pay.empty()) {
        dlg.error(this, QStringLiteral("Missing"),
                  QStringLiteral("Select a payment method for issuing an invoice."));
        return false;
    }
    documents::SaveResult saved;
    try {
        // An empty _editing_id goes in for a new document. The id to use from here on is
        // saved.invoice_id.
        saved = documents::save_document(app_.db(), form, _lines_data, is_estimate, app_._editing_id);
    } catch (const std::exception& e) {
        dlg.error(this, QStringLiteral("Error"),
                  QStringLiteral("The document could not be saved:\n") + QString::fromUtf8(e.what()));
        return false;
    }
    // The path can only be built after the save, since it uses the customer name that the save
    // returns, and the step that makes it unique needs the document's id.
    std::string path =
        output::build_invoice_pdf_path(app_.inv_dir(), form.date, form.first, form.last,
                                       form.company, saved.customer_name, is_estimate);
    // The document is stored by now, so a failure here is reported but does not stop the steps
    // below. An exception while writing also skips the removal, which keeps the old PDF.
    try {
        path = output::unique_invoice_pdf_path(app_.db(), saved.invoice_id, path);
        output::generate_invoice_pdf(saved.invoice_id, app_.db(), path);
        // A new name (issued, renamed): the old file goes once the new one is
        // written; a name differing only in case is the new file on Windows.
        if (!platform::same_file_path(saved.previous_pdf_path, path))
            store::remove_pdf_unless_shared(app_.db(), saved.previous_pdf_path, saved.invoice_id);
    } catch (const std::exception& e) {
        dlg.error(this, QStringLiteral("PDF Error"),
                  QStringLiteral("The document is saved, but its PDF could not be written:\n") +
                      QString::fromUtf8(e.what()));
    }
    // Keeps the id, so that another save from this form goes to the same document instead of
    // adding a second one.
    app_._editing_id = saved.invoice_id;
    app_.refresh_doc_list();
    app_.show_screen("doc_list");
    start_post_save(saved.invoice_id, path);
    return true;
}

// Runs the sync on a separate thread, so the window need not wait for the network, and then posts
// finish to the UI. The QPointer is tested inside finish, not on the worker, because widgets live
// and die on the UI thread.
void EstimateEntryScreen::start_post_save(const std::string& invoice_id, const std::string& pdf_path) {
    QPointer<EstimateEntryScreen> self(this);
    std::function<void()> finish = [self, invoice_id, pdf_path] {
        // The window may have closed while the sync ran: nothing to show then.
        if (self && !self->app_.closed()) self->finish_after_sync(invoice_id, pdf_path);
    };
    // Fetched before the thread starts, so the worker uses a plain engine pointer and not this.
    // Without an engine the sync steps are skipped, but finish is still posted and the viewer can
    // open.
    sync::SyncEngine* engine = app_.engine();
    std::lock_guard<std::mutex> lk(threads_mu_);
    post_threads_.emplace_back([engine, finish = std::move(finish)]() mutable {
        if (engine) {
            // Catches the exceptions of one step at a time: a failed push still lets the pull and
            // the repair run, and finish is posted afterwards. An exception that left the thread
            // function would end the program.
            auto step = [](const char* what, auto&& fn) {
                (void)what;
                try {
                    fn();
                } catch (const std::exception& e) {
                    sync::log_line(std::string("[Sync] post-save sync error: ") + e.what());
                } catch (...) {
                    sync::log_line("[Sync] post-save sync error: unknown error");
                }
            };
            // The order matters: local changes go out first, then the server's come in, and the
            // number repair works on the state both have left.
            step("push", [&] { engine->_flush(); });
            step("pull", [&] { engine->_pull(); });
            step("repair", [&] { sync::_repair_pending_invoice_numbers(*engine); });
        }
        ui::post_to_ui(std::move(finish));
    });
}

// Writes the PDF a second time to the same path, because the sync may have changed the document,
// for example its pending number.
void EstimateEntryScreen::finish_after_sync(const std::string& invoice_id, const std::string& pdf_path) {
    app_._apply_sync();
    // Starts as true so that an exception is not taken for a deletion: after the error message,
    // the PDF from before the sync is still shown if it is on disk.
    bool exists = true;
    try {
        store::DbPtr conn = store::get_db();
        exists = output::generate_invoice_pdf(invoice_id, *conn, pdf_path);
    } catch (const std::exception& e) {
        ui::dialogs().error(this, QStringLiteral("PDF Error"),
                               QStringLiteral("The document is saved, but its PDF could not be written:\n") +
                                   QString::fromUtf8(e.what()));
    }
    // Deleted meanwhile (a pulled deletion): nothing to show.
    if (!exists) return;
    std::error_code ec;
    // With the error_code form, a path that cannot be checked counts as not there instead of
    // throwing.
    if (!std::filesystem::exists(pdf_path, ec)) return;
    // The defaults stay in place if the stored setting cannot be read, so a printer problem does
    // not keep the PDF from opening.
    Json printer = store::default_printer();
    try {
        printer = store::get_printer_setting(app_.db());
    } catch (const std::exception&) {
    }
    // Only a real JSON true turns printing on; a missing key, 1 or "true" leaves it off.
    const auto ap = printer.find("auto_print");
    const bool auto_print = ap != printer.end() && ap->is_boolean() && ap->get<bool>();
    last_viewer_ = output::_show_pdf_viewer(window(), pdf_path, printer, auto_print);
}

void EstimateEntryScreen::_load_invoice_into_form(const std::string& invoice_id) {
    // Clearing comes first for two reasons: fill() writes only into blank fields, and a failed
    // load must not leave the previous document's values in the form.
    _clear_form();
    std::optional<documents::LoadedDocument> doc;
    try {
        doc = documents::load_document(app_.db(), invoice_id);
    } catch (const std::exception& e) {
        sync::log_line(std::string("[Entry] could not load the document: ") + e.what());
        return;
    }
    if (!doc) return;
    const Json& r = doc->row;
    app_._editing_id = invoice_id;
    if (doc->customer) {
        _fill_from_row(*doc->customer, false);
    } else {
        // Its customer has not arrived yet: the document's own names, so a
        // save does not blank them.
        fill(_f_first, jtext(r, "first_name"));
        fill(_f_last, jtext(r, "last_name"));
        fill(_f_company, jtext(r, "company_name"));
    }
    // These fields are set directly, not through fill(), so an empty value in the document also
    // replaces what stands there.
    _f_plate->setText(qs(jtext(r, "plate")));
    const std::string vs = jtext(r, "veh_state");
    _f_vstate->setText(qs(vs.empty() ? "CA" : vs));
    _f_year->setText(qs(jtext(r, "year")));
    _f_make->setText(qs(jtext(r, "make")));
    _f_model->setText(qs(jtext(r, "model")));
    _f_vin->setText(qs(jtext(r, "vin")));
    _f_acct_id->setEditText(qs(jtext(r, "account_id")));
    _f_po->setText(qs(jtext(r, "po_number")));
    set_inv_date(qs(jtext(r, "invoice_date")));
    set_payment(qs(jtext(r, "payment_method")));
    _f_notes->setPlainText(qs(jtext(r, "notes")));
    _ee_type_lbl->setText(jint(r, "is_estimate") ? QStringLiteral("ESTIMATE") : QStringLiteral("INVOICE"));
    const std::int64_t num = jint(r, "invoice_number");
    // jint gives 0 for a null or missing number, which shows as "# PENDING"; 1042 shows as "#
    // 1042".
    _ee_num_lbl->setText(QStringLiteral("# ") + (num ? QString::number(num) : QStringLiteral("PENDING")));
    _lines_data = doc->lines;
    rebuild_table();
    _update_total();
}

// Asks the server first and then deletes locally whatever the answer was. A failed server call
// only adds a warning, and its result is passed on to the local delete.
void EstimateEntryScreen::_delete_document_action() {
    auto& dlg = ui::dialogs();
    const std::string id = app_._editing_id;
    if (id.empty()) {
        dlg.warning(this, QStringLiteral("Nothing Open"), QStringLiteral("Open a document first."));
        return;
    }
    std::optional<Json> row;
    try {
        row = documents::document_row(app_.db(), id);
    } catch (const std::exception&) {
    }
    if (!row) return;
    const QString label = jint(*row, "is_estimate") ? QStringLiteral("Estimate") : QStringLiteral("Invoice");
    const std::int64_t n = jint(*row, "invoice_number");
    // Without a number the first eight characters of the id stand in: "3f2a9c10-77b1" is shown as
    // "3f2a9c10".
    const QString num = n ? QString::number(n) : qs(id.substr(0, 8));
    std::string cname = jtext(*row, "customer_name");
    // trim removes the space left over when one name is empty, so "" and "Lee" give "Lee".
    if (cname.empty()) cname = trim(jtext(*row, "first_name") + " " + jtext(*row, "last_name"));
    if (!dlg.ask_yes_no(this, QStringLiteral("Delete"),
                        QStringLiteral("Delete %1 #%2 \u2014 %3?\n"
                                       "This removes it from this computer AND the server.\n"
                                       "Cannot be undone.")
                            .arg(label, num, qs(cname))))
        return;

    bool queued = false;
    sync::CallResult res;
    try {
        // Must be read before the local delete, which receives it. If this read throws, the server
        // is not called, and the catch below turns the exception into a failed result.
        queued = sync::has_queued_document_events(app_.db(), id);
        res = sync::api().api_delete_invoice(id);
    } catch (const std::exception& e) {
        res.ok = false;
        res.error = e.what();
    }
    if (!res.ok) {
        std::string e = res.error;
        // A failure without a text is described by its status, such as "HTTP 503".
        if (e.empty()) e = "HTTP " + std::to_string(res.status);
        dlg.warning(this, QStringLiteral("Server"),
                    QStringLiteral("Server delete failed: %1\nDeleted locally only.").arg(qs(e)));
    }
    try {
        // On an exception the function returns before the form is cleared, so the document stays
        // open.
        documents::delete_document_here(app_.db(), id, res, queued);
    } catch (const std::exception& e) {
        dlg.error(this, QStringLiteral("Error"),
                  QStringLiteral("The document could not be deleted:\n") + QString::fromUtf8(e.what()));
        return;
    }
    dlg.info(this, QStringLiteral("Deleted"), QStringLiteral("%1 #%2 deleted.").arg(label, num));
    _clear_form();
    app_.show_screen("doc_list");
}

void EstimateEntryScreen::_print_pdf_action() {
    if (app_._editing_id.empty()) return;
    output::_open_selected_pdf(window(), app_.db(), app_.inv_dir(), app_._editing_id);
}

}  // namespace velmora::entry
