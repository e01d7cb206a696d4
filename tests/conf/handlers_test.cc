/*
 * Tests how inbound and outbound handler records, stream settings, sniffing and mux settings are
 * decoded from JSON and built into protobuf messages. Test protocols are registered once per
 * process into the shared protocol loaders. BuildJSON decodes a text into a record and calls
 * Build, and Receiver and Sender unpack the typed envelope settings for inspection. Most tests are
 * tables of input and exact error text. Several pin the order in which the builder runs its steps,
 * since the first step that fails decides which error is reported.
 */
#include "infra/conf/handlers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/serial/typed_message.h"
#include "infra/conf/config.h"
#include "support/log_capture.h"
#include "zirn/app/policy/config.pb.h"
#include "zirn/transport/internet/tcp/config.pb.h"

namespace ze::conf {
namespace {

namespace pbi = ::zirn::transport::internet;
namespace pbp = ::zirn::app::proxyman;
namespace pbpolicy = ::zirn::app::policy;

// Stands in for a protocol's settings record: "level" is carried into the
// built message, "fail" makes the build fail.
class TestProtocolSettings final : public Buildable {
 public:
  // Copied into the built Second message's value, so a test can see that the "settings" object
  // reached the protocol builder.
  std::uint32_t level = 0;
  bool fail = false;

  // DecodeRecord binds each listed JSON key to its member. A value of the wrong type fails here,
  // as in the "level": "x" case of the inbound refusals.
  Status DecodeJSON(const json::Value& v) override {
    static constexpr Field<TestProtocolSettings> kFields[] = {
        Bind<&TestProtocolSettings::level>("level"),
        Bind<&TestProtocolSettings::fail>("fail"),
    };
    return DecodeRecord(*this, v, kFields);
  }
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override {
    // This error is returned without a prefix, so in the envelope's error the envelope's wrapper
    // text comes straight before "test protocol refused".
    if (fail) return Fail(errors::New("test protocol refused"));
    auto m = std::make_unique<pbpolicy::Second>();
    m->set_value(level);
    return m;
  }
};

// The protocol loaders are filled at start-up and read without a lock, so
// the test protocols go in once, before any test reads them. "tunnel",
// "dokodemo-door" and "tun" get a stand-in only while no real record has
// been registered under those names.
class HandlersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A function-local static runs the lambda once per process, so a second SetUpTestSuite call
    // registers nothing.
    static const bool registered = [] {
      JSONConfigLoader& in = InboundConfigLoader();
      (void)in.Register<TestProtocolSettings>("test-in");
      for (const char* name : {"tunnel", "dokodemo-door", "tun"}) {
        // A name is filled only when empty, so a real tunnel, dokodemo-door or tun record is never
        // replaced.
        if (!in.Has(name)) (void)in.Register<TestProtocolSettings>(name);
      }
      (void)OutboundConfigLoader().Register<TestProtocolSettings>("test-out");
      return true;
    }();
    (void)registered;
  }
};

template <class R>
auto BuildJSON(std::string text) -> decltype(std::declval<const R&>().Build()) {
  R record;
  if (auto st = DecodeText(std::move(text), record); !st) return Fail(std::move(st.error()));
  return record.Build();
}

template <class T>
std::string ErrorText(const Result<T>& r) {
  // On success this returns "built", so a table that expects an error text still shows a readable
  // mismatch.
  return r ? "built" : r.error().String();
}

pbp::ReceiverConfig Receiver(const ::zirn::core::InboundHandlerConfig& c) {
  // receiver_settings is a typed message that GetInstanceAs unpacks. If the type does not match, a
  // failure is recorded and a default config is returned, so the remaining checks still run.
  auto m = serial::GetInstanceAs<pbp::ReceiverConfig>(c.receiver_settings());
  EXPECT_TRUE(m.has_value());
  return m ? **m : pbp::ReceiverConfig();
}

pbp::SenderConfig Sender(const ::zirn::core::OutboundHandlerConfig& c) {
  auto m = serial::GetInstanceAs<pbp::SenderConfig>(c.sender_settings());
  EXPECT_TRUE(m.has_value());
  return m ? **m : pbp::SenderConfig();
}

