// A gibibyte each way through the built client, through a SOCKS inbound and
// through a tunnel inbound to the direct outbound, checked by digest: the
// relay must neither lose, repeat nor reorder a byte of a long transfer.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "agent/client_process.h"
#include "agent/http_client.h"
#include "support/client_socket.h"
#include "support/temp_dir.h"
#include "support/tls_fixtures.h"
#include "tcp/support.h"

namespace agent {
namespace {

using ze::testing::tls::PemJSONLines;

using testing::ClientProcess;
using testing::HttpRequest;

// One GiB is 2^30 bytes, which is 16,384 chunks of 64 KiB.
constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
constexpr std::size_t kChunk = 64 * 1024;

// bytes counts what actually moved, and digest is the SHA-256 of exactly those bytes.
struct Tally {
  std::uint64_t bytes = 0;
  std::string digest;
};

// Wraps one OpenSSL digest context, freed by EVP_MD_CTX_free. Final returns the raw 32-byte
// digest, not hex, and ends the context's use.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::string Final() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Sends `size` bytes of a splitmix64 stream from `seed`, then ends the
// sending direction; the tally is of what went out.
Tally SendStream(int fd, std::uint64_t seed, std::uint64_t size) {
  Sha256 sha;
  Tally t;
  std::string chunk(kChunk, '\0');
  std::uint64_t state = seed;
  while (t.bytes < size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - t.bytes));
    // Each step advances the state by a fixed odd constant, then mixes it with shifts and
    // multiplies. The result is 8 pseudo-random bytes, and the same seed gives the same stream
    // every time.
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      std::memcpy(chunk.data() + i, &z, 8);
    }
    std::size_t off = 0;
    while (off < n) {
      // MSG_NOSIGNAL makes a closed peer show up as an error return instead of a SIGPIPE that
      // would end the test process.
      const ssize_t w = ::send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    // Only the bytes actually sent go into the digest, so after a short send the tally still
    // describes what the far side could have received.
    sha.Update(chunk.data(), off);
    t.bytes += off;
    if (off < n) break;
  }
  ::shutdown(fd, SHUT_WR);
  t.digest = sha.Final();
  return t;
}

// Everything until the end of the stream (or an error or the time-out).
Tally ReceiveStream(int fd) {
  Sha256 sha;
  Tally t;
  std::string buf(kChunk, '\0');
  for (;;) {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    // The end of the stream, a socket error and the SO_RCVTIMEO time-out all end the loop, so a
    // stalled relay gives a short tally instead of a hang.
    if (r <= 0) break;
    sha.Update(buf.data(), static_cast<std::size_t>(r));
    t.bytes += static_cast<std::uint64_t>(r);
  }
  t.digest = sha.Final();
  return t;
}

// Accepts one connection and runs both directions at once: it sends its
// own stream and takes in the client's until each ends.
class StreamOrigin {
 public:
  // port_ is declared before listener_, so its initializer has run by the time ListenLoopback
  // receives it.
  StreamOrigin() : listener_(ze::testing::ListenLoopback(port_)) {
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      // Sending runs on its own thread while this one receives. If both sides only sent, their
      // socket buffers would fill and the transfer would stall. Seed 2 differs from the client's
      // seed 1, so a stream echoed back would not match.
      std::thread writer([&] { sent_ = SendStream(fd, 2, kSize); });
      received_ = ReceiveStream(fd);
      writer.join();
      ::close(fd);
    });
  }
  // Shutting the listener down makes an accept that is still waiting return, so the join cannot
  // hang when no client ever connected.
  ~StreamOrigin() {
    ::shutdown(listener_, SHUT_RDWR);
    Wait();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Valid once the destructor ran or `Wait` returned.
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }
  const Tally& sent() const { return sent_; }
  const Tally& received() const { return received_; }

 private:
  std::uint16_t port_ = 0;
  int listener_;
  Tally sent_, received_;
  std::thread thread_;
};

class LargeTransfer : public ::testing::Test {
 protected:
  // The client runs with access logging set to none and the log level at warning.
  void SetUp() override {
    api_ = ze::testing::FreePort();
    client_ = std::make_unique<ClientProcess>(std::vector<std::string>{"-p", std::to_string(api_), "--logLevel",
                                                                       "warning", "--accessLog", "none"},
                                              std::map<std::string, std::string>{}, dir_.path().string());
    ASSERT_TRUE(client_->WaitForOutput("Starting server")) << client_->Stdout() << client_->Stderr();
  }
  void TearDown() override {
    if (client_) {
      EXPECT_EQ(client_->Stop(), 0);
    }
  }

