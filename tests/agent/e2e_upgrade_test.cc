// The built client carrying traffic over the WebSocket and HTTP-upgrade
// transports, both ends installed over its API: SOCKS (or a tunnel) into a
// VLESS outbound over the transport, the VLESS inbound on the same
// transport, and out directly. The bulk size is ZIRN_UPGRADE_BULK_MIB
// (1024 for a gibibyte each way; small by default).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "agent/client_process.h"
#include "agent/http_client.h"
#include "agent/page_origin.h"
#include "listen/support.h"
#include "support/client_socket.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "support/tls_fixtures.h"

namespace agent {
namespace {

using testing::ClientProcess;
using testing::HttpRequest;

// The VLESS user id: the server inbound's client list and the outbound carry the same value, so
// they must match.
const char* const kId = "5783a3e7-e373-51cd-8642-c83782b807c5";

// Reads the size in MiB from the environment, with a default of 16; a value that doesn't parse, or
// 0, also gives 16. Shifting by 20 turns MiB into bytes: "1024" becomes 1024 << 20, one GiB.
std::uint64_t BulkBytes() {
  const char* mib = std::getenv("ZIRN_UPGRADE_BULK_MIB");
  std::uint64_t n = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 16;
  return (n == 0 ? 16 : n) << 20;
}

std::string Digest(const std::string& bytes) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// A block of pseudo-random bytes; a stream is the block repeated with its
// index mixed in, so that a lost or repeated block changes the digest.
class Streamer {
 public:
  // Fills a 64 KiB block eight bytes at a time with successive states of a 64-bit linear
  // congruential generator started from the seed, so each direction's seed gives a different
  // stream.
  explicit Streamer(std::uint64_t seed) : block_(1 << 16, '\0') {
    std::uint64_t s = seed;
    for (std::size_t i = 0; i + 8 <= block_.size(); i += 8) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      std::memcpy(block_.data() + i, &s, 8);
    }
  }
  // Copies the block and writes the index over its first 8 bytes, so block 0 and block 1 differ; a
  // dropped or repeated block then changes the SHA-256 at the far end.
  std::string Block(std::uint64_t index) const {
    std::string b = block_;
    std::memcpy(b.data(), &index, 8);
    return b;
  }

 private:
  std::string block_;
};

// What one side sent or received: a byte count and the SHA-256 of exactly those bytes.
struct Tally {
  std::uint64_t bytes = 0;
  std::string digest;
};

// An incremental SHA-256. The unique_ptr's deleter frees the context with EVP_MD_CTX_free, and
// Final should be called once.
class Sha {
 public:
  Sha() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::string Final() {
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Sends blocks until size bytes have gone out, cutting the last one short: for size 100000, block
// 0 is 65536 bytes and block 1 is cut to 34464. If a send fails, the loop stops and bytes stays
// below size, which the tests then catch. The hash covers only the bytes that were sent.
Tally Send(int fd, std::uint64_t seed, std::uint64_t size) {
  Streamer s(seed);
  Sha sha;
  Tally t;
  for (std::uint64_t i = 0; t.bytes < size; ++i) {
    std::string b = s.Block(i);
    b.resize(std::min<std::uint64_t>(b.size(), size - t.bytes));
    if (!ze::testing::SendAll(fd, b)) break;
    sha.Update(b.data(), b.size());
    t.bytes += b.size();
  }
  ::shutdown(fd, SHUT_WR);
  t.digest = sha.Final();
  return t;
}

// Reads until EOF or an error, which includes a receive timeout, and hashes every byte it gets.
Tally Receive(int fd) {
  Sha sha;
  Tally t;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    sha.Update(buf.data(), static_cast<std::size_t>(r));
    t.bytes += static_cast<std::uint64_t>(r);
  }
  t.digest = sha.Final();
  return t;
}

class UpgradeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = ze::testing::FreeTcpPort();
    client_ = std::make_unique<ClientProcess>(
        std::vector<std::string>{"-p", std::to_string(api_), "--logLevel", "warning", "--accessLog", "none"},
        std::map<std::string, std::string>{}, dir_.path().string());
    ASSERT_TRUE(client_->WaitForOutput("Starting server")) << client_->Stdout() << client_->Stderr();
  }
  void TearDown() override {
    if (client_) EXPECT_EQ(client_->Stop(), 0);
  }
  std::string Post(const std::string& body) { return HttpRequest(api_, "POST", "/start", body).body; }

  // The VLESS server over `stream` and a front inbound (SOCKS, or a
  // tunnel to `target`) whose traffic goes to it; returns the front port.
  std::uint16_t InstallPath(const std::string& name, const std::string& server_stream,
                            const std::string& client_stream, std::uint16_t tunnel_target = 0) {
    const std::uint16_t server = ze::testing::FreeTcpPort();
    const std::uint16_t front = ze::testing::FreeTcpPort();
    EXPECT_EQ(Post(R"({"inboundConfig": {"tag": ")" + name + R"(-vin", "listen": "127.0.0.1", "port": )" +
                   std::to_string(server) + R"(, "protocol": "vless",
        "settings": {"decryption": "none", "clients": [{"id": ")" + kId + R"("}]}, "streamSettings": )" +
                   server_stream + R"(},
        "outboundConfig": {"tag": ")" + name + R"(-direct", "protocol": "freedom"},
        "routeConfig": {"ruleTag": ")" + name + R"(-s", "inboundTag": [")" + name + R"(-vin"], "outboundTag": ")" +
                   name + R"(-direct"}})"),
              R"({"code":0,"msg":"OK"})");
    std::string front_inbound =
        tunnel_target == 0
            ? R"("protocol": "socks", "settings": {"auth": "noauth"})"
            : R"("protocol": "tunnel", "settings": {"address": "127.0.0.1", "port": )" +
                  std::to_string(tunnel_target) + R"(, "network": "tcp"})";
    EXPECT_EQ(Post(R"({"inboundConfig": {"tag": ")" + name + R"(-in", "listen": "127.0.0.1", "port": )" +
                   std::to_string(front) + ", " + front_inbound + R"(},
        "outboundConfig": {"tag": ")" + name + R"(-vout", "protocol": "vless", "settings": {"address": "127.0.0.1",
          "port": )" + std::to_string(server) + R"(, "id": ")" + kId + R"(", "encryption": "none"},
          "streamSettings": )" + client_stream + R"(},
        "routeConfig": {"ruleTag": ")" + name + R"(-c", "inboundTag": [")" + name + R"(-in"], "outboundTag": ")" +
                   name + R"(-vout"}})"),
              R"({"code":0,"msg":"OK"})");
    // Only the front port is checked for listening; the server inbound is installed by the first
    // call.
    EXPECT_TRUE(ze::testing::WaitListening({boost::asio::ip::address_v4::loopback(), front}));
    return front;
  }

  ze::testing::TempDir dir_;
  std::uint16_t api_ = 0;
  std::unique_ptr<ClientProcess> client_;
};

