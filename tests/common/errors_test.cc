/*
 * Tests the Error type and the helpers around it. Errors form chains whose text joins components,
 * which come from the source file path. The tests also cover prefixes, chain-wide severity, copy
 * independence and Combine. Around these they check serial::Concat and ToString, session ids in
 * log lines, environment variable lookup, and serial::ReadUint16's split between clean and
 * truncated ends. Only LogCapture and the environment are process-wide, and the environment test
 * removes what it sets.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/platform/env.h"
#include "common/serial/read.h"
#include "common/serial/string.h"
#include "common/session/session.h"
#include "support/log_capture.h"

namespace ze {
namespace {

TEST(Errors, ChainTextJoinsComponentsAndInnerErrors) {
  // Created in a file under tests/, so there is no component; wrap it in
  // errors that carry one to see the full form.
  Error root = Error::Plain("EOF");
  // The component comes from the path below src/, here "infra/conf".
  Error mid("/repo/src/infra/conf/x.cc", {"unknown config id: ", "foo"});
  mid.Base(root);
  Error top("/repo/src/infra/conf/y.cc",
            {"failed to load inbound detour config for protocol ", "foo"});
  top.Base(mid);
  // Each link prints as "component: message", and links are joined with " > " from the outermost
  // to the innermost.
  EXPECT_EQ(top.String(),
            "infra/conf: failed to load inbound detour config for protocol foo > "
            "infra/conf: unknown config id: foo > EOF");
  EXPECT_EQ(top.Component(), "infra/conf");
  // Root walks the inner links to the last one and returns a reference into the chain, two links
  // down from top here.
  EXPECT_EQ(&top.Root(), top.inner()->inner());

  Error prefixed = Error::Plain("x").WithPrefix("42");
  // The prefix is printed in brackets before the message.
  EXPECT_EQ(prefixed.String(), "[42] x");
}

TEST(Errors, ComponentIsTheDirectoryExceptForJSONBuilders) {
  // Builders live with their protocol or transport, but their errors are the
  // configuration language's: controllers see the same text wherever the
  // code sits.
  const struct {
    const char* file;
    const char* component;
  } cases[] = {
      {"/r/src/proxy/socks/config.cc", "infra/conf"},
      {"/r/src/transport/internet/tcp/config.cc", "infra/conf"},
      {"/r/src/proxy/socks/server.cc", "proxy/socks"},
      {"/r/src/agent/config.cc", "agent"},
      {"/r/src/infra/conf/config.cc", "infra/conf"},
      {"src/app/router/router.cc", "app/router"},
      {"/r/tests/x.cc", ""},
  };
  // config.cc files under proxy or transport go to infra/conf, and other files take their
  // directory below src/. A path without a leading root works the same, and a file under tests/
  // gets no component.
  for (const auto& c : cases) EXPECT_EQ(Error(c.file, {"m"}).Component(), c.component) << c.file;
}

TEST(Errors, EffectiveSeverityIsTheMostSevereOfTheChain) {
  Error inner = Error::Plain("in").AtWarning();
  Error outer = Error::Plain("out").Base(inner);
  // own_severity is the error's own level, Info by default; severity is the most severe level in
  // the whole chain.
  EXPECT_EQ(outer.own_severity(), Severity::Info);
  EXPECT_EQ(outer.severity(), Severity::Warning);
  // The outer Error level wins over the inner Debug level.
  Error debug_outer = Error::Plain("out").AtError().Base(Error::Plain("in").AtDebug());
  EXPECT_EQ(debug_outer.severity(), Severity::Error);
}

TEST(Errors, CopiesAreIndependentOnceChanged) {
  Error a = Error::Plain("a");
  // b starts as a copy of a; raising b's severity leaves a at Info.
  Error b = a;
  b.AtError();
  EXPECT_EQ(a.own_severity(), Severity::Info);
  EXPECT_EQ(b.own_severity(), Severity::Error);
}

TEST(Errors, CombineListsEveryError) {
  // Messages are joined with " | ", including a trailing one, after "multierr: "; an empty list
  // gives no error at all.
  EXPECT_EQ(errors::Combine({Error::Plain("a"), Error::Plain("b")})->String(), "multierr: a | b | ");
  EXPECT_FALSE(errors::Combine({}).has_value());
}

TEST(Serial, ConcatAndToString) {
  Error b = Error::Plain("b");
  std::string s = "c";
  const std::string* ps = &s;
  // A null pointer adds nothing, and an Error adds its String().
  EXPECT_EQ(serial::Concat("a", nullptr, b), "ab");
  // A string pointer is dereferenced; 12 and true print as "12" and "true".
  EXPECT_EQ(serial::Concat(ps, 12, true, std::string_view("!")), "c12true!");
  const char* none = nullptr;
  // A null C string converts to an empty string.
  EXPECT_EQ(serial::ToString(none), "");
}

TEST(Errors, LogCallsCarryTheSessionIdAndSkipWhenNobodyListens) {
  testing::LogCapture capture;
  Context ctx = session::ContextWithID(Context(), 77);
  // The session id 77 appears in brackets after the level.
  errors::LogInfo(ctx, "hello ", 5);
  // A context without a session id gets no id bracket.
  errors::LogWarningInner(Context(), Error::Plain("cause").AtError(), "outer");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[Info] [77] hello 5");
  // The inner error's severity wins when it is more severe.
  EXPECT_EQ(lines[1], "[Error] outer > cause");
}

TEST(Platform, EnvironmentLookupOrder) {
  ::unsetenv("zirn.test.value");
  ::unsetenv("ZIRN_TEST_VALUE");
  // The alternative name is the dotted name upper-cased, with dots turned into underscores.
  EXPECT_EQ(platform::EnvAltName("zirn.test.value"), "ZIRN_TEST_VALUE");
  EXPECT_EQ(platform::GetEnv("zirn.test.value", "dflt"), "dflt");
  ::setenv("ZIRN_TEST_VALUE", "upper", 1);
  // When the dotted name is unset, the alternative name is used.
  EXPECT_EQ(platform::GetEnv("zirn.test.value", "dflt"), "upper");
  ::setenv("zirn.test.value", "", 1);
  // Set but empty still counts as set, and the dotted name comes first.
  EXPECT_EQ(platform::GetEnv("zirn.test.value", "dflt"), "");
  ::unsetenv("zirn.test.value");
  ::unsetenv("ZIRN_TEST_VALUE");
}

TEST(Serial, ReadUint16DistinguishesCleanAndTruncatedEnds) {
  namespace asio = boost::asio;
  // value is set when two bytes should decode; otherwise unexpected says whether the error should
  // be unexpected EOF.
  struct Case {
    std::string input;
    std::optional<std::uint16_t> value;
    bool unexpected;
  };
  const Case cases[] = {
      {std::string("\x12\x34", 2), 0x1234, false},
      {std::string("\xff", 1), std::nullopt, true},
      {std::string(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    asio::write(a, asio::buffer(c.input));
    // Closing a after writing lets b read the input and then see end of stream.
    a.close();
    std::optional<Result<std::uint16_t>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await serial::ReadUint16(b); },
        asio::detached);
    io.run();
    ASSERT_TRUE(got.has_value());
    // The bytes 0x12 0x34 decode as 0x1234, first byte high.
    if (c.value) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, *c.value);
    } else {
      ASSERT_FALSE(got->has_value());
      // One byte and then the end is unexpected EOF; no bytes at all is plain EOF.
      EXPECT_EQ(errors::IsUnexpectedEOF(got->error()), c.unexpected);
      EXPECT_EQ(errors::IsEOF(got->error()), !c.unexpected);
      EXPECT_EQ(got->error().String(), c.unexpected ? "unexpected EOF" : "EOF");
    }
  }
}

}  // namespace
}  // namespace ze
