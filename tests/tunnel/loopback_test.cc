/*
 * Tests the loopback outbound, which sends a connection through routing a second time as if it had
 * arrived on the inbound tag named in its settings. A settings test checks that the JSON key
 * reaches the built message. Unit tests run Loopback against PipeDispatcher, which logs each
 * dispatch and can fail on demand; the test reads and writes the far ends of its pipes in place of
 * the second pass. Live tests start an engine from LoopDocument, where tunnel inbound "in" goes to
 * the loopback and tag "loop-in" goes on. They check TCP and UDP echoes and that a routing loop is
 * cut off.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "features/routing/dispatcher.h"
#include "freedom/env.h"
#include "infra/conf/loader.h"
#include "proxy/loopback/loopback.h"
#include "proxyman/env.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "tunnel/peers.h"
#include "zirn/proxy/loopback/config.pb.h"

namespace ze::loopback {
namespace {

namespace asio = boost::asio;
using testing::ClientSocket;

TEST(LoopbackSettings, BuildFromJSON) {
  // The settings are picked by protocol name "loopback", and the JSON key inboundTag becomes
  // inbound_tag in the built message.
  auto record = conf::OutboundConfigLoader().LoadWithID(std::string(R"({"inboundTag": "loop-in"})"), "loopback");
  ASSERT_TRUE(record);
  auto built = (*record)->Build();
  ASSERT_TRUE(built);
  // Build returns a generic message, and the cast checks that it is the loopback's own Config
  // type.
  auto* c = dynamic_cast<pb::Config*>(built->get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->inbound_tag(), "loop-in");
}

// Hands out fresh pipes, after failing as often as told; records what each
// dispatch carried.
class PipeDispatcher final : public routing::Dispatcher {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  // Every call is logged before anything else, so failed attempts count in seen too; failures = 1
  // makes the first call fail and the next one succeed.
  asio::awaitable<Result<buf::Link>> Dispatch(Context ctx, net::Destination dest) override {
    seen.push_back({ctx, dest});
    if (failures > 0) {
      --failures;
      co_return Fail(Error::Plain("no route"));
    }
    // The up pipe carries the caller's data to the far side and the down pipe carries data back;
    // the caller gets down's reader and up's writer, and far keeps the opposite ends.
    auto [up_r, up_w] = pipe::New();
    auto [down_r, down_w] = pipe::New();
    far = {up_r, down_w};
    co_return buf::Link{down_r, up_w};
  }
  // Only Dispatch is expected here; any call to this method ends in an error.
  asio::awaitable<Status> DispatchLink(Context, net::Destination, buf::Link) override {
    co_return Fail(Error::Plain("not used"));
  }
  struct Seen {
    Context ctx;
    net::Destination dest;
  };
  // One entry per Dispatch call in call order, failed calls included.
  std::vector<Seen> seen;
  // How many of the coming Dispatch calls fail before pipes are handed out.
  int failures = 0;
  // The second pass's end of the last pipes.
  buf::Link far;
};

TEST(LoopbackProcess, SecondPassCarriesTheNewTagAndNoSniffing) {
  asio::io_context io;
  pb::Config c;
  c.set_inbound_tag("loop-in");
  auto l = std::make_shared<Loopback>(c);
  auto d = std::make_shared<PipeDispatcher>();
  // One failure forces a retry, so seen ends with two entries and the second carries the context
  // under test.
  d->failures = 1;
  l->SetFeatures(d, policy::NewDefaultManager());
  testing::TestSession s(net::TCPDestination(net::DomainAddress("example.test"), net::Port(80)));
  auto first_inbound = session::InboundFromContext(s.ctx);
  // Renamed so the test can check later that the loopback rewrote this same record to "loop-in".
  first_inbound->tag = "first";
  auto sniffing = std::make_shared<session::Content>();
  // Sniffing is on for the first pass so the test can show it is off in the second pass's context.
  sniffing->sniffing_request.enabled = true;
  s.ctx = session::ContextWithContent(s.ctx, sniffing);
  s.Start(io, l, nullptr);
  testing::RunAsync(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await s.Send("request"));
    // The first dispatch failed; the retry got through.
    while (d->seen.size() < 2 || !d->far.reader) co_await testing::SleepFor(std::chrono::milliseconds(1));
    auto got = co_await d->far.reader->ReadMultiBuffer();
    EXPECT_EQ(got.mb.String(), "request");
    EXPECT_TRUE(co_await d->far.writer->WriteMultiBuffer(buf::FromString("response")));
    (void)d->far.writer->Close();
    // 8 is the length of "response".
    EXPECT_EQ(co_await s.Receive(8), "response");
    (void)s.uplink->Close();
    // The client's end reaches the second pass.
    auto end = co_await d->far.reader->ReadMultiBuffer();
    // Closing the client's uplink reaches the far reader as EOF, so the close went through the
    // loopback.
    EXPECT_TRUE(end.err && errors::IsEOF(*end.err));
    co_await s.WaitResult();
  }());
  // s.result is set once Process ends; the outer check is that it ended, and the inner one that it
  // succeeded.
  ASSERT_TRUE(*s.result);
  EXPECT_TRUE(**s.result);
  ASSERT_EQ(d->seen.size(), 2u);
  const Context& second = d->seen[1].ctx;
  EXPECT_EQ(d->seen[1].dest.String(), "tcp:example.test:80");
  auto content = session::ContentFromContext(second);
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(content->skip_dns_resolve);
  EXPECT_FALSE(content->sniffing_request.enabled);
  // The connection's own record was renamed, not copied.
  EXPECT_EQ(session::InboundFromContext(second), first_inbound);
  EXPECT_EQ(first_inbound->tag, "loop-in");
  // A single pass through a loopback leaves a hop count of 1 in the second context.
  EXPECT_EQ(HopsFromContext(second), 1);
  EXPECT_EQ(s.outbound->name, "loopback");
}

TEST(LoopbackProcess, FailsWithoutTargetOrRoute) {
  asio::io_context io;
  // An empty Config has no inbound tag, and five failures are more than the dispatch attempts made
  // here, so every attempt fails.
  auto l = std::make_shared<Loopback>(pb::Config());
  auto d = std::make_shared<PipeDispatcher>();
  d->failures = 5;
  l->SetFeatures(d, policy::NewDefaultManager());
  {
    testing::TestSession s(net::TCPDestination(net::ParseAddress("192.0.2.1"), net::Port(1)));
    s.Start(io, l, nullptr);
    testing::RunAsync(io, s.WaitResult());
    ASSERT_TRUE(*s.result);
    ASSERT_FALSE(**s.result);
    // rfind(prefix, 0) == 0 is a prefix test: the message starts with the loopback's text and the
    // destination, and the dispatcher's error follows " > ".
    EXPECT_EQ((*s.result)->error().String().rfind("proxy/loopback: failed to open connection to tcp:192.0.2.1:1 > ", 0),
              0u)
        << (*s.result)->error().String();
    // Two attempts for one connection: one retry, then failure, which leaves three failures
    // unused.
    EXPECT_EQ(d->seen.size(), 2u);
  }
  {
    testing::TestSession s{net::Destination{}};
    s.Start(io, l, nullptr);
    testing::RunAsync(io, s.WaitResult());
    ASSERT_TRUE(*s.result);
    ASSERT_FALSE(**s.result);
    EXPECT_EQ((*s.result)->error().Message(), "target not specified.");
  }
}

// --- Through a running engine -------------------------------------------------

std::string LoopDocument(std::uint16_t in_port, const std::string& network, const std::string& target,
                         const std::string& rules) {
  return R"({"inbounds": [{"tag": "in", "listen": "127.0.0.1", "port": )" + std::to_string(in_port) +
         R"(, "protocol": "tunnel", "settings": {"network": ")" + network + R"(", )" + target + R"(}}],
    "outbounds": [{"tag": "blocked", "protocol": "blackhole"},
                  {"tag": "lb", "protocol": "loopback", "settings": {"inboundTag": "loop-in"}},
                  {"tag": "direct", "protocol": "freedom"}],
    "routing": {"rules": )" + rules + "}}";
}

TEST(LoopbackLive, SecondPassRoutesByTheLoopbackTag) {
  testing::ThreadedTcpEcho tcp_echo;
  testing::ThreadedUdpEcho udp_echo;
  // The first rule sends the tunnel's connections into the loopback, and the second sends their
  // second pass, tagged "loop-in", to freedom.
  const std::string rules =
      R"([{"inboundTag": ["in"], "outboundTag": "lb"}, {"inboundTag": ["loop-in"], "outboundTag": "direct"}])";
  {
    const std::uint16_t port = testing::FreePort();
    testing::Engine engine(LoopDocument(port, "tcp",
                                        R"("address": "127.0.0.1", "port": )" + std::to_string(tcp_echo.port()),
                                        rules));
    ASSERT_TRUE(engine.ok()) << engine.error();
    ClientSocket c(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(c.ConnectLoopback(port));
    ASSERT_TRUE(c.Send("twice routed"));
    // 12 is the length of "twice routed".
    EXPECT_EQ(c.Receive(12), "twice routed");
  }
  {
    // Datagrams keep their boundaries through both passes.
    const std::uint16_t port = testing::FreeTcpAndUdpPort();
    testing::Engine engine(LoopDocument(port, "udp",
                                        R"("address": "127.0.0.1", "port": )" + std::to_string(udp_echo.port()),
                                        rules));
    ASSERT_TRUE(engine.ok()) << engine.error();
    ClientSocket c(AF_INET, SOCK_DGRAM);
    // A 3000-byte datagram between two small ones shows that size and order survive both passes.
    const std::string grams[] = {"one", std::string(3000, 'x'), "three"};
    for (const auto& g : grams) ASSERT_TRUE(c.SendTo(g, port));
    for (const auto& g : grams) EXPECT_EQ(c.Recv(), g);
    // Exactly three datagrams reached the echo server, so none was split or duplicated on the way.
    EXPECT_EQ(udp_echo.received(), 3);
  }
}

// Rules that send the loopback's connection back into the loopback are cut
// off after a few passes: the client's connection ends with a clear error
// instead of looping for ever.
TEST(LoopbackLive, RoutingLoopIsRefused) {
  testing::ThreadedTcpEcho echo;
  const std::uint16_t port = testing::FreePort();
  testing::Engine engine(LoopDocument(port, "tcp", R"("address": "127.0.0.1", "port": )" + std::to_string(echo.port()),
                                      R"([{"inboundTag": ["in", "loop-in"], "outboundTag": "lb"}])"));
  ASSERT_TRUE(engine.ok()) << engine.error();
  // After the engine's start, which installs its own log handler.
  testing::LogCapture logs;
  ClientSocket c(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(c.ConnectLoopback(port));
  ASSERT_TRUE(c.Send("around and around"));
  // An empty result from Receive(1) means the connection closed without sending data.
  EXPECT_EQ(c.Receive(1), "");
  EXPECT_EQ(echo.accepted(), 0);
  // Polled because the log line can be written after the client already sees the close; the text
  // names kMaxHops.
  EXPECT_TRUE(testing::Eventually([&] {
    return logs.Contains("came back to a loopback outbound " + std::to_string(kMaxHops) + " times");
  }));
}

}  // namespace
}  // namespace ze::loopback
