#pragma once
// Server deletes that failed: sent again until the service confirms them.
#include "store/db.h"
#include "sync/client.h"

namespace velmora::sync {

// Sends the DELETE of every pending deletion once. A 2xx or 404 answer ends
// it; any other outcome keeps it for the next pass. Returns how many ended.
int send_pending_deletes(store::Db& db, const ApiClient& client);

}  // namespace velmora::sync
