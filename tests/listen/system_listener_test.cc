/*
 * Tests ListenSystem by starting listeners whose handler pushes each accepted connection into a
 * shared Inbox, together with whether it ran on a worker and on which thread. The test thread
 * connects blocking POSIX clients, pops the connections, and checks remote endpoints, socket
 * options, data flow in both directions and closing. The inbox is held by shared_ptr inside the
 * handler, so it lives as long as the handler does. The cases cover TCP on both loopbacks,
 * keepalive and custom options, MPTCP, Unix sockets with file modes, PROXY protocol headers v1 and
 * v2 with bad-input rejection and descriptor accounting, and round trips with haproxy and curl.
 * Tests that need IPv6, several workers or an outside tool skip themselves when it is absent.
 */
#include "transport/internet/system_listener.h"

#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <future>
#include <map>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/net/system.h"
#include "common/runtime/worker_pool.h"
#include "listen/support.h"
#include "support/log_capture.h"
#include "transport/internet/proxy_protocol.h"

#ifndef IPPROTO_MPTCP
// Defined here when the system headers lack it, so the MPTCP test can still ask for such a socket.
#define IPPROTO_MPTCP 262
#endif

namespace ze::internet {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::Fd;
using testing::Inbox;

// What the handler saw: the connection, and whether and on which thread it was called.
struct Accepted {
  std::shared_ptr<net::Connection> conn;
  bool on_worker = false;
  std::thread::id thread;
};

// on_worker and the thread id are taken inside the handler, so they describe the thread the
// listener called it on, not the test thread.
ConnHandler Collect(std::shared_ptr<Inbox<Accepted>> inbox) {
  return [inbox](std::shared_ptr<net::Connection> c) {
    inbox->Push(Accepted{std::move(c), runtime::Workers().InWorker(), std::this_thread::get_id()});
  };
}

// When run through RunOn on a connection's executor, this reports the thread that executor runs
// on.
asio::awaitable<std::thread::id> ThreadOfCo() {
  co_await asio::this_coro::executor;
  co_return std::this_thread::get_id();
}

tcp::endpoint Endpoint(const net::Destination& d) {
  return tcp::endpoint(net::ToAsioAddress(d.address), d.port.Value());
}

net::Destination Tcp(const char* host, std::uint16_t port = 0) {
  return net::TCPDestination(net::ParseAddress(host), net::Port(port));
}

// Pops accepted connections until the one whose remote endpoint is `from`.
std::optional<Accepted> PopFrom(Inbox<Accepted>& inbox, const tcp::endpoint& from) {
  // Connections from any other remote, such as the probes of WaitListening relayed by haproxy, are
  // closed and skipped. Returns nullopt once a Pop times out.
  for (;;) {
    auto a = inbox.Pop();
    if (!a) return std::nullopt;
    auto remote = a->conn->RemoteEndpoint();
    if (remote && *remote == from) return a;
    (void)a->conn->Close();
  }
}

TEST(SystemListener, TcpHandsConnectionsToWorkersWithTheClientAsRemote) {
  // The same checks run over the IPv4 and IPv6 loopbacks; ::1 is skipped when it cannot be bound.
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    if (std::string_view(host) == "::1" && !testing::HasIPv6Loopback()) continue;
    auto inbox = std::make_shared<Inbox<Accepted>>();
    // Tcp(host) uses port 0, so the kernel picks the port and Addr() must report the real, nonzero
    // one.
    auto l = ListenSystem(Context(), Tcp(host), nullptr, Collect(inbox));
    ASSERT_TRUE(l) << l.error().String();
    net::Destination addr = (*l)->Addr();
    EXPECT_EQ(addr.network, net::Network::TCP);
    EXPECT_EQ(addr.address, net::ParseAddress(host));
    ASSERT_NE(addr.port.Value(), 0);

    std::vector<Fd> clients;
    // Maps each client's local endpoint to its index, so a connection popped in any order can be
    // matched to its client through its remote endpoint.
    std::map<tcp::endpoint, int> by_port;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(testing::TcpConnect(Endpoint(addr)));
      ASSERT_TRUE(clients.back());
      by_port[testing::LocalOf(clients.back().get())] = i;
    }
    for (int i = 0; i < 4; ++i) {
      auto a = inbox.get()->Pop();
      ASSERT_TRUE(a);
      EXPECT_TRUE(a->on_worker);
      EXPECT_EQ(a->conn->kind(), "tcp");
      // The handler ran on the thread its connection lives on.
      EXPECT_EQ(testing::RunOn(a->conn->get_executor(), ThreadOfCo()), a->thread);
      auto remote = a->conn->RemoteEndpoint();
      ASSERT_TRUE(remote);
      ASSERT_TRUE(by_port.contains(*remote)) << remote->address().to_string() << ":" << remote->port();
      int fd = clients[by_port[*remote]].get();
      // A ping and pong round trip proves that the connection and the client were paired correctly
      // in both directions.
      ASSERT_TRUE(testing::SendAll(fd, "ping"));
      EXPECT_EQ(testing::ReadExactly(a->conn, 4), "ping");
      ASSERT_TRUE(testing::WriteAll(a->conn, "pong"));
      EXPECT_EQ(testing::RecvSome(fd), "pong");
      (void)a->conn->Close();
    }
    ASSERT_TRUE((*l)->Close());
  }
}

