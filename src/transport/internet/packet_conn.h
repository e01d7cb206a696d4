// PacketConn: a datagram socket as the transports see it. Packet masks
// wrap one PacketConn in another; FakePacketConn lets them wrap a stream
// that carries datagrams (a tunnelled UDP connection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "common/errors/errors.h"
#include "common/net/connection.h"
#include "common/net/destination.h"

namespace ze::internet {

struct PacketReadResult {
  std::size_t n = 0;
  net::Destination source;
  std::optional<Error> err;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual net::Connection::executor_type get_executor() = 0;
  // One datagram into buf (cut to its size); its sender as source.
  virtual boost::asio::awaitable<PacketReadResult> ReadFrom(std::span<std::uint8_t> buf) = 0;
  // One datagram to dest; the byte count written.
  virtual boost::asio::awaitable<Result<std::size_t>> WriteTo(std::span<const std::uint8_t> payload,
                                                              net::Destination dest) = 0;
  // Safe from any thread; pending operations complete with an error.
  virtual Status Close() = 0;
  virtual net::Destination LocalAddr() const = 0;
};

// A stream presented as a datagram socket: every read is one datagram from
// 0.0.0.0:0, every write sends the payload whatever the address.
class FakePacketConn final : public PacketConn {
 public:
  explicit FakePacketConn(std::shared_ptr<net::Connection> conn) : conn_(std::move(conn)) {}

  net::Connection::executor_type get_executor() override { return conn_->get_executor(); }
  boost::asio::awaitable<PacketReadResult> ReadFrom(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<Result<std::size_t>> WriteTo(std::span<const std::uint8_t> payload,
                                                      net::Destination dest) override;
  Status Close() override { return conn_->Close(); }
  // The stream's local address in UDP form, 0.0.0.0:0 when it has none.
  net::Destination LocalAddr() const override;

  net::Connection& stream() { return *conn_; }

 private:
  std::shared_ptr<net::Connection> conn_;
};

}  // namespace ze::internet
