// DialSystem against local sockets: resolution through a fake DNS client,
// the default dialer and its socket options, happy eyeballs, the dialer
// proxy and UDP.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/context/scope.h"
#include "common/net/system.h"
#include "common/session/session.h"
#include "features/dns/dns.h"
#include "features/outbound/outbound.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "transport/internet/packet_conn_wrapper.h"
#include "transport/internet/system_dialer.h"

namespace ze::internet {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
// With as_tuple, awaited operations return their error code beside the result instead of throwing,
// so the helpers below turn failures into values the tests can compare.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Answers from a table; records every question.
class FakeDns final : public dns::Client {
 public:
  // Address literals for one domain, per family, returned in this order.
  struct Entry {
    std::vector<const char*> v4;
    std::vector<const char*> v6;
  };
  // Keyed by the exact domain string. A domain missing from the table gets an empty answer, not an
  // error.
  std::map<std::string, Entry> table;
  // When set, every lookup fails with it.
  std::optional<Error> fail;
  // One entry per LookupIP call, in call order. It is recorded before the failure check, so
  // queries are counted even when every lookup fails.
  std::vector<dns::IPOption> asked;

  Status Start() override { return {}; }
  Status Close() override { return {}; }
  // Only the families the option enables are returned, IPv4 addresses ahead of IPv6. make_address
  // throws on a malformed literal in the table.
  asio::awaitable<Result<dns::LookupResult>> LookupIP(std::string domain, dns::IPOption option) override {
    asked.push_back(option);
    if (fail) co_return Fail(*fail);
    dns::LookupResult r;
    auto it = table.find(domain);
    if (it == table.end()) co_return r;
    if (option.IPv4Enable) {
      for (const char* a : it->second.v4) r.ips.push_back(asio::ip::make_address(a));
    }
    if (option.IPv6Enable) {
      for (const char* a : it->second.v6) r.ips.push_back(asio::ip::make_address(a));
    }
    co_return r;
  }
};

// Serves each connection by sending back what it reads, and remembers the
// chain of hops it was given.
class EchoHandler final : public outbound::Handler {
 public:
  explicit EchoHandler(std::string tag) : tag_(std::move(tag)) {}
  std::string Tag() const override { return tag_; }
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  // Records the hop chain, and whether the context has no scope, before echoing. Each batch read
  // is written back before the read's error is looked at, so data that arrives with the end of the
  // stream is still echoed. A failed write or any read error ends the loop, and the writer is then
  // closed.
  asio::awaitable<void> Dispatch(Context ctx, buf::Link link) override {
    seen = session::OutboundsFromContext(ctx);
    detached = ctx.Scope() == nullptr;
    for (;;) {
      auto r = co_await link.reader->ReadMultiBuffer();
      if (!r.mb.empty()) {
        auto st = co_await link.writer->WriteMultiBuffer(std::move(r.mb));
        if (!st) break;
      }
      if (r.err) break;
    }
    (void)link.writer->Close();
  }
  // The outbound chain of the last dispatched context. detached is true when that context carried
  // no scope.
  session::Outbounds seen;
  bool detached = false;

 private:
  std::string tag_;
};

class FakeManager final : public outbound::Manager {
 public:
  std::map<std::string, std::shared_ptr<outbound::Handler>> handlers;
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  // Unknown tags give nullptr, which the dialer proxy reports as a missing handler. There is no
  // default handler, and the other members do nothing.
  std::shared_ptr<outbound::Handler> GetHandler(const std::string& tag) override {
    auto it = handlers.find(tag);
    return it == handlers.end() ? nullptr : it->second;
  }
  std::shared_ptr<outbound::Handler> GetDefaultHandler() override { return nullptr; }
  Status AddHandler(const Context&, std::shared_ptr<outbound::Handler>) override { return {}; }
  Status RemoveHandler(const Context&, const std::string&) override { return {}; }
  std::vector<std::shared_ptr<outbound::Handler>> ListHandlers(const Context&) override { return {}; }
};

// Reads an int socket option, or returns -1 when getsockopt fails, so a failed read shows up as a
// mismatch against the expected value.
int GetInt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof(v);
  if (::getsockopt(fd, level, opt, &v, &len) != 0) return -1;
  return v;
}

