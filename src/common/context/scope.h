// A cancel scope: the end of one connection or task. Cancelling it closes
// its done event and runs its close callbacks (which close sockets and
// interrupt pipes) once, on the cancelling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/signal/done.h"

namespace ze {

class CancelScope : public std::enable_shared_from_this<CancelScope> {
 public:
  CancelScope() = default;
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope();

  // Idempotent. Callbacks run newest first, outside any lock; a callback that
  // touches an object of another worker must post to it.
  void Cancel();
  bool IsCancelled() const { return done_.IsDone(); }
  signal::DoneEvent& Done() { return done_; }

  // Registers a callback for Cancel(); when already cancelled it runs at
  // once. The returned id removes it again.
  std::uint64_t OnClose(std::function<void()> fn);
  void RemoveOnClose(std::uint64_t id);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
  std::uint64_t next_id_ = 1;
  signal::DoneEvent done_;
};

}  // namespace ze
