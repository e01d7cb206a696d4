// The "settings" of the Shadowsocks inbound and outbound: which message the
// method selects, the users each form makes, and every refusal.
#include <gtest/gtest.h>

#include "infra/conf/loader.h"
#include "proxy/shadowsocks/shadowsocks.h"
#include "support/settings.h"
#include "zirn/proxy/shadowsocks/config.pb.h"
#include "zirn/proxy/shadowsocks_2022/config.pb.h"

namespace ze::shadowsocks {
namespace {

namespace pb22 = ::zirn::proxy::shadowsocks_2022;

// Rows show how the method picks the built message. Classic methods give shadowsocks messages, and
// 2022 methods give shadowsocks_2022 ones. Among 2022 inbounds, no clients gives ServerConfig,
// clients without an address give MultiUserServerConfig, and clients with addresses give
// RelayServerConfig. "PLAIN" in upper case is accepted.
TEST(ShadowsocksJSON, SettingsBuildAndRefuse) {
  // inbound chooses the loader, so the same JSON can be tried as an inbound or as an outbound.
  struct Row {
    bool inbound;
    std::string json;
    // Left empty in rows that expect a refusal.
    const char* type;   // the built message's full name when it builds
    const char* error;  // part of the refusal otherwise
  } const rows[] = {
      {true, R"({"method": "aes-128-gcm", "password": "p"})", "zirn.proxy.shadowsocks.ServerConfig", ""},
      {true, R"({"method": "PLAIN", "password": "p"})", "zirn.proxy.shadowsocks.ServerConfig", ""},
      {true, R"({"method": "aes-128-gcm"})", "", "Shadowsocks password is not specified."},
      {true, R"({"method": "rc4-md5", "password": "p"})", "", "unknown cipher method: rc4-md5"},
      {true, R"({"clients": [{"method": "none", "password": "p"}]})", "", "unsupported cipher method: none"},
      {true, R"({"clients": [{"method": "aes-256-gcm"}]})", "", "Shadowsocks password is not specified."},
      {true, R"({"clients": [{"method": "aes-256-gcm", "password": "a"}, {"method": "chacha20-poly1305", "password": "b"}]})",
       "zirn.proxy.shadowsocks.ServerConfig", ""},
      {true, R"({"method": "2022-blake3-aes-128-gcm", "password": "AAAAAAAAAAAAAAAAAAAAAA=="})",
       "zirn.proxy.shadowsocks_2022.ServerConfig", ""},
      {true, R"({"method": "2022-blake3-aes-128-gcm", "password": "k", "clients": [{"password": "u"}]})",
       "zirn.proxy.shadowsocks_2022.MultiUserServerConfig", ""},
      {true, R"({"method": "2022-blake3-aes-128-gcm", "password": "k", "clients": [{"password": "u", "address": "a.com", "port": 1}]})",
       "zirn.proxy.shadowsocks_2022.RelayServerConfig", ""},
      {true, R"({"method": "2022-blake3-chacha20-poly1305", "password": "k", "clients": [{"password": "u"}]})", "",
       "shadowsocks 2022 (multi-user): only blake3-aes-*-gcm methods are supported"},
      {true, R"({"method": "2022-blake3-aes-128-gcm", "password": "k", "clients": [{"password": "u", "method": "aes-128-gcm"}]})",
       "", "shadowsocks 2022 (multi-user): users must have empty method"},
      {true, R"({"method": "2022-blake3-aes-128-gcm", "password": "k", "clients": [{"password": "u", "address": "a"}, {"password": "v"}]})",
       "", "shadowsocks 2022 (relay): all users must have relay address"},
      {true, R"({"method": "2022-blake3-aes-128-gcm", "password": "k", "clients": [{"password": "u", "address": "a", "method": "x"}]})",
       "", "shadowsocks 2022 (relay): users must have empty method"},
      {false, R"({"address": "127.0.0.1", "port": 8388, "method": "xchacha20-ietf-poly1305", "password": "p"})",
       "zirn.proxy.shadowsocks.ClientConfig", ""},
      {false, R"({"servers": [{"address": "a.com", "port": 1, "method": "aes-256-gcm", "password": "p"}]})",
       "zirn.proxy.shadowsocks.ClientConfig", ""},
      {false, R"({"servers": [{"address": "a.com", "port": 1, "method": "2022-blake3-aes-256-gcm", "password": "p"}]})",
       "zirn.proxy.shadowsocks_2022.ClientConfig", ""},
      {false, R"({"servers": []})", "", "\"servers\" should have one and only one member"},
      {false, R"({"servers": [{"address": "a", "port": 1, "method": "2022-blake3-aes-256-gcm", "password": "p"}, {"address": "b", "port": 1, "method": "2022-blake3-aes-256-gcm", "password": "p"}]})",
       "", "Shadowsocks 2022 accept no multi servers"},
      {false, R"({"servers": [{"port": 1, "method": "aes-256-gcm", "password": "p"}]})", "",
       "Shadowsocks server address is not set."},
      {false, R"({"address": "a", "method": "aes-256-gcm", "password": "p"})", "", "Invalid Shadowsocks port."},
      {false, R"({"address": "a", "port": 1, "method": "aes-256-gcm"})", "", "Shadowsocks password is not specified."},
      {false, R"({"address": "a", "port": 1, "method": "aes-512", "password": "p"})", "", "unknown cipher method: aes-512"},
  };
  // Each row is built independently with the "shadowsocks" protocol name.
  for (const auto& row : rows) {
    auto built = testing::BuildSettings(row.inbound ? conf::InboundConfigLoader() : conf::OutboundConfigLoader(),
                                        "shadowsocks", row.json);
    // A row without error text must build. Only its type is compared, not its contents.
    if (std::string_view(row.error).empty()) {
      ASSERT_TRUE(built.has_value()) << row.json << ": " << built.error().String();
      EXPECT_EQ((*built)->GetDescriptor()->full_name(), row.type) << row.json;
    } else {
      ASSERT_FALSE(built.has_value()) << row.json;
      // Matching on a fragment, so each row names only the distinctive part of the refusal.
      EXPECT_NE(built.error().String().find(row.error), std::string::npos) << row.json << ": " << built.error().String();
    }
  }
}

TEST(ShadowsocksJSON, UsersAndNetworks) {
  // Two clients: the first has its own method spelled in the AEAD_ form, and the second has only a
  // password.
  auto server = testing::BuildSettingsAs<pb::ServerConfig>(conf::InboundConfigLoader(), "shadowsocks", R"({
      "method": "aes-256-gcm", "network": "tcp,udp",
      "clients": [{"method": "AEAD_CHACHA20_POLY1305", "password": "a", "email": "a@x", "level": 1},
                  {"password": "b"}]})");
  ASSERT_TRUE(server) << server.error().String();
  ASSERT_EQ(server->users_size(), 2);
  EXPECT_EQ(server->users(0).email(), "a@x");
  EXPECT_EQ(server->users(0).level(), 1u);
  pb::Account a;
  // The account is a packed message, so it must be parsed before its cipher can be read.
  ASSERT_TRUE(a.ParseFromString(server->users(0).account().value()));
  // "AEAD_CHACHA20_POLY1305" maps to the CHACHA20_POLY1305 cipher type.
  EXPECT_EQ(a.cipher_type(), pb::CHACHA20_POLY1305);
  // A user without a method takes the server's.
  ASSERT_TRUE(a.ParseFromString(server->users(1).account().value()));
  EXPECT_EQ(a.cipher_type(), pb::AES_256_GCM);
  // "tcp,udp" is split into two network entries.
  ASSERT_EQ(server->network_size(), 2);

