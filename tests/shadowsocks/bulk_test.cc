// Bulk transfers through our client and server, both directions at once,
// for a classic and a 2022 method: every byte arrives, in order, compared
// by digest. ZIRN_SS_BULK_MIB sets the size each way (1024 for the full
// gigabyte; a few MiB by default, so that an ordinary run stays short).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "listen/support.h"
#include "support/client_socket.h"
#include "tunnel/peers.h"

namespace ze::testing {
namespace {

std::uint64_t BulkBytes() {
  const char* mib = std::getenv("ZIRN_SS_BULK_MIB");
  const std::uint64_t n = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 0;
  return (n == 0 ? 8 : n) << 20;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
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

// Pseudo-random blocks, each stamped with its index: a lost, repeated or
// reordered block changes the digest.
std::string Block(std::uint64_t index) {
  std::string b(1 << 16, '\0');
  std::uint64_t s = index * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    std::memcpy(b.data() + i, &s, 8);
  }
  std::memcpy(b.data(), &index, 8);
  return b;
}

struct Case {
  const char* name;
  const char* method;
  const char* password;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ShadowsocksBulk : public ::testing::TestWithParam<Case> {};

// Through an echo: what goes up comes back down, so each direction carries
// the whole size while the other is busy too.
TEST_P(ShadowsocksBulk, BothDirectionsArriveIntact) {
  const Case& k = GetParam();
  ThreadedTcpEcho echo;
  const std::uint16_t server_port = FreeTcpAndUdpPort();
  const std::uint16_t tunnel_port = FreeTcpAndUdpPort();
  Engine server(R"({"log": {"loglevel": "error"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
                std::to_string(server_port) + R"(, "protocol": "shadowsocks", "settings": {"method": ")" + k.method +
                R"(", "password": ")" + k.password + R"("}}], "outbounds": [{"protocol": "freedom"}]})");
  ASSERT_TRUE(server.ok()) << server.error();
  Engine client(R"({"log": {"loglevel": "error"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
                std::to_string(tunnel_port) +
                R"(, "protocol": "tunnel", "settings": {"address": "127.0.0.1", "port": )" +
                std::to_string(echo.port()) +
                R"(}}], "outbounds": [{"protocol": "shadowsocks", "settings": {"address": "127.0.0.1", "port": )" +
                std::to_string(server_port) + R"(, "method": ")" + k.method + R"(", "password": ")" + k.password +
                R"("}}]})");
  ASSERT_TRUE(client.ok()) << client.error();

  LoopbackClient c(tunnel_port);
  ASSERT_TRUE(c.connected());
  const std::uint64_t total = BulkBytes();
  const std::uint64_t blocks = total >> 16;
  std::string sent_digest;
  std::thread sender([&] {
    Sha256 sha;
    for (std::uint64_t i = 0; i < blocks; ++i) {
      const std::string b = Block(i);
      sha.Update(b.data(), b.size());
      if (!c.Send(b)) break;
    }
    sent_digest = sha.Final();
  });
  Sha256 sha;
  std::uint64_t got = 0;
  while (got < total) {
    const std::string part = c.Receive(std::min<std::uint64_t>(total - got, 1 << 16));
    if (part.empty()) break;
    sha.Update(part.data(), part.size());
    got += part.size();
  }
  sender.join();
  EXPECT_EQ(got, total);
  EXPECT_TRUE(sha.Final() == sent_digest) << "the bytes that came back differ from those sent";
}

INSTANTIATE_TEST_SUITE_P(
    Methods, ShadowsocksBulk,
    ::testing::Values(Case{"ChaCha20", "chacha20-ietf-poly1305", "bulk password"},
                      Case{"Aes128Gcm2022", "2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ze::testing
