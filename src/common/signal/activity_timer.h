// Ends a connection after a period without traffic. Both copy directions
// call Update(); the handlers switch the idle limit between the phases of a
// connection with SetTimeout, and SetTimeout(0) ends it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "common/buf/io.h"
#include "common/task/periodic.h"

namespace ze::signal {

class ActivityTimer final : public buf::ActivityUpdater,
                            public std::enable_shared_from_this<ActivityTimer> {
 public:
  // Armed with `timeout`; on_timeout runs once, on the executor's thread (or
  // on the caller of SetTimeout(0)).
  static std::shared_ptr<ActivityTimer> CancelAfterInactivity(boost::asio::any_io_executor ex,
                                                              std::function<void()> on_timeout,
                                                              std::chrono::nanoseconds timeout);

  // Records activity; never blocks.
  void Update() override { updated_.store(true, std::memory_order_relaxed); }
  // Re-arms with a new idle period; counts as activity.
  void SetTimeout(std::chrono::nanoseconds d);
  bool finished() const { return consumed_.load(std::memory_order_acquire); }

  ActivityTimer(boost::asio::any_io_executor ex, std::function<void()> on_timeout);

 private:
  Status Check();
  void Finish();

  boost::asio::any_io_executor ex_;
  std::mutex mu_;
  std::shared_ptr<task::Periodic> check_;
  std::function<void()> on_timeout_;
  std::atomic<bool> updated_{false};
  std::atomic<bool> consumed_{false};
  std::once_flag once_;
};

}  // namespace ze::signal