// Every worker accepts on its own descriptor: with any one of them busy,
// a new connection is still taken, by another worker, and served there.
TEST(SystemListener, EveryWorkerAcceptsWhileAnotherIsBusy) {
  auto& workers = runtime::Workers();
  if (workers.size() < 2) GTEST_SKIP() << "one worker only";
  auto inbox = std::make_shared<Inbox<Accepted>>();
  auto l = ListenSystem(Context(), Tcp("127.0.0.1"), nullptr, Collect(inbox));
  ASSERT_TRUE(l) << l.error().String();
  // Each worker in turn is made busy by a posted task that blocks until release is set.
  for (std::size_t busy = 0; busy < workers.size(); ++busy) {
    SCOPED_TRACE(busy);
    std::promise<std::thread::id> blocked;
    std::promise<void> release;
    auto released = release.get_future().share();
    // blocked is set from inside the task, so the test knows the worker is really stuck before it
    // connects.
    asio::post(workers.At(busy), [&blocked, released] {
      blocked.set_value(std::this_thread::get_id());
      released.wait();
    });
    const std::thread::id busy_thread = blocked.get_future().get();
    Fd client = testing::TcpConnect(Endpoint((*l)->Addr()));
    ASSERT_TRUE(client);
    // The connection is popped while the busy worker is still blocked, and release is set before
    // any assertion on it, so a missing connection cannot leave the worker blocked forever.
    auto a = inbox->Pop();
    release.set_value();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->on_worker);
    EXPECT_NE(a->thread, busy_thread);
    (void)a->conn->Close();
  }
  ASSERT_TRUE((*l)->Close());
}

