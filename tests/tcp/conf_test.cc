/*
 * Tests how TCP transport JSON settings build into the tcp Config message, above all the HTTP
 * header form. Each test decodes JSON into TCPConfig and builds it through BuildTCP, then HTTPOf
 * unpacks the typed header settings into the HTTP header message for inspection. The cases cover
 * absent and null headers, the HTTP defaults, overriding request and response keys, empty keys
 * that keep defaults, and the exact error chain and severity for bad input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/serial/typed_message.h"
#include "transport/internet/tcp/config.h"
#include "zirn/transport/internet/headers/http/config.pb.h"
#include "zirn/transport/internet/tcp/config.pb.h"

namespace ze::conf {
namespace {

namespace hpb = ::zirn::transport::internet::headers::http;
using TcpConfig = ::zirn::transport::internet::tcp::Config;

// Decode errors and build errors both come back as a failed Result. The static_cast relies on
// TCPConfig building a tcp Config.
Result<TcpConfig> BuildTCP(const std::string& json) {
  TCPConfig c;
  if (auto st = DecodeText(json, c); !st) return Fail(std::move(st.error()));
  auto built = c.Build();
  if (!built) return Fail(std::move(built.error()));
  return static_cast<const TcpConfig&>(**built);
}

// Settings of another type fail the expectation and yield a default message, so the test goes on
// with empty fields.
hpb::Config HTTPOf(const TcpConfig& c) {
  auto m = serial::GetInstanceAs<hpb::Config>(c.header_settings());
  EXPECT_TRUE(m);
  return m ? **m : hpb::Config{};
}

std::vector<std::string> Names(const google::protobuf::RepeatedPtrField<hpb::Header>& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.name());
  return out;
}

// A "header" of null builds the same as no header: no header settings at all.
TEST(TCPSettings, PlainAndProxyProtocol) {
  auto plain = BuildTCP("{}");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header_settings());
  EXPECT_FALSE(plain->accept_proxy_protocol());

  auto proxy = BuildTCP(R"({"acceptProxyProtocol": true, "header": null})");
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(proxy->accept_proxy_protocol());
  EXPECT_FALSE(proxy->has_header_settings());

  // Type "none" still produces header settings, of the noop type rather than none.
  auto none = BuildTCP(R"({"header": {"type": "none"}})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->header_settings().type(), "zirn.transport.internet.headers.noop.ConnectionConfig");
}

TEST(TCPSettings, HTTPDefaults) {
  // The type is given as "HTTP" here and "http" below, so both spellings are accepted.
  auto c = BuildTCP(R"({"header": {"type": "HTTP"}})");
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(c->header_settings().type(), "zirn.transport.internet.headers.http.Config");
  hpb::Config h = HTTPOf(*c);
  ASSERT_TRUE(h.has_request());
  ASSERT_TRUE(h.has_response());
  EXPECT_FALSE(h.request().has_version());
  EXPECT_FALSE(h.request().has_method());
  EXPECT_EQ(std::vector<std::string>(h.request().uri().begin(), h.request().uri().end()),
            std::vector<std::string>{"/"});
  EXPECT_EQ(
      Names(h.request().header()),
      (std::vector<std::string>{"Host", "User-Agent", "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform",
                                "Sec-Fetch-Mode", "Sec-Fetch-Dest", "Sec-Fetch-Site", "Sec-Fetch-User",
                                "Accept-Encoding", "Connection", "Pragma"}));
  // The first default header, Host, carries two values.
  EXPECT_EQ(h.request().header(0).value_size(), 2);
  EXPECT_FALSE(h.response().has_version());
  EXPECT_FALSE(h.response().has_status());
  EXPECT_EQ(Names(h.response().header()),
            (std::vector<std::string>{"Content-Type", "Transfer-Encoding", "Connection", "Pragma",
                                      "Cache-Control"}));
}

TEST(TCPSettings, HTTPRequestAndResponseKeys) {
  // "path" given as one comma-separated string is split into separate URIs.
  auto c = BuildTCP(R"({"header": {"type": "http",
      "request": {"version": "1.0", "method": "POST", "path": "/a,/b",
                  "headers": {"Zeta": "z", "Alpha": ["a1", "a2"], "Mid": []}},
      "response": {"version": "1.0", "status": "404",
                   "headers": {"Server": "x", "Content-Length": "0"}}}})");
  ASSERT_TRUE(c) << c.error().String();
  hpb::Config h = HTTPOf(*c);
  EXPECT_EQ(h.request().version().value(), "1.0");
  EXPECT_EQ(h.request().method().value(), "POST");
  EXPECT_EQ(std::vector<std::string>(h.request().uri().begin(), h.request().uri().end()),
            (std::vector<std::string>{"/a", "/b"}));
  // Replaced, Host included, in ascending name order.
  EXPECT_EQ(Names(h.request().header()), (std::vector<std::string>{"Alpha", "Mid", "Zeta"}));
  // Alpha's list keeps both values, and Mid's empty list gives a header with no values.
  EXPECT_EQ(h.request().header(0).value_size(), 2);
  EXPECT_EQ(h.request().header(1).value_size(), 0);
  EXPECT_EQ(h.response().version().value(), "1.0");
  EXPECT_EQ(h.response().status().code(), "404");
  // Only the status code was given, so the reason stays at its default "OK".
  EXPECT_EQ(h.response().status().reason(), "OK");
  EXPECT_EQ(Names(h.response().header()), (std::vector<std::string>{"Content-Length", "Server"}));

  // Empty keys keep the defaults.
  auto empty = BuildTCP(R"({"header": {"type": "http",
      "request": {"version": "", "path": [], "headers": {}}, "response": {"reason": "Nope"}}})");
  ASSERT_TRUE(empty);
  hpb::Config e = HTTPOf(*empty);
  EXPECT_FALSE(e.request().has_version());
  EXPECT_EQ(e.request().uri_size(), 1);
  // The twelve default request headers survive the empty headers object.
  EXPECT_EQ(e.request().header_size(), 12);
  EXPECT_EQ(e.response().status().code(), "200");
  EXPECT_EQ(e.response().status().reason(), "Nope");
}

// Each message chains the outer context to the cause with " > ", and every case is reported at
// Error severity.
TEST(TCPSettings, Errors) {
  struct Case {
    std::string json;
    std::string text;
  };
  // A null header value is refused on both request and response; an unknown type and a missing
  // type fail while the header config is being read.
  const Case cases[] = {
      {R"({"header": {"type": "http", "request": {"headers": {"A": "1", "X-Null": null}}}})",
       "infra/conf: invalid TCP header config > infra/conf: empty HTTP header value: X-Null"},
      {R"({"header": {"type": "http", "response": {"headers": {"B": null}}}})",
       "infra/conf: invalid TCP header config > infra/conf: empty HTTP header value: B"},
      {R"({"header": {"type": "srtp"}})",
       "infra/conf: invalid TCP header config > infra/conf: unknown config id: srtp"},
      {R"({"header": {}})",
       "infra/conf: invalid TCP header config > infra/conf: type not found in JSON context"},
  };
  for (const auto& c : cases) {
    auto r = BuildTCP(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().String(), c.text);
    EXPECT_EQ(r.error().severity(), Severity::Error);
  }
}

}  // namespace
}  // namespace ze::conf
