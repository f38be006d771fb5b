#pragma once
// Merge rules for pulled events. Each rule works on the given connection
// inside the caller's WriteGroup (or commits alone), logs its own lines and
// throws on failure, leaving nothing of the event written; a rule that
// cannot promise that throws PartlyApplied.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "sync/payload.h"

namespace velmora::sync {

using Json = nlohmann::ordered_json;

// A write failed after other writes of the same event went in: the event
// cannot be skipped alone, so the caller must roll back its transaction.
struct PartlyApplied : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void _merge_customer(store::Db& db, const Payload& p);
void _delete_customer(store::Db& db, const Payload& p);
void _merge_vehicle(store::Db& db, const Payload& p);
void _merge_service(store::Db& db, const Payload& p);
void _delete_service(store::Db& db, const Payload& p);

// A fleet account's details by its name (never its balance), and a payment
// stored once by its id.
void _merge_account(store::Db& db, const Payload& p);
void _merge_account_payment(store::Db& db, const Payload& p);
// What a line's rule reads of its document.
struct DocumentFacts {
    bool made_here = false;  // lines of such a document are not touched
    std::string vin, plate, year, make, model;
};

// Returns the stored document's facts as the rule left them; none when the
// event names no document.
// `later_than_own`: the event is later than this computer's own change of
// the document, so a document made here takes its edit (its number and
// final status keep their own rules).
// `seq`: the event's; a line changed here after it is not removed by its
// `item_ids`.
// `older_than_own`: the event is at or below that change's mark: the lines
// it leaves out still go (unless changed here since), a document made here
// takes its number and final status, nothing else is taken.
std::optional<DocumentFacts> _merge_invoice(store::Db& db, const Payload& p, bool later_than_own = false,
                                            std::int64_t seq = 0, bool older_than_own = false);
void _delete_invoice(store::Db& db, const Payload& p);
// `seq`: the event's sequence number, used to give an item without an id a
// stable `remote_item_id` so a repeated pull finds the same line.
// `known`: documents whose facts the caller knows as stored now, by id; the
// rule reads any other from the database.
using KnownDocuments = std::unordered_map<std::string, DocumentFacts>;
// `unsettled`, when given, collects the documents whose lines changed, for
// their results to be worked out once before the caller commits; without
// it the result is worked out at once.
void _merge_invoice_item(store::Db& db, const Payload& p, std::int64_t seq = 0,
                         const KnownDocuments* known = nullptr, bool later_than_own = false,
                         std::unordered_set<std::string>* unsettled = nullptr);

// Name-based (version 5) UUID of `name` in this program's namespace.
std::string name_uuid(const std::string& name);

// A failure of the database itself (disk, lock, interrupt, memory), or a
// PartlyApplied, as opposed to one caused by what an event holds: the
// caller rolls back its transaction instead of skipping the event.
bool is_database_failure(const std::exception& e);

// Failure line of a rule ("[Sync] invoice merge FAILED: ..."); nullptr for
// events whose failures are logged with a generic line.
const char* merge_failure_prefix(const std::string& entity);

}  // namespace velmora::sync
