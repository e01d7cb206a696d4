/*
 * Checks that the HTTP inbound and outbound JSON loaders turn settings text into the expected
 * ServerConfig and ClientConfig messages. The built message is compared field by field against an
 * expectation parsed from protobuf text. Malformed outbound settings must fail with an error that
 * contains a given fragment. The typed configurations must also create a Server and a Client
 * through CreateObject. Expected outbound accounts are produced by AccountText, because the
 * account sits inside a typed message whose value holds serialized bytes.
 */
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "common/registry.h"
#include "common/serial/typed_message.h"
#include "infra/conf/loader.h"
#include "proxy/http/client.h"
#include "proxy/http/config.h"
#include "proxy/http/server.h"
#include "support/settings.h"
#include "zirn/proxy/http/config.pb.h"

namespace ze::conf {
namespace {

namespace pbh = ::zirn::proxy::http;

// Builds the text-format form of a typed account field. The Account is serialized to its wire
// bytes, and each byte is written as a backslash and three octal digits, so any byte value stays
// valid inside the quoted text-format string.
std::string AccountText(const std::string& user, const std::string& pass) {
  pbh::Account a;
  a.set_username(user);
  a.set_password(pass);
  std::string bytes;
  a.SerializeToString(&bytes);
  std::string escaped;
  for (unsigned char c : bytes) {
    // An unsigned char is at most 255, which is 377 in octal. Each escape is therefore four
    // characters plus the terminator, and fits in b.
    char b[8];
    std::snprintf(b, sizeof(b), "\\%03o", c);
    escaped += b;
  }
  return R"(account { type: "zirn.proxy.http.Account" value: ")" + escaped + R"(" })";
}

TEST(HTTPJSON, Inbound) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Empty settings and an empty account list both give an empty ServerConfig. Duplicate users keep
  // the last password: user a appears with 1 and then 3, so the expected map holds a with 3.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"accounts": []})", ""},
      {R"({"accounts": [{"user": "a", "pass": "1"}, {"user": "b", "pass": "2"}, {"user": "a", "pass": "3"}],
           "allowTransparent": true, "userLevel": 2})",
       R"(accounts { key: "a" value: "3" } accounts { key: "b" value: "2" } allow_transparent: true user_level: 2)"},
  };
  for (const auto& c : cases) {
    auto built = testing::BuildSettings(InboundConfigLoader(), "http", c.json);
    ASSERT_TRUE(built) << c.json << ": " << built.error().String();
    auto want = testing::FromText<pbh::ServerConfig>(c.want);
    // MessageDifferencer compares the built message with the parsed expectation field by field,
    // and map entries are matched by key, so their order in the text does not matter.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(**built, want))
        << c.json << "\n" << (*built)->DebugString();
  }
  // An object where the accounts array belongs must make the loader fail.
  EXPECT_FALSE(testing::BuildSettings(InboundConfigLoader(), "http", R"({"accounts": {"a": "b"}})"));
}

