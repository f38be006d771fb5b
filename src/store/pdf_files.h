#pragma once
// Files shared between documents: two documents may build the same name, but
// each stored document owns its own file (`invoices.pdf_path`).
#include <string>

#include "platform/file_paths.h"
#include "store/db.h"

namespace velmora::store {

// Whether a stored document other than `invoice_id` names `path` as its PDF
// (with `invoice_id` empty: whether any stored document does). Paths are
// compared as the system compares file names: `fold_case` (on Windows)
// takes "invoice_JANE_ROE_…" and "invoice_Jane_Roe_…" for one file.
bool pdf_path_used_elsewhere(Db& db, const std::string& path, const std::string& invoice_id,
                             bool fold_case = platform::kFileNamesIgnoreCase);

// Deletes the file unless a stored document other than `invoice_id` names it
// (empty: any stored document, as after the documents' rows are gone); a file
// that is gone or cannot be removed is left. True when a file was deleted.
bool remove_pdf_unless_shared(Db& db, const std::string& path, const std::string& invoice_id);

}  // namespace velmora::store
