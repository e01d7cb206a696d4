// What the process may hold and what it gives back: descriptor limits that
// size per-listener allowances, and returning freed heap to the system.
#pragma once

#include <cstddef>

namespace ze::platform {

// The soft limit on open descriptors; a large number when unlimited.
std::size_t OpenFilesLimit();

// Raises the soft limit on open descriptors to the hard limit (to the
// kernel's ceiling when the hard limit is unlimited) and returns the soft
// limit in effect. A default soft limit of 1,024 would hold only about 500
// proxied connections, two descriptors each.
std::size_t RaiseOpenFilesLimit();

// Hands the allocator's free memory back to the system. Worth it after
// many objects were freed at once (thousands of flows ending), which would
// otherwise stay resident; it walks the heap, so not after every small one.
void ReleaseFreeMemory();

}  // namespace ze::platform
