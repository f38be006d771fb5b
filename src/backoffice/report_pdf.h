#pragma once
// Report PDFs on US Letter, and one report request from the two date texts
// to the written file.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backoffice/report_data.h"
#include "store/db.h"

namespace velmora::backoffice {

// Both lay out through the shared header zone; both throw
// std::runtime_error when the file cannot be written (an older file of the
// same name is then left as it was).
void write_summary_pdf(const std::filesystem::path& out, const nlohmann::ordered_json& business,
                       ReportId id, const std::string& title, const std::string& subtitle,
                       const Summary& summary);
// The estimates as `next` gives them (false after the last; it may throw,
// and then nothing is written).
void write_estimates_pdf(const std::filesystem::path& out, const nlohmann::ordered_json& business,
                         const std::string& title, const std::string& subtitle,
                         const std::function<bool(EstimateRow&)>& next);

enum class ReportOutcome { written, invalid_date, no_data, failed };

struct ReportResult {
    ReportOutcome outcome = ReportOutcome::failed;
    std::string path;     // the written file (written)
    std::string title;    // the report's title (written)
    std::string message;  // the no-data text, or what failed
};

// Checks both texts (trimmed), runs the report's query and, when it finds
// rows, writes the PDF into inv_dir. today: "YYYY-MM-DD".
ReportResult generate_report(store::Db& db, const std::string& inv_dir, ReportId id,
                             const std::string& begin_text, const std::string& end_text,
                             const std::string& today);

}  // namespace velmora::backoffice
