#pragma once
// The outbox: events queued here for the service, and the queries that drop
// or find the events of a record deleted here. The push that sends them is
// SyncEngine::_flush (sync/engine.h).
#include <string>

#include <nlohmann/json.hpp>

#include "store/db.h"

namespace velmora::sync {

using Json = nlohmann::ordered_json;

// Appends one event (new UUID, payload as JSON text, created_at now) and
// commits (or joins the caller's open WriteGroup).
std::string enqueue(store::Db& db, const std::string& entity, const std::string& action,
                    const Json& payload);
// The same under a given event id: queued again, it is one event (and the
// service stores it once).
std::string enqueue(store::Db& db, const std::string& entity, const std::string& action,
                    const Json& payload, const std::string& event_id);

// Removes the queued invoice and item events of a document deleted here:
// pushed after its server delete they would store it on the service again,
// and every desktop would get it back. (Joins the caller's WriteGroup.)
void drop_queued_document_events(store::Db& db, const std::string& invoice_id);

// Whether the document has queued invoice or item events. A deletion asks
// before its server delete: a push of those events may already be on its way
// and store the document again after the delete.
bool has_queued_document_events(store::Db& db, const std::string& invoice_id);

// The same for a customer deleted here: its queued customer events and the
// queued events of its stored documents. Asked and dropped while those
// documents are still stored.
void drop_queued_customer_events(store::Db& db, const std::string& customer_id);
bool has_queued_customer_events(store::Db& db, const std::string& customer_id);

}  // namespace velmora::sync
