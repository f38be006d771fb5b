#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmora::platform {

void keep_large_blocks_apart() {
#if defined(__GLIBC__)
    // A fixed threshold: glibc would otherwise raise it after the first
    // large block is freed and serve the next pages from the heap.
    static const bool set = mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1;
    (void)set;
#endif
}

}  // namespace velmora::platform
