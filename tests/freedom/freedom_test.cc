/*
 * Runs the freedom outbound Handler end to end, with every scenario on one io_context. Each test
 * builds a TestSession whose pipes play the inbound, a TestDialer that records destinations, and
 * echo servers on loopback. It then starts the handler with Start and drives the exchange from a
 * coroutine run by RunAsync. The fixture puts a TableDns into the system dialer, so resolution
 * answers from a table. Teardown clears that dialer and the forbidden list, so each test begins
 * from the same process-wide state. The last test exercises retry::Timed on its own.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "common/registry.h"
#include "common/retry/retry.h"
#include "features/policy/policy.h"
#include "proxy/freedom/freedom.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "transport/internet/forbidden.h"
#include "transport/internet/system_dialer.h"

#include "freedom/env.h"

namespace ze::freedom {
namespace {

using namespace ze::testing;
using boost::asio::detached;
namespace pbi = ::zirn::transport::internet;

// Used to skip IPv6 cases on machines where ::1 cannot be bound.
bool CanBindIPv6Loopback() {
  boost::system::error_code ec;
  asio::io_context io;
  tcp::acceptor a(io);
  a.open(tcp::v6(), ec);
  // Binding is tried only after a successful open, so an open error is kept rather than
  // overwritten.
  if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  return !ec;
}

// Builds the same record format as the fragment tests, with version bytes 3 and 1 and a big-endian
// two-byte length.
std::string Record(std::string_view body, std::uint8_t type = 22) {
  std::string r;
  r.push_back(static_cast<char>(type));
  r.push_back(0x03);
  r.push_back(0x01);
  r.push_back(static_cast<char>(body.size() >> 8));
  r.push_back(static_cast<char>(body.size() & 0xff));
  r.append(body);
  return r;
}

class FreedomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns = std::make_shared<TableDns>();
    // Domain strategies resolve through this table for the rest of the test.
    internet::InitSystemDialer(dns, nullptr);
  }
  void TearDown() override {
    internet::InitSystemDialer(nullptr, nullptr);
    // The refusal test sets the global forbidden list, so it is emptied here to keep other tests
    // from being refused.
    internet::SetForbiddenDestinations({});
  }

  static std::shared_ptr<Handler> NewHandler(const pb::Config& config) {
    auto h = std::make_shared<Handler>();
    h->Init(config, policy::NewDefaultManager());
    return h;
  }

  static void SetRedirect(pb::Config& c, const std::string& address, std::uint32_t port) {
    auto* server = c.mutable_destination_override()->mutable_server();
    // An empty address leaves the override's address unset. A port of 0 keeps the target's own
    // port, which the "address alone" case relies on.
    if (!address.empty()) *server->mutable_address() = net::NewIPOrDomain(net::ParseAddress(address));
    server->set_port(port);
  }

  // One request through the outbound to an echo server: what came back,
  // whether the stream ended, and the outcome.
  struct Exchange {
    std::string echoed;
    Status status;
  };
  // Spawns the server, sends the payload, and reads back as many bytes as were sent. It then
  // closes the uplink, waits for the outcome and closes the acceptor. If the outbound has not
  // ended within kWaitLimit, a failure is reported in its place.
  Exchange EchoOnce(const pb::Config& config, TestSession& s, TcpEcho& server, std::shared_ptr<TestDialer> dialer,
                    std::string payload = "ping") {
    Exchange out;
    RunAsync(io, [](asio::io_context* io, std::shared_ptr<Handler> h, TestSession* s, TcpEcho* server,
                    std::shared_ptr<TestDialer> dialer, std::string payload, Exchange* out) -> asio::awaitable<void> {
      asio::co_spawn(*io, server->Serve(), detached);
      s->Start(*io, h, dialer);
      (void)co_await s->Send(payload);
      out->echoed = co_await s->Receive(payload.size());
      (void)s->uplink->Close();
      co_await s->WaitResult();
      // Closing the acceptor makes a Serve still waiting in accept, as in the refusal cases, end
      // with an error.
      server->Close();
    }(&io, NewHandler(config), &s, &server, std::move(dialer), std::move(payload), &out));
    if (*s.result) {
      out.status = **s.result;
    } else {
      out.status = Fail(Error::Plain("the outbound did not end"));
    }
    return out;
  }

  asio::io_context io;
  std::shared_ptr<TableDns> dns;
};

TEST_F(FreedomTest, RelaysBothWaysAndPassesTheClientsEndToTheServer) {
  TcpEcho server(io);
  // Sent only once the server has read the end of the client's input.
  server.farewell = "bye";
  auto dialer = std::make_shared<TestDialer>();
  dialer->read_counter = std::make_shared<FakeCounter>();
  dialer->write_counter = std::make_shared<FakeCounter>();
  TestSession s(server.dest());
  // 200000 bytes is far more than the server's 4096-byte read buffer, so the relay has to carry
  // many reads and writes.
  const std::string big(200000, 'x');
  std::string small_back, big_back, tail;
  bool ended = false;
  RunAsync(io, [](asio::io_context* io, std::shared_ptr<Handler> h, TestSession* s, TcpEcho* server,
                  std::shared_ptr<TestDialer> dialer, const std::string* big, std::string* small_back,
                  std::string* big_back, std::string* tail, bool* ended) -> asio::awaitable<void> {
    asio::co_spawn(*io, server->Serve(), detached);
    s->Start(*io, h, dialer);
    (void)co_await s->Send("hello ");
    *small_back = co_await s->Receive(6);
    (void)co_await s->Send(*big);
    *big_back = co_await s->Receive(big->size());
    (void)s->uplink->Close();
    *tail = co_await s->Receive(100, ended);
    co_await s->WaitResult();
  }(&io, NewHandler({}), &s, &server, dialer, &big, &small_back, &big_back, &tail, &ended));

  EXPECT_EQ(small_back, "hello ");
  EXPECT_TRUE(big_back == big) << big_back.size();
  EXPECT_EQ(tail, "bye");
  EXPECT_TRUE(ended);
  EXPECT_TRUE(server.saw_eof);
  EXPECT_EQ(server.received.size(), 6 + big.size());
  ASSERT_TRUE(*s.result);
  EXPECT_TRUE(**s.result) << (*s.result)->error().String();
  EXPECT_EQ(s.outbound->name, "freedom");
  EXPECT_EQ(s.outbound->can_splice_copy, session::kSpliceNow);
  // The dialer keeps a UDP flow's family on the mark, not on the name.
  EXPECT_TRUE(s.outbound->udp_keeps_original_family);
  // Both directions are counted, whichever path copied them.
  EXPECT_EQ(dialer->write_counter->v.load(), static_cast<std::int64_t>(6 + big.size()));
  // Writes are 6 + 200000 bytes to the server. Reads add the 3-byte farewell: 6 + 200000 + 3.
  EXPECT_EQ(dialer->read_counter->v.load(), static_cast<std::int64_t>(6 + big.size() + 3));
}

TEST_F(FreedomTest, RedirectReplacesWhatItSets) {
  struct Case {
    const char* name;
    const char* target;
    const char* address;  // "" for none
    bool port;            // override the port with the server's
    const char* want_host;
  };
  const Case cases[] = {
      {"address and port", "192.0.2.1:9", "127.0.0.1", true, "127.0.0.1"},
      {"0.0.0.0 keeps the address", "127.0.0.1:9", "0.0.0.0", true, "127.0.0.1"},
      {":: keeps the address", "127.0.0.1:9", "::", true, "127.0.0.1"},
      {"port alone", "127.0.0.1:9", "", true, "127.0.0.1"},
      {"address alone", "192.0.2.1:PORT", "127.0.0.1", false, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpEcho server(io);
    std::string target = c.target;
    // The PORT placeholder becomes the server's port, so when the port is not overridden the
    // target already points at the echo server.
    if (auto at = target.find("PORT"); at != std::string::npos) target.replace(at, 4, std::to_string(server.port()));
    auto dest = net::ParseDestination("tcp:" + target);
    ASSERT_TRUE(dest);
    pb::Config config;
    SetRedirect(config, c.address, c.port ? server.port() : 0);
    auto dialer = std::make_shared<TestDialer>();
    TestSession s(*dest);
    auto ex = EchoOnce(config, s, server, dialer);
    EXPECT_EQ(ex.echoed, "ping");
    EXPECT_TRUE(ex.status) << ex.status.error().String();
    ASSERT_EQ(dialer->dialed.size(), 1u);
    // The dialer sees the host after the redirect and always the server's port.
    EXPECT_EQ(dialer->dialed[0], net::TCPDestination(net::ParseAddress(c.want_host), net::Port(server.port())));
  }
}

TEST_F(FreedomTest, DomainStrategiesResolveOrDialTheDomain) {
  struct Case {
    const char* name;
    pbi::DomainStrategy strategy;
    bool in_dns;       // the DNS client knows echo.test
    const char* want;  // host the dialer was asked for
    bool ok;
  };
  const Case cases[] = {
      {"as is never asks", pbi::AS_IS, true, "echo.test", true},
      {"use ip dials the answer", pbi::USE_IP, true, "127.0.0.1", true},
      {"use ip falls back to the domain", pbi::USE_IP, false, "echo.test", true},
      {"force ip dials the answer", pbi::FORCE_IP4, true, "127.0.0.1", true},
      {"force ip never dials the domain", pbi::FORCE_IP, false, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns->table.clear();
    dns->asked.clear();
    // When in_dns is false the table is empty, so every lookup fails with "no such host".
    if (c.in_dns) dns->table["echo.test"] = {{"127.0.0.1"}, {}};
    TcpEcho server(io);
    auto dialer = std::make_shared<TestDialer>();
    // The dialer's hosts table lets a domain that reaches it unresolved, under AS_IS or USE_IP's
    // fallback, still be dialled.
    dialer->hosts["echo.test"] = "127.0.0.1";
    pb::Config config;
    config.set_domain_strategy(c.strategy);
    TestSession s(net::TCPDestination(net::DomainAddress("echo.test"), net::Port(server.port())));
    auto ex = EchoOnce(config, s, server, dialer);
    // AS_IS never asks, and a success asks once. A FORCE_IP failure asks 5 times, once for each
    // attempt of the retried open.
    EXPECT_EQ(dns->asked.size(), c.strategy == pbi::AS_IS ? 0u : (c.ok ? 1u : 5u));
    if (c.ok) {
      EXPECT_TRUE(ex.status) << ex.status.error().String();
      EXPECT_EQ(ex.echoed, "ping");
      ASSERT_EQ(dialer->dialed.size(), 1u);
      EXPECT_EQ(dialer->dialed[0].address, net::ParseAddress(c.want));
    } else {
      ASSERT_FALSE(ex.status);
      EXPECT_TRUE(dialer->dialed.empty());
      const std::string text = ex.status.error().String();
      EXPECT_NE(text.find("failed to open connection to tcp:echo.test:" + std::to_string(server.port())),
                std::string::npos)
          << text;
      // All five failures carry the same message, and it appears once after the retry error.
      EXPECT_NE(text.find("all retry attempts failed > no such host"), std::string::npos) << text;
    }
  }
}

// For UDP, USE_IP follows the family the client asked for first.
TEST_F(FreedomTest, UdpDomainStrategyPrefersTheOriginalFamily) {
  // Skipped where ::1 cannot be bound, because one case expects a dial to ::1.
  if (!CanBindIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  struct Case {
    const char* original;
    bool first_v4, first_v6;
    const char* want;
  };
  const Case cases[] = {
      {"[2001:db8::1]", false, true, "::1"},
      {"192.0.2.1", true, false, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.original);
    dns->asked.clear();
    dns->table["dual.test"] = {{"127.0.0.1"}, {"::1"}};
    pb::Config config;
    config.set_domain_strategy(pbi::USE_IP);
    auto dialer = std::make_shared<TestDialer>();
    TestSession s(net::UDPDestination(net::DomainAddress("dual.test"), net::Port(5353)),
                  net::UDPDestination(net::ParseAddress(c.original), net::Port(5353)));
    RunAsync(io, [](asio::io_context* io, std::shared_ptr<Handler> h, TestSession* s,
                    std::shared_ptr<TestDialer> dialer) -> asio::awaitable<void> {
      s->Start(*io, h, dialer);
      // The session is UDP and has no server, so there is nothing to wait for beyond the first
      // dial or an early end. The scope is then cancelled, so the session ends.
      auto end = std::chrono::steady_clock::now() + kWaitLimit;
      while (dialer->dialed.empty() && !*s->result && std::chrono::steady_clock::now() < end) {
        co_await SleepFor(std::chrono::milliseconds(2));
      }
      s->scope->Cancel();
      co_await s->WaitResult();
    }(&io, NewHandler(config), &s, dialer));
    ASSERT_FALSE(dns->asked.empty());
    // The first question asks only for the original target's family: an IPv6 original asks for
    // IPv6 alone, and an IPv4 original for IPv4 alone.
    EXPECT_EQ(dns->asked[0].second.IPv4Enable, c.first_v4);
    EXPECT_EQ(dns->asked[0].second.IPv6Enable, c.first_v6);
    ASSERT_FALSE(dialer->dialed.empty());
    EXPECT_EQ(dialer->dialed[0], net::UDPDestination(net::ParseAddress(c.want), net::Port(5353)));
  }
}

TEST_F(FreedomTest, UdpResolvesEachDomainOnceAndRepliesComeFromTheDomainAsked) {
  UdpEcho a(io, "127.0.0.1");
  UdpEcho b(io, "127.0.0.2");
  // a.test and b.test resolve to different loopback addresses, so each echo server answers only
  // the datagrams meant for it.
  dns->table["a.test"] = {{"127.0.0.1"}, {}};
  dns->table["b.test"] = {{"127.0.0.2"}, {}};
  pb::Config config;
  // FORCE_IP makes the outbound resolve every domain itself instead of passing it to the dialer.
  config.set_domain_strategy(pbi::FORCE_IP);
  auto dialer = std::make_shared<TestDialer>();
  dialer->read_counter = std::make_shared<FakeCounter>();
  dialer->write_counter = std::make_shared<FakeCounter>();
  const auto a_dest = net::UDPDestination(net::DomainAddress("a.test"), net::Port(a.port()));
  const auto b_dest = net::UDPDestination(net::DomainAddress("b.test"), net::Port(b.port()));
  TestSession s(a_dest);
  std::vector<std::pair<std::string, std::string>> replies;
  RunAsync(io, [](asio::io_context* io, std::shared_ptr<Handler> h, TestSession* s, UdpEcho* a, UdpEcho* b,
                  std::shared_ptr<TestDialer> dialer, net::Destination a_dest, net::Destination b_dest,
                  std::vector<std::pair<std::string, std::string>>* replies) -> asio::awaitable<void> {
    asio::co_spawn(*io, a->Serve(), detached);
    asio::co_spawn(*io, b->Serve(), detached);
    s->Start(*io, h, dialer);
    (void)co_await s->SendTo("one", a_dest);
    replies->push_back(co_await s->ReceiveDatagram());
    // Without a target of its own a datagram goes where the session went.
    (void)co_await s->Send("two");
    replies->push_back(co_await s->ReceiveDatagram());
    // A domain that cannot be resolved loses its datagram, not the session.
    (void)co_await s->SendTo("lost", net::UDPDestination(net::DomainAddress("nowhere.test"), net::Port(9)));
    (void)co_await s->SendTo("three", b_dest);
    replies->push_back(co_await s->ReceiveDatagram());
    (void)co_await s->SendTo("four", b_dest);
    replies->push_back(co_await s->ReceiveDatagram());
    s->scope->Cancel();
    co_await s->WaitResult();
    a->Close();
    b->Close();
  }(&io, NewHandler(config), &s, &a, &b, dialer, a_dest, b_dest, &replies));

  const std::string b_source = "udp:127.0.0.2:" + std::to_string(b.port());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"one", a_dest.String()}, {"two", a_dest.String()}, {"three", b_source}, {"four", b_source}};
  EXPECT_EQ(replies, want);
  EXPECT_EQ(a.received, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(b.received, (std::vector<std::string>{"three", "four"}));
  // a.test by the dial, b.test by the first datagram for it, nowhere.test
  // by its own; repeated datagrams use what was found.
  std::vector<std::string> asked;
  for (const auto& q : dns->asked) asked.push_back(q.first);
  // Lookups follow the order of the sends: a.test for the dial, then nowhere.test, then b.test.
  // The second datagram to b.test asks nothing.
  EXPECT_EQ(asked, (std::vector<std::string>{"a.test", "nowhere.test", "b.test"}));
  // Only the four delivered payloads are counted, at 3, 3, 5 and 4 bytes; "lost" never went out.
  // The echo makes both directions equal.
  EXPECT_EQ(dialer->write_counter->v.load(), 3 + 3 + 5 + 4);
  EXPECT_EQ(dialer->read_counter->v.load(), 3 + 3 + 5 + 4);
}

// With a redirect, the datagram reaches the echo server, but the reply carries no source label.
TEST_F(FreedomTest, UdpRedirectHidesWhereRepliesComeFrom) {
  UdpEcho echo(io);
  pb::Config config;
  SetRedirect(config, "127.0.0.1", echo.port());
  auto dialer = std::make_shared<TestDialer>();
  const auto target = net::UDPDestination(net::ParseAddress("192.0.2.1"), net::Port(9));
  TestSession s(target);
  std::pair<std::string, std::string> reply;
  RunAsync(io, [](asio::io_context* io, std::shared_ptr<Handler> h, TestSession* s, UdpEcho* echo,
                  std::shared_ptr<TestDialer> dialer, net::Destination target,
                  std::pair<std::string, std::string>* reply) -> asio::awaitable<void> {
    asio::co_spawn(*io, echo->Serve(), detached);
    s->Start(*io, h, dialer);
    (void)co_await s->SendTo("hidden", target);
    *reply = co_await s->ReceiveDatagram();
    s->scope->Cancel();
    co_await s->WaitResult();
    echo->Close();
  }(&io, NewHandler(config), &s, &echo, dialer, target, &reply));
  EXPECT_EQ(reply.first, "hidden");
  EXPECT_EQ(reply.second, "");
  EXPECT_EQ(echo.received, std::vector<std::string>{"hidden"});
}

TEST_F(FreedomTest, NoiseDatagramsGoFirstAndOnce) {
  UdpEcho echo(io);
  pb::Config config;
  auto* fixed = config.add_noises();
  fixed->set_packet("NOISE-A");
  fixed->set_apply_to("ip");
  auto* random = config.add_noises();
  random->set_length_min(5);
  random->set_length_max(5);
  random->set_delay_min(1);
  random->set_delay_max(2);
  // The first two noises apply to this IPv4 target. The fixed one is sent as given, and the second
  // is 5 random bytes after a 1 to 2 ms delay.
  random->set_apply_to("ipv4");
  // The target is IPv4: this one is skipped.
  auto* v6 = config.add_noises();
  v6->set_packet("V6-ONLY");
  v6->set_apply_to("ipv6");
  auto dialer = std::make_shared<TestDialer>();
  TestSession s(net::UDPDestination(net::LocalHostIP(), net::Port(echo.port())));
  RunAsync(io, [](asio::io_context* io, std::shared_ptr<Handler> h, TestSession* s, UdpEcho* echo,
                  std::shared_ptr<TestDialer> dialer) -> asio::awaitable<void> {
    asio::co_spawn(*io, echo->Serve(), detached);
    s->Start(*io, h, dialer);
    (void)co_await s->Send("payload");
    (void)co_await s->Send("second");
    auto end = std::chrono::steady_clock::now() + kWaitLimit;
    // Waits for four datagrams: two noises and two payloads.
    while (echo->received.size() < 4 && std::chrono::steady_clock::now() < end) {
      co_await SleepFor(std::chrono::milliseconds(2));
    }
    s->scope->Cancel();
    co_await s->WaitResult();
    echo->Close();
  }(&io, NewHandler(config), &s, &echo, dialer));
  ASSERT_EQ(echo.received.size(), 4u);
  EXPECT_EQ(echo.received[0], "NOISE-A");
  EXPECT_EQ(echo.received[1].size(), 5u);
  // The noises come before the first payload and are not repeated before the second, so exactly
  // four datagrams arrive.
  EXPECT_EQ(echo.received[2], "payload");
  EXPECT_EQ(echo.received[3], "second");
}

TEST_F(FreedomTest, ProxyProtocolHeaderOpensTheConnection) {
  struct Case {
    std::uint32_t version;
    std::string (*header)(std::uint16_t port);
  };
  const Case cases[] = {
      {1, [](std::uint16_t port) { return "PROXY TCP4 192.0.2.7 127.0.0.1 4321 " + std::to_string(port) + "\r\n"; }},
      {2,
       [](std::uint16_t port) {
         std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
         // The last two bytes give the length of the address block: 4 + 4 + 2 + 2 = 12 for two
         // IPv4 addresses and two ports.
         h += std::string("\x21\x11\x00\x0c", 4);
         h += std::string("\xc0\x00\x02\x07", 4);  // 192.0.2.7
         h += std::string("\x7f\x00\x00\x01", 4);  // 127.0.0.1
         h += std::string("\x10\xe1", 2);          // 4321
         // The destination port goes in big-endian order after the source port.
         h.push_back(static_cast<char>(port >> 8));
         h.push_back(static_cast<char>(port & 0xff));
         return h;
       }},
      // Only versions 1 and 2 exist; anything else sends no header.
      {3, [](std::uint16_t) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    TcpEcho server(io);
    pb::Config config;
    config.set_proxy_protocol(c.version);
    TestSession s(server.dest());
    auto ex = EchoOnce(config, s, server, std::make_shared<TestDialer>(), "ping");
    EXPECT_TRUE(ex.status) << ex.status.error().String();
    // The header reaches the server ahead of the payload, on the same connection.
    EXPECT_EQ(server.received, c.header(server.port()) + "ping");
  }
}

TEST_F(FreedomTest, TlsHelloReachesTheServerAsSeveralRecordsOfTheSameBytes) {
  TcpEcho server(io);
  pb::Config config;
  auto* f = config.mutable_fragment();
  f->set_packets_from(0);
  f->set_packets_to(1);
  // Length 40 cuts the 100-byte body into records of 40, 40 and 20. The server sees them joined,
  // so the check is on the exact bytes.
  f->set_length_min(40);
  f->set_length_max(40);
  f->set_interval_min(1);
  f->set_interval_max(1);
  std::string body;
  for (int i = 0; i < 100; ++i) body.push_back(static_cast<char>('A' + i % 26));
  const std::string hello = Record(body);
  TestSession s(server.dest());
  auto ex = EchoOnce(config, s, server, std::make_shared<TestDialer>(), hello);
  EXPECT_TRUE(ex.status) << ex.status.error().String();
  EXPECT_EQ(server.received, Record(body.substr(0, 40)) + Record(body.substr(40, 40)) + Record(body.substr(80)));
}

TEST_F(FreedomTest, RefusesTheControlApiAddressWhateverLeadsThere) {
  struct Case {
    const char* name;
    // Each forbidden entry uses the server's port, so a dial that got through would reach the echo
    // server.
    const char* forbidden;  // host of the forbidden entry; its port is the server's
    const char* target;     // host the session asks for
    pbi::DomainStrategy strategy;
    bool dialled;       // the dialer was reached (and resolved the domain itself)
    const char* named;  // the address the refusal names
  };
  const Case cases[] = {
      {"the address itself", "127.0.0.1", "127.0.0.1", pbi::AS_IS, false, "127.0.0.1"},
      {"a listener on every address", "0.0.0.0", "127.0.0.1", pbi::AS_IS, false, "127.0.0.1"},
      {"the unspecified address", "127.0.0.1", "0.0.0.0", pbi::AS_IS, false, "0.0.0.0"},
      {"a domain resolved to it", "127.0.0.1", "api.test", pbi::USE_IP, false, "127.0.0.1"},
      {"a domain the dialer resolved", "127.0.0.1", "api.test", pbi::AS_IS, true, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    dns->table["api.test"] = {{"127.0.0.1"}, {}};
    TcpEcho server(io);
    internet::SetForbiddenDestinations(
        {net::TCPDestination(net::ParseAddress(c.forbidden), net::Port(server.port()))});
    auto dialer = std::make_shared<TestDialer>();
    dialer->hosts["api.test"] = "127.0.0.1";
    pb::Config config;
    config.set_domain_strategy(c.strategy);
    TestSession s(net::TCPDestination(net::ParseAddress(c.target), net::Port(server.port())));
    auto ex = EchoOnce(config, s, server, dialer);
    ASSERT_FALSE(ex.status);
    const std::string refusal =
        std::string("refusing to connect to the control API address ") + c.named + ":" + std::to_string(server.port());
    const std::string text = ex.status.error().String();
    EXPECT_NE(text.find(refusal), std::string::npos) << text;
    // A refusal ends the open at once; it does not go through the retry loop.
    EXPECT_EQ(text.find("retry"), std::string::npos) << "a refusal is not retried: " << text;
    EXPECT_EQ(ex.status.error().severity(), Severity::Warning);
    bool logged = false;
    // The refusal must also be logged as a Warning line that contains the same text.
    for (const auto& line : logs.Lines()) logged |= line.starts_with("[Warning]") && line.find(refusal) != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(dialer->dialed.size(), c.dialled ? 1u : 0u);
    EXPECT_TRUE(server.received.empty());
  }
  // Another port of the same address is no concern of the refusal.
  TcpEcho server(io);
  // XOR with 1 flips the lowest bit, so the forbidden port differs from the server's by one: 40001
  // becomes 40000.
  internet::SetForbiddenDestinations({net::TCPDestination(net::LocalHostIP(), net::Port(server.port() ^ 1))});
  TestSession s(server.dest());
  auto ex = EchoOnce({}, s, server, std::make_shared<TestDialer>());
  EXPECT_TRUE(ex.status) << ex.status.error().String();
  EXPECT_EQ(ex.echoed, "ping");
}

TEST_F(FreedomTest, DialFailuresAreRetried) {
  {
    TcpEcho server(io);
    auto dialer = std::make_shared<TestDialer>();
    // Two queued failures come before a real dial, so the third attempt succeeds and the dialer is
    // called three times.
    dialer->failures = {Error::Plain("refused"), Error::Plain("reset")};
    TestSession s(server.dest());
    auto ex = EchoOnce({}, s, server, dialer);
    EXPECT_TRUE(ex.status) << ex.status.error().String();
    EXPECT_EQ(ex.echoed, "ping");
    EXPECT_EQ(dialer->dialed.size(), 3u);
  }
  {
    TcpEcho server(io);
    auto dialer = std::make_shared<TestDialer>();
    // Five failures use up all five attempts, so the open fails without ever reaching a real dial.
    dialer->failures = {Error::Plain("a"), Error::Plain("b"), Error::Plain("a"), Error::Plain("b"),
                        Error::Plain("a")};
    TestSession s(server.dest());
    auto ex = EchoOnce({}, s, server, dialer);
    ASSERT_FALSE(ex.status);
    EXPECT_EQ(dialer->dialed.size(), 5u);
    const Error& e = ex.status.error();
    EXPECT_EQ(e.Message(), "failed to open connection to " + server.dest().String());
    ASSERT_NE(e.inner(), nullptr);
    EXPECT_EQ(e.inner()->Message(), "all retry attempts failed");
    ASSERT_NE(e.inner()->inner(), nullptr);
    // The cause lists each distinct message once, in first-seen order: a, b, a, b, a gives "a |
    // b".
    EXPECT_EQ(e.inner()->inner()->String(), "a | b");
  }
}

TEST_F(FreedomTest, TheRegistryCreatesTheHandlerFromItsSettings) {
  pb::Config config;
  config.set_user_level(3);
  auto object = CreateObject(Context(), config);
  ASSERT_TRUE(object) << object.error().String();
  auto h = std::dynamic_pointer_cast<Handler>(*object);
  ASSERT_NE(h, nullptr);
  // The created object is the freedom Handler, and it keeps the settings it was created from.
  EXPECT_EQ(h->config().user_level(), 3u);
}

TEST_F(FreedomTest, RefusesASessionWithoutTarget) {
  TestSession s(net::Destination{});
  RunAsync(io, [](asio::io_context* io, std::shared_ptr<Handler> h, TestSession* s) -> asio::awaitable<void> {
    s->Start(*io, h, std::make_shared<TestDialer>());
    co_await s->WaitResult();
  }(&io, NewHandler({}), &s));
  ASSERT_TRUE(*s.result);
  ASSERT_FALSE(**s.result);
  // With an empty target, the handler fails before dialling and sets the result.
  EXPECT_EQ((*s.result)->error().Message(), "target not specified.");
}

// --- The retry helper ---------------------------------------------------------

TEST(Retry, StopsAtSuccessAtAFinalFailureOrWhenCancelled) {
  // Each case gives retry::Timed as many attempts as it has outcomes, with no delay between them.
  // The case then checks how many calls ran and what came back.
  asio::io_context io;
  struct Case {
    const char* name;
    std::vector<const char*> outcomes;  // nullptr: success
    bool give_up_on_fatal;
    bool cancelled;
    int want_calls;
    const char* want;  // error text, or nullptr for success
  };
  const Case cases[] = {
      {"success after failures", {"x", "y", nullptr}, false, false, 3, nullptr},
      {"all fail, repeats kept once", {"x", "x", "y"}, false, false, 3, "all retry attempts failed > x | y"},
      {"one distinct failure is the cause", {"x", "x", "x"}, false, false, 3, "all retry attempts failed > x"},
      {"a final failure ends it", {"x", "fatal", "y"}, true, false, 2, "fatal"},
      {"cancellation ends it", {"x", "y", "z"}, false, true, 1, "all retry attempts failed > x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, scope] = Context().WithCancel();
    if (c.cancelled) scope->Cancel();
    int calls = 0;
    retry::Attempt<int> attempt = [&calls, &c]() -> asio::awaitable<Result<int>> {
      // calls is read and incremented before the inner coroutine is created, so the count includes
      // attempts whose coroutine has not yet run.
      const char* outcome = c.outcomes[static_cast<std::size_t>(calls++)];
      return [](const char* outcome) -> asio::awaitable<Result<int>> {
        if (outcome == nullptr) co_return 7;
        co_return Fail(Error::Plain(outcome));
      }(outcome);
    };
    std::function<bool(const Error&)> give_up;
    // Without give_up, no failure is final. With it, "fatal" is returned unwrapped, as the
    // expected text shows.
    if (c.give_up_on_fatal) give_up = [](const Error& e) { return e.String() == "fatal"; };
    auto r = RunAsync(io, retry::Timed<int>(ctx, static_cast<int>(c.outcomes.size()), std::chrono::milliseconds(0),
                                            attempt, give_up));
    EXPECT_EQ(calls, c.want_calls);
    if (c.want == nullptr) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 7);
    } else {
      ASSERT_FALSE(r);
      // Only the tail from the first occurrence of the expected text is compared, so wrapping
      // ahead of it is ignored but nothing may follow it.
      EXPECT_EQ(r.error().String().substr(r.error().String().find(c.want)), c.want) << r.error().String();
    }
  }
}

}  // namespace
}  // namespace ze::freedom
