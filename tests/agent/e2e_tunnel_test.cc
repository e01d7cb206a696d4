// The built client with tunnel inbounds installed through its control API:
// bytes to a local echo server through the direct outbound, and dig through
// the DNS outbound with dnsmasq as its upstream.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/client_process.h"
#include "agent/http_client.h"
#include "proxyman/env.h"
#include "support/temp_dir.h"
#include "tunnel/peers.h"

namespace agent {
namespace {

using testing::ClientProcess;
using testing::HttpRequest;

class E2ETunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a new client on a free API port, started in SetUp and stopped in TearDown.
    api_port_ = ze::testing::FreePort();
    client_ = std::make_unique<ClientProcess>(std::vector<std::string>{"-p", std::to_string(api_port_)},
                                              std::map<std::string, std::string>{}, dir_.path().string());
    ASSERT_TRUE(client_->WaitForOutput("Starting server")) << client_->Stdout() << client_->Stderr();
  }
  void TearDown() override {
    if (client_) {
      EXPECT_EQ(client_->Stop(), 0);
    }
  }

  // Returns only the reply body, so callers compare it with the success JSON.
  std::string Post(const std::string& path, const std::string& body) {
    return HttpRequest(api_port_, "POST", path, body).body;
  }

  ze::testing::TempDir dir_;
  int api_port_ = 0;
  std::unique_ptr<ClientProcess> client_;
};

TEST_F(E2ETunnel, TcpThroughTunnelAndDirectOutbound) {
  ze::testing::ThreadedTcpEcho echo;
  const std::uint16_t port = ze::testing::FreePort();
  const std::string start = R"({"inboundConfig": {"tag": "in", "listen": "127.0.0.1", "port": )" +
                            std::to_string(port) +
                            R"(, "protocol": "tunnel", "settings": {"address": "127.0.0.1", "port": )" +
                            std::to_string(echo.port()) + R"(}},
      "outboundConfig": {"tag": "out", "protocol": "freedom"},
      "routeConfig": {"ruleTag": "r", "inboundTag": ["in"], "outboundTag": "out"}})";
  ASSERT_EQ(Post("/start", start), R"({"code":0,"msg":"OK"})");
  {
    ze::testing::ClientSocket c(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(c.ConnectLoopback(port));
    // 70000 bytes is more than 65536, so the relay has to carry the payload in more than one read.
    const std::string payload(70000, 'q');
    ASSERT_TRUE(c.Send("hello " + payload));
    // 6 is the length of "hello ", so exactly the whole payload is read back.
    EXPECT_EQ(c.Receive(6 + payload.size()), "hello " + payload);
  }
  // The echo server must have seen exactly one connection: the single one the tunnel opened for
  // this client.
  EXPECT_EQ(echo.accepted(), 1);
  ASSERT_EQ(Post("/over", R"({"inboundTag": "in", "outboundTag": "out", "routeTag": "r"})"), R"({"code":0,"msg":"OK"})");
  // Removed: the port no longer takes connections.
  ze::testing::ClientSocket gone(AF_INET, SOCK_STREAM);
  // After removal, a fresh connect to the old port must fail.
  EXPECT_FALSE(gone.ConnectLoopback(port));
}

TEST_F(E2ETunnel, DigThroughTunnelAndDnsOutbound) {
  if (!std::filesystem::exists(ze::testing::kDig)) GTEST_SKIP() << "dig (dnsutils) is not installed";
  if (!std::filesystem::exists(ze::testing::kDnsmasq)) GTEST_SKIP() << "dnsmasq is not installed";
  // dnsmasq is given an MX record for example.test. Querying it directly first shows the upstream
  // works before anything goes through the client.
  ze::testing::Dnsmasq upstream({"--mx-host=example.test,mail.example.test,10"});
  ASSERT_TRUE(upstream.started());
  ASSERT_TRUE(ze::testing::DigAnswers(upstream.port(), "example.test", "MX"));

  // Free for both TCP and UDP, because the inbound listens on "tcp,udp" and dig is run over both.
  const std::uint16_t port = ze::testing::FreeTcpAndUdpPort();
  const std::string start = R"({"inboundConfig": {"tag": "dns-in", "listen": "127.0.0.1", "port": )" +
                            std::to_string(port) +
                            R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" +
                            std::to_string(upstream.port()) + R"(, "network": "tcp,udp"}},
      "outboundConfig": {"tag": "dns-out", "protocol": "dns", "settings": {"nonIPQuery": "skip"}},
      "routeConfig": {"ruleTag": "dns-r", "inboundTag": ["dns-in"], "outboundTag": "dns-out"}})";
  ASSERT_EQ(Post("/start", start), R"({"code":0,"msg":"OK"})");
  // Each query runs first over UDP and then over TCP; SCOPED_TRACE labels failures with the
  // transport.
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    std::string out = ze::testing::Dig(port, "localhost", "A", tcp);
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("127.0.0.1"), std::string::npos) << out;
    out = ze::testing::Dig(port, "example.test", "MX", tcp);
    // dig separates the record type from the priority with a tab, so the expected text holds "\t".
    EXPECT_NE(out.find("MX\t10 mail.example.test."), std::string::npos) << out;
  }
  ASSERT_EQ(Post("/over", R"({"inboundTag": "dns-in", "outboundTag": "dns-out", "routeTag": "dns-r"})"),
            R"({"code":0,"msg":"OK"})");
}

}  // namespace
}  // namespace agent
