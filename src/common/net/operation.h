// Running a coroutine as one handler-based Connection operation.
#pragma once

#include <cstddef>
#include <exception>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>

#include "common/net/connection.h"

namespace ze::net {

using IoResult = std::pair<boost::system::error_code, std::size_t>;

// The caller's executor and cancellation slot carry over to the coroutine;
// an exception that escapes it completes the operation with `fault`.
inline void LaunchOperation(const boost::asio::any_io_executor& ex, boost::asio::awaitable<IoResult> op,
                            IoHandler handler) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  auto hex = boost::asio::get_associated_executor(handler, ex);
  boost::asio::co_spawn(
      ex, std::move(op),
      boost::asio::bind_cancellation_slot(
          slot, boost::asio::bind_executor(hex, [h = std::move(handler)](std::exception_ptr e, IoResult r) mutable {
            if (e) r = {boost::asio::error::fault, 0};
            std::move(h)(r.first, r.second);
          })));
}

}  // namespace ze::net