// A TCP listener whose accept queue is full, so that new connections to it
// hang until they are given up.
class HangingListener {
 public:
  HangingListener(asio::io_context& io, const char* ip, std::uint16_t port) : acceptor_(io) {
    tcp::endpoint ep(asio::ip::make_address(ip), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(0);
    // Raw non-blocking connects: the first fills the queue, the others hang
    // in the handshake; none may wait here.
    for (int i = 0; i < 3; ++i) {
      // The filler sockets live as long as the listener and keep its queue occupied. The acceptor
      // never accepts, so later connects to this port hang until they are given up.
      fillers_.emplace_back(io);
      fillers_.back().open(ep.protocol());
      fillers_.back().non_blocking(true);
      (void)::connect(fillers_.back().native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));
    }
  }

 private:
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> fillers_;
};

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_ = std::make_shared<FakeDns>();
    manager_ = std::make_shared<FakeManager>();
    // Registers the fake resolver and manager as the dialer's shared dependencies. TearDown clears
    // them again, so no test sees another test's fakes.
    InitSystemDialer(dns_, manager_);
  }
  void TearDown() override { InitSystemDialer(nullptr, nullptr); }

  // Port 0 lets the system pick a free port. reuse_address lets a port just released by a closed
  // acceptor be bound again, as the tests that close a probe acceptor and reuse its port need.
  tcp::acceptor Listen(const char* ip, std::uint16_t port = 0) {
    tcp::acceptor a(io);
    tcp::endpoint ep(asio::ip::make_address(ip), port);
    a.open(ep.protocol());
    a.set_option(tcp::acceptor::reuse_address(true));
    a.bind(ep);
    a.listen();
    return a;
  }

  Result<ConnPtr> Dial(Context ctx, net::Destination dest, const pb::SocketConfig* s) {
    // Drives DialSystem on the test's io_context and hands back its result.
    return testing::RunAsync(io, DialSystem(std::move(ctx), std::move(dest), s));
  }

  Result<std::vector<net::Address>> Lookup(std::string domain, pb::DomainStrategy s,
                                           std::optional<net::Address> local = std::nullopt) {
    return testing::RunAsync(io, LookupForIP(std::move(domain), s, std::move(local)));
  }

  // Writes text to c and reads the same amount back.
  std::string RoundTrip(const ConnPtr& c, const std::string& text) {
    // The coroutine takes the connection and the text as parameters, so its frame owns copies of
    // both. A failed write or read returns an error text instead of the data, so a failing
    // comparison shows what went wrong.
    return testing::RunAsync(io, [](ConnPtr c, std::string text) -> asio::awaitable<std::string> {
      auto [wec, wn] = co_await asio::async_write(*c, asio::buffer(text), kTuple);
      if (wec) co_return "write: " + wec.message();
      std::string back(text.size(), '\0');
      auto [rec, rn] = co_await asio::async_read(*c, asio::buffer(back), kTuple);
      if (rec) co_return "read: " + rec.message();
      co_return back;
    }(c, text));
  }

  asio::io_context io;
  std::shared_ptr<FakeDns> dns_;
  std::shared_ptr<FakeManager> manager_;
};

// --- LookupForIP ---------------------------------------------------------------

TEST_F(DialTest, LookupWithoutClientFails) {
  // Clears the client set in SetUp, so the lookup fails with an Error-severity message instead of
  // reaching the fake.
  InitSystemDialer(nullptr, nullptr);
  auto r = Lookup("a.test", pb::USE_IP);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "DNS client not initialized");
  EXPECT_EQ(r.error().severity(), Severity::Error);
}

TEST_F(DialTest, LookupAsksForThePreferredFamilies) {
  dns_->table["a.test"] = {{"10.0.0.1"}, {"2001:db8::1"}};
  struct Case {
    pb::DomainStrategy s;
    std::optional<net::Address> local;
    bool v4, v6;
  };
  // Each case gives the families the one query must ask for. The strategy decides unless a source
  // address is given, in which case its family decides. An unset Address counts as no source.
  const Case cases[] = {
      {pb::USE_IP, std::nullopt, true, true},
      {pb::USE_IP4, std::nullopt, true, false},
      {pb::FORCE_IP6, std::nullopt, false, true},
      {pb::USE_IP, net::ParseAddress("127.0.0.1"), true, false},
      {pb::USE_IP, net::ParseAddress("::1"), false, true},
      {pb::USE_IP, net::Address(), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pb::DomainStrategy_Name(c.s) + " " + (c.local ? c.local->String() : "-"));
    dns_->asked.clear();
    auto r = Lookup("a.test", c.s, c.local);
    ASSERT_TRUE(r) << r.error().String();
    // Exactly one query per lookup: none of these cases asks a second question once the first has
    // an answer.
    ASSERT_EQ(dns_->asked.size(), 1u);
    EXPECT_EQ(dns_->asked[0].IPv4Enable, c.v4);
    EXPECT_EQ(dns_->asked[0].IPv6Enable, c.v6);
  }
}