  // The inbound must carry the tag "in", because the route names that tag.
  void Install(const std::string& inbound) {
    const std::string start = R"({"inboundConfig": )" + inbound + R"(,
        "outboundConfig": {"tag": "out", "protocol": "freedom"},
        "routeConfig": {"ruleTag": "r", "inboundTag": ["in"], "outboundTag": "out"}})";
    ASSERT_EQ(HttpRequest(api_, "POST", "/start", start).body, R"({"code":0,"msg":"OK"})");
  }

  // Both directions over `c`, already through to `origin`.
  static void ExpectIntact(ze::testing::ClientSocket& c, StreamOrigin& origin) {
    // A 60-second receive time-out ends ReceiveStream if the relay stalls. The size and digest
    // checks then fail instead of the test hanging.
    timeval tv{60, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    Tally sent;
    std::thread writer([&] { sent = SendStream(c.fd(), 1, kSize); });
    const Tally received = ReceiveStream(c.fd());
    writer.join();
    // The origin's tallies are complete only after its thread has been joined.
    origin.Wait();
    EXPECT_EQ(sent.bytes, kSize);
    EXPECT_EQ(origin.received().bytes, kSize);
    // The digests are raw bytes, so they are compared inside EXPECT_TRUE instead of being printed
    // by EXPECT_EQ.
    EXPECT_TRUE(origin.received().digest == sent.digest) << "the client's stream arrived changed";
    EXPECT_EQ(origin.sent().bytes, kSize);
    EXPECT_EQ(received.bytes, kSize);
    EXPECT_TRUE(received.digest == origin.sent().digest) << "the origin's stream arrived changed";
  }

  ze::testing::TempDir dir_;
  std::uint16_t api_ = 0;
  std::unique_ptr<ClientProcess> client_;
};

TEST_F(LargeTransfer, ThroughSocks) {
  StreamOrigin origin;
  const std::uint16_t port = ze::testing::FreePort();
  Install(R"({"tag": "in", "listen": "127.0.0.1", "port": )" + std::to_string(port) +
          R"(, "protocol": "socks", "settings": {}})");
  ze::testing::ClientSocket c(AF_INET, SOCK_STREAM, 10);
  ASSERT_TRUE(c.ConnectLoopback(port));
  ASSERT_TRUE(c.Send(std::string("\x05\x01\x00", 3)));
  ASSERT_EQ(c.Receive(2), std::string("\x05\x00", 2));
  std::string connect("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  connect += static_cast<char>(origin.port() >> 8);
  connect += static_cast<char>(origin.port() & 0xff);
  ASSERT_TRUE(c.Send(connect));
  // An IPv4 reply is 10 bytes, and its second byte is 0 when the CONNECT succeeded.
  const std::string reply = c.Receive(10);
  ASSERT_EQ(reply.size(), 10u);
  ASSERT_EQ(reply[1], 0) << "CONNECT refused";
  ExpectIntact(c, origin);
}

TEST_F(LargeTransfer, ThroughTunnel) {
  StreamOrigin origin;
  const std::uint16_t port = ze::testing::FreePort();
  Install(R"({"tag": "in", "listen": "127.0.0.1", "port": )" + std::to_string(port) +
          R"(, "protocol": "tunnel", "settings": {"address": "127.0.0.1", "port": )" +
          std::to_string(origin.port()) + "}}");
  ze::testing::ClientSocket c(AF_INET, SOCK_STREAM, 10);
  ASSERT_TRUE(c.ConnectLoopback(port));
  // A tunnel inbound forwards to a fixed address, so no handshake comes before the data.
  ExpectIntact(c, origin);
}

// Through our TLS client and our TLS server: a plain tunnel whose direct
// outbound dials a second tunnel over TLS, which goes to the origin.
TEST_F(LargeTransfer, ThroughTLS) {
  using ze::testing::tls::MakeCert;
  // Data goes from the entry tunnel through the TLS-dialing freedom outbound to the TLS tunnel
  // inbound, then on to the origin. The outbound trusts only the generated root and sends the
  // leaf's DNS name, because system roots are disabled.
  StreamOrigin origin;
  auto root = MakeCert({.common_name = "Transfer Root", .is_ca = true});
  auto leaf = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}}, &root);
  const std::uint16_t entry = ze::testing::FreePort();
  const std::uint16_t secured = ze::testing::FreePort();
  const std::string server = R"({"inboundConfig": {"tag": "tls-in", "listen": "127.0.0.1", "port": )" +
                             std::to_string(secured) +
                             R"(, "protocol": "tunnel", "settings": {"address": "127.0.0.1", "port": )" +
                             std::to_string(origin.port()) +
                             R"(}, "streamSettings": {"security": "tls", "tlsSettings": {"certificates": [{"certificate": )" +
                             PemJSONLines(leaf.cert_pem) + R"(, "key": )" + PemJSONLines(leaf.key_pem) + R"(}]}}},
      "outboundConfig": {"tag": "out", "protocol": "freedom"},
      "routeConfig": {"ruleTag": "r", "inboundTag": ["tls-in"], "outboundTag": "out"}})";
  ASSERT_EQ(HttpRequest(api_, "POST", "/start", server).body, R"({"code":0,"msg":"OK"})");
  const std::string client = R"({"inboundConfig": {"tag": "in", "listen": "127.0.0.1", "port": )" +
                             std::to_string(entry) +
                             R"(, "protocol": "tunnel", "settings": {"address": "127.0.0.1", "port": )" +
                             std::to_string(secured) + R"(}},
      "outboundConfig": {"tag": "tls-out", "protocol": "freedom", "streamSettings": {"security": "tls",
          "tlsSettings": {"serverName": "a.example.com", "disableSystemRoot": true,
          "certificates": [{"usage": "verify", "certificate": )" +
                             PemJSONLines(root.cert_pem) + R"(}]}}},
      "routeConfig": {"ruleTag": "r2", "inboundTag": ["in"], "outboundTag": "tls-out"}})";
  ASSERT_EQ(HttpRequest(api_, "POST", "/start", client).body, R"({"code":0,"msg":"OK"})");
  ze::testing::ClientSocket c(AF_INET, SOCK_STREAM, 10);
  ASSERT_TRUE(c.ConnectLoopback(entry));
  ExpectIntact(c, origin);
}

}  // namespace
}  // namespace agent