// Packs byte values into the raw address form the built messages use: 4 bytes for IPv4, 16 for
// IPv6.
std::string IP(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::vector<std::pair<unsigned, unsigned>> Ranges(const ::zirn::common::net::PortList& l) {
  std::vector<std::pair<unsigned, unsigned>> out;
  for (const auto& r : l.range()) out.emplace_back(r.from(), r.to());
  return out;
}

// ---------------------------------------------------------------------------
// Inbound envelope

TEST_F(HandlersTest, InboundListenForms) {
  using Pairs = std::vector<std::pair<unsigned, unsigned>>;
  // An IP listen needs ports. A name is accepted only for localhost, absolute .sock paths and
  // @-names, and the socket forms drop any ports given. localhost without a port fails with the
  // same text as an IP, and an empty listen string counts as an unusable name.
  struct Case {
    std::string json;
    std::string error;   // empty: builds
    std::string ip;      // expected listen bytes, when an IP
    std::string domain;  // expected listen domain
    Pairs ports;
  } cases[] = {
      {R"({"port": 1080})", "", "", "", {{1080, 1080}}},
      {R"({"listen": "127.0.0.1", "port": "1000-1001,2000"})",
       "",
       IP({127, 0, 0, 1}),
       "",
       {{1000, 1001}, {2000, 2000}}},
      {R"({"listen": "::1", "port": 5})",
       "",
       IP({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "",
       {{5, 5}}},
      {R"({"listen": "localhost", "port": 5})", "", "", "localhost", {{5, 5}}},
      // Socket paths take no ports, even when some are given.
      {R"({"listen": "/tmp/x.sock", "port": 80})", "", "", "/tmp/x.sock", {}},
      {R"({"listen": "@name"})", "", "", "@name", {}},
      {R"({"listen": "127.0.0.1"})",
       "infra/conf: Listen on specific ip without port in InboundDetour.",
       "",
       "",
       {}},
      {R"({"listen": "localhost"})",
       "infra/conf: Listen on specific ip without port in InboundDetour.",
       "",
       "",
       {}},
      {R"({})", "infra/conf: Listen on AnyIP but no Port(s) set in InboundDetour.", "", "", {}},
      {R"({"listen": "example-name", "port": 1})",
       "infra/conf: unable to listen on domain address: example-name",
       "",
       "",
       {}},
      {R"({"listen": "tmp/x.sock", "port": 1})",
       "infra/conf: unable to listen on domain address: tmp/x.sock",
       "",
       "",
       {}},
      {R"({"listen": "", "port": 1})",
       "infra/conf: unable to listen on domain address: ",
       "",
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string json = c.json;
    // "protocol": "test-in" is inserted after the opening brace of each case. For the empty object
    // this leaves a trailing comma, so that one case is rewritten.
    json.insert(1, R"("protocol": "test-in", )");
    if (json == R"({"protocol": "test-in", })") json = R"({"protocol": "test-in"})";
    auto r = BuildJSON<InboundDetourConfig>(json);
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorText(r), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().String();
    pbp::ReceiverConfig rc = Receiver(*r);
    EXPECT_EQ(rc.listen().ip(), c.ip);
    EXPECT_EQ(rc.listen().domain(), c.domain);
    EXPECT_EQ(Ranges(rc.port_list()), c.ports);
  }

  // A TUN inbound has neither address nor ports to settle.
  auto tun = BuildJSON<InboundDetourConfig>(R"({"protocol": "TUN", "listen": "example-name"})");
  ASSERT_TRUE(tun.has_value()) << tun.error().String();
  EXPECT_FALSE(Receiver(*tun).has_listen());
  EXPECT_FALSE(Receiver(*tun).has_port_list());
}

TEST_F(HandlersTest, InboundEnvelopeBuildsProtocolAndShared) {
  auto r = BuildJSON<InboundDetourConfig>(R"({
      "protocol": "Test-In", "tag": "in-1", "port": 1080, "settings": {"level": 7},
      "streamSettings": {"network": "raw", "sockopt": {"mark": 3}},
      "sniffing": {"enabled": true, "destOverride": "http,tls"}})");
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_EQ(r->tag(), "in-1");
  // The receiver settings are wrapped under the full message type name.
  EXPECT_EQ(r->receiver_settings().type(), "zirn.app.proxyman.ReceiverConfig");
  auto proto = serial::GetInstanceAs<pbpolicy::Second>(r->proxy_settings());
  ASSERT_TRUE(proto.has_value());
  EXPECT_EQ((*proto)->value(), 7u);
  pbp::ReceiverConfig rc = Receiver(*r);
  // The network "raw" is stored under the protocol name tcp.
  EXPECT_EQ(rc.stream_settings().protocol_name(), "tcp");
  EXPECT_EQ(rc.stream_settings().socket_settings().mark(), 3);
  EXPECT_TRUE(rc.sniffing_settings().enabled());
  // The single string "http,tls" is split on commas into two overrides.
  EXPECT_EQ(rc.sniffing_settings().destination_override_size(), 2);
  EXPECT_FALSE(rc.receive_original_destination());

  // No settings loads "{}".
  r = BuildJSON<InboundDetourConfig>(R"({"protocol": "test-in", "port": 1})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(serial::GetInstanceAs<pbpolicy::Second>(r->proxy_settings()).value()->value(), 0u);
}

// Steps run in order: ports, stream settings, sniffing, then the protocol.
TEST_F(HandlersTest, InboundRefusals) {
  // The error shows the protocol as written and the lookup id lower-cased, so "NoPe" is looked up
  // as nope, and a missing protocol gives an empty id. In the last three cases an unknown protocol
  // is never reached: sniffing fails first, a bad security fails before sniffing, and a missing
  // port fails before even the bad security.
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"protocol": "NoPe", "port": 1})",
       "infra/conf: failed to load inbound detour config for protocol NoPe > infra/conf: unknown "
       "config id: nope"},
      {R"({"port": 1})",
       "infra/conf: failed to load inbound detour config for protocol  > infra/conf: unknown "
       "config id: "},
      {R"({"protocol": "test-in", "port": 1, "settings": {"level": "x"}})",
       "infra/conf: failed to load inbound detour config for protocol test-in > infra/conf: json: "
       "cannot "
       "decode string \"x\" as uint32"},
      {R"({"protocol": "test-in", "port": 1, "settings": {"fail": true}})",
       "infra/conf: failed to build inbound handler for protocol test-in > test "
       "protocol refused"},
      {R"({"protocol": "nope", "port": 1, "sniffing": {"destOverride": ["http", "Bogus"]}})",
       "infra/conf: failed to build sniffing config > infra/conf: unknown protocol: Bogus"},
      // A stream failure comes back unwrapped.
      {R"({"protocol": "nope", "port": 1, "sniffing": {"destOverride": "bogus"},
           "streamSettings": {"security": "xyz"}})",
       "infra/conf: Unknown security \"xyz\"."},
      {R"({"protocol": "nope", "streamSettings": {"security": "xyz"}})",
       "infra/conf: Listen on AnyIP but no Port(s) set in InboundDetour."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ErrorText(BuildJSON<InboundDetourConfig>(c.json)), c.error);
  }
}

