/*
 * Drives the top-level configuration path: DecodeJSONConfig strips comments and decodes a document
 * into Config, Config::Build turns that into a protobuf holding a typed message per app, Override
 * folds a later file into an earlier one, and JSONConfigLoader picks a registered record type from
 * an id key. MustDecode and ErrorText wrap decoding so tests compare either built values or the
 * full error chain. LogConfig and PolicyConfig are also decoded and built directly to check their
 * field handling and limits.
 */
#include "infra/conf/config.h"

#include <gtest/gtest.h>

#include "infra/conf/loader.h"
#include "zirn/app/dispatcher/config.pb.h"
#include "zirn/app/proxyman/config.pb.h"

namespace ze::conf {
namespace {

namespace pblog = ::zirn::app::log;
namespace pbpolicy = ::zirn::app::policy;
namespace pbrouter = ::zirn::app::router;

// Records a non-fatal failure and returns a default Config so later assertions still run; the
// conditional keeps error() from being read on success.
Config MustDecode(std::string_view text) {
  auto c = DecodeJSONConfig(text);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().String());
  return c ? std::move(*c) : Config();
}

// Returns "decoded" on success so a comparison against an expected error fails with a readable
// value.
std::string ErrorText(std::string_view text) {
  auto c = DecodeJSONConfig(text);
  if (c) return "decoded";
  return c.error().String();
}

// All three comment styles are stripped, while the "//" inside the access path string survives as
// text.
TEST(DecodeJSONConfig, CommentsDecodeLikeTheSameDocumentWithout) {
  const char* with = R"(// leading comment
{
  # hash comment
  "log": {"access": "/var/log/a//b.log", /* inline */ "loglevel": "debug"},
  /* block
     over lines */
  "routing": {"domainStrategy": "IPOnDemand"} // trailing
}
)";
  const char* without = R"({"log": {"access": "/var/log/a//b.log", "loglevel": "debug"},
                            "routing": {"domainStrategy": "IPOnDemand"}})";
  Config a = MustDecode(with);
  Config b = MustDecode(without);
  ASSERT_TRUE(a.log && b.log);
  EXPECT_EQ(a.log->access, "/var/log/a//b.log");
  EXPECT_EQ(a.log->access, b.log->access);
  EXPECT_EQ(a.log->loglevel, b.log->loglevel);
  auto ba = a.Build();
  auto bb = b.Build();
  ASSERT_TRUE(ba && bb);
  // Equal serialized builds show the comments changed nothing that reaches the protobuf.
  EXPECT_EQ(ba->SerializeAsString(), bb->SerializeAsString());
}

// Positions are a 1-based line and character, counted after comment stripping.
TEST(DecodeJSONConfig, ErrorsNameLineAndColumn) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      // Syntax error: the "}" is the eighth byte of line 3.
      {"{\n  \"log\": {},\n  \"x\": }\n}", "failed to read config file at line 3 char 8 > "},
      {"{\n  \"log\": {},\n  x: 1\n}", "failed to read config file at line 3 char 3 > "},
      // Type mismatch: the value 5 starts at byte 15 of line 3.
      {"{\"log\":\n  {\n    \"access\": 5}}", "failed to read config file at line 3 char 15 > "},
      // Comments are stripped before counting, line ends kept.
      {"/* a\nb */ {\n# c\n  \"log\": 1}", "failed to read config file at line 4 char 10 > "},
      // Truncated: the position is the end of the text.
      {"{\n \"log\": {", "failed to read config file at line 2 char 9 > "},
      {"{\"routing\": {\"rules\": 5}}",
       "failed to read config file at line 1 char 23 > "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = ErrorText(c.text);
    EXPECT_TRUE(got.starts_with("infra/conf: " + c.want)) << got;
  }
  // The full text adds the inner decode cause after the position.
  EXPECT_EQ(ErrorText("{\"log\":\n  {\n    \"access\": 5}}"),
            "infra/conf: failed to read config file at line 3 char 15 > infra/conf: json: cannot "
            "decode number 5 as string");
  // Hostile nesting is refused at the bracket that crosses the limit: the
  // outer object is level 1, so the 1000th bracket is level 1001.
  std::string deep = "{\"log\": " + std::string(1000, '[');
  // The prefix {"log": with its trailing space is 8 bytes, so the 1000 brackets fill characters 9
  // through 1008 and the last one, at 1008, crosses the limit.
  EXPECT_TRUE(ErrorText(deep).starts_with(
      "infra/conf: failed to read config file at line 1 char 1008 > infra/conf: json: syntax "
      "error: nesting deeper than 1000 levels"))
      << ErrorText(deep);
}

