#include "store/pdf_files.h"

#include <filesystem>
#include <system_error>

namespace velmora::store {

bool pdf_path_used_elsewhere(Db& db, const std::string& path, const std::string& invoice_id) {
    if (path.empty()) return false;
    auto q = db.cached("SELECT 1 FROM invoices WHERE pdf_path = ? AND invoice_id <> ? LIMIT 1");
    q->bind(1, path);
    q->bind(2, invoice_id);
    return q->executeStep();
}

bool remove_pdf_unless_shared(Db& db, const std::string& path, const std::string& invoice_id) {
    if (path.empty() || pdf_path_used_elsewhere(db, path, invoice_id)) return false;
    std::error_code ec;
    const std::filesystem::path p(path);
    if (!std::filesystem::is_regular_file(p, ec)) return false;
    return std::filesystem::remove(p, ec);
}

}  // namespace velmora::store