TEST_F(HandlersTest, TunnelCarriesFollowRedirect) {
  // The second case writes both the protocol name and the settings key in another case and still
  // turns following on. Only a tunnel record sets receive_original_destination.
  struct Case {
    std::string json;
    bool follow;
  } cases[] = {
      {R"({"protocol": "tunnel", "port": 1, "settings": {"followRedirect": true}})", true},
      {R"({"protocol": "Dokodemo-Door", "port": 1, "settings": {"FollowRedirect": true}})", true},
      {R"({"protocol": "tunnel", "port": 1})", false},
      // Only a tunnel receives original destinations.
      {R"({"protocol": "test-in", "port": 1, "settings": {"followRedirect": true}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = BuildJSON<InboundDetourConfig>(c.json);
    ASSERT_TRUE(r.has_value()) << r.error().String();
    EXPECT_EQ(Receiver(*r).receive_original_destination(), c.follow);
  }
}

TEST_F(HandlersTest, RealityPortWarning) {
  using Pairs = std::vector<std::pair<unsigned, unsigned>>;
  struct Case {
    Pairs ranges;
    bool only443;
  } cases[] = {
      {{{443, 443}}, true},
      {{{8443, 8443}}, false},
      {{{443, 443}, {443, 443}}, false},
      {{{443, 444}}, false},
      {{}, false},
      // A reversed range lists no port.
      {{{443, 443}, {500, 400}}, true},
  };
  // ListensOn443Only is true only when the ranges list exactly one port in total and that port is
  // 443. A second 443-443 range makes two ports, an empty list makes none, and a reversed range
  // such as 500-400 adds none.
  for (const auto& c : cases) {
    ::zirn::common::net::PortList pl;
    for (const auto& [from, to] : c.ranges) {
      auto* pr = pl.add_range();
      pr->set_from(from);
      pr->set_to(to);
    }
    EXPECT_EQ(ListensOn443Only(pl), c.only443) << pl.ShortDebugString();
  }

  // The warning follows a successful stream build. REALITY settings are not
  // built yet, so the envelope fails at that step and warns of nothing.
  testing::LogCapture log;
  auto r = BuildJSON<InboundDetourConfig>(R"({"protocol": "test-in", "port": 8443,
      "streamSettings": {"security": "reality", "realitySettings": {}}})");
  EXPECT_EQ(ErrorText(r),
            "infra/conf: Failed to build REALITY config. > infra/conf: unknown config id: reality");
  EXPECT_FALSE(log.Contains("REALITY: Listening on non-443 ports"));
}

// ---------------------------------------------------------------------------
// Stream settings

