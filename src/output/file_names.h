#pragma once
// Where a document's PDF goes.
#include <string>

namespace velmora::output {

// ASCII letters, digits and single underscores; "Customer" when nothing is left.
std::string safe_filename_part(const std::string& text);

// folder / "{invoice|estimate}_{customer}_{date}.pdf"; an empty date means
// today's local date. Creates nothing.
std::string build_invoice_pdf_path(const std::string& folder, const std::string& invoice_date,
                                   const std::string& first_name, const std::string& last_name,
                                   const std::string& company, const std::string& customer_name,
                                   bool is_estimate);

}  // namespace velmora::output