TEST(SystemListener, KeepAliveReachesAcceptedSockets) {
  struct Case {
    const char* name;
    // nullopt means no SocketConfig is passed at all; a pair sets idle and interval, in that
    // order.
    std::optional<std::pair<int, int>> idle_interval;
    int keepalive;
    int idle;      // -1: not checked
    int interval;  // -1: not checked
  };
  // Keepalive is on only when idle or interval is positive, and then each positive value shows up
  // on the socket; zero and both-negative values leave it off.
  const Case cases[] = {
      {"no socket options: off", std::nullopt, 0, -1, -1},
      {"zero: left off", std::pair{0, 0}, 0, -1, -1},
      {"both positive", std::pair{30, 10}, 1, 30, 10},
      {"idle only", std::pair{45, 0}, 1, 45, -1},
      {"interval only", std::pair{0, 7}, 1, -1, 7},
      {"both negative: off", std::pair{-1, -1}, 0, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::SocketConfig so;
    if (c.idle_interval) {
      so.set_tcp_keep_alive_idle(c.idle_interval->first);
      so.set_tcp_keep_alive_interval(c.idle_interval->second);
    }
    auto inbox = std::make_shared<Inbox<Accepted>>();
    auto l = ListenSystem(Context(), Tcp("127.0.0.1"), c.idle_interval ? &so : nullptr, Collect(inbox));
    ASSERT_TRUE(l) << l.error().String();
    Fd client = testing::TcpConnect(Endpoint((*l)->Addr()));
    ASSERT_TRUE(client);
    auto a = inbox->Pop();
    ASSERT_TRUE(a);
    // The options are read from the accepted socket, not from the listening one.
    int fd = a->conn->native_handle();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testing::GetIntOpt(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepalive);
    if (c.idle >= 0) {
      EXPECT_EQ(testing::GetIntOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    }
    if (c.interval >= 0) {
      EXPECT_EQ(testing::GetIntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    }
    (void)a->conn->Close();
  }
}

TEST(SystemListener, KeepAliveOfOppositeSignsIsRefused) {
  // One positive and one negative value make ListenSystem fail, and the message prints both values
  // in idle, interval order.
  for (auto [idle, interval] : {std::pair{30, -1}, std::pair{-5, 10}}) {
    pb::SocketConfig so;
    so.set_tcp_keep_alive_idle(idle);
    so.set_tcp_keep_alive_interval(interval);
    auto l = ListenSystem(Context(), Tcp("127.0.0.1"), &so, [](std::shared_ptr<net::Connection>) {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), fmt::format("invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: {} {}",
                                               idle, interval));
  }
}

TEST(SystemListener, V6OnlyKeepsIPv4ClientsOut) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 on this machine";
  // A dual-stack listener on :: must take the IPv4 client; with v6only set, the IPv4 connect
  // itself fails.
  for (bool v6only : {false, true}) {
    SCOPED_TRACE(v6only ? "v6only" : "dual stack");
    pb::SocketConfig so;
    so.set_v6only(v6only);
    auto inbox = std::make_shared<Inbox<Accepted>>();
    auto l = ListenSystem(Context(), Tcp("::"), &so, Collect(inbox));
    ASSERT_TRUE(l) << l.error().String();
    tcp::endpoint v4(asio::ip::make_address("127.0.0.1"), (*l)->Addr().port.Value());
    Fd client = testing::TcpConnect(v4);
    EXPECT_EQ(static_cast<bool>(client), !v6only);
    if (client) {
      auto a = inbox->Pop();
      ASSERT_TRUE(a);
      auto remote = a->conn->RemoteEndpoint();
      ASSERT_TRUE(remote);
      // Only the port is compared with the client's own; the address is not checked.
      EXPECT_EQ(remote->port(), testing::LocalOf(client.get()).port());
    }
  }
}

// Four custom options: one applied, one meant for another system, one meant for UDP, and one with
// an unknown type. Listening still succeeds, and the problems only show up in the log.
TEST(SystemListener, CustomOptionsApplyAndFailuresOnlyLog) {
  testing::LogCapture logs;
  pb::SocketConfig so;
  auto* rcvbuf = so.add_customsockopt();  // SOL_SOCKET, SO_RCVBUF
  rcvbuf->set_level("1");
  rcvbuf->set_opt("8");
  rcvbuf->set_value("65536");
  rcvbuf->set_type("int");
  auto* other_os = so.add_customsockopt();  // would fail if it were applied
  other_os->set_system("windows");
  other_os->set_opt("999999");
  other_os->set_type("int");
  auto* udp_only = so.add_customsockopt();  // not for a TCP socket
  udp_only->set_network("udp");
  udp_only->set_opt("999999");
  udp_only->set_type("int");
  auto* bogus = so.add_customsockopt();
  bogus->set_opt("1");
  bogus->set_type("bogus");

  auto inbox = std::make_shared<Inbox<Accepted>>();
  auto l = ListenSystem(Context(), Tcp("127.0.0.1"), &so, Collect(inbox));
  ASSERT_TRUE(l) << l.error().String();
  // These lines are logged by ListenSystem itself, before any client connects.
  EXPECT_TRUE(logs.Contains("failed to apply socket options to incoming connection"));
  EXPECT_TRUE(logs.Contains("unknown CustomSockopt type:bogus"));
  EXPECT_TRUE(logs.Contains("CustomSockopt system not match: want windows got linux"));
  Fd client = testing::TcpConnect(Endpoint((*l)->Addr()));
  ASSERT_TRUE(client);
  auto a = inbox->Pop();
  ASSERT_TRUE(a);
  // Linux doubles the requested size; accepted sockets inherit it.
  EXPECT_EQ(testing::GetIntOpt(a->conn->native_handle(), SOL_SOCKET, SO_RCVBUF), 2 * 65536);
}

// Uses an MPTCP client when the kernel can make one and a plain TCP client otherwise. Data must
// flow either way, and the accepted socket's protocol is checked only in the MPTCP case.
TEST(SystemListener, MultipathWhenTheKernelHasIt) {
  pb::SocketConfig so;
  so.set_tcp_mptcp(true);
  auto inbox = std::make_shared<Inbox<Accepted>>();
  auto l = ListenSystem(Context(), Tcp("127.0.0.1"), &so, Collect(inbox));
  ASSERT_TRUE(l) << l.error().String();
  tcp::endpoint ep = Endpoint((*l)->Addr());
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP));
  bool mptcp = static_cast<bool>(client);
  // socket() fails here when the kernel lacks MPTCP.
  if (!mptcp) client = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), ep.data(), ep.size()), 0);
  auto a = inbox->Pop();
  ASSERT_TRUE(a);
  ASSERT_TRUE(testing::SendAll(client.get(), "x"));
  EXPECT_EQ(testing::ReadExactly(a->conn, 1), "x");
  if (mptcp) {
    EXPECT_EQ(testing::GetIntOpt(a->conn->native_handle(), SOL_SOCKET, SO_PROTOCOL), IPPROTO_MPTCP);
  }
}