TEST_F(DialTest, LookupEmptyAnswerAndFallback) {
  dns_->table["v4only.test"] = {{"10.0.0.1"}, {}};
  dns_->table["v6only.test"] = {{}, {"2001:db8::7"}};

  // USE_IP6 asks for IPv6 only, and v4only.test has none, so the empty answer becomes an error.
  auto r = Lookup("v4only.test", pb::USE_IP6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "empty response");

  // No IPv4 records: USE_IP46 asks again for IPv6 only.
  dns_->asked.clear();
  r = Lookup("v6only.test", pb::USE_IP46);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(*r, std::vector<net::Address>{net::ParseAddress("2001:db8::7")});
  // The first query asks for IPv4 alone and the fallback for IPv6 alone.
  ASSERT_EQ(dns_->asked.size(), 2u);
  EXPECT_TRUE(dns_->asked[0].IPv4Enable && !dns_->asked[0].IPv6Enable);
  EXPECT_TRUE(!dns_->asked[1].IPv4Enable && dns_->asked[1].IPv6Enable);

  // With a source address there is no fallback.
  dns_->asked.clear();
  r = Lookup("v6only.test", pb::USE_IP46, net::ParseAddress("127.0.0.1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "empty response");
  EXPECT_EQ(dns_->asked.size(), 1u);

  // A failing resolver: the fallback's answer replaces the first error.
  dns_->fail = errors::New("server failure");
  r = Lookup("v6only.test", pb::FORCE_IP64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "server failure");
}

// --- DialSystem with domain strategies ------------------------------------

TEST_F(DialTest, DialsLoopbackIPv4AndIPv6) {
  // Both families over loopback. The peer writes four bytes, which must arrive on the dialed
  // connection.
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    auto acceptor = Listen(ip);
    auto port = acceptor.local_endpoint().port();
    auto c = Dial(Context(), net::TCPDestination(net::ParseAddress(ip), net::Port(port)), nullptr);
    ASSERT_TRUE(c) << c.error().String();
    EXPECT_EQ((*c)->kind(), "tcp");
    EXPECT_EQ((*c)->RemoteEndpoint()->address(), asio::ip::make_address(ip));
    tcp::socket peer = acceptor.accept();
    asio::write(peer, asio::buffer(std::string("pong")));
    std::string got(4, '\0');
    // Reads exactly the four bytes, and returns 0 on any error so the count check fails.
    auto n = testing::RunAsync(io, [](ConnPtr c, std::string* out) -> asio::awaitable<std::size_t> {
      auto [ec, n] = co_await asio::async_read(*c, asio::buffer(*out), kTuple);
      co_return ec ? 0 : n;
    }(*c, &got));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(got, "pong");
    (void)(*c)->Close();
  }
}

TEST_F(DialTest, DomainStrategyResolvesThroughTheDnsClient) {
  auto acceptor = Listen("127.0.0.1");
  auto port = acceptor.local_endpoint().port();
  dns_->table["one.test"] = {{"127.0.0.1"}, {}};
  pb::SocketConfig s;
  s.set_domain_strategy(pb::USE_IP4);
  testing::LogCapture logs;
  // USE_IP4 resolves the domain through the fake, and the dial logs the address that replaced it.
  auto c = Dial(Context(), net::TCPDestination(net::DomainAddress("one.test"), net::Port(port)), &s);
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_TRUE(logs.Contains("replace destination with tcp:127.0.0.1:" + std::to_string(port)));
  (void)(*c)->Close();
}

TEST_F(DialTest, UseStrategyDialsTheDomainWhenResolutionFailsForceDoesNot) {
  // The fake knows "localhost" only with IPv4; the system resolver behind
  // the unresolved dial still reaches the acceptor.
  auto acceptor = Listen("127.0.0.1");
  auto port = acceptor.local_endpoint().port();
  dns_->table["localhost"] = {{"127.0.0.1"}, {}};
  auto dest = net::TCPDestination(net::DomainAddress("localhost"), net::Port(port));

  pb::SocketConfig s;
  s.set_domain_strategy(pb::USE_IP6);
  testing::LogCapture logs;
  // The fake has no IPv6 address for localhost. Under USE_IP6 the failed lookup is logged and the
  // domain itself is dialed; under FORCE_IP6 the same failure is returned instead.
  auto c = Dial(Context(), dest, &s);
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_TRUE(logs.Contains("failed to resolve ip"));
  (void)(*c)->Close();

  s.set_domain_strategy(pb::FORCE_IP6);
  c = Dial(Context(), dest, &s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "empty response");
}

TEST_F(DialTest, FreedomUdpToADomainFollowsTheOriginalTargetFamily) {
  udp::socket peer(io, udp::endpoint(asio::ip::make_address("::1"), 0));
  auto port = peer.local_endpoint().port();
  dns_->table["dual.test"] = {{"127.0.0.1"}, {"::1"}};
  // The hop has an IPv6 original target and a domain as target. With udp_keeps_original_family
  // set, the family is taken from the original target.
  auto ob = std::make_shared<session::Outbound>();
  // As the direct outbound marks its hop.
  ob->name = "freedom";
  ob->udp_keeps_original_family = true;
  ob->original_target = net::UDPDestination(net::ParseAddress("2001:db8::1"), net::Port(53));
  ob->target = net::UDPDestination(net::DomainAddress("dual.test"), net::Port(port));
  Context ctx = session::ContextWithOutbounds(Context(), {ob});

  pb::SocketConfig s;
  s.set_domain_strategy(pb::USE_IP);
  auto c = Dial(ctx, ob->target, &s);
  ASSERT_TRUE(c) << c.error().String();
  // USE_IP became USE_IP64: IPv6 alone first.
  ASSERT_GE(dns_->asked.size(), 1u);
  EXPECT_FALSE(dns_->asked[0].IPv4Enable);
  EXPECT_TRUE(dns_->asked[0].IPv6Enable);
  EXPECT_EQ((*c)->RemoteEndpoint()->address(), asio::ip::make_address("::1"));
  (void)(*c)->Close();
}

// --- The default dialer and socket options ---------------------------------

TEST_F(DialTest, KeepAliveValuesOfOppositeSignAreRefused) {
  pb::SocketConfig s;
  s.set_tcp_keep_alive_idle(30);
  s.set_tcp_keep_alive_interval(-1);
  // The dial must end with the settings error, so nothing needs to listen on port 9.
  auto c = Dial(Context(), net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(9)), &s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: 30 -1");
}

TEST_F(DialTest, KeepAliveOnTheSocket) {
  auto acceptor = Listen("127.0.0.1");
  auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(acceptor.local_endpoint().port()));
  struct Case {
    const char* name;
    int idle, interval;
    int want_on, want_idle, want_interval;
  };
  // Zero means the default of 45 seconds, for idle and for interval alike. -1 for both turns
  // keep-alive off, and the timings are then not read.
  const Case cases[] = {
      {"defaults", 0, 0, 1, 45, 45},
      {"idle only", 30, 0, 1, 30, 45},
      {"both", 20, 7, 1, 20, 7},
      {"disabled", -1, -1, 0, -1, -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    pb::SocketConfig s;
    s.set_tcp_keep_alive_idle(k.idle);
    s.set_tcp_keep_alive_interval(k.interval);
    auto c = Dial(Context(), dest, &s);
    ASSERT_TRUE(c) << c.error().String();
    int fd = (*c)->native_handle();
    EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_KEEPALIVE), k.want_on);
    if (k.want_idle > 0) {
      EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), k.want_idle);
      EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), k.want_interval);
    }
    (void)(*c)->Close();
    // Each dial is accepted and closed, so no connection is left pending between cases on the
    // shared acceptor.
    acceptor.accept().close();
  }
}

