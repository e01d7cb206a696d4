// The built client with TLS inbounds and outbounds installed through its
// control API, driven by curl and openssl.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "agent/client_process.h"
#include "agent/http_client.h"
#include "agent/page_origin.h"
#include "listen/support.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "support/tls_fixtures.h"

namespace agent {
namespace {

using ze::testing::tls::PemJSONLines;

using testing::ClientProcess;
using testing::HttpRequest;
using ze::testing::tls::Cert;
using ze::testing::tls::MakeCert;
using ze::testing::tls::WriteFile;

// Only the output is kept; the untrusted-certificate check depends on it carrying curl's error
// text.
std::string Shell(const std::string& cmd) { return ze::testing::RunShell(cmd).output; }

class E2ETLS : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ze::testing::FindTool("curl")) GTEST_SKIP() << "curl missing";
    api_port_ = ze::testing::FreeTcpPort();
    client_ = std::make_unique<ClientProcess>(std::vector<std::string>{"-p", std::to_string(api_port_)},
                                              std::map<std::string, std::string>{}, dir_.path().string());
    ASSERT_TRUE(client_->WaitForOutput("Starting server")) << client_->Stdout() << client_->Stderr();
    // root_ already exists when the fixture is built, so its PEM can be written to the CA file
    // that curl trusts.
    ca_file_ = WriteFile(dir_.path(), "root.pem", root_.cert_pem);
  }
  void TearDown() override {
    if (client_) {
      EXPECT_EQ(client_->Stop(), 0);
    }
  }
  std::string Post(const std::string& path, const std::string& body) {
    return HttpRequest(api_port_, "POST", path, body).body;
  }
  // Builds a streamSettings fragment with a single certificate and key. `extra` goes inside
  // tlsSettings right after the certificates array, so it must begin with a comma, for example `,
  // "alpn": ["http/1.1"]`.
  std::string ServerTLS(const Cert& leaf, const std::string& extra = "") const {
    return R"("streamSettings": {"security": "tls", "tlsSettings": {"certificates": [{"certificate": )" +
           PemJSONLines(leaf.cert_pem) + R"(, "key": )" + PemJSONLines(leaf.key_pem) + "}]" + extra + "}}";
  }

  ze::testing::TempDir dir_;
  int api_port_ = 0;
  std::unique_ptr<ClientProcess> client_;
  // A CA certificate that signs every leaf in these tests; a leaf passes &root_ to MakeCert to be
  // issued by it.
  Cert root_ = MakeCert({.common_name = "E2E Root", .is_ca = true});
  std::string ca_file_;
};

TEST_F(E2ETLS, CurlThroughATLSTunnelInbound) {
  PageOrigin origin;
  // A leaf signed by root_ for a.example.com, the name curl asks for below.
  Cert leaf = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}}, &root_);
  const std::uint16_t port = ze::testing::FreeTcpPort();
  const std::string start = R"({"inboundConfig": {"tag": "in", "listen": "127.0.0.1", "port": )" +
                            std::to_string(port) +
                            R"(, "protocol": "tunnel", "settings": {"address": "127.0.0.1", "port": )" +
                            std::to_string(origin.port()) + "}, " + ServerTLS(leaf, R"(, "alpn": ["http/1.1"])") +
                            R"(},
      "outboundConfig": {"tag": "out", "protocol": "freedom"},
      "routeConfig": {"ruleTag": "r", "inboundTag": ["in"], "outboundTag": "out"}})";
  ASSERT_EQ(Post("/start", start), R"({"code":0,"msg":"OK"})");
  const std::string url = "https://a.example.com:" + std::to_string(port) + "/";
  std::string out = Shell("curl -sS --max-time 10 --cacert " + ca_file_ + " --resolve a.example.com:" +
                          std::to_string(port) + ":127.0.0.1 " + url);
  EXPECT_EQ(out, "hello over tls\n");
  // A client that does not trust the certificate gets no page.
  std::string untrusted = Shell("curl -sS --max-time 10 --resolve a.example.com:" + std::to_string(port) +
                                ":127.0.0.1 " + url);
  // Without --cacert curl can't verify the leaf, so it fails and its error text mentions the
  // certificate.
  EXPECT_NE(untrusted.find("certificate"), std::string::npos) << untrusted;
}

// A transparent tunnel that terminates TLS goes where the client's server
// name says, and the direct outbound opens TLS again to that name,
// verifying it, with the client's protocol.
TEST_F(E2ETLS, TransparentTunnelFollowsTheServerNameAndReencrypts) {
  auto openssl = ze::testing::FindTool("openssl");
  if (!openssl) GTEST_SKIP() << "openssl missing";
  Cert leaf = MakeCert({.common_name = "localhost", .dns_names = {"localhost"}}, &root_);
  auto cert = WriteFile(dir_.path(), "origin.pem", leaf.cert_pem);
  auto key = WriteFile(dir_.path(), "origin.key", leaf.key_pem);
  const std::uint16_t origin_port = ze::testing::FreeTcpPort();
  // s_server with -www answers each request with a status page that names s_server. It offers h2
  // and http/1.1 and presents a localhost certificate signed by root_.
  ze::testing::Child origin({*openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(origin_port), "-cert",
                             cert, "-key", key, "-www", "-alpn", "h2,http/1.1", "-quiet"});
  ASSERT_TRUE(ze::testing::WaitListening(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), origin_port)));

  const std::uint16_t port = ze::testing::FreeTcpPort();
  // The tunnel has a port but no address, with followRedirect on. The outbound trusts only root_,
  // because system roots are off and the root is the one verify certificate, so the second TLS hop
  // checks the origin's leaf against the test CA.
  const std::string start =
      R"({"inboundConfig": {"tag": "in", "listen": "127.0.0.1", "port": )" + std::to_string(port) +
      R"(, "protocol": "tunnel", "settings": {"port": )" + std::to_string(origin_port) +
      R"(, "followRedirect": true}, )" + ServerTLS(leaf) + R"(},
      "outboundConfig": {"tag": "out", "protocol": "freedom", "streamSettings": {"security": "tls",
          "tlsSettings": {"serverName": "fromMitm", "alpn": ["fromMitm"], "disableSystemRoot": true,
          "certificates": [{"usage": "verify", "certificate": )" +
      PemJSONLines(root_.cert_pem) + R"(}]}}},
      "routeConfig": {"ruleTag": "r", "inboundTag": ["in"], "outboundTag": "out"}})";
  ASSERT_EQ(Post("/start", start), R"({"code":0,"msg":"OK"})");
  // curl asks for localhost, which is both the inbound leaf's name and the origin's, and is
  // limited to HTTP/1.1.
  std::string out = Shell("curl -sS --http1.1 --max-time 10 --cacert " + ca_file_ + " https://localhost:" +
                          std::to_string(port) + "/");
  // The origin's status page, reached through two TLS hops.
  EXPECT_NE(out.find("s_server"), std::string::npos) << out.substr(0, 600);
}

}  // namespace
}  // namespace agent
