#pragma once
// What the clerk needs to know of the sync engine's recent steps: whether
// this computer's changes are getting out and the others' coming in.
#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora::sync {

struct SyncHealth {
    using Time = std::chrono::system_clock::time_point;
    // Changes still queued after the last push failed; 0 after a push that
    // worked (events queued since then wait for the next pass, not on trouble).
    std::int64_t waiting = 0;
    // The first failed pull of the failures under way; none once one works.
    std::optional<Time> pulls_failing_since;
    // The last push that sent events, and the last pull, that worked.
    std::optional<Time> last_push;
    std::optional<Time> last_pull;
};

}  // namespace velmora::sync