struct Variant {
  std::string name;
  std::string server;
  std::string client;
};

std::vector<Variant> Variants() {
  // Static, so the certificate is made once and shared across calls and tests.
  static const auto cert =
      ze::testing::tls::MakeCert({.common_name = "up.example.test", .dns_names = {"up.example.test"}});
  const std::string pem = ze::testing::tls::PemJSONLines(cert.cert_pem);
  const std::string key = ze::testing::tls::PemJSONLines(cert.key_pem);
  // Drops the transport JSON's closing brace, adds the security and tlsSettings keys, then closes
  // both objects: `{"network": ...}}` becomes `{"network": ...}, "security": "tls", ...}]}}`.
  auto tls_server = [&](std::string s) {
    return s.substr(0, s.size() - 1) + R"(, "security": "tls", "tlsSettings": {"certificates": [{"certificate": )" +
           pem + R"(, "key": )" + key + "}]}}";
  };
  // The client trusts only this self-signed certificate, since system roots are off, and asks for
  // the name the certificate carries.
  auto tls_client = [&](std::string s) {
    return s.substr(0, s.size() - 1) + R"(, "security": "tls", "tlsSettings": {"serverName": "up.example.test",
        "disableSystemRoot": true, "certificates": [{"usage": "verify", "certificate": )" +
           pem + "}]}}";
  };
  const std::string ws = R"({"network": "ws", "wsSettings": {"path": "/vless?ed=2048"}})";
  const std::string up = R"({"network": "httpupgrade", "httpupgradeSettings": {"path": "/up"}})";
  return {{"websocket", ws, ws},
          {"websocket-tls", tls_server(ws), tls_client(ws)},
          {"httpupgrade", up, up},
          {"httpupgrade-tls", tls_server(up), tls_client(up)}};
}

TEST_F(UpgradeE2E, CurlThroughSocksOverEachTransport) {
  if (!ze::testing::FindTool("curl")) GTEST_SKIP() << "curl missing";
  PageOrigin origin("hello over an upgrade\n");
  for (const auto& v : Variants()) {
    SCOPED_TRACE(v.name);
    const std::uint16_t socks = InstallPath(v.name, v.server, v.client);
    // Three separate curl runs per variant, each one a new connection through the installed path.
    for (int i = 0; i < 3; ++i) {
      auto out = ze::testing::RunShell("curl -sS --max-time 10 --socks5-hostname 127.0.0.1:" + std::to_string(socks) +
                                       " http://127.0.0.1:" + std::to_string(origin.port()) + "/");
      EXPECT_EQ(out.output, "hello over an upgrade\n");
    }
  }
}

TEST_F(UpgradeE2E, BulkBothWaysArrivesIntact) {
  const std::uint64_t size = BulkBytes();
  for (const auto& v : Variants()) {
    SCOPED_TRACE(v.name);
    std::uint16_t origin_port = 0;
    // ListenLoopback puts the chosen port into origin_port, which later becomes the tunnel target.
    const int listener = ze::testing::ListenLoopback(origin_port);
    Tally origin_sent, origin_received;
    std::thread origin([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      // A 60-second receive timeout makes a stalled stream end Receive instead of blocking the
      // join for ever.
      timeval tv{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      // The origin sends seed 2 while it receives, so both directions run at the same time.
      std::thread writer([&] { origin_sent = Send(fd, 2, size); });
      origin_received = Receive(fd);
      writer.join();
      ::close(fd);
    });
    // The path is installed after the origin is already listening, with its port as the tunnel
    // target.
    const std::uint16_t front = InstallPath(v.name, v.server, v.client, origin_port);
    ze::testing::ClientSocket c(AF_INET, SOCK_STREAM, 60);
    ASSERT_TRUE(c.ConnectLoopback(front));
    Tally sent;
    // The client sends seed 1 on its own thread while this thread reads the origin's stream.
    std::thread writer([&] { sent = Send(c.fd(), 1, size); });
    const Tally received = Receive(c.fd());
    writer.join();
    ::shutdown(listener, SHUT_RDWR);
    origin.join();
    ::close(listener);
    EXPECT_EQ(sent.bytes, size);
    EXPECT_EQ(origin_received.bytes, size);
    // Each direction is checked by both count and digest against what the other end sent.
    EXPECT_TRUE(origin_received.digest == sent.digest) << "the client's stream arrived changed";
    EXPECT_EQ(received.bytes, size);
    EXPECT_TRUE(received.digest == origin_sent.digest) << "the origin's stream arrived changed";
  }
}

}  // namespace
}  // namespace agent
