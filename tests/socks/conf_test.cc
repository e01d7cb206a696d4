/*
 * Checks that the SOCKS JSON settings loader turns inbound and outbound JSON into the expected
 * protobuf configs, and that it rejects malformed input with specific messages. Each case is built
 * through testing::BuildSettings and compared with a text-format expectation using
 * MessageDifferencer, so any extra or missing field fails the case. The last test passes built
 * settings to CreateObject, which ties the JSON layer to the running socks::Server and
 * socks::Client objects.
 */
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/protocol/server_spec.h"
#include "common/registry.h"
#include "common/serial/typed_message.h"
#include "infra/conf/loader.h"
#include "proxy/socks/config.h"
#include "proxy/socks/socks.h"
#include "support/settings.h"
#include "zirn/proxy/socks/config.pb.h"

namespace ze::conf {
namespace {

namespace pbs = ::zirn::proxy::socks;

TEST(SocksJSON, InboundSettings) {
  // "socks" and "mixed" are both inbound names, and only "socks" exists as an outbound. The
  // inbound loop below relies on the two inbound names giving identical configs.
  EXPECT_TRUE(InboundConfigLoader().Has("socks"));
  EXPECT_TRUE(InboundConfigLoader().Has("mixed"));
  EXPECT_TRUE(OutboundConfigLoader().Has("socks"));
  EXPECT_FALSE(OutboundConfigLoader().Has("mixed"));
  struct Case {
    const char* json;
    const char* want;
  };
  // An empty expectation means the default message: "noauth" and "udp": false add no fields.
  // "Password" in capitals still gives PASSWORD. In the fourth case user "a" appears twice and the
  // later pass "3" is kept, because accounts is a map keyed by user. An "ip" that parses as an
  // address becomes ip bytes; any other text becomes a domain.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"auth": "noauth", "udp": false})", ""},
      {R"({"auth": "Password"})", "auth_type: PASSWORD"},
      {R"({"auth": "password", "accounts": [{"user": "a", "pass": "1"}, {"user": "b", "pass": "2"},
          {"user": "a", "pass": "3"}], "udp": true, "ip": "127.0.0.1", "userLevel": 5})",
       R"(auth_type: PASSWORD accounts { key: "a" value: "3" } accounts { key: "b" value: "2" }
          address { ip: "\177\000\000\001" } udp_enabled: true user_level: 5)"},
      {R"({"ip": "proxy.example", "udp": true})", R"(address { domain: "proxy.example" } udp_enabled: true)"},
  };
  for (const auto& c : cases) {
    // Every case runs under both inbound names, so "mixed" must accept exactly the JSON that
    // "socks" accepts.
    for (const char* name : {"socks", "mixed"}) {
      auto built = testing::BuildSettings(InboundConfigLoader(), name, c.json);
      ASSERT_TRUE(built) << c.json << ": " << built.error().String();
      auto want = testing::FromText<pbs::ServerConfig>(c.want);
      // On a mismatch the built message is printed in short form, which shows the field that
      // differs.
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(**built, want)) << c.json << "\n"
                                                                                     << (*built)->ShortDebugString();
    }
  }
  // A string where a boolean is expected must fail the build rather than be coerced.
  auto bad = testing::BuildSettings(InboundConfigLoader(), "socks", R"({"udp": "yes"})");
  EXPECT_FALSE(bad);
}

TEST(SocksJSON, OutboundForms) {
  // The account is wrapped as a typed message and rendered in the same short form as the built
  // config, so the expected text can embed it verbatim.
  const std::string account =
      serial::ToTypedMessage(testing::FromText<pbs::Account>(R"(username: "u" password: "p")")).ShortDebugString();
  struct Case {
    const char* json;
    std::string want;
  };
  // Two shapes are accepted. The flat form puts address, port, user and pass at the top level. The
  // "servers" list gives each server its own "users". The level and email go on the user, and the
  // credentials go in its nested account. An empty "users" list gives a server with no user.
  const Case cases[] = {
      {R"({"address": "127.0.0.1", "port": 1080})", R"(server { address { ip: "\177\000\000\001" } port: 1080 })"},
      {R"({"address": "up.example", "port": 1080, "user": "u", "pass": "p", "level": 2, "email": "e@x"})",
       R"(server { address { domain: "up.example" } port: 1080 user { level: 2 email: "e@x" account { )" + account +
           " } } }"},
      // The flat form wins over "servers".
      {R"({"address": "up.example", "port": 1, "servers": [{"address": "a"}, {"address": "b"}]})",
       R"(server { address { domain: "up.example" } port: 1 })"},
      {R"({"servers": [{"address": "up.example", "port": 9, "users": [{"user": "u", "pass": "p", "level": 1}]}]})",
       R"(server { address { domain: "up.example" } port: 9 user { level: 1 account { )" + account + " } } }"},
      {R"({"servers": [{"address": "up.example", "port": 9, "users": []}]})",
       R"(server { address { domain: "up.example" } port: 9 })"},
  };
  for (const auto& c : cases) {
    auto built = testing::BuildSettings(OutboundConfigLoader(), "socks", c.json);
    ASSERT_TRUE(built) << c.json << ": " << built.error().String();
    auto want = testing::FromText<pbs::ClientConfig>(c.want);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(**built, want)) << c.json << "\n"
                                                                                   << (*built)->ShortDebugString();
  }
}