TEST_F(DialTest, OutboundSocketOptions) {
  auto acceptor = Listen("127.0.0.1");
  auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(acceptor.local_endpoint().port()));
  pb::SocketConfig s;
  // A positive tfo asks for fast open on connect, which the socket reports as TCP_FASTOPEN_CONNECT
  // 1.
  s.set_tfo(256);
  s.set_interface("lo");
  auto* nodelay = s.add_customsockopt();
  nodelay->set_network("tcp");
  nodelay->set_opt("1");  // TCP_NODELAY at the default level 6
  nodelay->set_value("1");
  nodelay->set_type("int");
  auto* congestion = s.add_customsockopt();
  congestion->set_system("linux");
  congestion->set_opt("13");  // TCP_CONGESTION
  congestion->set_value("reno");
  congestion->set_type("str");
  // This option and the next both carry opt 1 with value 0, but they name another system and
  // another network. Neither may be applied, so TCP_NODELAY must still read 1 below.
  auto* other_system = s.add_customsockopt();
  other_system->set_system("windows");
  other_system->set_opt("1");
  other_system->set_value("0");
  other_system->set_type("int");
  auto* other_network = s.add_customsockopt();
  other_network->set_network("udp");
  other_network->set_opt("1");
  other_network->set_value("0");
  other_network->set_type("int");

  auto c = Dial(Context(), dest, &s);
  ASSERT_TRUE(c) << c.error().String();
  int fd = (*c)->native_handle();
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT), 1);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  char buf[32] = {};
  socklen_t len = sizeof(buf);
  // buf starts zeroed and is larger than the name, so the returned name ends in a NUL for
  // EXPECT_STREQ.
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, buf, &len), 0);
  EXPECT_STREQ(buf, "reno");
  // getsockopt shrank len to the length of the returned name, so len and the buffer are both reset
  // before the next read.
  len = sizeof(buf);
  std::memset(buf, 0, sizeof(buf));
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, buf, &len), 0);
  EXPECT_STREQ(buf, "lo");
  (void)(*c)->Close();

  // Fast open switched off; an unusable option is logged and the dial
  // goes on.
  s.Clear();
  // Clear has dropped every earlier setting, including the interface and the options. A negative
  // tfo turns fast open off, and an option without opt makes the options step fail; that failure
  // is logged while the connection still goes through.
  s.set_tfo(-1);
  s.add_customsockopt()->set_type("int");  // no opt
  testing::LogCapture logs;
  c = Dial(Context(), dest, &s);
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(GetInt((*c)->native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT), 0);
  EXPECT_TRUE(logs.Contains("failed to apply socket options"));
  EXPECT_TRUE(logs.Contains("No opt!"));
  (void)(*c)->Close();
}