// Section names and nested keys such as "LogLevel" and "Tag" match in any case, and "FakeDNS"
// fills fake_dns.
TEST(DecodeJSONConfig, KeysMatchWithoutRegardToCase) {
  Config c = MustDecode(R"({"Inbounds": [{"tag": "a"}], "LOG": {"LogLevel": "info"},
                            "outBounds": [{"Tag": "b"}], "FakeDNS": {}})");
  ASSERT_EQ(c.inbounds.size(), 1u);
  EXPECT_EQ(HandlerTag(c.inbounds[0]), "a");
  EXPECT_EQ(HandlerTag(c.outbounds[0]), "b");
  ASSERT_TRUE(c.log);
  EXPECT_EQ(c.log->loglevel, "info");
  EXPECT_TRUE(c.fake_dns.has_value());
}

// A repeated section replaces the earlier one whole, so the first loglevel is gone; a later null
// clears the section.
TEST(DecodeJSONConfig, LaterDuplicateSectionWins) {
  Config c = MustDecode(R"({"log": {"loglevel": "debug"}, "log": {"access": "none"}})");
  ASSERT_TRUE(c.log);
  EXPECT_EQ(c.log->loglevel, "");
  EXPECT_EQ(c.log->access, "none");
  c = MustDecode(R"({"log": {"loglevel": "debug"}, "log": null})");
  EXPECT_FALSE(c.log.has_value());
}

// The apps come in a fixed order; the router app is present because a routing section is, while
// handler lists stay empty.
TEST(ConfigBuild, StartupDocumentBuildsTheFiveAppsInOrder) {
  Config c = MustDecode(R"({"log": {"loglevel": "warning"}, "routing": {}})");
  auto built = c.Build();
  ASSERT_TRUE(built.has_value()) << built.error().String();
  std::vector<std::string> types;
  for (const auto& app : built->app()) types.push_back(app.type());
  EXPECT_EQ(types, (std::vector<std::string>{"zirn.app.log.Config", "zirn.app.dispatcher.Config",
                                             "zirn.app.proxyman.InboundConfig",
                                             "zirn.app.proxyman.OutboundConfig",
                                             "zirn.app.router.Config"}));
  EXPECT_EQ(built->inbound_size(), 0);
  EXPECT_EQ(built->outbound_size(), 0);
}

// Without a routing section only four apps are built, and the log app comes first with console
// errors at Warning and no access log, unlike an empty "log" section, whose access log is Console.
TEST(ConfigBuild, EmptyDocumentUsesTheDefaultLog) {
  auto built = MustDecode("{}").Build();
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->app_size(), 4);
  pblog::Config log;
  ASSERT_TRUE(log.ParseFromString(built->app(0).value()));
  EXPECT_EQ(log.error_log_type(), pblog::Console);
  EXPECT_EQ(log.error_log_level(), ::zirn::common::log::Warning);
  EXPECT_EQ(log.access_log_type(), pblog::None);
}

// Only an empty transport object passes; any content is refused with the migration message.
TEST(ConfigBuild, TransportMustBeEmpty) {
  EXPECT_TRUE(MustDecode(R"({"transport": {}})").Build().has_value());
  auto r = MustDecode(R"({"transport": {"tcpSettings": {}}})").Build();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(),
            "infra/conf: The feature Global transport config has been removed and migrated to "
            "streamSettings in inbounds and outbounds. Please update your config(s) according to "
            "release note and documentation.");
}

