#include "transport/internet/packet_conn.h"
#include "common/task/tokens.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/buf/io.h"
#include "common/net/system.h"

namespace ze::internet {

namespace asio = boost::asio;

asio::awaitable<PacketReadResult> FakePacketConn::ReadFrom(std::span<std::uint8_t> buf) {
  PacketReadResult r;
  r.source = net::UDPDestination(net::AnyIP(), net::Port(0));
  auto [ec, n] = co_await conn_->async_read_some(asio::buffer(buf.data(), buf.size()),
                                                 kTuple);
  // The count is stored before the error check, so a failed read still reports whatever n the
  // stream gave.
  r.n = n;
  if (ec) r.err = buf::FromAsio(ec);
  co_return r;
}

asio::awaitable<Result<std::size_t>> FakePacketConn::WriteTo(std::span<const std::uint8_t> payload,
                                                             net::Destination dest) {
  // async_write keeps writing until every byte is sent or an error stops it, so on success n
  // equals payload.size().
  auto [ec, n] = co_await asio::async_write(*conn_, asio::buffer(payload.data(), payload.size()),
                                            kTuple);
  if (ec) co_return Fail(buf::FromAsio(ec));
  co_return n;
}

net::Destination FakePacketConn::LocalAddr() const {
  if (auto ep = conn_->LocalEndpoint()) {
    return net::UDPDestination(net::AddressFromAsio(ep->address()), net::Port(ep->port()));
  }
  return net::UDPDestination(net::AnyIP(), net::Port(0));
}

}  // namespace ze::internet
