// Small readers of fixed-size numbers from asynchronous byte streams.
#pragma once

#include <array>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/errors/errors.h"
#include "common/task/tokens.h"

namespace ze::serial {

// Big-endian uint16. A stream that ends after one byte gives the
// unexpected-end error, one that ends before any byte the plain end error.
template <class AsyncReadStream>
boost::asio::awaitable<Result<std::uint16_t>> ReadUint16(AsyncReadStream& stream) {
  std::array<std::uint8_t, 2> b{};
  auto [ec, n] = co_await boost::asio::async_read(
      stream, boost::asio::buffer(b), kTuple);
  if (n == 2) co_return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  if (n == 1) co_return Fail(errors::UnexpectedEOF());
  if (ec == boost::asio::error::eof) co_return Fail(errors::Eof());
  co_return Fail(Error::FromCode(ec));
}

}  // namespace ze::serial
