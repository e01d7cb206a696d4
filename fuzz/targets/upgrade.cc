// The HTTP-upgrade transports' servers on hostile bytes: the request head,
// its checks and the upgrade, then (WebSocket) the frames of a session read
// to their end; the HTTP-upgrade client's check of an answer; and the
// early-data rules of a configured path.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/task/spawn.h"
#include "fuzz.h"
#include "inputs.h"
#include "transport/internet/httpupgrade/httpupgrade.h"
#include "transport/internet/websocket/config.h"
#include "transport/internet/websocket/request.h"
#include "transport/internet/websocket/websocket.h"
#include "zirn/transport/internet/config.pb.h"

namespace {

using namespace ze;
namespace asio = boost::asio;

// Makes a fresh message of the same type as `config` with New and fills it with CopyFrom, so the
// settings own their copy and the caller's local config may go out of scope.
internet::StreamSettings SettingsOf(const std::string& name, const google::protobuf::Message& config) {
  auto s = std::make_shared<internet::MemoryStreamConfig>();
  s->protocol_name = name;
  std::shared_ptr<google::protobuf::Message> copy(config.New());
  copy->CopyFrom(config);
  s->protocol_settings = std::move(copy);
  return s;
}

// Reads into a 4 KiB buffer and throws the bytes away until a read reports any error, end of
// stream included, then closes the connection and ignores the result.
asio::awaitable<void> Drain(std::shared_ptr<net::Connection> conn) {
  std::string buf(4096, '\0');
  for (;;) {
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  (void)conn->Close();
}

// Spawns the drain on the upgraded connection's own executor, so the handler returns at once and
// the reading runs on the io_context that RunToEnd drives.
void DrainHandler(std::shared_ptr<net::Connection> conn) {
  auto ex = conn->get_executor();
  task::Spawn(ex, Drain(std::move(conn)), "fuzz drain");
}

ZE_FUZZ_TARGET(websocket_server) {
  asio::io_context io;
  auto conn = fuzz::ConnectionOf(io, data);
  internet::websocket::pb::Config config;
  config.set_path("/ws");
  // The top bit of the first input byte decides whether a host is configured as well, so inputs
  // reach the server both with a host and without one.
  if (!data.empty() && (data[0] & 0x80) != 0) config.set_host("example.com");
  fuzz::RunToEnd(io, internet::websocket::ServeConnection(Context(), SettingsOf("websocket", config), conn,
                                                          DrainHandler));
}

// Same as the WebSocket target, except for the transport, the protocol name and the configured
// path.
ZE_FUZZ_TARGET(httpupgrade_server) {
  asio::io_context io;
  auto conn = fuzz::ConnectionOf(io, data);
  internet::httpupgrade::pb::Config config;
  config.set_path("/up");
  if (!data.empty() && (data[0] & 0x80) != 0) config.set_host("example.com");
  fuzz::RunToEnd(io, internet::httpupgrade::ServeConnection(Context(), SettingsOf("httpupgrade", config), conn,
                                                            DrainHandler));
}

// One text goes through every check: as an upgrade answer, as a request head, and as an early-data
// path; ForwardedAddress runs only on a head that parsed completely.
ZE_FUZZ_TARGET(upgrade_heads) {
  const std::string_view text = fuzz::Text(data);
  (void)internet::upgrade::CheckUpgradeResponse(text);
  auto parsed = internet::upgrade::ParseRequestHead(text);
  if (parsed.status == internet::upgrade::HeadStatus::kComplete) {
    ::zirn::transport::internet::SocketConfig sockopt;
    // Gives the call with a socket config one trusted name, while the second call covers a null
    // config.
    sockopt.add_trusted_x_forwarded_for("X-Real-Proxy");
    (void)internet::upgrade::ForwardedAddress(parsed.request, &sockopt);
    (void)internet::upgrade::ForwardedAddress(parsed.request, nullptr);
  }
  (void)conf::SplitEarlyData(text);
}

}  // namespace
