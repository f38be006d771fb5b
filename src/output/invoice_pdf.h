#pragma once
// The PDF of one estimate or invoice.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "store/db.h"

namespace velmora::output {

using Json = nlohmann::ordered_json;

inline constexpr double FS_BODY = 9;
inline constexpr double FS_LABEL = 9;
inline constexpr double FS_BOLD = 10;
inline constexpr double FS_TOTAL = 11;
inline constexpr double FS_GTOTAL = 13;
inline constexpr double FS_NOTICE = 5.5;
inline constexpr double LINE_H = 13;
inline constexpr double BARCODE_RESERVE = 52;

// Writes the document's PDF to out_path and records it in `pdf_path`.
// False, writing nothing, when no document has that id. Throws
// std::runtime_error when the file cannot be written (pdf_path unchanged,
// and a file already at out_path is left as it was).
bool generate_invoice_pdf(const std::string& invoice_id, store::Db& db, const std::string& out_path);

// A vehicle for a document without vehicle data of its own. `doc` holds at
// least vin, plate, customer_id and invoice_id. The result has vin, plate,
// year, make and model.
std::optional<Json> _best_vehicle_for_invoice(store::Db& db, const Json& doc);

// The barcode value: the document's vin, plate, year, make, model and the
// number as printed, joined by the record separator (code 30).
std::string invoice_barcode_value(const Json& doc);

}  // namespace velmora::output
