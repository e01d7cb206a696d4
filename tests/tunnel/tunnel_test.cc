/*
 * Tests the tunnel inbound, which also loads as "dokodemo-door": its JSON settings, the choice of
 * destination from the local address, port and port map, transparent-mode handling in Process, and
 * live traffic through an engine to echo servers. Door builds and initialises a DokodemoDoor from
 * JSON through BuildSettings. RunProcess runs Process on a fake connection with a
 * RecordingDispatcher, which keeps the context, destination and link of the single DispatchLink
 * call for checking. Live tests start an Engine from TunnelDocument or an inline document, with a
 * freedom outbound and real sockets as peers.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/log/log.h"
#include "common/registry.h"
#include "features/routing/dispatcher.h"
#include "infra/conf/loader.h"
#include "proxy/dokodemo/dokodemo.h"
#include "proxyman/env.h"
#include "support/fake_connection.h"
#include "support/run.h"
#include "support/settings.h"
#include "tunnel/peers.h"
#include "zirn/proxy/dokodemo/config.pb.h"

namespace ze::dokodemo {
namespace {

namespace asio = boost::asio;
using testing::ClientSocket;

// Loads JSON with the inbound loader under protocol "tunnel" and returns the built message typed
// as pb::Config, or the loader's error.
Result<pb::Config> BuildSettings(const std::string& json) {
  return testing::BuildSettingsAs<pb::Config>(conf::InboundConfigLoader(), "tunnel", json);
}

TEST(TunnelSettings, BuildFromJSON) {
  // Port map values are host:port with either side optional: ":8080" changes only the port and
  // "h.test:" changes only the address.
  auto c = BuildSettings(R"({"address": "192.0.2.1", "port": 53, "portMap": {"80": ":8080", "81": "h.test:"},
                             "network": "tcp,udp", "followRedirect": true, "userLevel": 2})");
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(c->address().ip(), std::string("\xC0\x00\x02\x01", 4));
  EXPECT_EQ(c->port(), 53u);
  EXPECT_EQ(c->port_map().at("80"), ":8080");
  EXPECT_EQ(c->port_map().at("81"), "h.test:");
  // "tcp,udp" becomes two entries in the order listed.
  ASSERT_EQ(c->networks_size(), 2);
  EXPECT_EQ(c->networks(0), ::zirn::common::net::TCP);
  EXPECT_EQ(c->networks(1), ::zirn::common::net::UDP);
  EXPECT_TRUE(c->follow_redirect());
  EXPECT_EQ(c->user_level(), 2u);

  // The other name, and the defaults: TCP alone, no address.
  auto d = conf::InboundConfigLoader().LoadWithID(std::string("{}"), "dokodemo-door");
  ASSERT_TRUE(d);
  auto built = (*d)->Build();
  ASSERT_TRUE(built);
  auto* dc = dynamic_cast<pb::Config*>(built->get());
  ASSERT_NE(dc, nullptr);
  EXPECT_FALSE(dc->has_address());
  ASSERT_EQ(dc->networks_size(), 1);
  EXPECT_EQ(dc->networks(0), ::zirn::common::net::TCP);

  // Each bad case pairs JSON with text the error must contain; the empty string is found in any
  // message, so the port 70000 case only checks that building fails.
  struct Case {
    std::string json;
    std::string error;
  } bad[] = {
      {R"({"portMap": {"80": "no-colon"}})", "invalid portMap: no-colon > "},
      {R"({"portMap": {"80": ":http"}})", "invalid portMap: :http > "},
      {R"({"port": 70000})", ""},
  };
  for (const auto& b : bad) {
    auto r = BuildSettings(b.json);
    ASSERT_FALSE(r) << b.json;
    EXPECT_NE(r.error().String().find(b.error), std::string::npos) << r.error().String();
  }
}

TEST(TunnelSettings, NoNetworkIsRefusedAtCreation) {
  // A Config made in code rather than through the loader has no networks, and Init refuses it.
  DokodemoDoor d;
  auto st = d.Init(pb::Config(), std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no network specified");
}

// Build and Init failures are recorded as non-fatal expectations; an empty Config is used in place
// of a bad one, and Init refuses that too, so a bad document fails the test without stopping it.
DokodemoDoor Door(const std::string& json) {
  auto c = BuildSettings(json);
  EXPECT_TRUE(c) << (c ? "" : c.error().String());
  DokodemoDoor d;
  EXPECT_TRUE(d.Init(c ? *c : pb::Config(), std::nullopt));
  return d;
}

// Where a connection goes without transparent mode, from the local address
// it arrived on.
TEST(TunnelDestination, FromLocalAddressAndPortMap) {
  // dest is either the expected destination string or "error: " followed by text the error must
  // contain.
  struct Case {
    std::string settings;
    std::string local;
    std::string dest;  // or the start of the error
  } cases[] = {
      {"{}", "127.0.0.1:5000", "tcp:127.0.0.1:5000"},
      {"{}", "192.0.2.9:5000", "tcp:127.0.0.1:5000"},
      {"{}", "[::1]:5000", "tcp:[::1]:5000"},
      {"{}", "[2001:db8::1]:5000", "tcp:[::1]:5000"},
      // A Unix socket has no port of its own.
      {R"({"port": 9})", "/run/tunnel.sock", "tcp:localhost:9"},
      {"{}", "/run/tunnel.sock", "error: unable to get destination port"},
      {R"({"address": "example.test", "port": 443})", "127.0.0.1:5000", "tcp:example.test:443"},
      {R"({"address": "192.0.2.1"})", "127.0.0.1:5000", "tcp:192.0.2.1:5000"},
      // The map changes only the port, only the address, or both.
      {R"({"portMap": {"5000": ":6000"}})", "127.0.0.1:5000", "tcp:127.0.0.1:6000"},
      {R"({"portMap": {"5000": ":6000"}})", "127.0.0.1:5001", "tcp:127.0.0.1:5001"},
      {R"({"port": 7, "portMap": {"5000": "h.test:"}})", "127.0.0.1:5000", "tcp:h.test:7"},
      {R"({"portMap": {"5000": "192.0.2.7:53"}})", "[::1]:5000", "tcp:192.0.2.7:53"},
      {R"({"portMap": {"5000": "[2001:db8::7]:53"}})", "127.0.0.1:5000", "tcp:[2001:db8::7]:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings + " " + c.local);
    DokodemoDoor d = Door(c.settings);
    auto dest = d.DestinationFor(net::Network::TCP, c.local);
    // substr(7) drops the 7-character "error: " prefix, leaving the text to look for.
    if (c.dest.rfind("error: ", 0) == 0) {
      ASSERT_FALSE(dest);
      EXPECT_NE(dest.error().String().find(c.dest.substr(7)), std::string::npos) << dest.error().String();
    } else {
      ASSERT_TRUE(dest) << dest.error().String();
      EXPECT_EQ(dest->String(), c.dest);
    }
  }
}

// Records what reaches the dispatcher and ends the request at once.
class RecordingDispatcher final : public routing::Dispatcher {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  // Not reached in these tests, since Process hands its link over through DispatchLink.
  asio::awaitable<Result<buf::Link>> Dispatch(Context, net::Destination) override {
    co_return Fail(Error::Plain("not used"));
  }
  // Stores its arguments and succeeds at once, so Process returns without moving data and the test
  // reads the fields afterwards.
  asio::awaitable<Status> DispatchLink(Context ctx, net::Destination dest, buf::Link link) override {
    this->ctx = ctx;
    this->dest = dest;
    this->link = link;
    co_return Status{};
  }
  Context ctx;
  net::Destination dest;
  buf::Link link;
};

struct ProcessResult {
  Status status;
  // Each result gets a fresh dispatcher, created before Process runs and passed into it.
  std::shared_ptr<RecordingDispatcher> dispatcher = std::make_shared<RecordingDispatcher>();
};

ProcessResult RunProcess(DokodemoDoor& d, net::Network network, net::Destination original) {
  asio::io_context io;
  auto conn = std::make_shared<testing::FakeConnection>(io);
  auto inbound = std::make_shared<session::Inbound>();
  inbound->source = net::TCPDestination(net::ParseAddress("192.0.2.20"), net::Port(4000));
  inbound->local = net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(5000));
  auto ob = std::make_shared<session::Outbound>();
  ob->target = original;
  // Transparent mode reads the original destination from this outbound target; an empty
  // Destination means none was recorded.
  Context ctx = session::ContextWithOutbounds(session::ContextWithInbound(Context(), inbound), {ob});
  ProcessResult r;
  r.status = testing::RunAsync(io, d.Process(ctx, network, conn, r.dispatcher));
  return r;
}

TEST(TunnelProcess, TransparentModeAndSessionRecords) {
  const net::Destination original = net::TCPDestination(net::ParseAddress("198.51.100.4"), net::Port(443));
  {
    // The original destination wins over the fixed settings.
    DokodemoDoor d = Door(R"({"address": "192.0.2.1", "port": 9, "followRedirect": true, "userLevel": 3})");
    auto r = RunProcess(d, net::Network::TCP, original);
    ASSERT_TRUE(r.status) << r.status.error().String();
    EXPECT_EQ(r.dispatcher->dest, original);
    auto in = session::InboundFromContext(r.dispatcher->ctx);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->name, "dokodemo-door");
    // Process fills in the connection's own inbound record, including a user at the configured
    // level 3.
    EXPECT_EQ(in->can_splice_copy, session::kSpliceNow);
    ASSERT_NE(in->user, nullptr);
    EXPECT_EQ(in->user->level, 3u);
    // The access entry gives the inbound source as from and the chosen destination as to.
    auto access = log::AccessMessageFromContext(r.dispatcher->ctx);
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->from, "192.0.2.20:4000");
    EXPECT_EQ(access->to, "tcp:198.51.100.4:443");
    EXPECT_EQ(access->status, "accepted");
  }
  {
    // Without an original destination the fixed settings serve.
    DokodemoDoor d = Door(R"({"address": "192.0.2.1", "port": 9, "followRedirect": true})");
    auto r = RunProcess(d, net::Network::TCP, {});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.dispatcher->dest.String(), "tcp:192.0.2.1:9");
  }
  {
    DokodemoDoor d = Door(R"({"followRedirect": true})");
    // Transparent mode with neither an original destination nor a fixed address has nowhere to
    // send the connection.
    auto r = RunProcess(d, net::Network::TCP, {});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), "unable to get destination");
  }
  {
    // Replies to a transparent UDP flow need a flow that can send from a
    // foreign address; a plain connection cannot.
    DokodemoDoor d = Door(R"({"network": "udp", "followRedirect": true})");
    // A UDP original destination on a FakeConnection gets the refusal, because the connection is
    // not a flow of a transparent UDP listener.
    auto r = RunProcess(d, net::Network::UDP, net::UDPDestination(net::ParseAddress("198.51.100.4"), net::Port(53)));
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), "transparent UDP replies need a flow of a transparent UDP listener");
  }
  {
    // Without transparent mode a recorded original destination is ignored.
    DokodemoDoor d = Door("{}");
    auto r = RunProcess(d, net::Network::TCP, original);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.dispatcher->dest.String(), "tcp:127.0.0.1:5000");
  }
}

// --- Through a running engine to real peers ---------------------------------

std::string TunnelDocument(const std::string& inbound_extra, const std::string& settings) {
  // inbound_extra is spliced in as bare JSON members such as "port": 1234, and settings as a whole
  // JSON object; the only outbound is freedom, tagged "direct".
  return R"({"inbounds": [{"tag": "in", "listen": "127.0.0.1", )" + inbound_extra +
         R"(, "protocol": "tunnel", "settings": )" + settings +
         R"(}], "outbounds": [{"tag": "direct", "protocol": "freedom"}]})";
}

TEST(TunnelLive, TcpAndUdpReachTheirEchoServers) {
  testing::ThreadedTcpEcho tcp_echo;
  testing::ThreadedUdpEcho udp_echo;
  const std::uint16_t tcp_port = testing::FreeTcpAndUdpPort();
  const std::uint16_t udp_port = testing::FreeTcpAndUdpPort();
  // One tunnel per network, each to its own echo server.
  const std::string doc =
      R"({"inbounds": [
        {"tag": "tcp-in", "listen": "127.0.0.1", "port": )" + std::to_string(tcp_port) +
      R"(, "protocol": "tunnel", "settings": {"address": "127.0.0.1", "port": )" + std::to_string(tcp_echo.port()) +
      R"(}},
        {"tag": "udp-in", "listen": "127.0.0.1", "port": )" + std::to_string(udp_port) +
      R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" +
      std::to_string(udp_echo.port()) + R"(, "network": "udp"}}],
      "outbounds": [{"tag": "direct", "protocol": "freedom"}]})";
  testing::Engine engine(doc);
  ASSERT_TRUE(engine.ok()) << engine.error();

  {
    ClientSocket c(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(c.ConnectLoopback(tcp_port));
    // 100000 bytes is far more than the echo server's 4096-byte reads, so the data comes back in
    // many pieces that Receive gathers.
    const std::string big(100000, 'z');
    ASSERT_TRUE(c.Send("hello through the tunnel"));
    // 24 is the length of the first message.
    EXPECT_EQ(c.Receive(24), "hello through the tunnel");
    ASSERT_TRUE(c.Send(big));
    EXPECT_EQ(c.Receive(big.size()), big);
  }
  {
    // Each datagram comes back as a datagram of its own, sizes kept.
    ClientSocket c(AF_INET, SOCK_DGRAM);
    // Sizes run from 1 to 8000 bytes, and each Recv must return exactly one whole datagram in send
    // order.
    const std::string grams[] = {"a", std::string(1400, 'b'), std::string(8000, 'c'), "dd"};
    for (const auto& g : grams) ASSERT_TRUE(c.SendTo(g, udp_port));
    for (const auto& g : grams) EXPECT_EQ(c.Recv(), g);
  }
}

// Transparent mode without TPROXY: a datagram's destination is the
// listener's own address, which must not be taken for where the client was
// going (the tunnel would send every datagram back to itself).
TEST(TunnelLive, UdpFollowRedirectWithoutTproxyKeepsTheFixedDestination) {
  testing::ThreadedUdpEcho udp_echo;
  const std::uint16_t port = testing::FreeTcpAndUdpPort();
  testing::Engine engine(TunnelDocument(R"("port": )" + std::to_string(port),
                                        R"({"address": "127.0.0.1", "port": )" + std::to_string(udp_echo.port()) +
                                            R"(, "network": "udp", "followRedirect": true})"));
  ASSERT_TRUE(engine.ok()) << engine.error();
  ClientSocket c(AF_INET, SOCK_DGRAM);
  for (const char* g : {"one", "two"}) {
    ASSERT_TRUE(c.SendTo(g, port));
    EXPECT_EQ(c.Recv(), g);
  }
  // Exactly two datagrams reached the echo server, so none went back into the tunnel's own
  // listener.
  EXPECT_EQ(udp_echo.received(), 2);
}

// The port map sends each listening port to its own place: the address
// alone, the port alone, or neither.
TEST(TunnelLive, PortMapChoosesPerLocalPort) {
  testing::ThreadedTcpEcho b("127.0.0.2", 0, "B:");
  if (!b.bound()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  testing::ThreadedTcpEcho a("127.0.0.1", b.port(), "A:");
  if (!a.bound()) GTEST_SKIP() << "the port of 127.0.0.2 is busy on 127.0.0.1";
  testing::ThreadedTcpEcho c("127.0.0.1", 0, "C:");
  // The ports are chosen independently, so the same one could come back twice; the skip covers
  // that.
  const std::uint16_t l1 = testing::FreePort(), l2 = testing::FreePort(), l3 = testing::FreePort();
  if (l1 == l2 || l2 == l3 || l1 == l3) GTEST_SKIP() << "the system handed out one port twice";
  const std::string settings = R"({"port": )" + std::to_string(b.port()) + R"(, "portMap": {")" +
                               std::to_string(l2) + R"(": "127.0.0.2:", ")" + std::to_string(l3) + R"(": ":)" +
                               std::to_string(c.port()) + R"("}})";
  // A comma-separated port string makes the one inbound listen on all three ports.
  testing::Engine engine(TunnelDocument(R"("port": ")" + std::to_string(l1) + "," + std::to_string(l2) + "," +
                                            std::to_string(l3) + R"(")",
                                        settings));
  ASSERT_TRUE(engine.ok()) << engine.error();
  struct Case {
    std::uint16_t port;
    std::string tag;
  } cases[] = {{l1, "A:"}, {l2, "B:"}, {l3, "C:"}};
  for (const auto& k : cases) {
    ClientSocket s(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(s.ConnectLoopback(k.port));
    ASSERT_TRUE(s.Send("ping"));
    // 6 is the two-character tag plus "ping".
    EXPECT_EQ(s.Receive(6), k.tag + "ping") << k.port;
  }
}

}  // namespace
}  // namespace ze::dokodemo
