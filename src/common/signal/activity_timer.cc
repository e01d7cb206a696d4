/*
 * Flags traffic in a Periodic task's period. Each Check swaps the updated flag back to false, and
 * a period with no Update or SetTimeout calls Finish, which closes the task and runs the callback
 * once. SetTimeout needs the timer already held by a shared_ptr, because the task reaches it
 * through a weak pointer.
 */
#include "common/signal/activity_timer.h"

namespace ze::signal {

ActivityTimer::ActivityTimer(boost::asio::any_io_executor ex, std::function<void()> on_timeout)
    : ex_(std::move(ex)), on_timeout_(std::move(on_timeout)) {}

std::shared_ptr<ActivityTimer> ActivityTimer::CancelAfterInactivity(
    boost::asio::any_io_executor ex, std::function<void()> on_timeout, std::chrono::nanoseconds timeout) {
  auto t = std::make_shared<ActivityTimer>(std::move(ex), std::move(on_timeout));
  t->SetTimeout(timeout);
  return t;
}

Status ActivityTimer::Check() {
  // Clearing the flag on each pass means the next period needs fresh activity to pass.
  if (!updated_.exchange(false, std::memory_order_acq_rel)) {
    Finish();
    // Stops the Periodic: the timer has done its work.
    return Fail(errors::New("activity timer finished"));
  }
  return {};
}

void ActivityTimer::Finish() {
  std::call_once(once_, [this] {
    consumed_.store(true, std::memory_order_release);
    std::lock_guard lk(mu_);
    if (check_) {
      check_->Close();
      check_.reset();
    }
    if (on_timeout_) {
      auto fn = std::move(on_timeout_);
      fn();
    }
  });
}

void ActivityTimer::SetTimeout(std::chrono::nanoseconds d) {
  if (finished()) return;
  if (d.count() <= 0) {
    Finish();
    return;
  }
  // A weak pointer keeps the task from holding the timer alive; once the timer is gone the task
  // fails and stops.
  std::weak_ptr<ActivityTimer> weak = weak_from_this();
  auto next = std::make_shared<task::Periodic>(ex_, d, [weak]() -> Status {
    auto self = weak.lock();
    if (!self) return Fail(errors::New("activity timer gone"));
    return self->Check();
  });
  {
    std::lock_guard lk(mu_);
    // Finish may have run since the first check; re-checking under mu_ keeps a new task from being
    // installed after the old one was closed.
    if (finished()) return;
    if (check_) check_->Close();
    check_ = next;
    // The first check, run at once, must pass.
    updated_.store(true, std::memory_order_relaxed);
  }
  (void)next->Start();
}

}  // namespace ze::signal