  auto single = testing::BuildSettingsAs<pb::ServerConfig>(conf::InboundConfigLoader(), "shadowsocks",
                                                           R"({"method": "none", "password": "p"})");
  ASSERT_TRUE(single);
  // With no "network" given, the classic server gets TCP alone.
  ASSERT_EQ(single->network_size(), 1);
  EXPECT_EQ(single->network(0), zirn::common::net::TCP);

  auto multi = testing::BuildSettingsAs<pb22::MultiUserServerConfig>(conf::InboundConfigLoader(), "shadowsocks", R"({
      "method": "2022-blake3-aes-256-gcm", "password": "server key",
      "clients": [{"password": "user key", "email": "u@x", "level": 2}]})");
  ASSERT_TRUE(multi) << multi.error().String();
  // The 2022 password is stored as the key exactly as written.
  EXPECT_EQ(multi->key(), "server key");
  // Unlike the classic server, the multi-user 2022 config gets no default network.
  EXPECT_EQ(multi->network_size(), 0);
  ASSERT_EQ(multi->users_size(), 1);
  pb22::Account ua;
  ASSERT_TRUE(ua.ParseFromString(multi->users(0).account().value()));
  EXPECT_EQ(ua.key(), "user key");
  EXPECT_EQ(multi->users(0).email(), "u@x");

  auto client = testing::BuildSettingsAs<pb22::ClientConfig>(conf::OutboundConfigLoader(), "shadowsocks", R"({
      "address": "a.com", "port": 9, "method": "2022-blake3-chacha20-poly1305", "password": "k", "uot": true,
      "uotVersion": 2})");
  ASSERT_TRUE(client) << client.error().String();
  // "uot" and "uotVersion" map to the udp_over_tcp fields of the 2022 client config.
  EXPECT_TRUE(client->udp_over_tcp());
  EXPECT_EQ(client->udp_over_tcp_version(), 2u);
  // A host name is stored as a domain address.
  EXPECT_EQ(client->address().domain(), "a.com");
}

}  // namespace
}  // namespace ze::shadowsocks