TEST(SystemListener, CloseFromAnyThreadFreesThePortAtOnce) {
  auto inbox = std::make_shared<Inbox<Accepted>>();
  auto l = ListenSystem(Context(), Tcp("127.0.0.1"), nullptr, Collect(inbox));
  ASSERT_TRUE(l);
  net::Destination addr = (*l)->Addr();
  ASSERT_TRUE((*l)->Close());
  ASSERT_TRUE((*l)->Close()) << "closing twice is harmless";
  // The connect must fail at once, with no retry, because Close has already returned.
  EXPECT_FALSE(testing::TcpConnect(Endpoint(addr))) << "nothing listens after Close returned";
  // Binding the same address and port again straight away shows the port was released.
  auto again = ListenSystem(Context(), addr, nullptr, Collect(inbox));
  ASSERT_TRUE(again) << again.error().String();

  // A handler closing its own listener from a worker must not wait for
  // itself.
  std::shared_ptr<Listener> self = *again;
  std::promise<void> closed;
  // self is captured by reference and pointed at l2 before any client connects, so the handler
  // closes its own listener from a worker thread.
  auto l2 = ListenSystem(Context(), Tcp("127.0.0.1"), nullptr, [&](std::shared_ptr<net::Connection> c) {
    (void)self->Close();
    closed.set_value();
  });
  ASSERT_TRUE(l2);
  self = *l2;
  Fd client = testing::TcpConnect(Endpoint((*l2)->Addr()));
  ASSERT_TRUE(client);
  // The wait is bounded: if Close waited for the worker it runs on, the promise would never be
  // set.
  ASSERT_EQ(closed.get_future().wait_for(testing::kPatience), std::future_status::ready);
  // WaitFor allows time for the listener to stop after the promise is set; each probe connects and
  // then closes at once.
  EXPECT_TRUE(testing::WaitFor([&] { return !testing::TcpConnect(Endpoint((*l2)->Addr())); }));
}

