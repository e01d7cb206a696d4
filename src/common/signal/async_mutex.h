// A mutex for coroutines: waiting for it suspends instead of blocking the
// worker. Ownership passes to waiters in arrival order.
#pragma once

#include <utility>

#include "common/signal/wait_list.h"

namespace ze::signal {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  ~AsyncMutex();

  bool TryLock();
  void Unlock();

  // Completes with no error once the caller owns the mutex, or with
  // operation_aborted (not owning it) when cancelled while waiting.
  template <class Token>
  auto AsyncLock(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { Start(WaitHandler(std::move(handler))); }, token);
  }

 private:
  void Start(WaitHandler h);
  std::mutex mu_;
  bool locked_ = false;
  WaitList waiters_{mu_};
};

// Unlocks on destruction; adopt a lock that AsyncLock or TryLock obtained.
class AsyncMutexLock {
 public:
  AsyncMutexLock() = default;
  explicit AsyncMutexLock(AsyncMutex& m) : m_(&m) {}
  AsyncMutexLock(AsyncMutexLock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncMutexLock& operator=(AsyncMutexLock&& o) noexcept {
    if (this != &o) {
      reset();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  ~AsyncMutexLock() { reset(); }
  void reset() {
    if (m_) std::exchange(m_, nullptr)->Unlock();
  }
  bool owns_lock() const { return m_ != nullptr; }

 private:
  AsyncMutex* m_ = nullptr;
};

}  // namespace ze::signal
