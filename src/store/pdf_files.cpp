/*
 * Decides whether a PDF path is still named by another stored document, and deletes the file when
 * none names it. The delete asks the lookup first and uses the platform's default for case
 * folding.
 */
#include "store/pdf_files.h"

#include <filesystem>
#include <system_error>

namespace velmora::store {

bool pdf_path_used_elsewhere(Db& db, const std::string& path, const std::string& invoice_id, bool fold_case) {
    if (path.empty()) return false;
    if (!fold_case) {
        auto q = db.cached("SELECT 1 FROM invoices WHERE pdf_path = ? AND invoice_id <> ? LIMIT 1");
        q->bind(1, path);
        q->bind(2, invoice_id);
        return q->executeStep();
    }
    // Folding keeps the length: SQL narrows by it, the platform's rule decides.
    const std::string key = platform::file_path_key(path, true);
    auto q = db.cached("SELECT pdf_path FROM invoices WHERE length(pdf_path) = length(?) AND invoice_id <> ?");
    q->bind(1, path);
    q->bind(2, invoice_id);
    while (q->executeStep())
        if (platform::file_path_key(q->getColumn(0).getString(), true) == key) return true;
    return false;
}

bool remove_pdf_unless_shared(Db& db, const std::string& path, const std::string& invoice_id) {
    if (path.empty() || pdf_path_used_elsewhere(db, path, invoice_id)) return false;
    std::error_code ec;
    const std::filesystem::path p(path);
    // With an error_code these calls report trouble by value instead of throwing, so a missing
    // file, a directory and a refused removal all come back as false.
    if (!std::filesystem::is_regular_file(p, ec)) return false;
    return std::filesystem::remove(p, ec);
}

}  // namespace velmora::store
