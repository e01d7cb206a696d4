// A single-slot wake-up: Signal() leaves at most one pending notification;
// a waiter consumes it or waits for the next one.
#pragma once

#include "common/signal/wait_list.h"

namespace ze::signal {

class Notifier {
 public:
  Notifier() = default;
  ~Notifier();
  // Never blocks; wakes one waiter or leaves one pending notification.
  void Signal();

  // Completes with no error once a notification is available, or with
  // operation_aborted when the operation is cancelled.
  template <class Token>
  auto AsyncWait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { Start(WaitHandler(std::move(handler))); }, token);
  }

 private:
  void Start(WaitHandler h);
  std::mutex mu_;
  bool pending_ = false;
  WaitList waiters_{mu_};
};

}  // namespace ze::signal
