/*
 * Checks the JSON configuration layer of the WebSocket and HTTP-upgrade transports and the
 * browser-header helpers the WebSocket client uses. SplitEarlyData takes the "ed" parameter out of
 * a path's query. Decoded configs are built into protobuf messages, and the fields, the
 * host-header rules and the errors those messages carry are checked. A registry test confirms that
 * each transport name creates the message type of the same name. The last two tests cover
 * ChromeMajorVersionAt's timeline, BrandList and how TryDefaultHeadersWith picks a header set from
 * the configured User-Agent. No state is shared between tests, apart from a log capture inside one
 * of them.
 */
#include <gtest/gtest.h>

#include <string>

#include "infra/conf/decode.h"
#include "infra/conf/handlers.h"
#include "support/log_capture.h"
#include "transport/internet/browser_headers.h"
#include "transport/internet/httpupgrade/config.h"
#include "transport/internet/internet.h"
#include "transport/internet/websocket/config.h"
#include "zirn/transport/internet/httpupgrade/config.pb.h"
#include "zirn/transport/internet/websocket/config.pb.h"

namespace ze {
namespace {

namespace wspb = ::zirn::transport::internet::websocket;
namespace hupb = ::zirn::transport::internet::httpupgrade;

// Each case runs a path through SplitEarlyData and compares the rewritten path and the early-data
// size. For example, "/ws?ed=2048&x=1" loses its ed parameter, 2048 becomes ed, and the query is
// rebuilt from what remains, giving "/ws?x=1". A value that fails to parse yields 0 but still
// causes the rebuild, while an empty value leaves the path untouched.
TEST(WebSocketConf, EarlyDataComesOutOfThePath) {
  struct Case {
    std::string path;
    std::string want_path;
    std::uint32_t want_ed;
  } cases[] = {
      {"/ws?ed=2048&x=1", "/ws?x=1", 2048},
      {"/ws?ed=2048", "/ws", 2048},
      {"/ws?x=1&ed=", "/ws?x=1&ed=", 0},                 // empty: nothing changes
      {"/ws?ed=abc&b=2&a=1", "/ws?a=1&b=2", 0},          // unparsable: 0, query still rewritten
      {"/ws?z=a+b&ed=10&y=%2F", "/ws?y=%2F&z=a+b", 10},  // re-encoded, sorted by name
      {"/ws?ed=10&ed=20", "/ws", 10},                    // the first value counts
      {"%zz?ed=1", "%zz?ed=1", 0},                       // not a URL: kept
      {"/plain", "/plain", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    auto got = conf::SplitEarlyData(c.path);
    EXPECT_EQ(got.path, c.want_path) << c.path;
    EXPECT_EQ(got.ed, c.want_ed) << c.path;
  }
  // NormalizePath only prepends a missing slash, so an empty path becomes the root "/".
  EXPECT_EQ(internet::websocket::NormalizePath(""), "/");
  EXPECT_EQ(internet::websocket::NormalizePath("ws"), "/ws");
  EXPECT_EQ(internet::websocket::NormalizePath("/ws"), "/ws");
}

// Decodes the JSON into a WebSocketConfig, builds it and copies the message out as a websocket
// Config. When decoding or building fails, the EXPECTs record the error and an empty Config is
// returned. The caller's field checks then fail on values instead of dereferencing an empty
// result.
wspb::Config BuildWS(const std::string& json) {
  conf::WebSocketConfig c;
  auto st = conf::DecodeText(json, c);
  EXPECT_TRUE(st) << st.error().String();
  auto built = c.Build();
  EXPECT_TRUE(built) << built.error().String();
  return built ? static_cast<const wspb::Config&>(**built) : wspb::Config();
}

// A header named host in any letter case is moved into the host field and dropped from the header
// map, with a deprecation warning logged. The path is split into path and ed as SplitEarlyData
// does.
TEST(WebSocketConf, SettingsAndTheDeprecatedHostHeader) {
  // The capture must exist before Build runs, or the deprecation warning would be missed.
  testing::LogCapture logs;
  auto c = BuildWS(R"({"path": "/ws?ed=2048&x=1", "headers": {"HoSt": "cdn.example", "X-Token": "t"},
      "heartbeatPeriod": 30, "acceptProxyProtocol": true})");
  EXPECT_EQ(c.host(), "cdn.example");
  EXPECT_EQ(c.path(), "/ws?x=1");
  EXPECT_EQ(c.ed(), 2048u);
  EXPECT_EQ(c.heartbeatperiod(), 30u);
  EXPECT_TRUE(c.accept_proxy_protocol());
  // Only X-Token is left, because the mixed-case "HoSt" was matched without regard to case and
  // taken out.
  ASSERT_EQ(c.header().size(), 1u);
  EXPECT_EQ(c.header().at("X-Token"), "t");
  EXPECT_TRUE(logs.Contains("This feature \"host\" in \"headers\" is deprecated")) << "no warning";

  // An explicit host wins over the header's.
  auto d = BuildWS(R"({"host": "real.example", "headers": {"host": "old.example"}})");
  EXPECT_EQ(d.host(), "real.example");
  // The host header is removed even when the explicit host field takes precedence over it.
  EXPECT_TRUE(d.header().empty());
}

// HTTP-upgrade refuses a host header outright instead of moving it. Wrapped in a StreamConfig, the
// same fault surfaces under a transport-specific message. A valid config still splits "up?ed=100"
// into path "up" and ed 100.
TEST(HttpUpgradeConf, HostHeaderIsRefusedAndTheStreamSaysWhich) {
  conf::HttpUpgradeConfig c;
  ASSERT_TRUE(conf::DecodeText(R"({"path": "up?ed=100", "headers": {"Host": "x"}})", c));
  auto built = c.Build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().String(), "infra/conf: \"headers\" can't contain \"host\"");

