/*
 * Arms and moves the per-direction deadline timers that StartWithDeadline watches, and creates or
 * drops deadlines that are made lazily.
 */
#include "transport/internet/op_deadline.h"

namespace ze::internet {

void ArmOpDeadline(const OpDeadlinePtr& dp) {
  dp->timer.expires_at(dp->deadline);
  // expired is set before the terminal cancellation, so the completion handler reports timed_out
  // instead of operation_aborted. A cancelled timer does nothing, and the lambda keeps dp alive
  // until it runs.
  dp->timer.async_wait([dp](boost::system::error_code ec) {
    if (ec || !dp->pending) return;
    dp->expired = true;
    dp->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

void SetOpDeadline(const OpDeadlinePtr& dp, net::Connection::Clock::time_point t) {
  dp->deadline = t;
  if (!dp->pending) return;
  // Clearing the deadline cancels the wait. Any finite time rearms the timer, and expires_at drops
  // the previous wait.
  if (t == net::Connection::Clock::time_point::max()) {
    dp->timer.cancel();
  } else {
    ArmOpDeadline(dp);
  }
}

void SetLazyOpDeadline(OpDeadlinePtr& dp, const boost::asio::any_io_executor& ex,
                       net::Connection::Clock::time_point t) {
  const bool none = t == net::Connection::Clock::time_point::max();
  if (!dp) {
    // Nothing is allocated just to clear a deadline that never existed.
    if (none) return;
    dp = std::make_shared<OpDeadline>(ex);
  }
  SetOpDeadline(dp, t);
  // Operations in flight hold their own reference.
  if (none && !dp->pending) dp.reset();
}

}  // namespace ze::internet