TEST_F(DialTest, MarkNeedsNetAdmin) {
  auto acceptor = Listen("127.0.0.1");
  auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(acceptor.local_endpoint().port()));
  // A probe socket shows whether this process may set SO_MARK at all. If it may not, the test is
  // skipped instead of failed.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  int mark = 77;
  bool allowed = ::setsockopt(probe, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) == 0;
  ::close(probe);
  if (!allowed) GTEST_SKIP() << "setting SO_MARK needs CAP_NET_ADMIN";
  pb::SocketConfig s;
  s.set_mark(77);
  auto c = Dial(Context(), dest, &s);
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(GetInt((*c)->native_handle(), SOL_SOCKET, SO_MARK), 77);
  (void)(*c)->Close();
}

TEST_F(DialTest, MultipathWhereTheKernelHasIt) {
  auto acceptor = Listen("127.0.0.1");
  auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(acceptor.local_endpoint().port()));
  pb::SocketConfig s;
  s.set_tcp_mptcp(true);
  auto c = Dial(Context(), dest, &s);
  ASSERT_TRUE(c) << c.error().String();
  // A probe socket with protocol 262 shows whether the kernel offers multipath. The dialed socket
  // must report 262 if it does and plain TCP if not, and in both cases it still carries data.
  int probe = ::socket(AF_INET, SOCK_STREAM, 262);
  bool kernel_has_it = probe >= 0;
  if (probe >= 0) ::close(probe);
  EXPECT_EQ(GetInt((*c)->native_handle(), SOL_SOCKET, SO_PROTOCOL), kernel_has_it ? 262 : IPPROTO_TCP);
  tcp::socket peer = acceptor.accept();
  asio::write(peer, asio::buffer(std::string("x")));
  char b = 0;
  auto n = testing::RunAsync(io, [](ConnPtr c, char* b) -> asio::awaitable<std::size_t> {
    auto [ec, n] = co_await asio::async_read(*c, asio::buffer(b, 1), kTuple);
    co_return ec ? 0 : n;
  }(*c, &b));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(b, 'x');
  (void)(*c)->Close();
}

TEST_F(DialTest, SourceAddressFromTheOutboundGateway) {
  auto acceptor = Listen("127.0.0.1");
  auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(acceptor.local_endpoint().port()));
  auto ob = std::make_shared<session::Outbound>();
  // The gateway of the hop in the context becomes the connection's source address.
  ob->gateway = net::ParseAddress("127.0.0.9");
  Context ctx = session::ContextWithOutbounds(Context(), {ob});
  auto c = Dial(ctx, dest, nullptr);
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ((*c)->LocalEndpoint()->address(), asio::ip::make_address("127.0.0.9"));
  (void)(*c)->Close();

  // 0.0.0.0 means no source.
  ob->gateway = net::ParseAddress("0.0.0.0");
  c = Dial(ctx, dest, nullptr);
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ((*c)->LocalEndpoint()->address(), asio::ip::make_address("127.0.0.1"));
  (void)(*c)->Close();
}

