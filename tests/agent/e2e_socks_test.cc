// The built program as a SOCKS proxy: a SOCKS inbound and a direct outbound
// installed over the control API, curl through them, then removal.
#include <gtest/gtest.h>

#include "agent/client_process.h"
#include "agent/http_client.h"
#include "socks/env.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using testing::ClientProcess;
using testing::HttpRequest;

TEST(SocksEndToEnd, InstallCurlThroughAndRemove) {
  if (!ze::testing::HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  ze::testing::TempDir dir;
  ze::testing::HttpOrigin origin;
  const int api = ze::testing::FreePort();
  const int socks = ze::testing::FreePort();
  // The client is started with its API on a free port, and the test waits for its ready line
  // before installing anything.
  ClientProcess p({"-p", std::to_string(api)}, {}, dir.path().string());
  ASSERT_TRUE(p.WaitForOutput("Starting server")) << p.Stdout() << p.Stderr();

  // A SOCKS inbound that requires a username and password, with a single account, routed to a
  // direct outbound.
  const std::string start =
      R"({"inboundConfig":{"tag":"socks-in","listen":"127.0.0.1","port":)" + std::to_string(socks) +
      R"(,"protocol":"socks","settings":{"auth":"password","accounts":[{"user":"alice","pass":"s3cret"}]}},)"
      R"("outboundConfig":{"tag":"direct-out","protocol":"freedom"},)"
      R"("routeConfig":{"ruleTag":"socks-rule","inboundTag":["socks-in"],"outboundTag":"direct-out"}})";
  auto r = HttpRequest(api, "POST", "/start", start);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body, R"({"code":0,"msg":"OK"})");

  const std::string proxy = "127.0.0.1:" + std::to_string(socks);
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port());
  // --socks5 resolves the host in curl and sends an address, while --socks5-hostname sends the
  // name to the proxy, so both kinds of request are covered.
  for (const char* flag : {"--socks5", "--socks5-hostname"}) {
    auto got = ze::testing::Curl(std::string(flag) + " " + proxy + " -U alice:s3cret", url + "/e2e");
    EXPECT_EQ(got.out, ze::testing::HttpOrigin::BodyFor("/e2e")) << flag;
  }
  // A wrong password must make curl fail with a nonzero status.
  auto refused = ze::testing::Curl("--socks5 " + proxy + " -U alice:wrong", url + "/refused");
  EXPECT_NE(refused.status, 0) << refused.out;

  // /over removes the inbound, outbound and route named by these three tags.
  r = HttpRequest(api, "POST", "/over",
                  R"({"inboundTag":"socks-in","outboundTag":"direct-out","routeTag":"socks-rule"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":0,"msg":"OK"})");
  // Removal closes the listener on its worker, a moment after the answer.
  EXPECT_TRUE(ze::testing::Eventually([&] {
    // A fresh probe connects on each try, and the check passes once the connect fails.
    ze::testing::LoopbackClient probe(static_cast<std::uint16_t>(socks));
    return !probe.connected();
  }));
  auto gone = ze::testing::Curl("--socks5 " + proxy + " -U alice:s3cret", url + "/gone");
  EXPECT_NE(gone.status, 0) << gone.out;
  // Only the two good fetches in the loop reach the origin; the refused request and the one after
  // removal never do.
  EXPECT_EQ(origin.requests().size(), 2u);
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace agent
