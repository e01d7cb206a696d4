// The SOCKS 4/4a/5 server and client handshakes, and the UDP datagram
// header.
#include "fuzz.h"
#include "inputs.h"
#include "proxy/socks/socks.h"

namespace {

using namespace ze;

ZE_FUZZ_TARGET(socks_server) {
  boost::asio::io_context io;
  auto conn = fuzz::ConnectionOf(io, data);
  socks::pb::ServerConfig config;
  // The first byte also picks the authentication, so both paths are met.
  if (!data.empty() && (data[0] & 0x80) != 0) {
    // With a first byte of 0x85, for example, password auth is on and ConnectionOf makes reads of
    // 1 + 133 % 64 = 6 bytes.
    config.set_auth_type(socks::pb::PASSWORD);
    (*config.mutable_accounts())["user"] = "pass";
  }
  config.set_udp_enabled(true);
  socks::ServerSession s;
  s.config = &config;
  s.response_address = net::DomainAddress("127.0.0.1");
  s.response_port = net::Port(1080);
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  fuzz::RunToEnd(io, socks::ServerHandshake(std::move(s), reader, conn));
}

ZE_FUZZ_TARGET(socks_client) {
  boost::asio::io_context io;
  auto conn = fuzz::ConnectionOf(io, data);
  protocol::RequestHeader request;
  request.version = socks::kSocks5Version;
  // The low bit of the first byte picks a UDP or TCP request; the rest of the input plays the
  // server's answer.
  request.command = !data.empty() && (data[0] & 1) ? protocol::RequestCommand::UDP : protocol::RequestCommand::TCP;
  request.address = net::DomainAddress("example.com");
  request.port = net::Port(443);
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  fuzz::RunToEnd(io, socks::ClientHandshake(std::move(request), reader, conn));
}

ZE_FUZZ_TARGET(socks_udp) {
  // An empty input still gets a one-byte buffer, since the size is never below 1; the buffer is
  // released by hand after decoding.
  buf::Buffer b = buf::Buffer::NewWithSize(static_cast<std::int32_t>(std::max<std::size_t>(data.size(), 1)));
  b.Write(data);
  (void)socks::DecodeUDPPacket(b);
  b.Release();
}

}  // namespace
