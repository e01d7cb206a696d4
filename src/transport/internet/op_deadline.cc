#include "transport/internet/op_deadline.h"

namespace ze::internet {

void ArmOpDeadline(const OpDeadlinePtr& dp) {
  dp->timer.expires_at(dp->deadline);
  dp->timer.async_wait([dp](boost::system::error_code ec) {
    if (ec || !dp->pending) return;
    dp->expired = true;
    dp->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

void SetOpDeadline(const OpDeadlinePtr& dp, net::Connection::Clock::time_point t) {
  dp->deadline = t;
  if (!dp->pending) return;
  if (t == net::Connection::Clock::time_point::max()) {
    dp->timer.cancel();
  } else {
    ArmOpDeadline(dp);
  }
}

}  // namespace ze::internet