// Each listed section is refused when present and the message names its key; some add a "failed to
// build ..." layer, so the check looks for a substring.
TEST(ConfigBuild, SectionsWithoutServiceAreRefusedByName) {
  struct Case {
    std::string key;
    std::string text;
  } cases[] = {
      {"api", "failed to build API configuration > infra/conf: the \"api\" section"},
      {"metrics", "failed to build metrics configuration > infra/conf: the \"metrics\" section"},
      {"stats", "the \"stats\" section"},
      {"dns", "failed to build DNS configuration > infra/conf: the \"dns\" section"},
      {"reverse", "failed to build reverse configuration > infra/conf: the \"reverse\" section"},
      {"fakeDns", "failed to build fake DNS configuration > infra/conf: the \"fakeDns\" section"},
      {"observatory", "the \"observatory\" section"},
      {"burstObservatory",
       "failed to build burst observatory configuration > infra/conf: the \"burstObservatory\""},
      {"version", "the \"version\" section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = MustDecode("{\"" + c.key + "\": {}}").Build();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().String().find(c.text), std::string::npos) << r.error().String();
  }
  // A null section is an absent one.
  EXPECT_TRUE(MustDecode(R"({"dns": null, "api": null})").Build().has_value());
}

// Handler errors are wrapped with the handler's tag; the outbound has no protocol, so lookup fails
// with an empty id, leaving two spaces in the text.
TEST(ConfigBuild, HandlerFailuresNameTheTag) {
  auto r = MustDecode(R"({"inbounds": [{"tag": "in-1", "protocol": "socks"}]})").Build();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(),
            "infra/conf: failed to build inbound config with tag in-1 > infra/conf: Listen on "
            "AnyIP but no Port(s) set in InboundDetour.");
  r = MustDecode(R"({"outbounds": [{"tag": "out"}]})").Build();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(),
            "infra/conf: failed to build outbound config with tag out > infra/conf: failed to "
            "load outbound detour config for protocol  > infra/conf: unknown config id: ");
}

// The router message is found by its type name and parsed back; the rule's outboundTag becomes its
// tag.
TEST(ConfigBuild, RoutingRulesBuildIntoTheRouterApp) {
  auto r = MustDecode(R"({"routing": {"rules": [{"outboundTag": "x", "network": "udp"}],
      "balancers": [{"tag": "b", "selector": "px-"}]}})")
               .Build();
  ASSERT_TRUE(r.has_value()) << r.error().String();
  const ::zirn::common::serial::TypedMessage* router = nullptr;
  for (const auto& app : r->app()) {
    if (app.type() == "zirn.app.router.Config") router = &app;
  }
  ASSERT_NE(router, nullptr);
  pbrouter::Config rc;
  ASSERT_TRUE(rc.ParseFromString(router->value()));
  ASSERT_EQ(rc.rule_size(), 1);
  EXPECT_EQ(rc.rule(0).tag(), "x");
  ASSERT_EQ(rc.balancing_rule_size(), 1);

  // A rule needs an outbound or balancer tag, and the error passes through the routing and rule
  // layers.
  r = MustDecode(R"({"routing": {"rules": [{"network": "udp"}]}})").Build();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(),
            "infra/conf: failed to build routing configuration > infra/conf: invalid field rule > "
            "infra/conf: neither outboundTag nor balancerTag is specified in routing rule");
}