TEST_F(DialTest, CancelledContextStopsAHangingConnect) {
  auto acceptor = Listen("127.0.0.1");
  auto port = acceptor.local_endpoint().port();
  // The probe acceptor only finds a free port. It is closed so the hanging listener can take that
  // port.
  acceptor.close();
  HangingListener hang(io, "127.0.0.1", port);
  auto [ctx, scope] = Context().WithCancel();
  asio::steady_timer t(io, std::chrono::milliseconds(50));
  // The timer cancels the scope 50 ms into the dial, while the connect is still hanging. The
  // lambda holds its own copy of scope.
  t.async_wait([scope = scope](boost::system::error_code) { scope->Cancel(); });
  auto c = Dial(ctx, net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(port)), nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "context canceled");
}

// --- Happy eyeballs --------------------------------------------------------

pb::SocketConfig Racing(std::uint64_t delay_ms, std::uint32_t max_concurrent = 4) {
  pb::SocketConfig s;
  s.set_domain_strategy(pb::USE_IP);
  auto* he = s.mutable_happy_eyeballs();
  he->set_try_delayms(delay_ms);
  he->set_interleave(1);
  he->set_max_concurrent_try(max_concurrent);
  return s;
}

TEST_F(DialTest, HappyEyeballsWinnerAfterAHangingAttempt) {
  // IPv4 comes first and hangs; the IPv6 attempt one try-delay later wins
  // and the IPv4 attempt is given up.
  auto good = Listen("::1");
  auto port = good.local_endpoint().port();
  HangingListener hang(io, "127.0.0.1", port);
  dns_->table["race.test"] = {{"127.0.0.1"}, {"::1"}};
  auto s = Racing(50);
  testing::LogCapture logs;
  auto c = Dial(Context(), net::TCPDestination(net::DomainAddress("race.test"), net::Port(port)), &s);
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ((*c)->RemoteEndpoint()->address(), asio::ip::make_address("::1"));
  EXPECT_TRUE(logs.Contains("happy eyeballs racing dial for"));
  EXPECT_TRUE(logs.Contains("happy eyeballs established connection for"));
  // The winner is usable.
  tcp::socket peer = good.accept();
  asio::write(peer, asio::buffer(std::string("ok")));
  std::string got(2, '\0');
  testing::RunAsync(io, [](ConnPtr c, std::string* out) -> asio::awaitable<void> {
    co_await asio::async_read(*c, asio::buffer(*out), kTuple);
  }(*c, &got));
  EXPECT_EQ(got, "ok");
  (void)(*c)->Close();
}