TEST(HTTPJSON, Outbound) {
  struct Case {
    const char* json;
    std::string want;
  };
  // The flat address, port, user and pass fields build a single server, with the account carried
  // inside user as a typed message. An empty user yields no user entry at all. Headers are copied
  // unchanged into header entries.
  const Case cases[] = {
      {R"({"address": "127.0.0.1", "port": 3128})", R"(server { address { ip: "\177\000\000\001" } port: 3128 })"},
      {R"({"address": "proxy.example", "port": 8080, "user": "u", "pass": "p", "level": 1, "email": "e@x"})",
       R"(server { address { domain: "proxy.example" } port: 8080 user { level: 1 email: "e@x" )" +
           AccountText("u", "p") + " } }"},
      // An empty user attaches none.
      {R"({"address": "proxy.example", "port": 8080, "user": "", "pass": "p"})",
       R"(server { address { domain: "proxy.example" } port: 8080 })"},
      {R"({"servers": [{"address": "proxy.example", "port": 1, "users": [{"user": "u", "pass": "p", "level": 3}]}],
           "headers": {"X-Port": "{{.Target.Port}}"}})",
       R"(server { address { domain: "proxy.example" } port: 1 user { level: 3 )" + AccountText("u", "p") +
           R"( } } header { key: "X-Port" value: "{{.Target.Port}}" })"},
      // The flat form wins over "servers".
      {R"({"address": "flat.example", "port": 2, "servers": [{"address": "a"}, {"address": "b"}]})",
       R"(server { address { domain: "flat.example" } port: 2 })"},
  };
  for (const auto& c : cases) {
    auto built = testing::BuildSettings(OutboundConfigLoader(), "http", c.json);
    ASSERT_TRUE(built) << c.json << ": " << built.error().String();
    auto want = testing::FromText<pbh::ClientConfig>(c.want);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(**built, want))
        << c.json << "\n" << (*built)->DebugString();
  }

  struct Bad {
    const char* json;
    const char* error;
  };
  // Each case must fail, and its error text must contain the listed fragment. An empty object
  // fails for lack of any server.
  const Bad bad[] = {
      {R"({})", "HTTP settings: \"servers\" should have one and only one member. Multiple endpoints in \"servers\" "
                "should use multiple HTTP outbounds and routing balancer instead"},
      {R"({"servers": [{"address": "a", "port": 1}, {"address": "b", "port": 1}]})", "one and only one member"},
      {R"({"servers": [{"address": "a", "port": 1, "users": [{"user": "u"}, {"user": "v"}]}]})",
       "HTTP servers: \"users\" should have one member at most. Multiple members in \"users\" should use multiple "
       "HTTP outbounds and routing balancer instead"},
      {R"({"servers": [{"address": "a", "port": 1, "users": [{"level": "high"}]}]})", "failed to parse HTTP user"},
      {R"({"servers": [{"address": "a", "port": 1, "users": [{"pass": 5}]}]})", "failed to parse HTTP account"},
      {R"({"servers": [{"port": 1}]})", "no \"address\""},
  };
  for (const auto& b : bad) {
    auto built = testing::BuildSettings(OutboundConfigLoader(), "http", b.json);
    ASSERT_FALSE(built) << b.json;
    EXPECT_NE(built.error().String().find(b.error), std::string::npos) << b.json << ": " << built.error().String();
  }
}

TEST(HTTPJSON, TypedConfigurationsCreateTheProtocols) {
  pbh::ServerConfig server;
  // An empty ServerConfig is enough to create the inbound, which serves both TCP and UNIX
  // networks.
  auto s = CreateObject(Context(), server);
  ASSERT_TRUE(s) << s.error().String();
  auto inbound = std::dynamic_pointer_cast<proxy::http::Server>(*s);
  ASSERT_NE(inbound, nullptr);
  EXPECT_EQ(inbound->Network(), (std::vector<net::Network>{net::Network::TCP, net::Network::UNIX}));

  auto built = testing::BuildSettings(OutboundConfigLoader(), "http",
                                      R"({"address": "127.0.0.1", "port": 3128, "user": "u", "pass": "p"})");
  ASSERT_TRUE(built);
  auto c = CreateObject(Context(), **built);
  ASSERT_TRUE(c) << c.error().String();
  auto outbound = std::dynamic_pointer_cast<proxy::http::Client>(*c);
  ASSERT_NE(outbound, nullptr);
  // The flat user and pass in the JSON must reach the client as a user whose account is an http
  // Account holding the password.
  ASSERT_NE(outbound->server().user, nullptr);
  EXPECT_EQ(outbound->server().destination.String(), "tcp:127.0.0.1:3128");
  auto account = std::dynamic_pointer_cast<const proxy::http::Account>(outbound->server().user->account);
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->proto().password(), "p");
}

}  // namespace
}  // namespace ze::conf
