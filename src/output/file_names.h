#pragma once
// Where a document's PDF goes.
#include <string>

#include "store/db.h"

namespace velmora::output {

// ASCII letters, digits and single underscores; "Customer" when nothing is left.
std::string safe_filename_part(const std::string& text);

// folder / "{invoice|estimate}_{customer}_{date}.pdf"; an empty date means
// today's local date. Creates nothing.
std::string build_invoice_pdf_path(const std::string& folder, const std::string& invoice_date,
                                   const std::string& first_name, const std::string& last_name,
                                   const std::string& company, const std::string& customer_name,
                                   bool is_estimate);

// `base` (a path from build_invoice_pdf_path) unless another stored document
// owns it; then the first free one of base_2.pdf, base_3.pdf, ...
std::string unique_invoice_pdf_path(store::Db& db, const std::string& invoice_id,
                                    const std::string& base);

}  // namespace velmora::output
