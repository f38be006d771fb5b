#pragma once
// Hands memory the allocator holds free back to the system.

namespace velmora::platform {

// Between the pages of a long pull: freed pages of one answer would
// otherwise stay resident, scattered among what later pages keep, and the
// pull's memory would creep up with the shop's history.
void release_free_memory();

}  // namespace velmora::platform
