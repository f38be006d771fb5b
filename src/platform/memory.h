#pragma once
// How the allocator keeps the memory of large blocks.

namespace velmora::platform {

// Large blocks (an answer's text and its parsed form) are taken straight
// from the system and given back when freed. Otherwise a long pull leaves
// the freed blocks of each page resident among what later pages keep, and
// its memory creeps up with the shop's history. Once per process; later
// calls do nothing.
void keep_large_blocks_apart();

}  // namespace velmora::platform
