// Per-direction deadlines for socket connections: a timer that, when it
// fires while an operation of its direction is pending, cancels just that
// operation (which then reports timed_out), while the caller's own
// cancellation (an `||` select, say) still reaches the operation.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/net/connection.h"

namespace ze::internet {

// Shared with the handlers in flight, which may run after the connection is
// gone. Touched only on the connection's executor.
struct OpDeadline {
  explicit OpDeadline(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  net::Connection::Clock::time_point deadline = net::Connection::Clock::time_point::max();
  boost::asio::cancellation_signal signal;
  bool pending = false;
  bool expired = false;
};
using OpDeadlinePtr = std::shared_ptr<OpDeadline>;

// Moves the deadline; a pending operation is re-timed at once.
void SetOpDeadline(const OpDeadlinePtr& dp, net::Connection::Clock::time_point t);
// The same for a deadline made only when one is set: most connections never
// have one (or only during a handshake), and an idle connection should not
// keep a timer for it. Removing the deadline lets it go once no operation
// is timed by it.
void SetLazyOpDeadline(OpDeadlinePtr& dp, const boost::asio::any_io_executor& ex,
                       net::Connection::Clock::time_point t);
void ArmOpDeadline(const OpDeadlinePtr& dp);

// Starts op(handler') where handler' ends the deadline's watch before
// calling handler; without a deadline op gets the handler itself.
template <class Op>
void StartWithDeadline(const OpDeadlinePtr& dp, const boost::asio::any_io_executor& ex,
                       net::IoHandler handler, Op op) {
  namespace asio = boost::asio;
  using boost::system::error_code;
  if (!dp) {
    op(std::move(handler));
    return;
  }
  OpDeadline& d = *dp;
  if (d.deadline == net::Connection::Clock::time_point::max()) {
    op(std::move(handler));
    return;
  }
  if (net::Connection::Clock::now() >= d.deadline) {
    asio::post(ex, asio::append(std::move(handler), error_code(asio::error::timed_out), std::size_t{0}));
    return;
  }
  auto outer = asio::get_associated_cancellation_slot(handler);
  if (outer.is_connected()) {
    outer.assign([dp](asio::cancellation_type t) { dp->signal.emit(t); });
  }
  d.pending = true;
  d.expired = false;
  ArmOpDeadline(dp);
  auto hex = asio::get_associated_executor(handler, ex);
  op(asio::bind_cancellation_slot(
      d.signal.slot(),
      asio::bind_executor(hex, [dp, h = std::move(handler)](error_code ec, std::size_t n) mutable {
        OpDeadline& d = *dp;
        d.pending = false;
        d.timer.cancel();
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        if (ec == asio::error::operation_aborted && d.expired) ec = asio::error::timed_out;
        std::move(h)(ec, n);
      })));
}

}  // namespace ze::internet