// Blocks its thread a little between turns of the event loop.
asio::awaitable<void> Sluggish(std::shared_ptr<bool> stop) {
  while (!*stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

TEST_F(DialTest, HappyEyeballsLosersAreClosed) {
  // Every address accepts; only the winner's connection may stay open.
  auto any = Listen("127.0.0.1");
  auto port = any.local_endpoint().port();
  auto any2 = Listen("127.0.0.2", port);
  auto any3 = Listen("127.0.0.3", port);
  std::vector<tcp::acceptor*> acceptors = {&any, &any2, &any3};
  auto s = Racing(1, 3);
  // A sluggish loop lets the try delays run out while connects complete,
  // so that several attempts are usually in flight and finish together.
  auto stop = std::make_shared<bool>(false);
  asio::co_spawn(io, Sluggish(stop), asio::detached);
  // TcpRaceDial is called directly, with three IPv4 addresses and no source address.
  auto c = testing::RunAsync(io, TcpRaceDial(Context(), net::Address(),
                                             {net::ParseAddress("127.0.0.1"), net::ParseAddress("127.0.0.2"),
                                              net::ParseAddress("127.0.0.3")},
                                             net::Port(port), &s));
  ASSERT_TRUE(c) << c.error().String();
  auto winner = (*c)->LocalEndpoint();
  int open = 0;
  for (auto* a : acceptors) {
    // Non-blocking accepts drain every queued connection. The inner loop ends at the first error,
    // which is would_block once the queue is empty.
    a->non_blocking(true);
    for (;;) {
      boost::system::error_code ec;
      tcp::socket peer(io);
      a->accept(peer, ec);
      if (ec) break;
      // The winner is the accepted connection whose remote endpoint is the dialed connection's
      // local endpoint, and it is left open.
      if (peer.remote_endpoint() == *winner) {
        ++open;
        continue;
      }
      // A loser: closed by the race, so the peer reads the end at once.
      char b;
      // Blocking, so the read waits for the race's close instead of failing with would_block.
      peer.non_blocking(false);
      peer.read_some(asio::buffer(&b, 1), ec);
      EXPECT_EQ(ec, asio::error::eof);
    }
  }
  // Exactly one accepted connection may belong to the winner.
  EXPECT_EQ(open, 1);
  *stop = true;
  (void)(*c)->Close();
}

TEST_F(DialTest, HappyEyeballsAllRefused) {
  auto probe = Listen("127.0.0.1");
  auto port = probe.local_endpoint().port();
  // With the probe closed nothing listens on the port, so both addresses are refused.
  probe.close();
  auto s = Racing(10);
  testing::LogCapture logs;
  auto c = testing::RunAsync(io, TcpRaceDial(Context(), net::Address(),
                                             {net::ParseAddress("127.0.0.1"), net::ParseAddress("::1")},
                                             net::Port(port), &s));
  ASSERT_FALSE(c);
  // The root of the combined error must be the refusal itself.
  EXPECT_EQ(c.error().Root().code().value(), ECONNREFUSED);
  EXPECT_TRUE(logs.Contains("happy eyeballs no connection established for"));
}

TEST_F(DialTest, HappyEyeballsEndsWhenTheCallerCancels) {
  auto probe = Listen("127.0.0.1");
  auto port = probe.local_endpoint().port();
  probe.close();
  // Both addresses hang, so only the cancel at 100 ms can end the race.
  HangingListener a(io, "127.0.0.1", port);
  HangingListener b(io, "127.0.0.2", port);
  auto [ctx, scope] = Context().WithCancel();
  asio::steady_timer t(io, std::chrono::milliseconds(100));
  t.async_wait([scope = scope](boost::system::error_code) { scope->Cancel(); });
  auto s = Racing(10);
  auto c = testing::RunAsync(io, TcpRaceDial(ctx, net::Address(),
                                             {net::ParseAddress("127.0.0.1"), net::ParseAddress("127.0.0.2")},
                                             net::Port(port), &s));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "context canceled");
}

// --- Dialer proxy ----------------------------------------------------------

TEST_F(DialTest, DialerProxyTunnelsThroughTheTaggedHandler) {
  // The dialer proxy must hand the connection to the handler registered under "chain". The echo
  // makes the tunnel visible from the dialed side.
  auto echo = std::make_shared<EchoHandler>("chain");
  manager_->handlers["chain"] = echo;
  pb::SocketConfig s;
  s.set_dialer_proxy("chain");
  auto dest = net::TCPDestination(net::DomainAddress("far.test"), net::Port(443));
  auto [ctx, scope] = Context().WithCancel();
  testing::LogCapture logs;
  auto c = Dial(ctx, dest, &s);
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ((*c)->kind(), "link");
  EXPECT_EQ(RoundTrip(*c, "hello through the chain"), "hello through the chain");
  EXPECT_TRUE(logs.Contains("redirecting request tcp:far.test:443 to chain"));
  ASSERT_FALSE(echo->seen.empty());
  // The last hop the handler sees carries the proxy's tag and the original destination.
  EXPECT_EQ(echo->seen.back()->tag, "chain");
  EXPECT_EQ(echo->seen.back()->target, dest);
  // The handler runs in a context without a scope, which is why the cancel below leaves the tunnel
  // working.
  EXPECT_TRUE(echo->detached);
  // Cancelling the caller does not end the tunnel; closing it does.
  scope->Cancel();
  // After the caller's scope is cancelled, data still makes the round trip.
  EXPECT_EQ(RoundTrip(*c, "still"), "still");
  (void)(*c)->Close();

  s.set_dialer_proxy("missing");
  c = Dial(Context(), dest, &s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "there is no outbound handler for dialerProxy");
  EXPECT_EQ(c.error().severity(), Severity::Error);

  // With no manager at all, the error names the missing manager instead.
  InitSystemDialer(dns_, nullptr);
  c = Dial(Context(), dest, &s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "there is no outbound manager for dialerProxy");
}

TEST_F(DialTest, DialerProxyUdpReadsWholeDatagrams) {
  manager_->handlers["chain"] = std::make_shared<EchoHandler>("chain");
  pb::SocketConfig s;
  s.set_dialer_proxy("chain");
  auto c = Dial(Context(), net::UDPDestination(net::ParseAddress("10.0.0.1"), net::Port(53)), &s);
  ASSERT_TRUE(c) << c.error().String();
  auto got = testing::RunAsync(io, [](ConnPtr c) -> asio::awaitable<std::string> {
    std::string a = "first datagram";
    co_await c->async_write_some(asio::buffer(a), kTuple);
    char buf[64];
    // One read_some must return the whole 14-byte datagram, not part of it.
    auto [ec, n] = co_await c->async_read_some(asio::buffer(buf), kTuple);
    co_return std::string(buf, ec ? 0 : n);
  }(*c));
  EXPECT_EQ(got, "first datagram");
  (void)(*c)->Close();
}

// --- UDP -------------------------------------------------------------------

// Reads one datagram on `peer` and sends it back to its sender.
asio::awaitable<void> EchoOnce(udp::socket* peer) {
  char buf[512];
  udp::endpoint from;
  // Receives one datagram and keeps the sender's endpoint as the reply address. On error nothing
  // is sent.
  auto [ec, n] = co_await peer->async_receive_from(asio::buffer(buf), from, kTuple);
  if (ec) co_return;
  co_await peer->async_send_to(asio::buffer(buf, n), from, kTuple);
}

TEST_F(DialTest, UdpWithoutBindAddressIsAPacketConnWrapper) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    udp::socket peer(io, udp::endpoint(asio::ip::make_address(ip), 0));
    auto dest = net::UDPDestination(net::ParseAddress(ip), net::Port(peer.local_endpoint().port()));
    // Through the registered "udp" transport, whatever the stream names.
    auto settings = std::make_shared<MemoryStreamConfig>();
    settings->protocol_name = "websocket";
    auto c = testing::RunAsync(io, internet::Dial(Context(), dest, settings));
    ASSERT_TRUE(c) << c.error().String();
    EXPECT_EQ((*c)->kind(), "udp");
    auto* w = dynamic_cast<PacketConnWrapper*>(c->get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->dest(), peer.local_endpoint());
    // The echo coroutine is queued before RoundTrip runs io, so it runs beside the round trip on
    // the same io_context.
    asio::co_spawn(io, EchoOnce(&peer), asio::detached);
    EXPECT_EQ(RoundTrip(*c, "ping"), "ping");
    (void)(*c)->Close();
  }
}

