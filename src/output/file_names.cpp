/*
 * Builds the path for a document's PDF and steers clear of paths that other documents hold.
 * build_invoice_pdf_path joins the folder, the kind of document, the customer and the date;
 * unique_invoice_pdf_path then takes the result and numbers it if store::pdf_path_used_elsewhere
 * reports it taken.
 */
#include "output/file_names.h"

#include <QDate>
#include <QString>

#include <filesystem>

#include "output/text_format.h"
#include "store/pdf_files.h"
#include "store/records.h"

namespace velmora::output {

namespace {

// Plain ASCII ranges, independent of the locale; the bytes of a UTF-8 accented letter do not
// count.
bool ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string today_local() { return QDate::currentDate().toString(Qt::ISODate).toStdString(); }

}  // namespace

// A run of other bytes becomes one underscore, and underscores at either end are cut: "A-1 Auto &
// Tire." gives A_1_Auto_Tire. Text with no ASCII letter or digit at all ends up as "Customer".
std::string safe_filename_part(const std::string& text) {
    const std::string t = trimmed(text);
    std::string out;
    bool in_run = false;
    for (char c : t) {
        if (ascii_alnum(c)) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    const auto b = out.find_first_not_of('_');
    if (b == std::string::npos) return "Customer";
    const auto e = out.find_last_not_of('_');
    return out.substr(b, e - b + 1);
}

std::string build_invoice_pdf_path(const std::string& folder, const std::string& invoice_date,
                                   const std::string& first_name, const std::string& last_name,
                                   const std::string& company, const std::string& customer_name,
                                   bool is_estimate) {
    const std::string prefix = is_estimate ? "estimate" : "invoice";
    const std::string name =
        safe_filename_part(store::display_customer_name(first_name, last_name, company, customer_name));
    // The hyphens of an ISO date turn into underscores here too.
    const std::string date = safe_filename_part(invoice_date.empty() ? today_local() : invoice_date);
    return path_utf8(utf8_path(folder) / (prefix + "_" + name + "_" + date + ".pdf"));
}

std::string unique_invoice_pdf_path(store::Db& db, const std::string& invoice_id,
                                    const std::string& base) {
    if (!store::pdf_path_used_elsewhere(db, base, invoice_id)) return base;
    const std::string ext = ".pdf";
    const bool has_ext = base.size() >= ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0;
    const std::string stem = has_ext ? base.substr(0, base.size() - ext.size()) : base;
    // Counting starts at 2 because base itself is the first. The number goes before the extension,
    // which is added if base had none: both "a.pdf" and "a" lead to "a_2.pdf".
    for (int n = 2;; ++n) {
        std::string candidate = stem + "_" + std::to_string(n) + ext;
        if (!store::pdf_path_used_elsewhere(db, candidate, invoice_id)) return candidate;
    }
}

}  // namespace velmora::output
