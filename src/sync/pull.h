#pragma once
// Applying pulled events outside a pull step (tests, benchmarks, fuzzing).
// The pull step itself is SyncEngine::_pull (sync/engine.h).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/marks.h"

namespace velmora::sync {

using Json = nlohmann::ordered_json;

struct PullPage;  // sync/pull_reader.h

// Events a pulled item waits for its document, at most, before it is
// applied as an item of a missing document.
inline constexpr std::size_t kHeldItemWindow = 5000;

// Applies the `events` array of a pull answer to `db` as the pull step does
// (in their order, an item whose document is not stored yet waiting for it,
// `chunk` events per transaction, a savepoint per event) and
// stores the highest seq as the position with the last commit. Returns
// whether any event was recognised. Throws, changing nothing, when `events`
// is not an array; an element that cannot be read (not an object, a seq that
// is not whole, an entity or action that is not text) is skipped alone with
// a log line. Upserts of a record whose server delete is pending are skipped.
bool apply_pull_events(store::Db& db, Json& events, std::int64_t since, std::size_t chunk);
// The same for the events of a page as the client reads them.
bool apply_pull_page_events(store::Db& db, const PullPage& page, std::int64_t since, std::size_t chunk);

// Applies upserts kept aside while an own change of their record was
// queued, in their order, through the same rules as a pull (inside the
// caller's write group).
void apply_kept_upserts(store::Db& db, const std::vector<store::KeptUpsert>& kept);

// How one pass is cut into pages and transactions, for checking that the
// cut changes nothing.
struct PassCut {
    std::vector<std::size_t> pages;  // events per page; the rest in one last page
    std::size_t chunk = 2000;
    // Event indexes (sorted) before which the open transaction commits and
    // at_break runs, as another connection's save would.
    std::vector<std::size_t> breaks;
    std::function<void(std::size_t)> at_break;
    // After each page's commit, with the events applied so far.
    std::function<void(std::size_t)> after_page;
    std::size_t held_window = kHeldItemWindow;
};
// Applies `events` (an array) as one pull pass from `since`, in pages as
// `cut` says; returns the stored position.
std::int64_t apply_pull_pass(store::Db& db, const Json& events, std::int64_t since, const PassCut& cut);

}  // namespace velmora::sync
