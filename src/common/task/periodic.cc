/*
 * Runs execute_ once on the caller's thread in Start, then again through ScheduleNext and Fire;
 * each run schedules the next only if it succeeds. mu_ guards running_ and generation_. Every
 * queued callback carries the generation it was queued under and does nothing if Close or a
 * restart has changed it. The timer is set and cancelled only inside handlers dispatched to ex_,
 * and those handlers hold the object through shared_from_this.
 */
#include "common/task/periodic.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace ze::task {

namespace asio = boost::asio;

Periodic::Periodic(asio::any_io_executor ex, std::chrono::nanoseconds interval,
                   std::function<Status()> execute)
    : ex_(std::move(ex)), interval_(interval), execute_(std::move(execute)), timer_(ex_) {}

Status Periodic::Start() {
  {
    std::lock_guard lk(mu_);
    if (running_) return {};
    running_ = true;
    // A new generation makes any callback queued before this start stale.
    ++generation_;
  }
  if (auto st = execute_(); !st) {
    std::lock_guard lk(mu_);
    running_ = false;
    return st;
  }
  ScheduleNext();
  return {};
}

void Periodic::ScheduleNext() {
  std::uint64_t gen;
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    gen = generation_;
  }
  // The timer is only touched on its executor; a Close from elsewhere
  // bumps the generation so that a stale schedule does nothing.
  asio::dispatch(ex_, [self = shared_from_this(), gen] {
    {
      std::lock_guard lk(self->mu_);
      if (!self->running_ || self->generation_ != gen) return;
    }
    // A zero or negative interval skips the timer and posts Fire, so runs follow back to back
    // without nesting on the stack.
    if (self->interval_.count() <= 0) {
      asio::post(self->ex_, [self] { self->Fire(); });
      return;
    }
    self->timer_.expires_after(self->interval_);
    self->timer_.async_wait([self, gen](boost::system::error_code ec) {
      // The timer's cancel from Close ends the wait with an error code, and nothing runs.
      if (ec) return;
      {
        std::lock_guard lk(self->mu_);
        if (!self->running_ || self->generation_ != gen) return;
      }
      self->Fire();
    });
  });
}

void Periodic::Fire() {
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
  }
  if (auto st = execute_(); !st) {
    std::lock_guard lk(mu_);
    running_ = false;
    return;
  }
  ScheduleNext();
}

void Periodic::Close() {
  {
    std::lock_guard lk(mu_);
    running_ = false;
    ++generation_;
  }
  asio::dispatch(ex_, [self = shared_from_this()] { self->timer_.cancel(); });
}

bool Periodic::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace ze::task