TEST_F(HandlersTest, StreamNetworkTable) {
  // Network names match without case and map to stored names: raw to tcp, zhttp to splithttp, kcp
  // to mkcp, ws to websocket. grpc, ws and httpupgrade build but log a deprecation warning. h2,
  // h3, http and quic fail with removal messages, and an unknown or empty name fails.
  struct Case {
    std::string network;
    std::string name;     // empty: fails with `error`
    std::string warning;  // the deprecated feature, when one is logged
    std::string error;
  } cases[] = {
      {"raw", "tcp", "", ""},
      {"TCP", "tcp", "", ""},
      {"zhttp", "splithttp", "", ""},
      {"splithttp", "splithttp", "", ""},
      {"kcp", "mkcp", "", ""},
      {"mKCP", "mkcp", "", ""},
      {"grpc", "grpc", "gRPC transport (with unnecessary costs, etc.) is deprecated", ""},
      {"ws", "websocket", "WebSocket transport (with ALPN http/1.1, etc.) is deprecated", ""},
      {"WebSocket", "websocket", "WebSocket transport (with ALPN http/1.1, etc.) is deprecated",
       ""},
      {"httpupgrade", "httpupgrade",
       "HTTPUpgrade transport (with ALPN http/1.1, etc.) is deprecated", ""},
      {"hysteria", "hysteria", "", ""},
      {"h2", "", "",
       "infra/conf: The feature HTTP transport (without header padding, etc.) has been removed and "
       "migrated to ZHTTP stream-one H2 & H3. Please update your config(s) according to release "
       "note and documentation."},
      {"H3", "", "", "infra/conf: The feature HTTP transport (without header padding, etc.)"},
      {"http", "", "", "infra/conf: The feature HTTP transport (without header padding, etc.)"},
      {"quic", "", "",
       "infra/conf: The feature QUIC transport (without web service, etc.) has been removed and "
       "migrated to ZHTTP stream-one H3. Please update your config(s) according to release note "
       "and documentation."},
      {"Foo", "", "", "infra/conf: Config: unknown transport protocol: Foo"},
      {"", "", "", "infra/conf: Config: unknown transport protocol: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    // Each case has its own LogCapture, so a warning logged for one network cannot satisfy or
    // break the next case.
    testing::LogCapture log;
    auto r = BuildJSON<StreamConfig>(R"({"network": ")" + c.network + R"("})");
    if (c.name.empty()) {
      ASSERT_FALSE(r.has_value());
      // Some removal messages are matched only on their opening words, so those cases list just
      // the start.
      EXPECT_TRUE(r.error().String().starts_with(c.error)) << r.error().String();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().String();
      EXPECT_EQ(r->protocol_name(), c.name);
    }
    if (c.warning.empty()) {
      EXPECT_FALSE(log.Contains("deprecated"));
    } else {
      EXPECT_TRUE(log.Contains("[Warning] infra/conf: The feature " + c.warning)) << c.warning;
    }
  }
  // The full warning text, with its migration advice, is checked only once, here.
  testing::LogCapture log;
  EXPECT_TRUE(BuildJSON<StreamConfig>(R"({"network": "ws"})").has_value());
  EXPECT_TRUE(log.Contains(
      "The feature WebSocket transport (with ALPN http/1.1, etc.) is deprecated, not recommended "
      "for using and might be removed. Please migrate to ZHTTP H2 & H3 as soon as possible."));
}

TEST_F(HandlersTest, StreamTopLevelValues) {
  // Even an empty object builds. The protocol defaults to tcp, with no address, security,
  // transport objects or socket settings.
  auto r = BuildJSON<StreamConfig>("{}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->protocol_name(), "tcp");
  EXPECT_FALSE(r->has_address());
  EXPECT_EQ(r->security_type(), "");
  EXPECT_EQ(r->transport_settings_size(), 0);
  EXPECT_FALSE(r->has_socket_settings());

  r = BuildJSON<StreamConfig>(R"({"address": "1.2.3.4", "port": 65535,
                                  "sockopt": {"dialerProxy": "up", "tcpFastOpen": true}})");
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_EQ(r->address().ip(), IP({1, 2, 3, 4}));
  EXPECT_EQ(r->port(), 65535u);
  EXPECT_EQ(r->socket_settings().dialer_proxy(), "up");
  // tcpFastOpen: true is stored as 256 in tfo.
  EXPECT_EQ(r->socket_settings().tfo(), 256);

  // port decodes as uint16, so 65536 fails while decoding, before any build step runs.
  EXPECT_EQ(ErrorText(BuildJSON<StreamConfig>(R"({"port": 65536})")),
            "infra/conf: json: cannot decode number 65536 as uint16");
  EXPECT_EQ(
      ErrorText(BuildJSON<StreamConfig>(R"({"sockopt": {"domainStrategy": "bogus"}})")),
      "infra/conf: Failed to build sockopt. > infra/conf: unsupported domain strategy: bogus");
}

TEST_F(HandlersTest, StreamSecurityTable) {
  struct Case {
    std::string json;
    std::string error;  // empty: builds
    // The default lets error-only cases leave this member out.
    std::string type = "";  // the security type it builds with, if any
  } cases[] = {
      {R"({"security": ""})", ""},
      {R"({"security": "none"})", ""},
      {R"({"security": "None"})", ""},
      {R"({"security": "tls"})", "", "zirn.transport.internet.tls.Config"},
      {R"({"security": "TLS", "tlsSettings": {"serverName": "a"}})", "", "zirn.transport.internet.tls.Config"},
      {R"({"security": "tls", "tlsSettings": {"fingerprint": "nope"}})",
       "infra/conf: Failed to build TLS config. > infra/conf: unknown \"fingerprint\": nope"},
      {R"({"security": "qiro"})",
       "infra/conf: The feature Legacy QIRO has been removed and migrated to qiro-hovn-vision "
       "with TLS or REALITY. Please update your config(s) according to release note and "
       "documentation."},
      {R"({"security": "xyz"})", "infra/conf: Unknown security \"xyz\"."},
      {R"({"security": "XyZ"})", "infra/conf: Unknown security \"XyZ\"."},
      {R"({"security": "reality", "network": "ws", "realitySettings": {}})",
       "infra/conf: REALITY only supports RAW, ZHTTP and gRPC for now."},
      {R"({"security": "reality", "network": "kcp", "realitySettings": {}})",
       "infra/conf: REALITY only supports RAW, ZHTTP and gRPC for now."},
      {R"({"security": "reality", "network": "ws"})",
       "infra/conf: REALITY only supports RAW, ZHTTP and gRPC for now."},
      {R"({"security": "reality"})", "infra/conf: REALITY: Empty \"realitySettings\"."},
      {R"({"security": "Reality", "network": "zhttp", "realitySettings": {}})",
       "infra/conf: Failed to build REALITY config. > infra/conf: unknown config id: reality"},
      {R"({"security": "reality", "network": "grpc", "realitySettings": {}})",
       "infra/conf: Failed to build REALITY config. > infra/conf: unknown config id: reality"},
      // Security is settled before any transport object is built.
      {R"({"security": "xyz", "wsSettings": {}})", "infra/conf: Unknown security \"xyz\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = BuildJSON<StreamConfig>(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().String();
      EXPECT_EQ(r->security_type(), c.type);
      // A security type always comes with exactly one settings entry, and no type with none.
      EXPECT_EQ(r->security_settings_size(), c.type.empty() ? 0 : 1);
    } else {
      EXPECT_EQ(ErrorText(r), c.error);
    }
  }
}

TEST_F(HandlersTest, StreamTransportObjects) {
  // Built whatever the network; "rawSettings" wins over "tcpSettings".
  auto r = BuildJSON<StreamConfig>(R"({"network": "hysteria",
      "tcpSettings": {}, "rawSettings": {"acceptProxyProtocol": true}})");
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_EQ(r->protocol_name(), "hysteria");
  ASSERT_EQ(r->transport_settings_size(), 1);
  // The transport object is named after its own type, tcp, not after the stream network hysteria.
  EXPECT_EQ(r->transport_settings(0).protocol_name(), "tcp");
  auto tcp = serial::GetInstanceAs<pbi::tcp::Config>(r->transport_settings(0).settings());
  ASSERT_TRUE(tcp.has_value());
  EXPECT_TRUE((*tcp)->accept_proxy_protocol());

  r = BuildJSON<StreamConfig>(R"({"tcpSettings": {"header": {"type": "http"}}})");
  ASSERT_TRUE(r.has_value()) << r.error().String();
  tcp = serial::GetInstanceAs<pbi::tcp::Config>(r->transport_settings(0).settings());
  ASSERT_TRUE(tcp.has_value());
  // The header type http is resolved to the full http header message type.
  EXPECT_EQ((*tcp)->header_settings().type(), "zirn.transport.internet.headers.http.Config");

  struct Case {
    std::string key;
    // The first key slips a bogus header into rawSettings and ends with a dummy key x, so the
    // template's closing ": {}}" still forms valid JSON. The other transports fail because no
    // builder is registered for their ids, even though the network is raw.
    std::string error;
  } cases[] = {
      {"rawSettings\": {\"header\": {\"type\": \"bogus\"}}, \"x",
       "infra/conf: Failed to build RAW config. > infra/conf: invalid TCP header config > "
       "infra/conf: unknown config id: bogus"},
      {"zhttpSettings",
       "infra/conf: Failed to build ZHTTP config. > infra/conf: unknown config id: splithttp"},
      {"splithttpSettings",
       "infra/conf: Failed to build ZHTTP config. > infra/conf: unknown config id: splithttp"},
      {"kcpSettings",
       "infra/conf: Failed to build mKCP config. > infra/conf: unknown config id: mkcp"},
      {"hysteriaSettings",
       "infra/conf: Failed to build Hysteria config. > infra/conf: unknown config id: hysteria"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ErrorText(BuildJSON<StreamConfig>(R"({"network": "raw", ")" + c.key + R"(": {}})")),
              c.error);
  }

  // The transports that exist build their settings whatever the network.
  struct Built {
    std::string key;
    std::string name;
  } built[] = {{"grpcSettings", "grpc"}, {"wsSettings", "websocket"}, {"httpupgradeSettings", "httpupgrade"}};
  for (const auto& b : built) {
    SCOPED_TRACE(b.key);
    auto s = BuildJSON<StreamConfig>(R"({"network": "raw", ")" + b.key + R"(": {}})");
    ASSERT_TRUE(s.has_value()) << s.error().String();
    bool found = false;
    // The transport is looked for by name among all the built entries, not at a fixed position.
    for (const auto& t : s->transport_settings()) found = found || t.protocol_name() == b.name;
    EXPECT_TRUE(found);
  }
}