// Level names ignore case and map debug 4, info 3, warning 2, error 1, none 0, with an unknown
// "verbose" falling back to 2; level "none" sets both log types to None but keeps the paths,
// "none" as a path turns off only that log, and a real path makes it File.
TEST(LogBuild, Table) {
  struct Case {
    std::string json;
    pblog::LogType error_type;
    int level;
    std::string error_path;
    pblog::LogType access_type;
    std::string access_path;
  } cases[] = {
      {R"({})", pblog::Console, 2, "", pblog::Console, ""},
      {R"({"loglevel": "debug"})", pblog::Console, 4, "", pblog::Console, ""},
      {R"({"loglevel": "Info"})", pblog::Console, 3, "", pblog::Console, ""},
      {R"({"loglevel": "ERROR"})", pblog::Console, 1, "", pblog::Console, ""},
      {R"({"loglevel": "warning"})", pblog::Console, 2, "", pblog::Console, ""},
      {R"({"loglevel": "verbose"})", pblog::Console, 2, "", pblog::Console, ""},
      {R"({"loglevel": "none", "access": "/a.log", "error": "/e.log"})", pblog::None, 0, "/e.log",
       pblog::None, "/a.log"},
      {R"({"access": "none", "loglevel": "debug"})", pblog::Console, 4, "", pblog::None, ""},
      {R"({"access": "/a.log", "error": "none"})", pblog::None, 2, "", pblog::File, "/a.log"},
      {R"({"error": "/e.log"})", pblog::File, 2, "/e.log", pblog::Console, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    LogConfig lc;
    ASSERT_TRUE(DecodeText(c.json, lc).has_value());
    pblog::Config b = lc.Build();
    EXPECT_EQ(b.error_log_type(), c.error_type);
    EXPECT_EQ(static_cast<int>(b.error_log_level()), c.level);
    EXPECT_EQ(b.error_log_path(), c.error_path);
    EXPECT_EQ(b.access_log_type(), c.access_type);
    EXPECT_EQ(b.access_log_path(), c.access_path);
  }
  LogConfig lc;
  ASSERT_TRUE(DecodeText(R"({"dnsLog": true, "maskAddress": "half"})", lc).has_value());
  EXPECT_TRUE(lc.Build().enable_dns_log());
  EXPECT_EQ(lc.Build().mask_address(), "half");
}

// Decodes then builds, turning a decode failure into the same Result type that Build returns.
Result<pbpolicy::Config> BuildPolicy(std::string json) {
  PolicyConfig p;
  if (auto st = DecodeText(std::move(json), p); !st) return Fail(st.error());
  return p.Build();
}

// Level keys are decimal strings and a null level is dropped, so "0", "1" and null "7" give two
// levels; each timeout is set only when written, as the has_ checks show.
TEST(PolicyBuild, LevelsAndBufferSizes) {
  auto c = BuildPolicy(R"({"levels": {"0": {"handshake": 4, "statsUserUplink": true},
                                      "1": {"connIdle": 600, "uplinkOnly": 2, "downlinkOnly": 5},
                                      "7": null},
                           "system": {"statsInboundDownlink": true}})");
  ASSERT_TRUE(c.has_value()) << c.error().String();
  ASSERT_EQ(c->level_size(), 2);
  const auto& l0 = c->level().at(0);
  EXPECT_TRUE(l0.timeout().has_handshake());
  EXPECT_EQ(l0.timeout().handshake().value(), 4u);
  EXPECT_FALSE(l0.timeout().has_connection_idle());
  EXPECT_TRUE(l0.stats().user_uplink());
  EXPECT_FALSE(l0.has_buffer());
  const auto& l1 = c->level().at(1);
  EXPECT_EQ(l1.timeout().connection_idle().value(), 600u);
  EXPECT_EQ(l1.timeout().uplink_only().value(), 2u);
  EXPECT_EQ(l1.timeout().downlink_only().value(), 5u);
  EXPECT_FALSE(l1.timeout().has_handshake());
  EXPECT_TRUE(c->system().stats().inbound_downlink());
  EXPECT_FALSE(c->system().stats().inbound_uplink());

  // bufferSize is in KiB and multiplied by 1024: 64 gives 65536, 2097151 gives 2147482624, just
  // under the int32 maximum, and -5 becomes -1.
  struct Buf {
    std::string size;
    std::int32_t bytes;
  } bufs[] = {{"64", 65536}, {"-5", -1}, {"0", 0}, {"2097151", 2147482624}};
  for (const auto& b : bufs) {
    SCOPED_TRACE(b.size);
    auto r = BuildPolicy(R"({"levels": {"0": {"bufferSize": )" + b.size + "}}}");
    ASSERT_TRUE(r.has_value()) << r.error().String();
    EXPECT_EQ(r->level().at(0).buffer().connection(), b.bytes);
  }
}

