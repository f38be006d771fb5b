#pragma once
// Saving, loading and deleting documents, and the look-ups of the entry
// form, over a database connection. No widgets here.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "documents/lines.h"
#include "store/db.h"
#include "sync/client.h"

namespace velmora::documents {

// The collected form; every value is text.
struct FormRecord {
    std::string first, last, company, addr, city, state, zip, email;
    std::string phone;
    std::string veh_state = "CA";
    std::string acct_id, po;
    std::string date;
    std::string pay;
    std::string notes;
};

// Trims and upper-cases as the form does; the phone is formatted, an empty
// vehicle state becomes "CA", the notes keep their case.
FormRecord normalize_form(const FormRecord& raw);

struct SaveResult {
    std::string invoice_id;
    std::int64_t invoice_number = 0;
    std::string customer_id;
    std::string customer_name;
    std::int64_t amount_cents = 0;
    std::string status;
    bool recreated = false;  // the open document was gone and is stored again under its id
    std::string previous_pdf_path;  // the file the row named before this save replaced it
};

// The whole save in one transaction: customer, vehicles, the document row,
// its lines, the account charge of a CHARGE invoice and the queued events
// (invoice, items, customer). Throws, with nothing written, on any failure.
// Lines without a service id get one, stored with them; `lines` is updated
// so the next save reuses it. `editing_id` empty: a new document.
SaveResult save_document(store::Db& db, const FormRecord& form, std::vector<LineRecord>& lines,
                         bool is_estimate, const std::string& editing_id);

// "ESTIMATE", "CHARGE" or "PAID".
std::string document_status(bool is_estimate, const std::string& pay);

struct LoadedDocument {
    Json row;                       // the invoices row, by column name
    std::optional<Json> customer;   // its customer, when stored
    std::vector<LineRecord> lines;  // in ascending line id
};
std::optional<LoadedDocument> load_document(store::Db& db, const std::string& invoice_id);

// The invoices row by column name.
std::optional<Json> document_row(store::Db& db, const std::string& invoice_id);

// Lines first, then the document, and the reversal of its account charge;
// one commit.
void delete_document_rows(store::Db& db, const std::string& invoice_id);

// The local part of deleting a document once its server delete was asked
// (`server`): the rows as delete_document_rows removes them and, in the same
// commit, a pending delete when the service did not take it (404 counts as
// taken) or when the document had queued events at the time it was asked
// (`queued_before`, from sync::has_queued_document_events): a push of them
// may reach the service after the delete, so the engine sends the DELETE
// again after its next push. Once that commit is made (not inside a
// caller's transaction), the document's PDF is removed unless another stored
// document names it.
void delete_document_here(store::Db& db, const std::string& invoice_id, const sync::CallResult& server,
                          bool queued_before);

// Look-ups (records by column name; "first" is the earliest stored).
std::optional<Json> customer_by_id(store::Db& db, const std::string& customer_id);
std::optional<Json> first_customer_by_company(store::Db& db, const std::string& company);
std::optional<Json> first_customer_by_names(store::Db& db, const std::string& first,
                                            const std::string& last);
// Customers whose upper-case first, last or company name starts with the
// given (non-empty) text; at most `limit`.
std::vector<Json> autocomplete_candidates(store::Db& db, const std::string& first,
                                          const std::string& last, const std::string& company,
                                          int limit = 8);
std::optional<Json> find_account(store::Db& db, const std::string& text);
std::optional<Json> vehicle_by_plate(store::Db& db, const std::string& plate);
std::vector<std::string> account_names(store::Db& db);

}  // namespace velmora::documents
