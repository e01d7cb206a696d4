// The built client holding both ends: a tunnel inbound into a VLESS
// outbound over gRPC (TLS), and the VLESS inbound over gRPC that serves it,
// both installed through the control API, carrying a stream to an echo
// server. ZIRN_GRPC_E2E_MIB sets the size each way (1024 for the 1 GiB
// run); the default stays small for CI.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "agent/client_process.h"
#include "agent/http_client.h"
#include "support/tls_fixtures.h"
#include "tls/support.h"
#include "tunnel/peers.h"

namespace ze::testing::grpc {
namespace {

using agent::testing::ClientProcess;

// Runs the built client as a separate process and, through its control API, installs a VLESS
// inbound over gRPC with TLS that goes out directly, plus two tunnel inbounds whose VLESS
// outbounds reach it over gRPC, one in tun mode and one in multi mode, both aimed at a local echo
// server. EchoThrough writes a position-derived byte pattern into a tunnel port on one thread and
// reads it back on another, checking each byte against its offset. Four small transfers run at
// once first, then one large transfer for each mode, and the client must exit with status 0 when
// stopped.
std::uint8_t ByteAt(std::uint64_t i) { return static_cast<std::uint8_t>(i * 31 + (i >> 13)); }

// Sends `total` bytes through the port and reads them back as they come;
// whether all came back intact.
bool EchoThrough(std::uint16_t port, std::uint64_t total) {
  Fd fd = TcpConnect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  if (!fd) return false;
  // Writing on its own thread while this one reads keeps the echoed bytes from filling the socket
  // buffers and stalling both ends.
  std::thread writer([&] {
    std::vector<std::uint8_t> b(256 * 1024);
    for (std::uint64_t sent = 0; sent < total;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), total - sent));
      // Bytes come from their offset in the whole stream, so the reader can check them with got +
      // i whatever chunk sizes either side sees.
      for (std::size_t i = 0; i < n; ++i) b[i] = ByteAt(sent + i);
      std::size_t off = 0;
      while (off < n) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
        // process.
        ssize_t w = ::send(fd.get(), b.data() + off, n - off, MSG_NOSIGNAL);
        // On a send error the writer just stops; the reader then finds fewer bytes than expected.
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
      }
      sent += n;
    }
  });
  std::vector<std::uint8_t> b(256 * 1024);
  std::uint64_t got = 0;
  bool intact = true;
  // A 30-second receive timeout makes a stalled path end the read loop instead of hanging the
  // test.
  timeval tv{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (got < total) {
    ssize_t r = ::recv(fd.get(), b.data(), b.size(), 0);
    if (r <= 0) break;
    for (ssize_t i = 0; i < r && intact; ++i) intact = b[i] == ByteAt(got + i);
    got += static_cast<std::uint64_t>(r);
    if (!intact) break;
  }
  ::shutdown(fd.get(), SHUT_RDWR);
  writer.join();
  EXPECT_EQ(got, total);
  return intact && got == total;
}

