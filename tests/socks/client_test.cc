/*
 * Tests the SOCKS client against a real danted on loopback, for TCP and UDP relaying and for a
 * refused password, and against a scripted upstream on a thread that announces an unspecified
 * relay address. Each Dante test builds a Dante object first and skips with its reason when the
 * daemon cannot run. The client comes from NewClient and runs inside a TestSession driven by
 * RunAsync, whose coroutine starts the echo server, sends data, closes the uplink and waits for
 * the session's result. The coroutine writes its results through pointers to locals, and the test
 * checks them after RunAsync returns.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/detached.hpp>

#include "freedom/env.h"
#include "socks/env.h"
#include "support/run.h"

namespace ze::socks {
namespace {

using namespace ze::testing;
using boost::asio::detached;

constexpr const char* kDanted = "/usr/sbin/danted";
constexpr const char* kDanteUser = "zirnsocks";
constexpr const char* kDantePassword = "Dante-Test-Pass-1";

// Dante authenticates user names against the system's accounts: the test
// account is made (or its password reset) when the test may do so.
std::string EnsureDanteUser() {
  // Problems come back as a nonempty reason rather than a failure, so the caller can turn them
  // into a skip; an empty string means the account is ready.
  if (::geteuid() != 0) return "creating the test account needs root";
  // id exits nonzero only when the account is absent, so later runs reuse an account made earlier.
  if (RunCommand(std::string("id -u ") + kDanteUser + " >/dev/null 2>&1").status != 0) {
    auto r = RunCommand(std::string("useradd --no-create-home --shell /usr/sbin/nologin ") + kDanteUser + " 2>&1");
    if (r.status != 0) return "useradd failed: " + r.out;
  }
  // chpasswd runs on every call, so the password matches the constant even for an account that
  // already existed.
  auto r = RunCommand(std::string("echo '") + kDanteUser + ":" + kDantePassword + "' | chpasswd 2>&1");
  if (r.status != 0) return "chpasswd failed: " + r.out;
  return "";
}

// danted on 127.0.0.1 with user-name authentication, in a process group of
// its own that ends with the object.
class Dante {
 public:
  // skip_ holds the first reason the daemon is unusable, and every early return leaves it
  // nonempty; pid_ stays -1 on those paths, so the destructor signals nothing.
  Dante() {
    if (!HaveTool(kDanted)) {
      skip_ = "dante-server is not installed";
      return;
    }
    skip_ = EnsureDanteUser();
    if (!skip_.empty()) return;
    port_ = FreePort();
    const std::string conf = dir_.File("danted.conf");
    // clientmethod none admits any loopback connection, while socksmethod username makes the SOCKS
    // negotiation itself demand a user name and password, which is what these tests exercise.
    std::ofstream(conf) << "logoutput: " << dir_.File("danted.log") << "\n"
                        << "internal: 127.0.0.1 port = " << port_ << "\n"
                        << "external: 127.0.0.1\n"
                        << "clientmethod: none\n"
                        << "socksmethod: username\n"
                        << "user.privileged: root\n"
                        << "user.unprivileged: nobody\n"
                        << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                        << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  socksmethod: username\n}\n";
    // Both child and parent call setpgid, so the group exists before either side goes on; the
    // destructor can then signal the whole group, whatever the daemon spawns.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Daemon output goes to danted.out for the skip message; if execl fails, the child exits
      // with 127.
      int out = ::open(dir_.File("danted.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(kDanted, "danted", "-f", conf.c_str(), "-p", dir_.File("danted.pid").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    // Polls for up to 15 seconds until the port accepts a connection; a daemon that never comes up
    // becomes a skip reason carrying its output and log.
    bool up = Eventually(
        [&] {
          LoopbackClient probe(port_);
          return probe.connected();
        },
        std::chrono::seconds(15));
    if (!up) skip_ = "danted did not start: " + ReadFile("danted.out") + ReadFile("danted.log");
  }
  // A negative pid sends SIGTERM to every process in the group; waitpid then reaps the direct
  // child, so no zombie outlives the test.
  ~Dante() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  const std::string& skip() const { return skip_; }
  std::uint16_t port() const { return port_; }
  // A missing file yields an empty string, because a failed ifstream produces no characters.
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(dir_.File(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempDir dir_;
  std::string skip_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// An empty user leaves spec.user unset, so the client offers no authentication; the scripted
// upstream relies on this because it only answers the no-auth greeting.
std::shared_ptr<Client> NewClient(std::uint16_t port, const std::string& user, const std::string& pass) {
  protocol::ServerSpec spec;
  spec.destination = net::TCPDestination(net::LocalHostIP(), net::Port(port));
  if (!user.empty()) {
    auto u = std::make_shared<protocol::MemoryUser>();
    u->account = std::make_shared<const Account>(user, pass);
    u->email = "upstream@test";
    spec.user = u;
  }
  auto c = std::make_shared<Client>(std::move(spec));
  c->Init(policy::NewDefaultManager());
  return c;
}

class SocksClientTest : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(SocksClientTest, TcpThroughDanteWithAUserName) {
  Dante dante;
  if (!dante.skip().empty()) GTEST_SKIP() << dante.skip();
  TcpEcho server(io);
  // Sent only once the end of the client's request has reached the server.
  server.farewell = " and goodbye";
  TestSession s(server.dest());
  std::string back;
  std::string after_end;
  RunAsync(io,
           [](asio::io_context* io, std::shared_ptr<Client> c, TestSession* s, TcpEcho* server, std::string* back,
              std::string* after_end) -> asio::awaitable<void> {
             asio::co_spawn(*io, server->Serve(), detached);
             s->Start(*io, c, std::make_shared<TestDialer>());
             (void)co_await s->Send("hello through dante");
             *back = co_await s->Receive(19);
             (void)s->uplink->Close();
             *after_end = co_await s->Receive(12);
             // Waits for the session to end on its own before the echo server is closed.
             co_await s->WaitResult();
             server->Close();
           }(&io, NewClient(dante.port(), kDanteUser, kDantePassword), &s, &server, &back, &after_end));
  EXPECT_EQ(back, "hello through dante");
  EXPECT_EQ(after_end, " and goodbye");
  EXPECT_EQ(s.outbound->name, "socks");
  // Its end reached the session, and the idle limit of one direction ended it.
  EXPECT_TRUE(*s.result) << "the session did not end";
}

TEST_F(SocksClientTest, UdpThroughDanteWithAUserName) {
  Dante dante;
  if (!dante.skip().empty()) GTEST_SKIP() << dante.skip();
  UdpEcho server(io);
  const auto dest = net::UDPDestination(net::LocalHostIP(), net::Port(server.port()));
  TestSession s(dest);
  std::vector<std::pair<std::string, std::string>> got;
  RunAsync(io,
           [](asio::io_context* io, std::shared_ptr<Client> c, TestSession* s, UdpEcho* server, net::Destination dest,
              std::vector<std::pair<std::string, std::string>>* got) -> asio::awaitable<void> {
             asio::co_spawn(*io, server->Serve(), detached);
             s->Start(*io, c, std::make_shared<TestDialer>());
             // Each datagram is awaited before the next is sent, so got pairs every reply with the
             // source address the relay reports for it.
             for (const char* msg : {"ping", "pong"}) {
               (void)co_await s->SendTo(msg, dest);
               got->push_back(co_await s->ReceiveDatagram());
             }
             (void)s->uplink->Close();
             co_await s->WaitResult();
             server->Close();
           }(&io, NewClient(dante.port(), kDanteUser, kDantePassword), &s, &server, dest, &got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(std::string("ping"), dest.String()));
  EXPECT_EQ(got[1], std::make_pair(std::string("pong"), dest.String()));
  EXPECT_TRUE(*s.result) << "the session did not end";
}

TEST_F(SocksClientTest, DanteRefusesAWrongPassword) {
  Dante dante;
  if (!dante.skip().empty()) GTEST_SKIP() << dante.skip();
  // Port 9 on localhost is only a target; the handshake fails at authentication before any
  // connection to it is asked for.
  TestSession s(net::TCPDestination(net::LocalHostIP(), net::Port(9)));
  RunAsync(io, [](asio::io_context* io, std::shared_ptr<Client> c, TestSession* s) -> asio::awaitable<void> {
    s->Start(*io, c, std::make_shared<TestDialer>());
    co_await s->WaitResult();
  }(&io, NewClient(dante.port(), kDanteUser, "not-the-password"), &s));
  ASSERT_TRUE(*s.result);
  // The outer check needs the session to have ended; the inner one needs it to have ended with an
  // error.
  ASSERT_FALSE(**s.result);
  const std::string text = (*s.result)->error().String();
  EXPECT_NE(text.find("failed to establish connection to server"), std::string::npos) << text;
  EXPECT_NE(text.find("server rejects account"), std::string::npos) << text;
}

// A scripted upstream: accepts one association, announces its relay as
// 0.0.0.0 and echoes datagrams on it with their headers.
class UnspecifiedRelayServer {
 public:
  // The TCP listener binds loopback port 0 and reads back the port it was given; the same
  // sockaddr, with its port zeroed, then binds the UDP relay on loopback. The 10-second receive
  // timeout keeps Serve from blocking forever if no datagram comes.
  UnspecifiedRelayServer() {
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(tcp_, 1);
    socklen_t len = sizeof(a);
    ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&a), &len);
    tcp_port_ = ntohs(a.sin_port);
    a.sin_port = 0;
    ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
    udp_port_ = ntohs(a.sin_port);
    timeval tv{10, 0};
    ::setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    thread_ = std::thread([this] { Serve(); });
  }
  // shutdown wakes the accept and recv calls that Serve may be blocked in, so join returns;
  // descriptors are closed only after the thread is done with them. conn_ is atomic because Serve
  // sets it on its own thread.
  ~UnspecifiedRelayServer() {
    ::shutdown(tcp_, SHUT_RDWR);
    if (int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    ::shutdown(udp_, SHUT_RDWR);
    thread_.join();
    ::close(tcp_);
    ::close(udp_);
    if (int c = conn_.load(); c >= 0) ::close(c);
  }
  std::uint16_t port() const { return tcp_port_; }

 private:
  void Serve() {
    // Accepts only one association; a failed accept, such as one woken by the destructor's
    // shutdown, ends the thread.
    int c = ::accept(tcp_, nullptr, nullptr);
    if (c < 0) return;
    conn_ = c;
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Reads the 3-byte greeting (version 5, one method, no-auth) and selects method 0, then reads
    // the 10-byte UDP ASSOCIATE request with an IPv4 address.
    char buf[512];
    (void)::recv(c, buf, 3, MSG_WAITALL);
    (void)::send(c, "\x05\x00", 2, MSG_NOSIGNAL);
    (void)::recv(c, buf, 10, MSG_WAITALL);
    std::string reply = Bytes({5, 0, 0, 1, 0, 0, 0, 0, udp_port_ >> 8, udp_port_ & 0xff});
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(udp_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Echoes one datagram back unchanged, header included, so the client sees the original target
    // as the reply's source.
    if (n > 0) ::sendto(udp_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    // The association lasts until the client or the test ends it.
    (void)::recv(c, buf, 1, 0);
  }

  std::atomic<int> conn_{-1};
  int tcp_ = -1;
  int udp_ = -1;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t udp_port_ = 0;
  std::thread thread_;
};

TEST_F(SocksClientTest, AnUnspecifiedRelayAddressMeansTheServersAddress) {
  UnspecifiedRelayServer upstream;
  const auto dest = net::UDPDestination(net::ParseAddress("192.0.2.1"), net::Port(53));
  TestSession s(dest);
  std::pair<std::string, std::string> got;
  RunAsync(io,
           [](asio::io_context* io, std::shared_ptr<Client> c, TestSession* s, net::Destination dest,
              std::pair<std::string, std::string>* got) -> asio::awaitable<void> {
             s->Start(*io, c, std::make_shared<TestDialer>());
             (void)co_await s->SendTo("query", dest);
             *got = co_await s->ReceiveDatagram();
             (void)s->uplink->Close();
             co_await s->WaitResult();
           }(&io, NewClient(upstream.port(), "", ""), &s, dest, &got));
  EXPECT_EQ(got, std::make_pair(std::string("query"), dest.String()));
  EXPECT_TRUE(*s.result) << "the session did not end";
}

}  // namespace
}  // namespace ze::socks
