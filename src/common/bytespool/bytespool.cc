#include "common/bytespool/bytespool.h"

#include <mutex>
#include <new>
#include <vector>

namespace ze::bytespool {
namespace {

// Per class: each thread keeps up to kLocal arrays; beyond that half of its
// cache moves to the shared list, which holds at most kSharedBytes worth of
// arrays. Whatever exceeds both goes back to the system, so an idle engine
// does not keep a traffic peak's memory for ever.
constexpr std::size_t kLocal = 128;
constexpr std::size_t kSharedBytes = 64u << 20;
constexpr std::size_t kBatch = kLocal / 2;

std::uint8_t* NewArray(std::size_t n) { return static_cast<std::uint8_t*>(::operator new(n)); }
void DeleteArray(std::uint8_t* p) { ::operator delete(p); }

struct Shared {
  std::mutex mu;
  std::vector<std::uint8_t*> free;
};

Shared& SharedFor(std::size_t cls) {
  // Never destroyed: threads that end after static destruction still hand
  // their caches back here, and pooled arrays stay reachable to the end.
  static Shared* shared = new Shared[kClassCount];
  return shared[cls];
}

struct LocalCache {
  std::vector<std::uint8_t*> free[kClassCount];
  ~LocalCache() {
    for (std::size_t c = 0; c < kClassCount; ++c) {
      Shared& s = SharedFor(c);
      std::lock_guard lk(s.mu);
      std::size_t limit = kSharedBytes / kClassSizes[c];
      for (auto* p : free[c]) {
        if (s.free.size() < limit) {
          s.free.push_back(p);
        } else {
          DeleteArray(p);
        }
      }
    }
  }
};

LocalCache& Local() {
  thread_local LocalCache cache;
  return cache;
}

std::uint8_t* AllocClass(std::size_t cls) {
  auto& local = Local().free[cls];
  if (local.empty()) {
    Shared& s = SharedFor(cls);
    std::lock_guard lk(s.mu);
    std::size_t take = std::min(kBatch, s.free.size());
    local.insert(local.end(), s.free.end() - static_cast<std::ptrdiff_t>(take), s.free.end());
    s.free.resize(s.free.size() - take);
  }
  if (local.empty()) return NewArray(kClassSizes[cls]);
  std::uint8_t* p = local.back();
  local.pop_back();
  return p;
}

void FreeClass(std::size_t cls, std::uint8_t* p) {
  auto& local = Local().free[cls];
  if (local.capacity() == 0) local.reserve(kLocal);
  if (local.size() >= kLocal) {
    Shared& s = SharedFor(cls);
    std::size_t limit = kSharedBytes / kClassSizes[cls];
    std::lock_guard lk(s.mu);
    for (std::size_t i = 0; i < kBatch; ++i) {
      std::uint8_t* q = local.back();
      local.pop_back();
      if (s.free.size() < limit) {
        s.free.push_back(q);
      } else {
        DeleteArray(q);
      }
    }
  }
  local.push_back(p);
}

}  // namespace

Bytes Alloc(std::size_t n) {
  for (std::size_t c = 0; c < kClassCount; ++c) {
    if (n <= kClassSizes[c]) return {AllocClass(c), kClassSizes[c]};
  }
  return {NewArray(n), n};
}

void Free(Bytes b) {
  if (b.data == nullptr) return;
  for (std::size_t c = kClassCount; c-- > 0;) {
    if (b.cap == kClassSizes[c]) {
      FreeClass(c, b.data);
      return;
    }
  }
  // Arrays of other sizes were allocated exactly; they do not fit a class
  // without wasting its tail, so they go back to the system.
  DeleteArray(b.data);
}

void ReleaseShared(std::size_t keep_bytes) {
  for (std::size_t c = 0; c < kClassCount; ++c) {
    Shared& s = SharedFor(c);
    std::vector<std::uint8_t*> surplus;
    {
      std::lock_guard lk(s.mu);
      const std::size_t keep = keep_bytes / kClassSizes[c];
      if (s.free.size() <= keep) continue;
      surplus.assign(s.free.begin() + static_cast<std::ptrdiff_t>(keep), s.free.end());
      s.free.resize(keep);
      // The list's own array shrinks with it.
      s.free.shrink_to_fit();
    }
    for (auto* p : surplus) DeleteArray(p);
  }
}

std::uint8_t* AllocStandard() { return AllocClass(1); }
void FreeStandard(std::uint8_t* p) { FreeClass(1, p); }

}  // namespace ze::bytespool