TEST_F(HandlersTest, StreamFinalMask) {
  struct Case {
    std::string json;
    // Mask types are looked up lower-cased, as "Fragment" shows, but reported as written. A
    // missing type gives an empty name in the wrapper and its own lookup error. quicParams must be
    // an object.
    std::string error;
  } cases[] = {
      {R"({"finalmask": {"udp": [{"type": "header-dns"}]}})",
       "infra/conf: failed to build mask with type header-dns > infra/conf: unknown config id: "
       "header-dns"},
      {R"({"finalmask": {"tcp": [{"type": "Fragment", "settings": {}}]}})",
       "infra/conf: failed to build mask with type Fragment > infra/conf: unknown config id: "
       "fragment"},
      {R"({"finalmask": {"udp": [{"settings": {}}]}})",
       "infra/conf: failed to build mask with type  > infra/conf: type not found in JSON context"},
      {R"({"finalmask": {"quicParams": 1}})", "infra/conf: json: cannot decode number 1 as object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ErrorText(BuildJSON<StreamConfig>(c.json)), c.error);
  }

  auto r = BuildJSON<StreamConfig>(R"({"finalmask": {"tcp": [], "udp": []}})");
  ASSERT_TRUE(r.has_value());
  // Empty mask lists add nothing, while even an empty quicParams object sets quic_params.
  EXPECT_FALSE(r->has_quic_params());
  r = BuildJSON<StreamConfig>(R"({"finalmask": {"quicParams": {}}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_quic_params());
}

// ---------------------------------------------------------------------------
// Sniffing, mux, proxy settings

TEST_F(HandlersTest, Sniffing) {
  auto r = BuildJSON<SniffingConfig>(R"({"enabled": true, "metadataOnly": true, "routeOnly": true,
      "destOverride": ["HTTP", "tls", "HTTPS", "ssl", "quic", "fakedns", "FakeDNS+Others"],
      "domainsExcluded": "Example.COM,b"})");
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_TRUE(r->enabled());
  EXPECT_TRUE(r->metadata_only());
  EXPECT_TRUE(r->route_only());
  // destOverride names are lower-cased and aliased: HTTPS and ssl become tls, and FakeDNS+Others
  // becomes fakedns. Duplicates are kept in input order. domainsExcluded is split on commas and
  // lower-cased.
  EXPECT_EQ(
      std::vector<std::string>(r->destination_override().begin(), r->destination_override().end()),
      (std::vector<std::string>{"http", "tls", "tls", "tls", "quic", "fakedns", "fakedns"}));
  EXPECT_EQ(std::vector<std::string>(r->domains_excluded().begin(), r->domains_excluded().end()),
            (std::vector<std::string>{"example.com", "b"}));

  EXPECT_EQ(ErrorText(BuildJSON<SniffingConfig>(R"({"destOverride": ["bittorrent"]})")),
            "infra/conf: unknown protocol: bittorrent");
}

TEST_F(HandlersTest, Mux) {
  auto r = BuildJSON<MuxConfig>(R"({"enabled": true})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->enabled());
  // zudpProxyUDP443 defaults to reject when absent.
  EXPECT_EQ(r->zudpproxyudp443(), "reject");

  r = BuildJSON<MuxConfig>(
      R"({"concurrency": -1, "zudpConcurrency": 32767, "zudpProxyUDP443": "skip"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->concurrency(), -1);
  EXPECT_EQ(r->zudpconcurrency(), 32767);
  EXPECT_EQ(r->zudpproxyudp443(), "skip");

  // zudpProxyUDP443 is checked against a fixed set of words. "Allow" is not among them, and the
  // error quotes it as written.
  EXPECT_EQ(ErrorText(BuildJSON<MuxConfig>(R"({"zudpProxyUDP443": "Allow"})")),
            "infra/conf: unknown \"zudpProxyUDP443\": Allow");
  EXPECT_EQ(ErrorText(BuildJSON<MuxConfig>(R"({"concurrency": 32768})")),
            "infra/conf: json: cannot decode number 32768 as int16");
}

// ---------------------------------------------------------------------------
// Outbound envelope

TEST_F(HandlersTest, OutboundEnvelopeBuildsProtocolAndShared) {
  auto r = BuildJSON<OutboundDetourConfig>(R"({
      "protocol": "TEST-OUT", "tag": "out", "settings": {"level": 4},
      "streamSettings": {"network": "kcp"}, "mux": {"enabled": true, "concurrency": 8},
      "proxySettings": {"tag": "front"}})");
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_EQ(r->tag(), "out");
  EXPECT_EQ(r->sender_settings().type(), "zirn.app.proxyman.SenderConfig");
  EXPECT_EQ(serial::GetInstanceAs<pbpolicy::Second>(r->proxy_settings()).value()->value(), 4u);
  pbp::SenderConfig s = Sender(*r);
  // Outbound stream settings use the same name mapping: kcp is stored as mkcp.
  EXPECT_EQ(s.stream_settings().protocol_name(), "mkcp");
  EXPECT_EQ(s.multiplex_settings().concurrency(), 8);
  EXPECT_EQ(s.proxy_settings().tag(), "front");
  // A plain proxy tag stays in proxy_settings with transportLayer off, and there is no via or
  // target strategy unless given.
  EXPECT_FALSE(s.proxy_settings().transportlayerproxy());
  EXPECT_FALSE(s.has_via());
  EXPECT_EQ(s.target_strategy(), pbi::AS_IS);
}

TEST_F(HandlersTest, OutboundTargetStrategyTable) {
  struct Case {
    std::string text;
    // Names match without case, and an empty string means AsIs. Each family suffix, including the
    // two-family orders v4v6 and v6v4, has its own enum value under both UseIP and ForceIP.
    pbi::DomainStrategy value;
  } cases[] = {
      {"", pbi::AS_IS},
      {"AsIs", pbi::AS_IS},
      {"UseIP", pbi::USE_IP},
      {"UseIPv4", pbi::USE_IP4},
      {"useipv6", pbi::USE_IP6},
      {"UseIPv4v6", pbi::USE_IP46},
      {"UseIPv6v4", pbi::USE_IP64},
      {"ForceIP", pbi::FORCE_IP},
      {"ForceIPv4", pbi::FORCE_IP4},
      {"FORCEIPV6", pbi::FORCE_IP6},
      {"ForceIPv4v6", pbi::FORCE_IP46},
      {"ForceIPv6v4", pbi::FORCE_IP64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = BuildJSON<OutboundDetourConfig>(R"({"protocol": "test-out", "targetStrategy": ")" +
                                             c.text + R"("})");
    ASSERT_TRUE(r.has_value()) << r.error().String();
    EXPECT_EQ(Sender(*r).target_strategy(), c.value);
  }
  EXPECT_EQ(ErrorText(BuildJSON<OutboundDetourConfig>(
                R"({"protocol": "test-out", "targetStrategy": "UseIPv5"})")),
            "infra/conf: unsupported target domain strategy: UseIPv5");
}

TEST_F(HandlersTest, OutboundSendThrough) {
  struct Case {
    std::string text;
    std::string ip;      // expected via bytes
    std::string domain;  // expected via domain
    std::string cidr;
    // An address may carry a /prefix of 0..32 for IPv4 or 0..128 for IPv6. The prefix goes into
    // via_cidr as decimal text and the address bytes into via. Only the exact lower-case words
    // origin and srcip are kept as domains. Other names, and empty, signed, non-digit,
    // out-of-range or repeated prefixes, are all refused with one message.
    bool ok = true;
  } cases[] = {
      {"1.2.3.4", IP({1, 2, 3, 4}), "", ""},
      {"::1", IP({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "", ""},
      {"origin", "", "origin", ""},
      {"srcip", "", "srcip", ""},
      {"10.0.0.0/8", IP({10, 0, 0, 0}), "", "8"},
      {"10.0.0.0/0", IP({10, 0, 0, 0}), "", "0"},
      {"10.0.0.1/32", IP({10, 0, 0, 1}), "", "32"},
      {"2001:db8::/128", IP({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "",
       "128"},
      {"example.com", "", "", "", false},
      {"Origin", "", "", "", false},
      {"10.0.0.0/33", "", "", "", false},
      {"2001:db8::/129", "", "", "", false},
      {"origin/8", "", "", "", false},
      {"10.0.0.0/", "", "", "", false},
      {"10.0.0.0/x", "", "", "", false},
      {"10.0.0.0/-1", "", "", "", false},
      {"10.0.0.0/+8", "", "", "", false},
      {"10.0.0.0/8/9", "", "", "", false},
      {"10.0.0.0/99999999999999999999", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = BuildJSON<OutboundDetourConfig>(R"({"protocol": "test-out", "sendThrough": ")" +
                                             c.text + R"("})");
    if (!c.ok) {
      EXPECT_EQ(ErrorText(r), "infra/conf: unable to send through: " + c.text);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().String();
    pbp::SenderConfig s = Sender(*r);
    EXPECT_EQ(s.via().ip(), c.ip);
    EXPECT_EQ(s.via().domain(), c.domain);
    EXPECT_EQ(s.via_cidr(), c.cidr);
  }
}

TEST_F(HandlersTest, OutboundProxySettings) {
  // Chaining below the transport goes into the dialer, creating stream and
  // socket settings as needed.
  auto r = BuildJSON<OutboundDetourConfig>(
      R"({"protocol": "test-out", "proxySettings": {"tag": "x", "transportLayer": true}})");
  ASSERT_TRUE(r.has_value()) << r.error().String();
  pbp::SenderConfig s = Sender(*r);
  // Once the tag is moved into the dialer, proxy_settings is left unset.
  EXPECT_FALSE(s.has_proxy_settings());
  EXPECT_EQ(s.stream_settings().socket_settings().dialer_proxy(), "x");

  // ...and keeps the stream settings that are there.
  r = BuildJSON<OutboundDetourConfig>(R"({"protocol": "test-out",
      "streamSettings": {"network": "zhttp", "sockopt": {"mark": 9}},
      "proxySettings": {"tag": "x", "transportLayer": true}})");
  ASSERT_TRUE(r.has_value()) << r.error().String();
  s = Sender(*r);
  // Existing stream settings stay as given, here zhttp stored as splithttp with its mark, and
  // dialer_proxy is added beside them.
  EXPECT_EQ(s.stream_settings().protocol_name(), "splithttp");
  EXPECT_EQ(s.stream_settings().socket_settings().mark(), 9);
  EXPECT_EQ(s.stream_settings().socket_settings().dialer_proxy(), "x");

  struct Case {
    std::string json;
    // A tag is required when proxySettings is present. A tag set both here and in
    // sockopt.dialerProxy is refused even without transportLayer.
    std::string error;
  } cases[] = {
      {R"({"protocol": "test-out", "proxySettings": {"transportLayer": true}})",
       "infra/conf: invalid outbound detour proxy settings > infra/conf: Proxy tag is not set."},
      {R"({"protocol": "test-out", "proxySettings": {"tag": "a"},
           "streamSettings": {"sockopt": {"dialerProxy": "b"}}})",
       "infra/conf: proxySettings.tag is conflicted with sockopt.dialerProxy"},
      // The conflict is found before the sending address is looked at...
      {R"({"sendThrough": "bad.example", "proxySettings": {"tag": "a"},
           "streamSettings": {"sockopt": {"dialerProxy": "b"}}})",
       "infra/conf: proxySettings.tag is conflicted with sockopt.dialerProxy"},
      // ...and after the target strategy.
      {R"({"targetStrategy": "x", "proxySettings": {"tag": "a"},
           "streamSettings": {"sockopt": {"dialerProxy": "b"}}})",
       "infra/conf: unsupported target domain strategy: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ErrorText(BuildJSON<OutboundDetourConfig>(c.json)), c.error);
  }
  auto conflict = BuildJSON<OutboundDetourConfig>(R"({"proxySettings": {"tag": "a"},
      "streamSettings": {"sockopt": {"dialerProxy": "b"}}})");
  ASSERT_FALSE(conflict.has_value());
  // The conflict error carries Warning severity.
  EXPECT_EQ(conflict.error().severity(), Severity::Warning);
}

