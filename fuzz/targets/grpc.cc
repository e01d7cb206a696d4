// The gRPC transport's decoders: the tunnel messages in their framing, and
// the server's whole side of a connection (HTTP/2 frames, request heads
// judged, streams read through the message decoder).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fuzz.h"
#include "inputs.h"
#include "common/task/spawn.h"
#include "infra/conf/decode.h"
#include "infra/conf/handlers.h"
#include "transport/internet/grpc/encoding.h"
#include "transport/internet/grpc/grpc.h"

namespace {

using namespace ze;

ZE_FUZZ_TARGET(grpc_messages) {
  // Whole, with a small limit, and cut in two where the first byte says:
  // the chunks must not depend on how the bytes arrived.
  auto whole = internet::grpc::DecodeMessages(data, nullptr, 1 << 16);
  if (data.empty()) return;
  const std::size_t cut = data[0] % data.size();
  internet::grpc::MessageDecoder d(1 << 16);
  std::string out;
  bool failed = false;
  for (auto part : {data.subspan(0, cut), data.subspan(cut)}) {
    while (!part.empty() && !failed) {
      auto used = d.Advance(part);
      if (!used) {
        failed = true;
        break;
      }
      if (*used > part.size()) __builtin_trap();
      part = part.subspan(*used);
      std::size_t take = std::min(d.DataAvailable(), part.size());
      out.append(reinterpret_cast<const char*>(part.data()), take);
      d.TookData(take);
      part = part.subspan(take);
    }
  }
  if (failed != !whole) __builtin_trap();
  if (whole && out != *whole) __builtin_trap();
}

internet::StreamSettings Settings() {
  static internet::StreamSettings s = [] {
    conf::StreamConfig sc;
    (void)conf::DecodeText(R"({"network": "grpc", "grpcSettings": {"serviceName": "f"}})", sc);
    auto built = sc.Build();
    auto m = internet::ToMemoryStreamConfig(&*built);
    return *m;
  }();
  return s;
}

boost::asio::awaitable<void> Drain(std::shared_ptr<net::Connection> c) {
  std::string b(4096, '\0');
  for (int i = 0; i < 4096; ++i) {
    auto [ec, n] = co_await c->async_read_some(boost::asio::buffer(b), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
  }
  (void)c->Close();
}

ZE_FUZZ_TARGET(grpc_server) {
  boost::asio::io_context io;
  auto conn = fuzz::ConnectionOf(io, data);
  internet::grpc::ServeConnection(Context(), Settings(), conn, [](std::shared_ptr<net::Connection> c) {
    task::Spawn(c->get_executor(), Drain(c), "drain");
  });
  io.run();
}

}  // namespace