  conf::StreamConfig sc;
  // Upper-case "HOST" is refused as well, so the check ignores letter case.
  ASSERT_TRUE(conf::DecodeText(R"({"network": "httpupgrade", "httpupgradeSettings": {"headers": {"HOST": "x"}}})", sc));
  auto stream = sc.Build();
  ASSERT_FALSE(stream);
  // find is used instead of equality because the stream-level error wraps the inner one in longer
  // text.
  EXPECT_NE(stream.error().String().find("Failed to build HTTPUpgrade config."), std::string::npos)
      << stream.error().String();

  conf::HttpUpgradeConfig ok;
  ASSERT_TRUE(conf::DecodeText(R"({"host": "h", "path": "up?ed=100", "headers": {"X-A": "1"}})", ok));
  auto b = ok.Build();
  ASSERT_TRUE(b) << b.error().String();
  const auto& m = static_cast<const hupb::Config&>(**b);
  // Unlike the WebSocket path, this path is not given a leading slash.
  EXPECT_EQ(m.path(), "up");
  EXPECT_EQ(m.ed(), 100u);
  EXPECT_EQ(m.host(), "h");
}

// The descriptor's full name proves that each transport name yields its own Config message type.
TEST(WebSocketConf, TransportsAreRegisteredByName) {
  for (const char* name : {"websocket", "httpupgrade"}) {
    auto m = internet::CreateTransportConfig(name);
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(m->GetDescriptor()->full_name(), std::string("zirn.transport.internet.") + name + ".Config");
  }
}

TEST(BrowserHeaders, ChromeVersionAndBrandList) {
  using namespace internet::browser;
  constexpr long long kBase = 1768262400;  // 2026-01-13
  // The second argument is 7 in every call here. One second before the base the result is 143, and
  // one day after it the result is 144.
  EXPECT_EQ(ChromeMajorVersionAt(kBase - 1, 7), 143);
  EXPECT_EQ(ChromeMajorVersionAt(kBase + 86400, 7), 144);
  // Each later version comes 25 to 45 days after the one before.
  EXPECT_EQ(ChromeMajorVersionAt(kBase + 24 * 86400, 7), 144);
  EXPECT_EQ(ChromeMajorVersionAt(kBase + 46 * 86400, 7), 145);
  // After 365 days, integer division bounds the version between 144 + 8 = 152 and 144 + 14 = 158.
  EXPECT_GE(ChromeMajorVersionAt(kBase + 365 * 86400, 7), 144 + 365 / 45);
  EXPECT_LE(ChromeMajorVersionAt(kBase + 365 * 86400, 7), 144 + 365 / 25);
  // The same inputs must give the same version, so the result does not depend on hidden
  // randomness.
  EXPECT_EQ(ChromeMajorVersionAt(kBase + 200 * 86400, 7), ChromeMajorVersionAt(kBase + 200 * 86400, 7));

  // The second argument selects the Edge brand list instead of the Chrome one.
  EXPECT_EQ(BrandList(144, false),
            R"("Not(A:Brand";v="8", "Chromium";v="144", "Google Chrome";v="144")");
  // 145: chars 2 and 3, grease "99", permutation 1 (0, 2, 1).
  EXPECT_EQ(BrandList(145, true),
            R"("Not:A-Brand";v="99", "Microsoft Edge";v="145", "Chromium";v="145")");
  // The Edge user agent is the Chrome user agent for the same version with an Edg suffix appended.
  EXPECT_EQ(EdgeUserAgentFor(150), ChromeUserAgentFor(150) + "Edg/150.0.0.0");
}

TEST(BrowserHeaders, MasqueradeByConfiguredUserAgent) {
  using namespace internet::browser;
  // The list is taken by value, so each case starts from its own headers. Mode "ws" and version
  // 144 are fixed for every run.
  auto run = [](HeaderList h) {
    TryDefaultHeadersWith(h, "ws", 144);
    return h;
  };
  // Nothing configured: Chrome.
  auto chrome = run({{"X-A", "1"}});
  // FindHeader returns a pointer, which is null when the header is missing, and it matches names
  // without regard to case, as "sec-ch-ua-platform" shows.
  EXPECT_EQ(*FindHeader(chrome, "User-Agent"), ChromeUserAgentFor(144));
  EXPECT_EQ(*FindHeader(chrome, "Sec-CH-UA"), BrandList(144, false));
  EXPECT_EQ(*FindHeader(chrome, "sec-ch-ua-platform"), "\"Windows\"");
  EXPECT_EQ(*FindHeader(chrome, "Sec-Fetch-Mode"), "websocket");
  EXPECT_EQ(*FindHeader(chrome, "Accept"), "*/*");
  EXPECT_EQ(*FindHeader(chrome, "Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(*FindHeader(chrome, "X-A"), "1");

  // The firefox keyword selects a Firefox user agent, omits client hints, keeps a configured
  // Accept and sets its own Accept-Language.
  auto firefox = run({{"User-Agent", "firefox"}, {"Accept", "text/plain"}});
  EXPECT_EQ(*FindHeader(firefox, "User-Agent"), std::string(kFirefoxUserAgent));
  EXPECT_EQ(FindHeader(firefox, "Sec-CH-UA"), nullptr);
  EXPECT_EQ(*FindHeader(firefox, "Accept"), "text/plain");  // kept when present
  EXPECT_EQ(*FindHeader(firefox, "Accept-Language"), "en-US,en;q=0.5");

  auto edge = run({{"user-agent", "edge"}});
  EXPECT_EQ(*FindHeader(edge, "User-Agent"), EdgeUserAgentFor(144));
  EXPECT_EQ(*FindHeader(edge, "Sec-CH-UA"), BrandList(144, true));

  // The own-agent keyword removes the User-Agent entry itself and adds no defaults.
  auto own = run({{"User-Agent", std::string(kOwnUserAgentKeyword)}, {"X-A", "1"}});
  EXPECT_EQ(own, (HeaderList{{"X-A", "1"}}));

  // An unrecognised user agent is left as it is, and no browser headers are added.
  auto curl = run({{"User-Agent", "curl/8"}});
  EXPECT_EQ(curl, (HeaderList{{"User-Agent", "curl/8"}}));

  // An empty list gets the Chrome defaults, here in "nav" mode. Mode "fetch" with firefox adds a
  // Priority header.
  HeaderList nav;
  TryDefaultHeadersWith(nav, "nav", 144);
  EXPECT_EQ(*FindHeader(nav, "Sec-Fetch-Mode"), "navigate");
  EXPECT_EQ(*FindHeader(nav, "Cache-Control"), "max-age=0");
  HeaderList fetch{{"User-Agent", "firefox"}};
  TryDefaultHeadersWith(fetch, "fetch", 144);
  EXPECT_EQ(*FindHeader(fetch, "Priority"), "u=4");
}

}  // namespace
}  // namespace ze
