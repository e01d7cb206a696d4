// Runs an action every interval on an executor until closed or until the
// action fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/errors/errors.h"

namespace ze::task {

class Periodic : public std::enable_shared_from_this<Periodic> {
 public:
  // Create with std::make_shared: scheduled runs hold the object.
  Periodic(boost::asio::any_io_executor ex, std::chrono::nanoseconds interval,
           std::function<Status()> execute);

  // Runs the action once at once (on the calling thread); when it works,
  // schedules the next run. A failure stops the Periodic and is returned.
  Status Start();
  // Stops it; a run in progress finishes, no further run starts.
  void Close();
  bool running() const;

 private:
  void ScheduleNext();
  void Fire();

  boost::asio::any_io_executor ex_;
  std::chrono::nanoseconds interval_;
  std::function<Status()> execute_;
  mutable std::mutex mu_;
  bool running_ = false;
  std::uint64_t generation_ = 0;
  boost::asio::steady_timer timer_;
};

}  // namespace ze::task