TEST_F(DialTest, UdpWithBindAddressIsBoundAndConnected) {
  udp::socket peer(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The probe socket finds a free port and is closed at once, so the dial can bind to it.
  udp::socket probe(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto bind_port = probe.local_endpoint().port();
  probe.close();
  pb::SocketConfig s;
  const std::uint8_t lo[4] = {127, 0, 0, 1};
  s.set_bind_address(std::string(reinterpret_cast<const char*>(lo), 4));
  s.set_bind_port(bind_port);
  auto dest = net::UDPDestination(net::ParseAddress("127.0.0.1"), net::Port(peer.local_endpoint().port()));
  auto c = Dial(Context(), dest, &s);
  ASSERT_TRUE(c) << c.error().String();
  // With a bind address the result is a bound and connected UDP socket, kind udp-connected,
  // instead of a wrapper.
  EXPECT_EQ((*c)->kind(), "udp-connected");
  EXPECT_EQ((*c)->LocalEndpoint()->port(), bind_port);
  EXPECT_EQ((*c)->RemoteEndpoint()->port(), peer.local_endpoint().port());
  asio::co_spawn(io, EchoOnce(&peer), asio::detached);
  EXPECT_EQ(RoundTrip(*c, "pong"), "pong");
  (void)(*c)->Close();
}

TEST_F(DialTest, UdpReadDeadline) {
  udp::socket peer(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto dest = net::UDPDestination(net::ParseAddress("127.0.0.1"), net::Port(peer.local_endpoint().port()));
  auto c = Dial(Context(), dest, nullptr);
  ASSERT_TRUE(c) << c.error().String();
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  // Nothing ever writes to this connection, so the read can end only through the 20 ms deadline.
  auto ec = testing::RunAsync(io, [](ConnPtr c) -> asio::awaitable<boost::system::error_code> {
    char b[8];
    auto [ec, n] = co_await c->async_read_some(asio::buffer(b), kTuple);
    co_return ec;
  }(*c));
  // The deadline shows up as timed_out, not as a read of zero bytes.
  EXPECT_EQ(ec, asio::error::timed_out);
  (void)(*c)->Close();
}

}  // namespace
}  // namespace ze::internet
