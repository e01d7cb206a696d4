#include "common/platform/resources.h"

#include <malloc.h>
#include <sys/resource.h>

namespace ze::platform {

std::size_t OpenFilesLimit() {
  constexpr std::size_t kUnlimited = 1u << 20;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > kUnlimited) {
    return kUnlimited;
  }
  return static_cast<std::size_t>(r.rlim_cur);
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace ze::platform
