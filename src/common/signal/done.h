// A one-shot event: once closed, every current and future wait completes.
#pragma once

#include <atomic>

#include "common/signal/wait_list.h"

namespace ze::signal {

class DoneEvent {
 public:
  DoneEvent() = default;
  ~DoneEvent();
  // Idempotent; returns true for the call that closed it.
  bool Close();
  bool IsDone() const { return done_.load(std::memory_order_acquire); }

  template <class Token>
  auto AsyncWait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { Start(WaitHandler(std::move(handler))); }, token);
  }

 private:
  void Start(WaitHandler h);
  std::mutex mu_;
  std::atomic<bool> done_{false};
  WaitList waiters_{mu_};
};

}  // namespace ze::signal
