// The built client carrying curl's requests through VMess: a SOCKS inbound
// into a VMess outbound, and the VMess inbound that serves it, both
// installed through the control API.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "agent/client_process.h"
#include "agent/http_client.h"
#include "agent/page_origin.h"
#include "listen/support.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using testing::ClientProcess;
using testing::HttpRequest;

// Both paths are installed before curl runs. The SOCKS path's VMess outbound points at the port on
// which the first install's VMess inbound listens.
TEST(E2EVMess, CurlThroughSocksIntoVMessAndOut) {
  // Skips rather than fails on hosts without curl, since every request below goes through the curl
  // binary.
  if (!ze::testing::FindTool("curl")) GTEST_SKIP() << "curl missing";
  ze::testing::TempDir dir;
  const int api_port = ze::testing::FreeTcpPort();
  // Launches the client with its control API on a free port and the temp dir as its working
  // directory.
  ClientProcess client({"-p", std::to_string(api_port)}, {}, dir.path().string());
  ASSERT_TRUE(client.WaitForOutput("Starting server")) << client.Stdout() << client.Stderr();
  // Each call posts one JSON body to /start and returns only the response body, which is then
  // compared byte for byte with the success answer.
  auto post = [api_port](const std::string& body) { return HttpRequest(api_port, "POST", "/start", body).body; };

  PageOrigin origin("hello over vmess\n");
  const std::uint16_t vmess_port = ze::testing::FreeTcpPort();
  const std::uint16_t socks_port = ze::testing::FreeTcpPort();
  // The same id appears in the inbound's client list and in the outbound, which lets the server
  // accept the client's requests.
  const std::string id = "27848739-7e62-4138-9fd3-098a63964b6b";
  // First path: the VMess inbound "vin" on vmess_port, routed by rule "rv" to the freedom outbound
  // "direct", which reaches the real destination.
  ASSERT_EQ(post(R"({"inboundConfig": {"tag": "vin", "listen": "127.0.0.1", "port": )" + std::to_string(vmess_port) +
                 R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" + id + R"(", "email": "e2e@example.com"}]}},
      "outboundConfig": {"tag": "direct", "protocol": "freedom"},
      "routeConfig": {"ruleTag": "rv", "inboundTag": ["vin"], "outboundTag": "direct"}})"),
            R"({"code":0,"msg":"OK"})");
  // Second path: the SOCKS inbound "sin" with no authentication, routed by rule "rs" to the VMess
  // outbound "vout", which targets vmess_port with chacha20-poly1305.
  ASSERT_EQ(post(R"({"inboundConfig": {"tag": "sin", "listen": "127.0.0.1", "port": )" + std::to_string(socks_port) +
                 R"(, "protocol": "socks", "settings": {"auth": "noauth"}},
      "outboundConfig": {"tag": "vout", "protocol": "vmess", "settings": {"address": "127.0.0.1", "port": )" +
                 std::to_string(vmess_port) + R"(, "id": ")" + id + R"(", "security": "chacha20-poly1305"}},
      "routeConfig": {"ruleTag": "rs", "inboundTag": ["sin"], "outboundTag": "vout"}})"),
            R"({"code":0,"msg":"OK"})");
  // Three rounds check that the path carries more than the first connection.
  for (int i = 0; i < 3; ++i) {
    // --socks5-hostname hands the destination to the SOCKS inbound unresolved, and the origin
    // answers with the page given above.
    auto out = ze::testing::RunShell("curl -sS --max-time 10 --socks5-hostname 127.0.0.1:" + std::to_string(socks_port) +
                                     " http://127.0.0.1:" + std::to_string(origin.port()) + "/");
    EXPECT_EQ(out.output, "hello over vmess\n");
  }
  // Exit status 0 on stop shows the client shut down without error after carrying traffic.
  EXPECT_EQ(client.Stop(), 0);
}

}  // namespace
}  // namespace agent
