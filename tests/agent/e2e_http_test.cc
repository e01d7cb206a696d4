// The built program as an HTTP proxy: an HTTP inbound with Basic
// authentication and a direct outbound installed over the control API,
// curl through them (plain, tunnelled, kept alive), then removal.
#include <gtest/gtest.h>

#include "agent/client_process.h"
#include "agent/http_client.h"
#include "http/env.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using testing::ClientProcess;
using testing::HttpRequest;

// status stays -1 unless the command runs and reports an exit status.
struct CurlResult {
  int status = -1;
  std::string out;
};

// Runs curl silently with a 20-second cap and stderr discarded, so out holds only what curl writes
// to stdout.
CurlResult Curl(const std::string& args) {
  auto r = ze::testing::RunCommand("/usr/bin/curl -s --max-time 20 " + args + " 2>/dev/null");
  return {r.status, r.out};
}

TEST(HttpEndToEnd, InstallCurlThroughAndRemove) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  ze::testing::TempDir dir;
  ze::testing::Loop loop;
  ze::testing::Origin origin(loop);
  // The origin answers /e2e with a 4-byte body, so one successful fetch yields exactly "e2e!".
  origin.On("/e2e", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ne2e!"); });
  const int api = ze::testing::FreePort();
  const int port = ze::testing::FreePort();
  ClientProcess p({"-p", std::to_string(api)}, {}, dir.path().string());
  ASSERT_TRUE(p.WaitForOutput("Starting server")) << p.Stdout() << p.Stderr();

  // The password holds a colon. curl's -U splits at the first colon, so the inbound must accept
  // "s3:cret" as the whole password.
  const std::string start =
      R"({"inboundConfig":{"tag":"http-in","listen":"127.0.0.1","port":)" + std::to_string(port) +
      R"(,"protocol":"http","settings":{"accounts":[{"user":"alice","pass":"s3:cret"}]}},)"
      R"("outboundConfig":{"tag":"direct-out","protocol":"freedom"},)"
      R"("routeConfig":{"ruleTag":"http-rule","inboundTag":["http-in"],"outboundTag":"direct-out"}})";
  auto r = HttpRequest(api, "POST", "/start", start);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body, R"({"code":0,"msg":"OK"})");

  const std::string proxy = "-x http://127.0.0.1:" + std::to_string(port);
  const std::string url = origin.Url("/e2e");
  EXPECT_EQ(Curl(proxy + " -U alice:s3:cret " + url).out, "e2e!");
  // With -p, curl goes through a CONNECT tunnel instead of sending the request to the proxy.
  EXPECT_EQ(Curl("-p " + proxy + " -U alice:s3:cret " + url).out, "e2e!");
  // Two requests over one kept-alive proxy connection.
  EXPECT_EQ(Curl(proxy + " -U alice:s3:cret " + url + " " + url).out, "e2e!e2e!");
  // Without credentials the proxy answers 407 and the request never reaches the origin.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + proxy + " " + url).out, "407");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + proxy + " -U alice:wrong " + url).out, "407");
  // The three fetches above sent four requests: one plain, one tunnelled and two kept alive. The
  // two 407 attempts add none.
  EXPECT_EQ(origin.requests().size(), 4u);

  // Removing the path closes the inbound. The next curl then fails with a nonzero exit, and the
  // origin count stays at 4.
  r = HttpRequest(api, "POST", "/over", R"({"inboundTag":"http-in","outboundTag":"direct-out","routeTag":"http-rule"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":0,"msg":"OK"})");
  EXPECT_NE(Curl(proxy + " -U alice:s3:cret " + url).status, 0);
  EXPECT_EQ(origin.requests().size(), 4u);
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace agent
