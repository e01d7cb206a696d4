/*
 * Checks packing configuration messages into type-named byte envelopes and back, the process-wide
 * registry that maps type names to object factories, that every generated schema can be found by
 * its full name, and the policy manager's per-level defaults, configured overrides and environment
 * buffer size. Unpacking looks the type name up in the generated descriptor pool and then parses
 * the bytes, so the tests feed it unknown names, damaged bytes and deep nesting. The registry
 * tests expect the policy configuration to be registered by the engine, while the router
 * configuration may or may not be registered.
 */
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "app/policy/policy.h"
#include "common/registry.h"
#include "common/serial/typed_message.h"
#include "features/policy/policy.h"
#include "zirn/app/policy/config.pb.h"
#include "zirn/app/router/config.pb.h"

namespace ze {
namespace {

TEST(TypedMessage, EmptyMessageRoundTripsWithAnEmptyValue) {
  ::zirn::app::router::Config empty;
  // The type field holds the full protobuf name, and a message with every field at its default
  // serialises to zero bytes, so the value is empty.
  auto tm = serial::ToTypedMessage(empty);
  EXPECT_EQ(tm.type(), "zirn.app.router.Config");
  EXPECT_TRUE(tm.value().empty());
  // Parsing the empty value gives back default field values, so domain_strategy reads AsIs.
  auto back = serial::GetInstanceAs<::zirn::app::router::Config>(tm);
  ASSERT_TRUE(back) << back.error().String();
  EXPECT_EQ((*back)->domain_strategy(), ::zirn::app::router::Config::AsIs);
  // A null message yields an empty optional rather than an envelope.
  EXPECT_FALSE(serial::ToTypedMessage(nullptr).has_value());
}

TEST(TypedMessage, UnknownTypesAndDamagedBytesFail) {
  serial::TypedMessage tm;
  tm.set_type("zirn.no.Such");
  auto r = serial::GetInstance(tm);
  ASSERT_FALSE(r);
  // The error text names the type that could not be found.
  EXPECT_NE(r.error().String().find("zirn.no.Such"), std::string::npos);

  tm.set_type("zirn.app.policy.Config");
  tm.set_value(std::string("\x0a\xff\xff", 3));  // a length running past the end
  // The type name resolves, so this failure comes from parsing the damaged bytes.
  EXPECT_FALSE(serial::GetInstance(tm));
}

TEST(TypedMessage, NestingDeeperThanTheLimitIsRefused) {
  // TypedMessage{value: bytes} cannot nest, so build a deep message by hand:
  // field 1 of zirn.app.policy.Config is a map entry (a message); entries
  // nest through unknown groups, which count against the recursion limit.
  std::string deep;
  // 10001 nested groups go far past protobuf's recursion limit, so parsing must stop with an error
  // rather than descend that deep.
  for (int i = 0; i < 10001; ++i) deep += '\x0b';  // field 1, start group
  for (int i = 0; i < 10001; ++i) deep += '\x0c';  // field 1, end group
  serial::TypedMessage tm;
  tm.set_type("zirn.app.policy.Config");
  tm.set_value(deep);
  EXPECT_FALSE(serial::GetInstance(tm));
}

TEST(Registry, ErrorsNameTheType) {
  ::zirn::app::router::Config router;
  ::zirn::app::policy::Config policy;
  // Whether the router configuration is registered depends on what is linked into the test binary,
  // so the "not registered" error is checked only when it is absent.
  if (!IsConfigRegistered("zirn.app.router.Config")) {
    auto r = CreateObject(Context(), router);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().String(), "common: zirn.app.router.Config is not registered");
    EXPECT_EQ(r.error().severity(), Severity::Error);
  }
  // The policy configuration is already registered, so a second registration is refused even with
  // an empty factory, and the first one stays: CreateObject below still builds a policy manager.
  auto dup = RegisterConfig("zirn.app.policy.Config", {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().String(), "common: zirn.app.policy.Config is already registered");
  auto made = CreateObject(Context(), policy);
  ASSERT_TRUE(made);
  EXPECT_NE(std::dynamic_pointer_cast<ze::policy::Manager>(*made), nullptr);
}

// Every schema the build defines resolves by its full name, decodes from
// an empty value, and lives in a "zirn.<directory>" package.
TEST(Registry, EveryDefinedMessageResolvesByFullName) {
  const char* files[] = {
      "zirn/common/serial/typed_message.proto", "zirn/common/log/log.proto",
      "zirn/core/config.proto",                 "zirn/app/log/config.proto",
      "zirn/app/policy/config.proto",           "zirn/app/dispatcher/config.proto",
      "zirn/app/proxyman/config.proto",         "zirn/app/router/config.proto",
      "zirn/common/net/network.proto",          "zirn/common/net/port.proto",
      "zirn/common/net/address.proto",          "zirn/common/net/destination.proto",
      "zirn/common/protocol/user.proto",        "zirn/common/protocol/server_spec.proto",
      "zirn/common/protocol/headers.proto",
      "zirn/transport/internet/udp/config.proto",
      "zirn/transport/internet/tcp/config.proto",
      "zirn/transport/internet/headers/http/config.proto",
      "zirn/transport/internet/headers/noop/config.proto",
      "zirn/common/strmatcher/cache.proto",
      "zirn/proxy/freedom/config.proto",
      "zirn/proxy/blackhole/config.proto",
      "zirn/proxy/dokodemo/config.proto",
      "zirn/proxy/loopback/config.proto",
      "zirn/proxy/dns/config.proto",
      "zirn/proxy/socks/config.proto",
      "zirn/proxy/http/config.proto",
  };
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  int messages = 0;
  std::function<void(const google::protobuf::Descriptor*)> visit =
      [&](const google::protobuf::Descriptor* d) {
        // Map fields produce synthesised entry messages that are not standalone schemas, so they
        // are skipped and not counted.
        if (d->options().map_entry()) return;
        ++messages;
        EXPECT_EQ(pool->FindMessageTypeByName(d->full_name()), d);
        serial::TypedMessage tm;
        tm.set_type(d->full_name());
        // An envelope with only the type name must decode, which needs the message to be found by
        // name and to accept empty bytes.
        auto inst = serial::GetInstance(tm);
        EXPECT_TRUE(inst) << d->full_name();
        // Nested messages are visited recursively, so types declared inside other messages are
        // checked and counted too.
        for (int i = 0; i < d->nested_type_count(); ++i) visit(d->nested_type(i));
      };
  for (const char* name : files) {
    const auto* f = pool->FindFileByName(name);
    ASSERT_NE(f, nullptr) << name;
    std::string dir(name);
    // The package must equal the file's directory with dots: "zirn/app/log/config.proto" gives
    // "zirn/app/log", then "zirn.app.log".
    dir = dir.substr(0, dir.rfind('/'));
    std::replace(dir.begin(), dir.end(), '/', '.');
    EXPECT_EQ(f->package(), dir) << name;
    for (int i = 0; i < f->message_type_count(); ++i) visit(f->message_type(i));
  }
  // Only a lower bound, so new schemas never break this check, while a walk that found almost
  // nothing would.
  EXPECT_GE(messages, 14);
  // Application configurations the engine creates itself.
  for (const char* name : {"zirn.app.policy.Config"}) {
    // These configurations must be registered by the engine itself, without this test registering
    // anything.
    EXPECT_TRUE(IsConfigRegistered(name)) << name;
  }
}

TEST(Policy, DefaultManagerTable) {
  auto m = ze::policy::NewDefaultManager();
  // Level 0 defaults: 60 s handshake, 300 s idle, 1 s for each one-way phase, no stats, and the
  // default per-connection buffer.
  auto s0 = m->ForLevel(0);
  EXPECT_EQ(s0.Timeouts.Handshake, std::chrono::seconds(60));
  EXPECT_EQ(s0.Timeouts.ConnectionIdle, std::chrono::seconds(300));
  EXPECT_EQ(s0.Timeouts.UplinkOnly, std::chrono::seconds(1));
  EXPECT_EQ(s0.Timeouts.DownlinkOnly, std::chrono::seconds(1));
  EXPECT_EQ(s0.Stats, ze::policy::SessionStats{});
  EXPECT_EQ(s0.Buffer.PerConnection, ze::policy::DefaultBufferSize());
  // Level 1 has a longer idle time of 600 s, while level 2 has the same 300 s as level 0.
  EXPECT_EQ(m->ForLevel(1).Timeouts.ConnectionIdle, std::chrono::seconds(600));
  EXPECT_EQ(m->ForLevel(2).Timeouts.ConnectionIdle, std::chrono::seconds(300));
  EXPECT_EQ(m->ForSystem().Stats, ze::policy::SystemStats{});
}

TEST(Policy, BufferSizeFromEnvironmentValue) {
  struct Case {
    std::optional<std::string> value;
    std::int32_t want;
  };
  // Unset, non-numeric, trailing-space and "-17" all give 524288, while "0" and "-3" give -1. "2"
  // gives 2 × 1048576 = 2097152; "4096" would be 4096 × 1048576 = 4294967296, past the int32
  // range, so it is capped at 2147483647, as the huge value is.
  const Case cases[] = {
      {std::nullopt, 524288}, {"x", 524288},       {"-17", 524288},
      {"0", -1},              {"2", 2097152},      {"2 ", 524288},
      {"-3", -1},             {"4096", 2147483647}, {"99999999999999", 2147483647},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ze::policy::BufferSizeFromEnvValue(c.value), c.want) << c.value.value_or("(unset)");
  }
}

TEST(Policy, ConfiguredLevelsOverrideTheDefaults) {
  ::zirn::app::policy::Config c;
  // Indexing the map creates the level 0 entry; only fields set on it replace defaults.
  auto& p0 = (*c.mutable_level())[0];
  p0.mutable_timeout()->mutable_handshake()->set_value(4);
  p0.mutable_stats()->set_user_uplink(true);
  auto& p2 = (*c.mutable_level())[2];
  // An explicit zero is kept as zero and is not replaced by the default size.
  p2.mutable_buffer()->set_connection(0);
  c.mutable_system()->mutable_stats()->set_outbound_downlink(true);
  app::policy::Instance inst(c);

  auto s0 = inst.ForLevel(0);
  EXPECT_EQ(s0.Timeouts.Handshake, std::chrono::seconds(4));
  // Idle was not configured at level 0, so it keeps its 300 s default while handshake takes the
  // configured 4 s.
  EXPECT_EQ(s0.Timeouts.ConnectionIdle, std::chrono::seconds(300));
  EXPECT_TRUE(s0.Stats.UserUplink);
  EXPECT_EQ(s0.Buffer.PerConnection, ze::policy::DefaultBufferSize());
  EXPECT_EQ(inst.ForLevel(2).Buffer.PerConnection, 0);
  // Unconfigured levels get the default session, 300 s idle even for 1.
  EXPECT_EQ(inst.ForLevel(1), ze::policy::SessionDefault());
  EXPECT_TRUE(inst.ForSystem().Stats.OutboundDownlink);
  // In system stats only the flag that was set is on; the others stay off.
  EXPECT_FALSE(inst.ForSystem().Stats.InboundUplink);
}

TEST(Policy, BufferPolicyTravelsInTheContext) {
  // A context that carries no buffer policy gives the default size.
  EXPECT_EQ(ze::policy::BufferPolicyFromContext(Context()).PerConnection,
            ze::policy::DefaultBufferSize());
  Context ctx = ze::policy::ContextWithBufferPolicy(Context(), {-1});
  // A policy stored in the context is read back unchanged, including the -1 size.
  EXPECT_EQ(ze::policy::BufferPolicyFromContext(ctx).PerConnection, -1);
}

}  // namespace
}  // namespace ze
