/*
 * Runs the SOCKS inbound against real clients: curl and PySocks when they are installed, and raw
 * loopback sockets otherwise. HttpOrigin and UdpOrigin serve as destinations. Each test builds a
 * SocksInbound from the Open or Password config and drives a client through it. It then checks
 * what reached the origin, what the DirectDispatcher recorded, and which lines LogCapture saw. The
 * UDP tests send datagrams in the relay format through RelayClient and watch the server's
 * udp_filter count open associations per client IP.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "socks/env.h"
#include "support/log_capture.h"

namespace ze::socks {
namespace {

using namespace ze::testing;

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kPython = "/usr/bin/python3";

// A config without authentication. UDP is enabled only when asked.
pbs::ServerConfig Open(bool udp = false) {
  pbs::ServerConfig c;
  c.set_udp_enabled(udp);
  return c;
}

// One account at user level 2. The level check in CurlWithPasswordsAndTheirRefusals depends on
// this value.
pbs::ServerConfig Password(bool udp = false) {
  pbs::ServerConfig c;
  c.set_auth_type(pbs::PASSWORD);
  (*c.mutable_accounts())["alice"] = "s3cret";
  c.set_user_level(2);
  c.set_udp_enabled(udp);
  return c;
}

std::string Url(const HttpOrigin& origin, const std::string& host, const std::string& path) {
  return "http://" + host + ":" + std::to_string(origin.port()) + path;
}

TEST(SocksServer, CurlReachesTheOriginWithEveryVersion) {
  if (!HaveTool(kCurl)) GTEST_SKIP() << "curl is not installed";
  HttpOrigin origin;
  SocksInbound in(Open());
  ASSERT_TRUE(in.ok()) << in.error;
  const std::string origin_port = std::to_string(origin.port());
  struct Case {
    std::string flag;
    std::string host;
    std::string dest;
  };
  // With --socks4 and --socks5 curl resolves the name itself, so the dispatcher sees an IP. With
  // --socks4a and --socks5-hostname the proxy gets the name origin.test, and DirectDispatcher's
  // hosts map points it at loopback.
  const Case cases[] = {
      {"--socks4", "127.0.0.1", "tcp:127.0.0.1:" + origin_port},
      {"--socks4a", "origin.test", "tcp:origin.test:" + origin_port},
      {"--socks5", "127.0.0.1", "tcp:127.0.0.1:" + origin_port},
      {"--socks5-hostname", "origin.test", "tcp:origin.test:" + origin_port},
  };
  for (const auto& c : cases) {
    // The path comes from the flag: "--socks4a" gives "/socks4a". Each request is therefore
    // distinct at the origin.
    const std::string path = "/" + c.flag.substr(2);
    auto r = Curl(c.flag + " " + in.address(), Url(origin, c.host, path));
    EXPECT_EQ(r.status, 0) << c.flag << ": " << r.out;
    EXPECT_EQ(r.out, HttpOrigin::BodyFor(path)) << c.flag;
    auto seen = in.dispatcher->seen();
    ASSERT_FALSE(seen.empty()) << c.flag;
    EXPECT_EQ(seen.back().dest.String(), c.dest) << c.flag;
    // Requests parsed as SOCKS carry the inbound name "socks". Plain HTTP proxy requests later
    // carry "http".
    EXPECT_EQ(seen.back().inbound_name, "socks") << c.flag;
  }
  // Four cases should give exactly four requests at the origin.
  EXPECT_EQ(origin.requests().size(), 4u);
}

TEST(SocksServer, CurlWithPasswordsAndTheirRefusals) {
  if (!HaveTool(kCurl)) GTEST_SKIP() << "curl is not installed";
  HttpOrigin origin;
  SocksInbound in(Password());
  ASSERT_TRUE(in.ok()) << in.error;
  LogCapture logs;

  // With the right credentials both SOCKS5 forms succeed. The dispatched request carries the
  // username as its email and the configured level of 2.
  for (const char* flag : {"--socks5", "--socks5-hostname"}) {
    auto r = Curl(std::string(flag) + " " + in.address() + " -U alice:s3cret", Url(origin, "127.0.0.1", "/ok"));
    EXPECT_EQ(r.out, HttpOrigin::BodyFor("/ok")) << flag;
    auto seen = in.dispatcher->seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().email, "alice");
    EXPECT_EQ(seen.back().level, 2u);
  }

  // These are refused: a wrong password, an unknown user, no credentials at all, and both SOCKS4
  // forms, which cannot authenticate while a password is required.
  const std::string refused[] = {
      "--socks5 " + in.address() + " -U alice:wrong",
      "--socks5 " + in.address() + " -U mallory:s3cret",
      "--socks5 " + in.address(),
      "--socks4 " + in.address(),
      "--socks4a " + in.address(),
  };
  for (const auto& flags : refused) {
    auto r = Curl(flags, Url(origin, "127.0.0.1", "/refused"));
    EXPECT_NE(r.status, 0) << flags << ": " << r.out;
    EXPECT_EQ(r.out.find("origin saw"), std::string::npos) << flags;
  }
  // Only the two authenticated requests may reach the origin.
  EXPECT_EQ(origin.requests().size(), 2u);
  // The log lines are written on server threads, possibly after curl has given up, so the test
  // polls for them.
  EXPECT_TRUE(Eventually([&] { return logs.Contains("rejected") && logs.Contains("invalid username or password"); }));
  EXPECT_TRUE(logs.Contains("socks 4 is not allowed when auth is required."));
  EXPECT_TRUE(logs.Contains("no matching auth method"));
}

TEST(SocksServer, AnythingElseGoesToTheHttpProxy) {
  if (!HaveTool(kCurl)) GTEST_SKIP() << "curl is not installed";
  HttpOrigin origin;
  SocksInbound in(Open());
  ASSERT_TRUE(in.ok()) << in.error;
  auto r = Curl("--proxy http://" + in.address(), Url(origin, "127.0.0.1", "/over-http"));
  EXPECT_EQ(r.out, HttpOrigin::BodyFor("/over-http")) << r.out;
  auto seen = in.dispatcher->seen();
  ASSERT_FALSE(seen.empty());
  // A client that speaks HTTP proxy instead of SOCKS is still served, and is recorded under the
  // inbound name "http".
  EXPECT_EQ(seen.back().inbound_name, "http");
}

// Hostile and broken clients end their own connections, each with a log
// line, while others are served.
TEST(SocksServer, BrokenClientsEndOnlyTheirOwnConnections) {
  if (!HaveTool(kCurl)) GTEST_SKIP() << "curl is not installed";
  HttpOrigin origin;
  policy::Session quick = policy::SessionDefault();
  // The handshake timeout is one second. The elapsed-time check below shows that the slow clients
  // are cut by this timeout, not by the end of the test.
  quick.Timeouts.Handshake = std::chrono::seconds(1);
  SocksInbound in(Open(), quick);
  ASSERT_TRUE(in.ok()) << in.error;
  LogCapture logs;

  // Slow: a greeting that never finishes, and a client that says nothing.
  LoopbackClient half(in.port);
  LoopbackClient silent(in.port);
  ASSERT_TRUE(half.connected() && silent.connected());
  // This greeting announces more method bytes than it sends, so the server's read waits until the
  // handshake timeout.
  ASSERT_TRUE(half.Send(Bytes({5, 3, 0})));
  const auto start = std::chrono::steady_clock::now();

  struct Junk {
    std::string bytes;
    std::string reply;
  };
  // Each input makes the server send a fixed reply (sometimes none) and then close the connection.
  // The reply covers what was parsed before the failure. The logged causes are checked at the end.
  const Junk junk[] = {
      {Bytes({5, 1, 0, 5, 1, 0, 9, 1, 2, 3, 4}), Bytes({5, 0})},
      {Bytes({5, 1, 0, 5, 7, 0}), Bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {Bytes({4, 1, 0, 80, 1, 2, 3, 4}) + std::string(9000, 'x'), ""},
      {Bytes({5, 255}) + std::string(255, '\x01'), Bytes({5, 255})},
  };
  for (const auto& j : junk) {
    LoopbackClient c(in.port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(j.bytes));
    // For an empty expected reply, Receive reads nothing, and PeerClosed then confirms the server
    // ended the connection.
    EXPECT_EQ(c.Receive(j.reply.size()), j.reply);
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    // Connects and leaves at once, as health checks do.
    LoopbackClient probe(in.port);
    // The connection closes at the end of this block without sending a byte, which the server logs
    // as a likely health check.
    ASSERT_TRUE(probe.connected());
  }

  auto r = Curl("--socks5 " + in.address(), Url(origin, "127.0.0.1", "/still-served"));
  EXPECT_EQ(r.out, HttpOrigin::BodyFor("/still-served"));

  // By the time curl has finished, both slow clients must have been closed by the server, while
  // curl itself was still served.
  EXPECT_TRUE(half.PeerClosed());
  EXPECT_TRUE(silent.PeerClosed());
  // At least 900 ms must have passed since the unfinished greeting, so the one-second timeout ran
  // its course, with some slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(Eventually([&] { return logs.Contains("failed to read auth methods"); }));
  EXPECT_TRUE(logs.Contains("failed to read from connection"));
  EXPECT_TRUE(logs.Contains("unknown address type: 9"));
  EXPECT_TRUE(logs.Contains("buffer overrun"));
  EXPECT_TRUE(Eventually([&] { return logs.Contains("likely health check connection"); }));
}

// A UDP ASSOCIATE through PySocks, twice: open and with a password.
TEST(SocksServer, PythonUdpAssociate) {
  // Importing the socks module fails with a non-zero status when PySocks is missing.
  if (RunCommand(std::string(kPython) + " -c 'import socks' 2>&1").status != 0) {
    GTEST_SKIP() << "python3-socks is not installed";
  }
  TempDir dir;
  const std::string script = dir.File("udp.py");
  // The script sends two datagrams through a SOCKS5 UDP association and prints each reply with the
  // address it came from. The expected output therefore also checks that replies appear to come
  // from the origin.
  std::ofstream(script) << R"(import socket, sys
import socks
host, port, target = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
user = sys.argv[4] if len(sys.argv) > 4 else None
password = sys.argv[5] if len(sys.argv) > 5 else None
s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
s.set_proxy(socks.SOCKS5, host, port, username=user, password=password)
s.settimeout(10)
out = []
for msg in (b"one", b"two"):
    s.sendto(msg, ("127.0.0.1", target))
    data, addr = s.recvfrom(65535)
    out.append("%s@%s:%d" % (data.decode(), addr[0], addr[1]))
print(" ".join(out))
)";
  UdpOrigin origin;
  const std::string target = std::to_string(origin.port());
  const std::string want = "one@127.0.0.1:" + target + " two@127.0.0.1:" + target + "\n";
  {
    SocksInbound in(Open(true));
    ASSERT_TRUE(in.ok()) << in.error;
    auto r = RunCommand(std::string(kPython) + " " + script + " 127.0.0.1 " + std::to_string(in.port) + " " + target +
                        " 2>&1");
    EXPECT_EQ(r.out, want);
  }
  {
    SocksInbound in(Password(true));
    ASSERT_TRUE(in.ok()) << in.error;
    // Passing a username and password as arguments 4 and 5 makes the script authenticate.
    auto r = RunCommand(std::string(kPython) + " " + script + " 127.0.0.1 " + std::to_string(in.port) + " " + target +
                        " alice s3cret 2>&1");
    EXPECT_EQ(r.out, want);
    auto seen = in.dispatcher->seen();
    ASSERT_FALSE(seen.empty());
    // The UDP association is dispatched with a udp destination at the origin's port.
    EXPECT_EQ(seen.back().dest.String(), "udp:127.0.0.1:" + target);
  }
}

// A blocking UDP socket that speaks the relay's datagram format.
class RelayClient {
 public:
  // The socket binds to the given IP on a kernel-chosen port, with a ten-second receive timeout so
  // Receive cannot hang.
  explicit RelayClient(const char* ip = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    // ok_ is false when the bind fails. The stranger case below is skipped in that case.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RelayClient() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  void SendTo(std::uint16_t relay, std::uint16_t target, const std::string& payload) {
    // Prepends a 10-byte header: fragment number 0, an IPv4 loopback destination, and the target
    // port in big-endian order. Port 1080, for example, becomes the bytes 4 and 56.
    SendRaw(relay, Bytes({0, 0, 0, 1, 127, 0, 0, 1, target >> 8, target & 0xff}) + payload);
  }
  void SendRaw(std::uint16_t relay, const std::string& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relay);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  // One datagram, whole; empty after the time-out.
  std::string Receive() {
    // The 70000-byte buffer is larger than any UDP datagram, so a reply is never cut short.
    std::string buf(70000, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// Completes a SOCKS5 handshake with password auth using the Password() account, then asks for UDP
// ASSOCIATE with a zero address and port. The last check requires the bound address in the reply
// to be loopback. A failed ASSERT here only returns from this helper, so callers find out through
// their own later checks.
void Associate(LoopbackClient& c) {
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(Bytes({5, 1, 2})));
  ASSERT_EQ(c.Receive(2), Bytes({5, 2}));
  ASSERT_TRUE(c.Send(Bytes({1, 5}) + "alice" + Bytes({6}) + "s3cret"));
  ASSERT_EQ(c.Receive(2), Bytes({1, 0}));
  ASSERT_TRUE(c.Send(Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})));
  ASSERT_EQ(c.Receive(10).substr(0, 8), Bytes({5, 0, 0, 1, 127, 0, 0, 1}));
}

// A client may send its first datagram as soon as it has read the reply to
// its UDP ASSOCIATE: by then it must be allowed, with nothing left to wait for.
TEST(SocksServer, AnAssociationIsAllowedBeforeItsReply) {
  UdpOrigin origin;
  SocksInbound in(Password(true));
  ASSERT_TRUE(in.ok()) << in.error;
  // A password config with UDP enabled has a filter. The open config in conf_test has none.
  auto filter = in.server()->udp_filter();
  ASSERT_NE(filter, nullptr);
  LoopbackClient tcp(in.port);
  Associate(tcp);
  // The filter must admit loopback as soon as the reply has been read, with no asynchronous step
  // still pending.
  EXPECT_TRUE(filter->Check(net::ParseAddress("127.0.0.1")));
  RelayClient udp;
  ASSERT_TRUE(udp.ok());
  udp.SendTo(in.port, origin.port(), "right away");
  std::string back = udp.Receive();
  ASSERT_GE(back.size(), 10u);
  // The server prepends a 10-byte header naming the sender, so the payload starts at offset 10.
  EXPECT_EQ(back.substr(10), "right away");
}

// The relay admits an IP while one of its associations is open, and no
// longer once they have all ended.
TEST(SocksServer, UdpAllowanceEndsWithTheLastAssociation) {
  UdpOrigin origin;
  SocksInbound in(Password(true));
  ASSERT_TRUE(in.ok()) << in.error;
  auto filter = in.server()->udp_filter();
  ASSERT_NE(filter, nullptr);
  const auto loopback = net::ParseAddress("127.0.0.1");
  LogCapture logs;

  RelayClient stranger("127.0.0.2");
  if (stranger.ok()) {
    stranger.SendTo(in.port, origin.port(), "from nowhere");
    EXPECT_TRUE(Eventually([&] { return logs.Contains("Unauthorized UDP access from udp:127.0.0.2:"); }));
  }

  auto first = std::make_unique<LoopbackClient>(in.port);
  auto second = std::make_unique<LoopbackClient>(in.port);
  Associate(*first);
  Associate(*second);
  // Associations are counted per client IP, so two from loopback give a count of 2.
  EXPECT_TRUE(Eventually([&] { return filter->Count(loopback) == 2; }));

  RelayClient udp;
  ASSERT_TRUE(udp.ok());
  udp.SendTo(in.port, origin.port(), "hello");
  std::string back = udp.Receive();
  ASSERT_GE(back.size(), 10u);
  EXPECT_EQ(back.substr(10), "hello");

  // Destroying the client closes its TCP connection, which ends that association and lowers the
  // count.
  first.reset();
  EXPECT_TRUE(Eventually([&] { return filter->Count(loopback) == 1; }));
  udp.SendTo(in.port, origin.port(), "still");
  back = udp.Receive();
  ASSERT_GE(back.size(), 10u);
  EXPECT_EQ(back.substr(10), "still");

  second.reset();
  EXPECT_TRUE(Eventually([&] { return filter->Count(loopback) == 0; }));
  // With no association left, the filter refuses loopback.
  EXPECT_FALSE(filter->Check(loopback));
  const int before = origin.received();
  udp.SendTo(in.port, origin.port(), "too late");
  const std::string refused = "Unauthorized UDP access from udp:127.0.0.1:" + std::to_string(udp.port());
  EXPECT_TRUE(Eventually([&] { return logs.Contains(refused); }));
  // The refused datagram must never reach the origin, so its count is unchanged.
  EXPECT_EQ(origin.received(), before);
}

// An answer too large for one datagram with its header is dropped and
// logged, never sent short or empty; the next answer arrives as usual.
TEST(SocksServer, OversizedUdpAnswerIsDroppedAndLogged) {
  UdpOrigin origin;
  SocksInbound in(Open(true));
  ASSERT_TRUE(in.ok()) << in.error;
  LogCapture logs;
  RelayClient udp;
  ASSERT_TRUE(udp.ok());
  // An answer of buf::kSize - 2 bytes plus the 10-byte header exceeds one buffer, so the server
  // cannot relay it.
  udp.SendTo(in.port, origin.port(), "size:" + std::to_string(buf::kSize - 2));
  udp.SendTo(in.port, origin.port(), "size:100");
  std::string back = udp.Receive();
  // The first datagram received must be the 100-byte answer, with its header. This shows the
  // oversized answer was not sent at all.
  EXPECT_EQ(back, Bytes({0, 0, 0, 1, 127, 0, 0, 1, origin.port() >> 8, origin.port() & 0xff}) + std::string(100, 'z'));
  EXPECT_TRUE(Eventually([&] { return logs.Contains("failed to write UDP response"); }));
  // Both requests reached the origin; only the large answer was lost on the way back.
  EXPECT_EQ(origin.received(), 2);
}

TEST(SocksServer, FragmentsAreDroppedAndTheRelayGoesOn) {
  UdpOrigin origin;
  SocksInbound in(Open(true));
  ASSERT_TRUE(in.ok()) << in.error;
  LogCapture logs;
  RelayClient udp;
  ASSERT_TRUE(udp.ok());
  // Fragment number 1, then a broken header, then a whole datagram.
  udp.SendRaw(in.port, Bytes({0, 0, 1, 1, 127, 0, 0, 1, origin.port() >> 8, origin.port() & 0xff}) + "frag");
  // A header too short to parse, which is logged as a parse failure and dropped.
  udp.SendRaw(in.port, Bytes({0, 0, 0, 7, 1}));
  udp.SendTo(in.port, origin.port(), "whole");
  std::string back = udp.Receive();
  ASSERT_GE(back.size(), 10u);
  EXPECT_EQ(back.substr(10), "whole");
  EXPECT_TRUE(Eventually([&] { return logs.Contains("discarding fragmented payload."); }));
  EXPECT_TRUE(logs.Contains("failed to parse UDP request"));
  // Neither the fragment nor the broken datagram is forwarded, so only "whole" reaches the origin.
  EXPECT_EQ(origin.received(), 1);
}

}  // namespace
}  // namespace ze::socks
