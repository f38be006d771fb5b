#pragma once
// The estimate and invoice entry form (screen "estimate_entry").
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "documents/doc_store.h"
#include "documents/lines.h"
#include "output/viewer.h"
#include "ui/screen.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTreeWidget;


namespace velmora::ui {
class FieldEdit;
}

namespace velmora::entry {

using Json = nlohmann::ordered_json;


class EstimateEntryScreen final : public ui::Screen {
public:
    EstimateEntryScreen(ui::Host& app, QWidget* parent = nullptr);
    // Waits for post-save threads still running.
    ~EstimateEntryScreen() override;

    void on_show(const QVariantMap& kwargs) override { _on_show_estimate_entry(kwargs); }

    // The form.
    void _on_show_estimate_entry(const QVariantMap& kwargs);
    void _clear_form();
    documents::FormRecord _collect_form() const;

    // Look-ups.
    void _fill_from_row(const Json& customer, bool matched_by_company);
    void _fill_customer();
    void _autocomplete();
    void _fill_from_customer(const std::string& first, const std::string& last,
                             const std::string& company);
    // Escape right after the autocomplete filled: the customer fields as
    // typed before it. False when there is no such fill to take back.
    bool _undo_autocomplete_fill();
    void _acct_selected();
    void _zip_lookup();
    void _vin_focusout();
    void _plate_focusout();
    void _format_phone_field();
    void _pick_inv_date();

    // Lines and payment.
    void _add_line();
    void _edit_line();
    void _remove_line();
    void _payment_changed();
    void _update_total();

    // Saving, issuing, loading, deleting.
    void _issue_action();
    void _save_estimate_action();
    bool _save_doc(bool is_estimate);
    void _load_invoice_into_form(const std::string& invoice_id);
    void _delete_document_action();
    void _print_pdf_action();

    // Waits until every post-save thread has handed over its finishing step
    // (which then still has to run on the interface thread).
    void wait_post_save();
    void wait_background() override { wait_post_save(); }
    // The viewer opened by the last finishing step (nullptr when none).
    output::PdfViewerWindow* last_viewer() const { return last_viewer_; }

    const std::vector<documents::LineRecord>& lines() const { return _lines_data; }
    QString inv_date() const { return _inv_date_var; }
    void set_inv_date(const QString& d);

    // Widgets, by their field names.
    QLabel* _ee_type_lbl = nullptr;
    QLabel* _ee_num_lbl = nullptr;
    ui::FieldEdit* _inv_date_entry = nullptr;
    ui::FieldEdit *_f_plate = nullptr, *_f_vstate = nullptr, *_f_vin = nullptr;
    ui::FieldEdit *_f_year = nullptr, *_f_make = nullptr, *_f_model = nullptr, *_f_odo = nullptr;
    QComboBox* _f_acct_id = nullptr;
    ui::FieldEdit *_f_first = nullptr, *_f_last = nullptr, *_f_company = nullptr, *_f_po = nullptr;
    ui::FieldEdit *_f_addr = nullptr, *_f_zip = nullptr, *_f_city = nullptr, *_f_state = nullptr;
    ui::FieldEdit *_f_phone = nullptr, *_f_email = nullptr;
    QPlainTextEdit* _f_notes = nullptr;
    QComboBox* _f_svc = nullptr;
    QComboBox* _f_result = nullptr;
    ui::FieldEdit *_f_cert = nullptr, *_f_disc = nullptr;
    QComboBox* _f_pay = nullptr;
    QTreeWidget* _lines_tree = nullptr;
    QLabel* _total_lbl = nullptr;
    QLabel* _ee_total_big = nullptr;
    QScrollArea* scroll_ = nullptr;
    // Grey notes under VIN and ZIP when their look-up could not reach its
    // service; hidden again at the field's next edit.
    QLabel* _vin_note = nullptr;
    QLabel* _zip_note = nullptr;

private:
    void build();
    void fit_lines_table();
    void rebuild_table();
    void append_row(const documents::LineRecord& l);
    void set_payment(const QString& method);
    void reset_result();
    void start_post_save(const std::string& invoice_id, const std::string& pdf_path);
    void finish_after_sync(const std::string& invoice_id, const std::string& pdf_path);

    int svc_base_count_ = 0;  // entries of the services list; more are a line's own
    int wheel_rest_ = 0;      // wheel movement short of a whole unit
    bool acct_return_ = false;  // Return pressed in Account ID, not a choice
    // The ZIP looked up and the VIN decoded last; a handler that runs again
    // on the same text (Return, then leaving) asks nothing.
    std::string zip_asked_, vin_asked_;
    // The customer fields as typed just before the autocomplete's last fill,
    // kept until the next key or leaving the field.
    std::optional<std::vector<QString>> typed_before_fill_;
    std::vector<ui::FieldEdit*> customer_fields() const;
    std::vector<documents::LineRecord> _lines_data;
    QString _inv_date_var;
    std::mutex threads_mu_;
    std::vector<std::thread> post_threads_;
    QPointer<output::PdfViewerWindow> last_viewer_;
};

}  // namespace velmora::entry