TEST(GrpcE2E, TunnelThroughVlessOverGrpcInTheBuiltClient) {
  // The server presents a leaf for g.example.com signed by this root, and the client trusts only
  // that root because system roots are disabled.
  tls::Cert root = tls::MakeCert({.common_name = "Test Root", .is_ca = true});
  tls::Cert leaf = tls::MakeCert({.common_name = "g.example.com", .dns_names = {"g.example.com"}}, &root);
  TempDir dir;
  const int api = FreeTcpPort();
  ClientProcess client({"-p", std::to_string(api)}, {}, dir.path().string());
  // The control API is used only after the client prints that it has started.
  ASSERT_TRUE(client.WaitForOutput("Starting server")) << client.Stdout() << client.Stderr();
  auto post = [api](const std::string& body) { return agent::testing::HttpRequest(api, "POST", "/start", body).body; };

  ThreadedTcpEcho echo;
  const std::string id = "5783a3e7-e373-51cd-8642-c83782b807c5";
  const std::uint16_t vless_port = FreeTcpPort();
  const std::uint16_t tunnel_port = FreeTcpPort();
  const std::uint16_t multi_port = FreeTcpPort();
  const std::string server_stream = R"({"network": "grpc", "grpcSettings": {"serviceName": "/e2e/svc/T|M"},
      "security": "tls", "tlsSettings": {"certificates": [)" + tls::CertObject(leaf.cert_pem, leaf.key_pem) + "]}}";
  auto client_stream = [&](bool multi) {
    return R"({"network": "grpc", "grpcSettings": {"serviceName": "/e2e/svc/T|M", "multiMode": )" +
           std::string(multi ? "true" : "false") +
           R"(}, "security": "tls", "tlsSettings": {"serverName": "g.example.com", "disableSystemRoot": true,
        "certificates": [)" + tls::CertObject(root.cert_pem, "", R"("usage": "verify")") + "]}}";
  };
  // Each /start call installs an inbound, an outbound and a routing rule joining them by tag;
  // success is the exact OK reply.
  ASSERT_EQ(post(R"({"inboundConfig": {"tag": "gvin", "listen": "127.0.0.1", "port": )" + std::to_string(vless_port) +
                 R"(, "protocol": "vless", "settings": {"decryption": "none", "clients": [{"id": ")" + id +
                 R"("}]}, "streamSettings": )" + server_stream + R"(},
      "outboundConfig": {"tag": "gdirect", "protocol": "freedom"},
      "routeConfig": {"ruleTag": "gs", "inboundTag": ["gvin"], "outboundTag": "gdirect"}})"),
            R"({"code":0,"msg":"OK"})");
  // Each mode gets its own tags (tin/tout/tr or min/mout/mr) and its own tunnel port, all pointing
  // to the one VLESS inbound.
  for (bool multi : {false, true}) {
    const std::string tag = multi ? "m" : "t";
    const std::uint16_t port = multi ? multi_port : tunnel_port;
    ASSERT_EQ(post(R"({"inboundConfig": {"tag": ")" + tag + R"(in", "listen": "127.0.0.1", "port": )" +
                   std::to_string(port) + R"(, "protocol": "tunnel",
        "settings": {"address": "127.0.0.1", "port": )" + std::to_string(echo.port()) + R"(, "network": "tcp"}},
        "outboundConfig": {"tag": ")" + tag + R"(out", "protocol": "vless", "settings": {"address": "127.0.0.1",
          "port": )" + std::to_string(vless_port) + R"(, "id": ")" + id + R"(", "encryption": "none"},
          "streamSettings": )" + client_stream(multi) + R"(},
        "routeConfig": {"ruleTag": ")" + tag + R"(r", "inboundTag": [")" + tag + R"(in"], "outboundTag": ")" + tag +
                   R"(out"}})"),
              R"({"code":0,"msg":"OK"})");
  }
  // The default of 8 MiB becomes 8 << 20 = 8388608 bytes for each mode.
  std::uint64_t mib = 8;
  if (const char* env = std::getenv("ZIRN_GRPC_E2E_MIB")) mib = std::strtoull(env, nullptr, 10);
  // Several connections at once share the client's one gRPC connection.
  std::vector<std::thread> small;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    small.emplace_back([&] {
      if (EchoThrough(tunnel_port, 100000)) ++ok;
    });
  }
  for (auto& t : small) t.join();
  EXPECT_EQ(ok.load(), 4);
  // On failure, only the last 6000 characters of the client's output are shown.
  EXPECT_TRUE(EchoThrough(tunnel_port, mib << 20)) << "tun mode" << client.Stdout().substr(client.Stdout().size() > 6000 ? client.Stdout().size() - 6000 : 0);
  EXPECT_TRUE(EchoThrough(multi_port, mib << 20)) << "multi mode";
  // Stop returns the client's exit status; on failure the last 30000 characters of stderr are
  // shown.
  EXPECT_EQ(client.Stop(), 0) << client.Stderr().substr(client.Stderr().size() > 30000 ? client.Stderr().size() - 30000 : 0);
}

}  // namespace
}  // namespace ze::testing::grpc
