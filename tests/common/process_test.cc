/*
 * Tests platform::FindProcess, which maps a local network endpoint to the process that owns it.
 * Each test opens real sockets in the test process and expects the answer to describe that same
 * process. ExpectSelf checks the answer's pid, path and name against getpid and /proc/self/exe. Fd
 * closes its descriptor when it goes out of scope, and Bind picks a kernel-chosen port on a given
 * address. The error cases check the "not found" and non-local messages, and that IsNotLocal tells
 * them apart.
 */
#include "common/platform/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace ze::platform {
namespace {

// A socket closed with the test.
class Fd {
 public:
  // Owns the descriptor; a negative value, as from a failed socket(), is never closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable, so each descriptor is closed exactly once.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Builds an IPv4 socket address from dotted text and a host-order port, which htons turns into
// network order.
sockaddr_in V4Addr(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Returns the port the kernel gave fd, converted back to host order.
std::uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Binds s to ip:0; the port it got, 0 on failure.
std::uint16_t Bind(const Fd& s, const char* ip) {
  auto a = V4Addr(ip, 0);
  // Binding to port 0 lets the kernel choose a free port.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  return BoundPort(s.get());
}

void ExpectSelf(const Result<ProcessInfo>& r) {
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_EQ(r->pid, ::getpid());
  // The expected path is the target of the /proc/self/exe link.
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(r->path, exe.string());
  EXPECT_EQ(r->name, exe.filename().string());
}

TEST(FindProcess, FindsOwnEstablishedTcpConnection) {
  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  std::uint16_t lport = Bind(listener, "127.0.0.1");
  ASSERT_NE(lport, 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  Fd client(::socket(AF_INET, SOCK_STREAM, 0));
  auto dst = V4Addr("127.0.0.1", lport);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  // Accepting completes the connection on both sides before the lookup.
  Fd accepted(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(accepted.get(), 0);

  // The lookup uses the client's local port, the source side of the connection.
  ExpectSelf(FindProcess(net::Network::TCP, net::LocalHostIP(), BoundPort(client.get())));

  // A listening socket without connections is no connection, and UDP is
  // another table.
  Fd idle(::socket(AF_INET, SOCK_STREAM, 0));
  std::uint16_t idle_port = Bind(idle, "127.0.0.1");
  ASSERT_NE(idle_port, 0);
  ASSERT_EQ(::listen(idle.get(), 1), 0);
  // A listening port with no connection under TCP, and the client's TCP port under UDP, must both
  // be "not found" rather than non-local.
  for (auto [network, port] : {std::pair{net::Network::TCP, idle_port},
                               std::pair{net::Network::UDP, BoundPort(client.get())}}) {
    auto r = FindProcess(network, net::LocalHostIP(), port);
    ASSERT_FALSE(r.has_value()) << port;
    EXPECT_EQ(r.error().Message(), "not found");
    EXPECT_FALSE(IsNotLocal(r.error()));
  }
}

TEST(FindProcess, UdpMatchesBoundAddressOrUnspecified) {
  // A UDP socket bound to loopback and one bound to the unspecified address are both found when
  // searching by the loopback address.
  for (const char* bind_ip : {"127.0.0.1", "0.0.0.0"}) {
    Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
    std::uint16_t port = Bind(s, bind_ip);
    ASSERT_NE(port, 0) << bind_ip;
    SCOPED_TRACE(bind_ip);
    ExpectSelf(FindProcess(net::Network::UDP, net::LocalHostIP(), port));
  }
}

// Dual-stack sockets keep IPv4 endpoints in IPv4-mapped form in the IPv6
// tables, while the engine hands the plain IPv4 address over.
TEST(FindProcess, FindsIPv6AndMappedConnections) {
  Fd listener(::socket(AF_INET6, SOCK_STREAM, 0));
  // Turning IPV6_V6ONLY off lets the listener accept IPv4 clients in IPv4-mapped form.
  int off = 0;
  ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  // The test is skipped where IPv6 sockets cannot be created, bound or put to listen.
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(listener.get(), 2) != 0) {
    GTEST_SKIP() << "no IPv6 sockets here";
  }
  sockaddr_in6 bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len);

  struct Case {
    const char* dst;
    net::Address src;
  };
  const Case cases[] = {
      {"::1", net::LocalHostIPv6()},
      {"::ffff:127.0.0.1", net::LocalHostIP()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    Fd client(::socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_in6 dst{};
    dst.sin6_family = AF_INET6;
    dst.sin6_port = bound.sin6_port;
    ::inet_pton(AF_INET6, c.dst, &dst.sin6_addr);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      GTEST_SKIP() << "cannot connect to " << c.dst;
    }
    Fd accepted(::accept(listener.get(), nullptr, nullptr));
    sockaddr_in6 local{};
    len = sizeof local;
    ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &len);
    ExpectSelf(FindProcess(net::Network::TCP, c.src, ntohs(local.sin6_port)));
  }
}

TEST(FindProcess, SourceMustBeLocal) {
  // A source address that is not local fails with an error that IsNotLocal recognises.
  auto r = FindProcess(net::Network::TCP, net::Address::IPv4(203, 0, 113, 7), 443);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNotLocal(r.error()));
  EXPECT_EQ(r.error().Message(), "the source address is not from local machine.");
}

TEST(FindProcess, UnusedPortIsNotFound) {
  // A port that was just free: bound, then released.
  std::uint16_t port = 0;
  {
    Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    // Fd closes at the end of the block, so the port has been used once and is no longer held.
    port = Bind(s, "127.0.0.1");
  }
  ASSERT_NE(port, 0);
  auto r = FindProcess(net::Network::TCP, net::LocalHostIP(), port);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "not found");
}

TEST(SelfExecutablePath, IsTheRunningBinary) {
  auto p = SelfExecutablePath();
  ASSERT_TRUE(p.has_value()) << p.error().String();
  EXPECT_EQ(*p, std::filesystem::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace ze::platform