// 2097152 KiB is 2^31 bytes, one past the int32 maximum, so it is refused, as is 2147483647, with
// the level number in the message.
TEST(PolicyBuild, OversizedBuffersAreRefusedNotWrapped) {
  for (std::string size : {"2097152", "2147483647"}) {
    SCOPED_TRACE(size);
    auto r = BuildPolicy(R"({"levels": {"3": {"bufferSize": )" + size + "}}}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().String(), "infra/conf: invalid policy for level 3 > infra/conf: bufferSize " +
                                      size + " KiB is too large: at most 2097151 KiB fit in a "
                                             "32-bit byte count");
  }
  // Past int32 the value does not even decode.
  auto r = BuildPolicy(R"({"levels": {"0": {"bufferSize": 4294967296}}})");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().String().find("as int32"), std::string::npos);

  // Through a full document the same refusal comes out of Build, wrapped in the policy layer.
  auto doc = DecodeJSONConfig(R"({"policy": {"levels": {"0": {"bufferSize": 3000000}}}})");
  ASSERT_TRUE(doc.has_value());
  auto built = doc->Build();
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().String().starts_with(
      "infra/conf: failed to build policy configuration > "));
}

// Letters, a sign, an empty key, a value past uint32 and a decimal point are refused; each key
// starts right after {"levels": {", so the offset is 13 every time.
TEST(PolicyBuild, LevelKeysMustBeNumbers) {
  for (std::string key : {"x", "-1", "", "4294967296", "1.0"}) {
    SCOPED_TRACE(key);
    auto r = BuildPolicy(R"({"levels": {")" + key + R"(": {}}})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().String(),
              "infra/conf: json: cannot decode policy level \"" + key + "\" as uint32");
    EXPECT_EQ(r.error().offset(), 13);
  }
}

// Merging: sections replace, inbounds merge in place by tag, new outbounds go
// in front unless the later file's name contains "tail".
TEST(ConfigOverride, SectionsAndHandlersMergeByTag) {
  Config base = MustDecode(R"({"log": {"loglevel": "debug"}, "policy": {},
      "inbounds": [{"tag": "a", "port": 1}, {"tag": "b", "port": 2}],
      "outbounds": [{"tag": "x", "v": 1}, {"tag": "y", "v": 1}]})");
  Config later = MustDecode(R"({"log": {"loglevel": "error"},
      "inbounds": [{"tag": "b", "port": 20}, {"tag": "c", "port": 3}],
      "outbounds": [{"tag": "n1"}, {"tag": "y", "v": 2}, {"tag": "n2"}]})");

  // Override changes the Config it is called on, so each case starts from a copy of base.
  Config prepended = base;
  prepended.Override(later, "conf.d/20-more.json");
  EXPECT_EQ(prepended.log->loglevel, "error");
  EXPECT_TRUE(prepended.policy.has_value());  // kept: the later file has none
  std::vector<std::string> in;
  // Raw() gives each handler's original JSON text, so order and in-place replacement can be
  // compared directly.
  for (const auto& v : prepended.inbounds) in.push_back(v.Raw());
  // "b" is replaced where it stood and the new "c" goes to the end.
  EXPECT_EQ(in, (std::vector<std::string>{R"({"tag": "a", "port": 1})",
                                          R"({"tag": "b", "port": 20})",
                                          R"({"tag": "c", "port": 3})"}));
  std::vector<std::string> out;
  for (const auto& v : prepended.outbounds) out.push_back(v.Raw());
  // "y" is replaced in place while the new n1 and n2 go in front, keeping their own order.
  EXPECT_EQ(out, (std::vector<std::string>{R"({"tag": "n1"})", R"({"tag": "n2"})",
                                           R"({"tag": "x", "v": 1})", R"({"tag": "y", "v": 2})"}));

  Config appended = base;
  // "TAIL" in upper case still counts as the tail marker, so the new outbounds go to the end.
  appended.Override(later, "conf.d/90-TAIL.json");
  out.clear();
  for (const auto& v : appended.outbounds) out.push_back(v.Raw());
  EXPECT_EQ(out, (std::vector<std::string>{R"({"tag": "x", "v": 1})", R"({"tag": "y", "v": 2})",
                                           R"({"tag": "n1"})", R"({"tag": "n2"})"}));
}