// Fills the descriptor table so that accept fails with "too many open
// files", then frees it: the listener must pick the waiting client up.
TEST(SystemListener, SurvivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime needs descriptors of its own to check memory
  // (it probes readability through a pipe); with the table full it reports
  // valid objects as invalid. The plain builds run this test.
  GTEST_SKIP() << "descriptor exhaustion starves the sanitizer runtime";
#endif
  testing::LogCapture logs;
  auto inbox = std::make_shared<Inbox<Accepted>>();
  auto l = ListenSystem(Context(), Tcp("127.0.0.1"), nullptr, Collect(inbox));
  ASSERT_TRUE(l);
  tcp::endpoint ep = Endpoint((*l)->Addr());
  // The client socket is made before the limit drops, and it connects only once the table is full.
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);

  bool warned = false;
  {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // With the client at descriptor 10, the limit becomes 74, so descriptors 0 to 73 are allowed
    // and the dup loop below fills every free one.
    low.rlim_cur = static_cast<rlim_t>(client.get() + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<Fd> hogs;
    // Runs on any exit from the block, including an early ASSERT return: it frees the filler
    // descriptors and then restores the old limit.
    struct Restore {
      rlimit old;
      std::vector<Fd>& hogs;
      ~Restore() {
        hogs.clear();
        ::setrlimit(RLIMIT_NOFILE, &old);
      }
    } restore{old, hogs};
    int err = 0;
    for (;;) {
      // Each dup takes the lowest free descriptor until the table is full and the call fails.
      int fd = ::fcntl(client.get(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        err = errno;
        break;
      }
      hogs.emplace_back(fd);
    }
    ASSERT_EQ(err, EMFILE);
    // The kernel completes the handshake; accept then has no descriptor.
    ASSERT_EQ(::connect(client.get(), ep.data(), ep.size()), 0);
    // The warning is awaited inside the block, while the table is still full.
    warned = testing::WaitFor([&] { return logs.Contains("failed to accept on"); });
  }
  EXPECT_TRUE(warned) << ::testing::PrintToString(logs.Lines());
  EXPECT_TRUE(logs.Contains("Too many open files") || logs.Contains("too many open files"));

  // The hogs are freed by now, so the listener must retry and pick up the client that was waiting.
  auto a = inbox->Pop();
  ASSERT_TRUE(a) << "the listener stopped after the error";
  EXPECT_EQ(a->conn->RemoteEndpoint(), testing::LocalOf(client.get()));
  // A second connection after recovery shows that accepting goes on.
  Fd later = testing::TcpConnect(ep);
  ASSERT_TRUE(later);
  EXPECT_TRUE(inbox->Pop());
}

// --- Unix-domain sockets ----------------------------------------------------

net::Destination Unix(const std::string& text) { return net::UnixDestination(net::DomainAddress(text)); }

// The zeroed struct keeps the path NUL-terminated when it is shorter than sun_path, and the full
// struct size is passed to connect.
Fd UnixConnect(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return Fd();
  return fd;
}

TEST(SystemListener, UnixSocketWithModeAndNoTcpRemote) {
  testing::TempDir dir;
  std::string path = dir.File("s.sock");
  auto inbox = std::make_shared<Inbox<Accepted>>();
  // The ",0666" suffix gives the file mode; Addr() reports the path without it.
  auto l = ListenSystem(Context(), Unix(path + ",0666"), nullptr, Collect(inbox));
  ASSERT_TRUE(l) << l.error().String();
  EXPECT_EQ((*l)->Addr(), Unix(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask keeps the permission bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  Fd client = UnixConnect(path);
  ASSERT_TRUE(client);
  auto a = inbox->Pop();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->on_worker);
  EXPECT_EQ(a->conn->kind(), "unix");
  // A Unix connection has no TCP remote endpoint.
  EXPECT_FALSE(a->conn->RemoteEndpoint());
  ASSERT_TRUE(testing::SendAll(client.get(), "hi"));
  EXPECT_EQ(testing::ReadExactly(a->conn, 2), "hi");

  ASSERT_TRUE((*l)->Close());
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file is removed on close";
}

TEST(SystemListener, UnixPermissionErrors) {
  testing::TempDir dir;
  std::string path = dir.File("p.sock");
  // Each bad mode fails with the same message quoting the text, and no socket file is left behind.
  for (const char* bad : {"9", "", "0x1", "-1", "77777"}) {
    auto l = ListenSystem(Context(), Unix(path + "," + bad), nullptr, [](std::shared_ptr<net::Connection>) {});
    ASSERT_FALSE(l) << bad;
    EXPECT_EQ(l.error().Message(), std::string("failed to parse permission: ") + bad);
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(SystemListener, UnixStaleFileIsReplacedButALiveOneIsNot) {
  testing::TempDir dir;
  std::string path = dir.File("stale.sock");
  {
    // A socket file whose listener is gone, as a crash leaves it.
    Fd old(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    // bind without listen creates the file, and closing old at the end of the block leaves the
    // file with nothing listening on it.
    ASSERT_EQ(::bind(old.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  }
  ASSERT_EQ(::access(path.c_str(), F_OK), 0);
  auto inbox = std::make_shared<Inbox<Accepted>>();
  auto l = ListenSystem(Context(), Unix(path), nullptr, Collect(inbox));
  ASSERT_TRUE(l) << l.error().String();

  // The second listen on a live path must fail, and the client below shows the first listener
  // still serves it.
  auto second = ListenSystem(Context(), Unix(path), nullptr, [](std::shared_ptr<net::Connection>) {});
  EXPECT_FALSE(second) << "a live listener keeps its path";
  Fd client = UnixConnect(path);
  ASSERT_TRUE(client);
  EXPECT_TRUE(inbox->Pop());
}

// --- PROXY protocol -----------------------------------------------------------

SystemListenOptions ShortHeaderTimeout() {
  SystemListenOptions o;
  // Short enough that the silent and truncated cases end well within the test's wait.
  o.proxy_header_timeout = std::chrono::milliseconds(300);
  return o;
}

pb::SocketConfig AcceptProxy() {
  pb::SocketConfig so;
  so.set_accept_proxy_protocol(true);
  return so;
}

TEST(SystemListener, ProxyHeaderSetsTheRemoteAndKeepsTheBytesAfterIt) {
  auto so = AcceptProxy();
  auto inbox = std::make_shared<Inbox<Accepted>>();
  auto l = ListenSystem(Context(), Tcp("127.0.0.1"), &so, Collect(inbox));
  ASSERT_TRUE(l);
  struct Case {
    std::string header;
    tcp::endpoint source;
  };
  const Case cases[] = {
      {"PROXY TCP4 127.9.8.7 127.0.0.1 4000 80\r\n", {asio::ip::make_address("127.9.8.7"), 4000}},
      {"PROXY TCP6 ::1 ::1 65535 80\r\n", {asio::ip::make_address("::1"), 65535}},
      {proxy_protocol::EncodeV2(Tcp("127.1.1.1", 1234), Tcp("127.0.0.1", 80)),
       {asio::ip::make_address("127.1.1.1"), 1234}},
  };
  // The accepted connection wraps the TCP one: the inner remote is the real peer, and the outer
  // remote is the source the header announces.
  for (const auto& c : cases) {
    Fd client = testing::TcpConnect(Endpoint((*l)->Addr()));
    ASSERT_TRUE(client);
    // Header and payload in one segment: the payload must not be lost.
    ASSERT_TRUE(testing::SendAll(client.get(), c.header + "payload"));
    auto a = inbox->Pop();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->conn->kind(), "proxyprotocol");
    ASSERT_NE(a->conn->inner(), nullptr);
    EXPECT_EQ(a->conn->inner()->kind(), "tcp");
    EXPECT_EQ(a->conn->inner()->RemoteEndpoint(), testing::LocalOf(client.get()));
    EXPECT_EQ(a->conn->RemoteEndpoint(), c.source);
    EXPECT_EQ(testing::ReadExactly(a->conn, 7), "payload");
    ASSERT_TRUE(testing::SendAll(client.get(), "more"));
    EXPECT_EQ(testing::ReadExactly(a->conn, 4), "more");
  }
  // LOCAL (a balancer's health check) and UNKNOWN keep the real peer.
  std::string local = proxy_protocol::EncodeV2(Tcp("127.1.1.1", 1), Tcp("127.0.0.1", 2));
  local[12] = 0x20;
  // Both headers are accepted, and the connection's remote stays the client's real endpoint.
  for (const std::string& h : {local, std::string("PROXY UNKNOWN whatever\r\n")}) {
    Fd client = testing::TcpConnect(Endpoint((*l)->Addr()));
    ASSERT_TRUE(testing::SendAll(client.get(), h));
    auto a = inbox->Pop();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->conn->RemoteEndpoint(), testing::LocalOf(client.get()));
  }
}

// Each of these is refused and its socket closed; the listener keeps
// accepting, and no descriptor is left behind.
TEST(SystemListener, BadProxyHeadersAreRefusedWithoutLeaks) {
  std::string v2 = proxy_protocol::EncodeV2(Tcp("127.1.1.1", 1234), Tcp("127.0.0.1", 80));
  // Copies the valid v2 header with one byte replaced, so each case differs from an accepted
  // header in only one place.
  auto v2_with = [&](std::size_t at, char byte) {
    std::string s = v2;
    s[at] = byte;
    return s;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"not a header", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"bare LF", "PROXY TCP4 127.0.0.1 127.0.0.1 1 2\n"},
      {"bad IPv4", "PROXY TCP4 256.0.0.1 127.0.0.1 1 2\r\n"},
      {"IPv6 in TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n"},
      {"port out of range", "PROXY TCP4 127.0.0.1 127.0.0.1 65536 2\r\n"},
      {"missing port", "PROXY TCP4 127.0.0.1 127.0.0.1 1\r\n"},
      {"unknown protocol", "PROXY UDP4 127.0.0.1 127.0.0.1 1 2\r\n"},
      {"line too long", "PROXY TCP4 " + std::string(120, '1')},
      {"v2 version 1", v2_with(12, 0x11)},
      {"v2 command 2", v2_with(12, 0x22)},
      {"v2 family 4", v2_with(13, 0x41)},
      {"v2 short address block", v2_with(15, 8)},
      {"silent", ""},
      {"truncated v1", "PROXY TCP4 127.0.0.1"},
      {"truncated v2", v2.substr(0, 20)},
  };
  auto so = AcceptProxy();
  auto inbox = std::make_shared<Inbox<Accepted>>();
  // The short header timeout makes the silent and truncated cases close quickly.
  auto l = ListenSystem(Context(), Tcp("127.0.0.1"), &so, Collect(inbox), ShortHeaderTimeout());
  ASSERT_TRUE(l);
  // Every worker gets a connection first: a worker's first socket opens
  // descriptors of its own (its event queue) that are no leak.
  for (std::size_t i = 0; i < runtime::Workers().size(); ++i) {
    Fd warm = testing::TcpConnect(Endpoint((*l)->Addr()));
    ASSERT_TRUE(testing::SendAll(warm.get(), "PROXY UNKNOWN\r\n"));
    ASSERT_TRUE(inbox->Pop());
  }
  // The baseline is taken after the warm-up; each client Fd in the loop closes at the end of its
  // iteration.
  int before = testing::OpenFdCount();
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Fd client = testing::TcpConnect(Endpoint((*l)->Addr()));
    ASSERT_TRUE(client);
    ASSERT_TRUE(testing::SendAll(client.get(), bytes));
    // Anything the listener sends before closing is read and thrown away.
    EXPECT_TRUE(testing::WaitClosedByPeer(client.get())) << "the listener closes the connection";
  }
  // None of the refused connections reached the handler.
  EXPECT_EQ(inbox->size(), 0u);
  // WaitFor allows the server side time to close its descriptors after the client sees the close.
  EXPECT_TRUE(testing::WaitFor([&] { return testing::OpenFdCount() <= before; }))
      << testing::OpenFdCount() << " descriptors open, " << before << " before";

  // A valid header after all the failures shows the listener still accepts.
  Fd client = testing::TcpConnect(Endpoint((*l)->Addr()));
  ASSERT_TRUE(testing::SendAll(client.get(), "PROXY TCP4 127.0.0.5 127.0.0.1 7 8\r\n"));
  auto a = inbox->Pop();
  ASSERT_TRUE(a) << "still accepting";
  EXPECT_EQ(a->conn->RemoteEndpoint(), tcp::endpoint(asio::ip::make_address("127.0.0.5"), 7));
}

TEST(SystemListener, ProxyHeaderOnUnixSockets) {
  testing::TempDir dir;
  std::string path = dir.File("pp.sock");
  auto so = AcceptProxy();
  auto inbox = std::make_shared<Inbox<Accepted>>();
  auto l = ListenSystem(Context(), Unix(path), &so, Collect(inbox));
  ASSERT_TRUE(l);
  Fd client = UnixConnect(path);
  ASSERT_TRUE(testing::SendAll(client.get(), "PROXY TCP4 127.0.0.9 127.0.0.1 99 1\r\n"));
  auto a = inbox->Pop();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->conn->inner()->kind(), "unix");
  // The remote becomes the announced TCP source, even though the inner Unix connection has none.
  EXPECT_EQ(a->conn->RemoteEndpoint(), tcp::endpoint(asio::ip::make_address("127.0.0.9"), 99));
}

// --- real senders and receivers ----------------------------------------------

class Haproxy {
 public:
  // Runs haproxy with the given proxies section; false when it is missing.
  bool Start(const std::string& proxies) {
    // Returns false only when no binary is found or the spawn fails; running() does not mean
    // haproxy is listening yet, which is why the tests call WaitListening.
    auto bin = testing::FindTool("haproxy");
    if (!bin) return false;
    std::string cfg = dir_.File("haproxy.cfg");
    // The ofstream is a temporary, so the file is flushed and closed at the end of this statement,
    // before haproxy starts.
    std::ofstream(cfg) << "global\n  maxconn 64\n"
                          "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n"
                          "  timeout server 30s\n"
                       << proxies;
    // Move-assigning a Child stops any process it held before.
    child_ = testing::Child({*bin, "-db", "-q", "-f", cfg});
    return child_.running();
  }

 private:
  testing::TempDir dir_;
  testing::Child child_;
};

TEST(SystemListener, ProxyHeadersFromHaproxy) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 on this machine";
  auto so = AcceptProxy();
  auto inbox = std::make_shared<Inbox<Accepted>>();
  auto l = ListenSystem(Context(), Tcp("127.0.0.1"), &so, Collect(inbox));
  ASSERT_TRUE(l);
  std::uint16_t ours = (*l)->Addr().port.Value();
  // The ports are picked before haproxy binds them, so another socket could take one in between.
  std::uint16_t p1 = testing::FreeTcpPort(), p2 = testing::FreeTcpPort(), p3 = testing::FreeTcpPort("::1");
  Haproxy h;
  bool started = h.Start(fmt::format(
      "listen v1\n  bind 127.0.0.1:{0}\n  server s 127.0.0.1:{3} send-proxy\n"
      "listen v2\n  bind 127.0.0.1:{1}\n  server s 127.0.0.1:{3} send-proxy-v2\n"
      "listen v1six\n  bind [::1]:{2}\n  server s 127.0.0.1:{3} send-proxy\n",
      p1, p2, p3, ours));
  if (!started) GTEST_SKIP() << "haproxy is not installed";

  struct Case {
    const char* name;
    tcp::endpoint front;
    const char* client;
  };
  const Case cases[] = {
      {"send-proxy", {asio::ip::make_address("127.0.0.1"), p1}, "127.0.0.2"},
      {"send-proxy-v2", {asio::ip::make_address("127.0.0.1"), p2}, "127.0.0.3"},
      {"send-proxy over IPv6", {asio::ip::make_address("::1"), p3}, "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::WaitListening(c.front));
    // Each case binds a different source address, and PopFrom matches on the exact local endpoint,
    // so connections from other cases are skipped.
    Fd client = testing::TcpConnect(c.front, asio::ip::make_address(c.client));
    ASSERT_TRUE(client);
    ASSERT_TRUE(testing::SendAll(client.get(), "hello"));
    auto a = PopFrom(*inbox, testing::LocalOf(client.get()));
    ASSERT_TRUE(a) << "no connection announced as the client";
    EXPECT_EQ(a->conn->kind(), "proxyprotocol");
    // The inner remote is haproxy's own connection to us, which comes from 127.0.0.1.
    EXPECT_EQ(a->conn->inner()->RemoteEndpoint()->address(), asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(testing::ReadExactly(a->conn, 5), "hello");
    ASSERT_TRUE(testing::WriteAll(a->conn, "world"));
    EXPECT_EQ(testing::RecvSome(client.get()), "world");
  }
}

// Our writer against haproxy's parser: haproxy accepts our header and
// passes the announced client on in a header of its own.
TEST(SystemListener, HaproxyAcceptsOurHeaders) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 on this machine";
  auto so = AcceptProxy();
  auto inbox = std::make_shared<Inbox<Accepted>>();
  auto l = ListenSystem(Context(), Tcp("127.0.0.1"), &so, Collect(inbox));
  ASSERT_TRUE(l);
  std::uint16_t ours = (*l)->Addr().port.Value();
  std::uint16_t front = testing::FreeTcpPort();
  Haproxy h;
  if (!h.Start(fmt::format("listen relay\n  bind 127.0.0.1:{} accept-proxy\n  server s 127.0.0.1:{} send-proxy-v2\n",
                           front, ours))) {
    GTEST_SKIP() << "haproxy is not installed";
  }
  tcp::endpoint fe(asio::ip::make_address("127.0.0.1"), front);
  // Probe connections have no header: haproxy drops them itself.
  ASSERT_TRUE(testing::WaitListening(fe));

  struct Case {
    int version;
    net::Destination src;
    tcp::endpoint expect;
  };
  const Case cases[] = {
      {1, Tcp("127.4.5.6", 4321), {asio::ip::make_address("127.4.5.6"), 4321}},
      {2, Tcp("127.4.5.7", 4322), {asio::ip::make_address("127.4.5.7"), 4322}},
      {1, Tcp("::1", 4323), {asio::ip::make_address("::1"), 4323}},
      {2, Tcp("::1", 4324), {asio::ip::make_address("::1"), 4324}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src.String() + " v" + std::to_string(c.version));
    // The header announces c.src as the client and the haproxy front as the destination.
    auto header = proxy_protocol::Encode(c.version, c.src, net::DestinationFromAddr(fe));
    ASSERT_TRUE(header);
    Fd client = testing::TcpConnect(fe);
    ASSERT_TRUE(client);
    ASSERT_TRUE(testing::SendAll(client.get(), *header + "data"));
    // haproxy re-announces the client in its own v2 header, so the connection is found by the
    // expected source.
    auto a = PopFrom(*inbox, c.expect);
    ASSERT_TRUE(a);
    EXPECT_EQ(testing::ReadExactly(a->conn, 4), "data");
  }
}

TEST(SystemListener, CurlHaproxyProtocol) {
  auto curl = testing::FindTool("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  auto so = AcceptProxy();
  auto inbox = std::make_shared<Inbox<Accepted>>();
  auto l = ListenSystem(Context(), Tcp("127.0.0.1"), &so, Collect(inbox));
  ASSERT_TRUE(l);
  testing::TempDir dir;
  std::string out = dir.File("body");
  // --max-time bounds how long curl runs, so Wait below cannot block forever.
  testing::Child child({*curl, "-s", "--haproxy-protocol", "--max-time", "10", "-o", out,
                        fmt::format("http://127.0.0.1:{}/x", (*l)->Addr().port.Value())});
  ASSERT_TRUE(child.running());
  auto a = inbox->Pop();
  ASSERT_TRUE(a);
  auto remote = a->conn->RemoteEndpoint();
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->address(), asio::ip::make_address("127.0.0.1"));
  // curl announces its own connection, so the announced remote equals the real one.
  EXPECT_EQ(remote, a->conn->inner()->RemoteEndpoint()) << "curl announces its own address";
  // The first six bytes of the request line curl sends after its header.
  EXPECT_EQ(testing::ReadExactly(a->conn, 6), "GET /x");
  ASSERT_TRUE(testing::WriteAll(a->conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
  (void)a->conn->Close();
  EXPECT_EQ(child.Wait(), 0);
  std::ifstream in(out);
  // Reads the whole body curl saved to the file.
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "ok");
}

}  // namespace
}  // namespace ze::internet
