#pragma once
// Applying pulled events outside a pull step (tests, benchmarks, fuzzing).
// The pull step itself is SyncEngine::_pull (sync/engine.h).
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "store/db.h"

namespace velmora::sync {

using Json = nlohmann::ordered_json;

struct PullPage;  // sync/pull_reader.h

// Applies the `events` array of a pull answer to `db` as the pull step does
// (items last, `chunk` events per transaction, a savepoint per event) and
// stores the highest seq as the position with the last commit. Returns
// whether any event was recognised. Throws, changing nothing, when `events`
// is not an array; an element that cannot be read (not an object, a seq that
// is not whole, an entity or action that is not text) is skipped alone with
// a log line. Upserts of a record whose server delete is pending are skipped.
bool apply_pull_events(store::Db& db, Json& events, std::int64_t since, std::size_t chunk);
// The same for the events of a page as the client reads them.
bool apply_pull_page_events(store::Db& db, const PullPage& page, std::int64_t since, std::size_t chunk);

}  // namespace velmora::sync
