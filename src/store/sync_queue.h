#pragma once
// Sync bookkeeping beside the outbox: events the service refused for good,
// and deletions the service has not confirmed yet.
//
// Callers:
//  - the push step moves a refused event with reject_outbox_event;
//  - a settings screen lists list_rejected_events and queues one again with
//    sync::requeue_rejected_event (sync/requeue.h), which rebuilds the event
//    from the current stored row, or drops it with delete_rejected_event;
//  - a screen whose server delete failed calls add_pending_delete in the
//    same write group as its local deletion; the push step sends the DELETE
//    again until the service confirms it (remove_pending_delete);
//  - the local wipes empty both tables with the outbox (kSyncQueueTables).
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/db.h"

namespace velmora::store {

// Tables a local wipe empties together with the outbox.
inline constexpr const char* kSyncQueueTables[] = {"outbox_rejected", "pending_deletes", "record_marks",
                                                   "kept_upserts"};

struct RejectedEvent {
    std::int64_t id = 0;  // row id in outbox_rejected
    std::string event_id, entity, action, payload, created_at;
    int status = 0;       // the service's answer status
    std::string answer;   // the answer's text
    std::string rejected_at;
};

// Moves outbox row `outbox_id` into outbox_rejected with the answer, in one
// write group. False when the row is no longer queued.
bool reject_outbox_event(Db& db, std::int64_t outbox_id, int status, const std::string& answer);
// Oldest first.
std::vector<RejectedEvent> list_rejected_events(Db& db);
std::int64_t count_rejected_events(Db& db);
// Nothing when the id is unknown.
std::optional<RejectedEvent> get_rejected_event(Db& db, std::int64_t id);
void delete_rejected_event(Db& db, std::int64_t id);

// Kinds of record a server delete names.
inline constexpr const char* kDeleteInvoice = "invoice";
inline constexpr const char* kDeleteCustomer = "customer";

struct PendingDelete {
    std::string kind;  // kDeleteInvoice or kDeleteCustomer
    std::string record_id;
    std::string created_at;
    int attempts = 0;
    std::string last_error;
};

void add_pending_delete(Db& db, const std::string& kind, const std::string& record_id,
                        const std::string& error = "");
void remove_pending_delete(Db& db, const std::string& kind, const std::string& record_id);
// Counts one more failed attempt with its error text.
void note_pending_delete_failure(Db& db, const std::string& kind, const std::string& record_id,
                                 const std::string& error);
std::vector<PendingDelete> list_pending_deletes(Db& db);
bool is_pending_delete(Db& db, const std::string& kind, const std::string& record_id);
// The ids of one kind, for checks over many events.
std::unordered_set<std::string> pending_delete_ids(Db& db, const std::string& kind);

}  // namespace velmora::store