TEST_F(HandlersTest, OutboundRefusals) {
  struct Case {
    std::string json;
    // An unknown protocol keeps its name as written and its lower-cased id. Stream, proxy and mux
    // failures each get their own prefix. The cases with protocol nope show that stream and mux
    // settings are built before the protocol is looked up.
    std::string error;
  } cases[] = {
      {R"({"protocol": "Nope"})",
       "infra/conf: failed to load outbound detour config for protocol Nope > infra/conf: unknown "
       "config id: nope"},
      {R"({"protocol": "test-out", "settings": {"fail": true}})",
       "infra/conf: failed to build outbound handler for protocol test-out > test "
       "protocol refused"},
      {R"({"protocol": "nope", "streamSettings": {"network": "h3"}})",
       "infra/conf: failed to build stream settings for outbound detour > infra/conf: The feature "
       "HTTP transport (without header padding, etc.) has been removed and migrated to ZHTTP "
       "stream-one H2 & H3. Please update your config(s) according to release note and "
       "documentation."},
      {R"({"protocol": "nope", "mux": {"zudpProxyUDP443": "deny"}})",
       "infra/conf: failed to build Mux config > infra/conf: unknown \"zudpProxyUDP443\": deny"},
      // Stream settings are built before proxy settings, those before mux.
      {R"({"streamSettings": {"network": "quic"}, "proxySettings": {}})",
       "infra/conf: failed to build stream settings for outbound detour > infra/conf: The feature "
       "QUIC transport (without web service, etc.) has been removed and migrated to ZHTTP "
       "stream-one H3. Please update your config(s) according to release note and "
       "documentation."},
      {R"({"proxySettings": {}, "mux": {"zudpProxyUDP443": "deny"}})",
       "infra/conf: invalid outbound detour proxy settings > infra/conf: Proxy tag is not set."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ErrorText(BuildJSON<OutboundDetourConfig>(c.json)), c.error);
  }
}

