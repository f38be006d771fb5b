#pragma once
// Queuing a refused event again, built anew from what is stored now.
#include <cstdint>
#include <string>

#include "store/db.h"

namespace velmora::sync {

struct RequeueResult {
    bool ok = false;
    std::string event_id;  // the new outbox event
    std::string error;     // why it could not be rebuilt
};

// Builds the event of outbox_rejected row `rejected_id` again from the
// current stored record (document, line, customer or price-list entry),
// queues it under a new event id and removes the rejected row, in one write
// group. When the record is gone the rejected row stays and `error` says why.
RequeueResult requeue_rejected_event(store::Db& db, std::int64_t rejected_id);

}  // namespace velmora::sync
