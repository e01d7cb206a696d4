// What targets share: running a coroutine to its end, a connection that
// reads the fuzzer's bytes and drops what is written, a dispatcher that
// refuses everything, and splitting one input into several pieces.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/context/context.h"
#include "common/session/session.h"
#include "features/routing/dispatcher.h"
#include "support/fake_connection.h"

namespace ze::fuzz {

template <class T>
boost::asio::awaitable<void> Discard(boost::asio::awaitable<T> task) {
  (void)co_await std::move(task);
}

// Runs task on a fresh loop until it ends; what it throws is a finding.
template <class T>
void RunToEnd(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  boost::asio::co_spawn(io, Discard(std::move(task)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// The input as reads of a connection: the first byte (when there is one)
// says where to cut, so that parsers meet data split across reads too.
inline std::shared_ptr<testing::FakeConnection> ConnectionOf(boost::asio::io_context& io,
                                                             std::span<const std::uint8_t> data) {
  auto conn = std::make_shared<testing::FakeConnection>(io);
  if (data.empty()) return conn;
  const std::size_t step = 1 + data[0] % 64;
  data = data.subspan(1);
  for (std::size_t i = 0; i < data.size(); i += step) {
    const std::size_t n = std::min(step, data.size() - i);
    conn->reads.push_back({std::string(reinterpret_cast<const char*>(data.data() + i), n), {}});
  }
  return conn;
}

inline std::string_view Text(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// A dispatcher that refuses every request: decoders run to their end and
// nothing leaves the process.
class RefusingDispatcher final : public routing::Dispatcher {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  boost::asio::awaitable<Result<buf::Link>> Dispatch(Context, net::Destination) override {
    co_return Fail(errors::New("refused"));
  }
  boost::asio::awaitable<Status> DispatchLink(Context, net::Destination, buf::Link link) override {
    link.writer->Interrupt();
    link.reader->Interrupt();
    co_return Fail(errors::New("refused"));
  }
};

// The session records an inbound handler gives every connection.
inline Context InboundContext() {
  auto in = std::make_shared<session::Inbound>();
  in->source = net::TCPDestination(net::DomainAddress("127.0.0.1"), net::Port(40000));
  in->gateway = net::TCPDestination(net::DomainAddress("127.0.0.1"), net::Port(1080));
  in->local = in->gateway;
  Context ctx = session::ContextWithInbound(Context(), in);
  ctx = session::ContextWithOutbounds(ctx, {std::make_shared<session::Outbound>()});
  return session::ContextWithContent(ctx, std::make_shared<session::Content>());
}

}  // namespace ze::fuzz
