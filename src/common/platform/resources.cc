/*
 * Reads and raises the process's descriptor limit through getrlimit and setrlimit, and asks
 * glibc's allocator to return free heap.
 */
#include "common/platform/resources.h"

#include <malloc.h>
#include <sys/resource.h>

#include <fstream>

namespace ze::platform {

std::size_t OpenFilesLimit() {
  // Unlimited, unreadable or above 2^20 (1,048,576) all report 2^20, so callers sizing from it get
  // a finite number.
  constexpr std::size_t kUnlimited = 1u << 20;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > kUnlimited) {
    return kUnlimited;
  }
  return static_cast<std::size_t>(r.rlim_cur);
}

std::size_t RaiseOpenFilesLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return OpenFilesLimit();
  rlim_t want = r.rlim_max;
  if (want == RLIM_INFINITY) {
    // The kernel refuses more than its per-process ceiling.
    want = 1u << 20;
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long ceiling = 0;
    if (in >> ceiling && ceiling > 0) want = static_cast<rlim_t>(ceiling);
  }
  // The limit is never lowered. The result of setrlimit is ignored, and the limit then in effect
  // is reported either way.
  if (r.rlim_cur == RLIM_INFINITY || want <= r.rlim_cur) return OpenFilesLimit();
  rlimit raised{want, r.rlim_max};
  (void)::setrlimit(RLIMIT_NOFILE, &raised);
  return OpenFilesLimit();
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace ze::platform