TEST(SocksJSON, OutboundErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Errors are matched by substring, so each case pins only the phrase that names its rule. The
  // rules are: exactly one server, at most one user, a wrong type in a user or in its account, a
  // server with no address, and a port beyond the 16-bit range (70000).
  const Case cases[] = {
      {R"({})",
       "SOCKS settings: \"servers\" should have one and only one member. Multiple endpoints in \"servers\" "
       "should use multiple SOCKS outbounds and routing balancer instead"},
      {R"({"servers": [{"address": "a", "port": 1}, {"address": "b", "port": 2}]})",
       "SOCKS settings: \"servers\" should have one and only one member."},
      {R"({"servers": [{"address": "a", "port": 1, "users": [{"user": "x"}, {"user": "y"}]}]})",
       "SOCKS servers: \"users\" should have one member at most. Multiple members in \"users\" should use multiple "
       "SOCKS outbounds and routing balancer instead"},
      {R"({"servers": [{"address": "a", "port": 1, "users": [{"level": "high"}]}]})", "failed to parse Socks user"},
      {R"({"servers": [{"address": "a", "port": 1, "users": [7]}]})", "failed to parse Socks user"},
      {R"({"servers": [{"address": "a", "port": 1, "users": [{"user": 5}]}]})", "failed to parse socks account"},
      {R"({"servers": [{"port": 1}]})", "has no \"address\""},
      {R"({"address": "a", "port": 70000})", "invalid port"},
  };
  for (const auto& c : cases) {
    auto built = testing::BuildSettings(OutboundConfigLoader(), "socks", c.json);
    // ASSERT_FALSE ends the test before error() is read on a build that succeeded.
    ASSERT_FALSE(built) << c.json;
    EXPECT_NE(built.error().String().find(c.error), std::string::npos) << c.json << ": " << built.error().String();
  }
}

// What the settings build into becomes the running protocol objects.
TEST(SocksJSON, BuiltSettingsCreateTheProtocols) {
  // "mixed" with UDP enabled must become a socks::Server that lists both TCP and UDP as its
  // networks.
  auto server_config = testing::BuildSettings(InboundConfigLoader(), "mixed", R"({"udp": true})");
  ASSERT_TRUE(server_config);
  auto server = CreateObject(Context(), **server_config);
  ASSERT_TRUE(server) << server.error().String();
  auto s = std::dynamic_pointer_cast<socks::Server>(*server);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Network(), (std::vector<net::Network>{net::Network::TCP, net::Network::UDP}));
  // The config has no password auth, so no UDP filter is set up. The password configs in the
  // server tests do get one.
  EXPECT_EQ(s->udp_filter(), nullptr);

  auto client_config = testing::BuildSettings(OutboundConfigLoader(), "socks",
                                              R"({"address": "127.0.0.1", "port": 1080, "user": "u", "pass": "p"})");
  ASSERT_TRUE(client_config);
  auto client = CreateObject(Context(), **client_config);
  ASSERT_TRUE(client) << client.error().String();
  auto c = std::dynamic_pointer_cast<socks::Client>(*client);
  ASSERT_NE(c, nullptr);
  // The flat outbound form becomes a TCP destination with the given address and port.
  EXPECT_EQ(c->server().destination.String(), "tcp:127.0.0.1:1080");
  ASSERT_NE(c->server().user, nullptr);
  auto* acc = dynamic_cast<const socks::Account*>(c->server().user->account.get());
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->username(), "u");
  EXPECT_EQ(acc->password(), "p");
  // Equals compares the password as well as the username, so the same user with another password
  // is not equal.
  EXPECT_TRUE(acc->Equals(socks::Account("u", "p")));
  EXPECT_FALSE(acc->Equals(socks::Account("u", "q")));
}

}  // namespace
}  // namespace ze::conf