// A record that a protocol would register with a loader.
class EchoSettings final : public Buildable {
 public:
  Status DecodeJSON(const json::Value& v) override {
    static constexpr Field<EchoSettings> kFields[] = {Bind<&EchoSettings::level>("level")};
    return DecodeRecord(*this, v, kFields);
  }
  // Puts level into a Second message's value so the test can read back what was decoded.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override {
    auto m = std::make_unique<pbpolicy::Second>();
    m->set_value(level);
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  }
  std::uint32_t level = 0;
};

// Register compares names ignoring case, so "echo" clashes with "Echo" and the error shows the
// lower-cased name.
TEST(JSONConfigLoader, LoadsByNameAndReportsMissingOnes) {
  JSONConfigLoader loader("protocol", "settings");
  ASSERT_TRUE(loader.Register<EchoSettings>("Echo").has_value());
  auto dup = loader.Register<EchoSettings>("echo");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().String(), "infra/conf: echo is already registered");

  // The id value matches ignoring case, name keeps the spelling from the text, and "Level" reaches
  // the field by folding.
  auto loaded = loader.Load(R"({"protocol": "ECHO", "settings": {"Level": 9}})");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().String();
  EXPECT_EQ(loaded->name, "ECHO");
  auto msg = loaded->record->Build();
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(static_cast<pbpolicy::Second&>(**msg).value(), 9u);

  // No settings decodes "{}".
  loaded = loader.Load(R"({"protocol": "echo"})");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(static_cast<EchoSettings&>(*loaded->record).level, 0u);

  // The id key itself is found only by its exact spelling, so "Protocol" counts as missing, as
  // does an empty object.
  struct Case {
    std::string json;
    std::string text;
  } cases[] = {
      {R"({"protocol": "nope"})", "infra/conf: unknown config id: nope"},
      {R"({"Protocol": "echo"})", "infra/conf: protocol not found in JSON context"},
      {R"({})", "infra/conf: protocol not found in JSON context"},
      {R"({"protocol": 1})", "infra/conf: json: cannot decode number 1 as string"},
      {R"({"protocol": "echo", "settings": {"level": "x"}})",
       "infra/conf: json: cannot decode string \"x\" as uint32"},
      {R"([])", "infra/conf: json: cannot decode array as object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = loader.Load(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().String(), c.text);
  }
  auto missing = loader.Load(R"({})");
  EXPECT_EQ(missing.error().severity(), Severity::Error);

  // LoadWithID takes the settings text and an id directly; the id ignores case, malformed text
  // fails, and an unknown id is lower-cased in the message.
  auto by_id = loader.LoadWithID("{\"level\": 3}", "EcHo");
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(static_cast<EchoSettings&>(**by_id).level, 3u);
  EXPECT_FALSE(loader.LoadWithID("{", "echo").has_value());
  EXPECT_EQ(loader.LoadWithID("{}", "Foo").error().String(), "infra/conf: unknown config id: foo");
}

// The inbound loader reads its id from "protocol" and the outbound loader its settings from
// "settings"; an unknown name is reported lower-cased.
TEST(JSONConfigLoader, ProtocolLoadersRefuseUnknownNames) {
  EXPECT_EQ(InboundConfigLoader().id_key(), "protocol");
  EXPECT_EQ(OutboundConfigLoader().settings_key(), "settings");
  auto r = InboundConfigLoader().Load(R"({"protocol": "No-Such"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(), "infra/conf: unknown config id: no-such");
}

}  // namespace
}  // namespace ze::conf
