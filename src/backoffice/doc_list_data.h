#pragma once
// The document list's rows: one query for the documents, the vehicles of rows
// without vehicle data resolved in a few batched queries, and the search over
// texts built once per row. No widgets here.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/lines.h"
#include "store/db.h"

namespace velmora::backoffice {

enum class DocFilter { All, Invoices, Estimates, Mobile };

// The captions of the filter drop-down, in order.
inline constexpr std::array<const char*, 4> kFilterCaptions = {"All", "Invoices", "Estimates",
                                                               "Mobile"};
DocFilter filter_from_caption(std::string_view caption);  // unknown: All

enum Column : int {
    ColPlate,
    ColVehicle,
    ColState,
    ColNumber,
    ColType,
    ColCustomer,
    ColAmount,
    ColResult,
    ColDate,
    ColPaidWith,
    kColumnCount
};

enum class Align { Left, Center, Right };

struct ColumnSpec {
    const char* id;       // key in dl_col_widths
    const char* caption;  // heading
    int default_width;    // pixels
    Align align;
};

extern const std::array<ColumnSpec, kColumnCount> kColumns;

// One background tag and at most one text tag per row.
enum class RowBackground : std::uint8_t { Today, Even, Odd };
enum class RowText : std::uint8_t { None, Estimate, Pass, Fail };

const char* background_tag(RowBackground b);  // "today", "even", "odd"
const char* text_tag(RowText t);              // "", "estimate", "pass_r", "fail_r"
// "#RRGGBB" of a tag; nullptr for RowText::None.
const char* background_colour(RowBackground b);
const char* text_colour(RowText t);

struct DocListRow {
    std::string invoice_id;
    std::array<std::string, kColumnCount> cells;  // UTF-8 column texts
    std::string search;  // lower-cased search text
    int position = 0;    // among all documents read, from 0
    std::int64_t number = 0;
    // A row without a vehicle of its own shows one found by its VIN or its
    // customer (empty otherwise): a change of those vehicles changes the row.
    std::string resolved_by_vin, resolved_by_customer;
    RowBackground background = RowBackground::Even;
    RowText text = RowText::None;

    // The list's order: date, then number (as the query's ORDER BY).
    bool sorts_before(const DocListRow& o) const;
};

// The row's tint: today's documents, else even and odd by position.
RowBackground row_background(const DocListRow& r, const std::string& today);

// A vehicle found for a document that carries none of its own.
struct VehicleRecord {
    std::string vin, plate, year, make, model;
};

// What the resolution needs of a document (trimmed inside).
struct VehicleKey {
    std::string vin, plate, customer_id, invoice_id;
};

// The vehicle resolution for many documents at once, in at most four
// queries: latest vehicle by exact VIN, then by exact plate, then the first
// line of the document with vehicle data, then the customer's only vehicle.
std::vector<std::optional<VehicleRecord>> best_vehicles_for_invoices(
    store::Db& db, const std::vector<VehicleKey>& keys);

// All documents passing the filter, oldest first (date, then number), with
// their column texts, tags and search texts. `today` is "YYYY-MM-DD".
std::vector<DocListRow> load_doc_list(store::Db& db, DocFilter filter, const std::string& today);
// The same for the documents of `ids` that pass the filter, in no set order
// (positions count among these rows only).
std::vector<DocListRow> load_doc_rows(store::Db& db, DocFilter filter, const std::string& today,
                                      const std::vector<std::string>& ids);

// The search text of the box: trimmed and lower-cased (UTF-8).
std::string normalize_query(std::string_view raw);

// The search texts of all rows read, in one contiguous buffer so that a
// keystroke is one pass over memory, not one heap block per row.
class SearchIndex {
public:
    SearchIndex() = default;
    // Takes the rows' search texts (left empty in the rows).
    explicit SearchIndex(std::vector<DocListRow>& rows);
    // Takes the given texts (left empty).
    explicit SearchIndex(std::vector<std::string>& texts);

    // Positions of the rows whose search text holds `query` (all rows for an
    // empty query), ascending. `query` must already be normalized.
    std::vector<int> match(std::string_view query) const;
    // The same, over the given rows only (ascending): a query that extends
    // the previous one only narrows its result.
    std::vector<int> match_within(std::string_view query, const std::vector<int>& rows) const;
    std::size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
    // The search text of row i.
    std::string_view text(std::size_t i) const;

private:
    std::string blob_;                 // texts, each followed by a NUL
    std::vector<std::size_t> starts_;  // start of each text, then blob_.size()
    std::array<std::uint32_t, 256> freq_{};  // byte counts: the rarest query byte anchors the scan
};

using documents::format_cents;

// Lower-cases UTF-8 text in place (full Unicode case mapping for non-ASCII).
void lower_utf8(std::string& s);

}  // namespace velmora::backoffice