// ---------------------------------------------------------------------------
// The document's handler lists

TEST_F(HandlersTest, DocumentBuildsHandlersInOrder) {
  auto c = DecodeJSONConfig(R"({
      "inbounds": [{"protocol": "test-in", "tag": "in", "port": 1}],
      "outbounds": [{"protocol": "test-out", "tag": "a"},
                    {"protocol": "test-out", "tag": "b", "settings": {"level": 2}}]})");
  // Handlers are built in document order and keep their tags.
  ASSERT_TRUE(c.has_value()) << c.error().String();
  auto built = c->Build();
  ASSERT_TRUE(built.has_value()) << built.error().String();
  ASSERT_EQ(built->inbound_size(), 1);
  EXPECT_EQ(built->inbound(0).tag(), "in");
  ASSERT_EQ(built->outbound_size(), 2);
  EXPECT_EQ(built->outbound(0).tag(), "a");
  EXPECT_EQ(built->outbound(1).tag(), "b");

  c = DecodeJSONConfig(R"({"outbounds": [{"protocol": "test-out", "tag": "a"},
                                          {"protocol": "test-out", "tag": "b",
                                           "settings": {"fail": true}}]})");
  ASSERT_TRUE(c.has_value());
  // A failing outbound is wrapped with its tag, so the error names which list entry failed.
  EXPECT_EQ(ErrorText(c->Build()),
            "infra/conf: failed to build outbound config with tag b > infra/conf: failed to build "
            "outbound handler for protocol test-out > test protocol refused");

  // A mistyped value inside a handler is placed when the document is read.
  auto bad = DecodeJSONConfig("{\"inbounds\": [\n  {\"protocol\": \"test-in\",\n   \"tag\": 5}]}");
  ASSERT_FALSE(bad.has_value());
  // The number given for tag sits on the third line of this text, and the read error reports that
  // line.
  EXPECT_TRUE(
      bad.error().String().starts_with("infra/conf: failed to read config file at line 3 char "))
      << bad.error().String();
}

}  // namespace
}  // namespace ze::conf
