// Transparent UDP through TPROXY: the client sends to addresses that are
// not ours, the kernel hands the datagrams to the tunnel inbound, and the
// answers must come back from those addresses. The rules need a network
// namespace of the test's own: the test runs itself again inside one
// (`unshare -rn`) and skips where the machine allows none.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tunnel/peers.h"

namespace ze::dokodemo {
namespace {

constexpr const char* kInsideVar = "ZIRN_TEST_IN_NETNS";

struct Ran {
  bool ok = false;
  std::string output;
};

// Runs a shell command, its output and errors collected.
Ran RunShell(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {false, "popen failed"};
  std::array<char, 512> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), p) != nullptr) r.output += chunk.data();
  const int status = ::pclose(p);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// The command and its output when it fails.
std::optional<std::string> Sh(const std::string& cmd) {
  Ran r = RunShell(cmd);
  if (r.ok) return std::nullopt;
  return cmd + ": " + r.output;
}

std::string SelfPath() {
  std::array<char, PATH_MAX> path{};
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string CurrentTestFilter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Where a reply came from, by its payload.
std::map<std::string, std::string> ReceiveReplies(int fd, int count, int wait_ms = 5000) {
  std::map<std::string, std::string> got;
  for (int i = 0; i < count; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) break;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    got[std::string(buf, static_cast<std::size_t>(n))] = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
  }
  return got;
}

void SendTo(int fd, const std::string& payload, const char* ip, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(payload.size()));
}

// Inside the namespace: datagrams to 10.7.0.0/24 from this host are marked,
// routed back in through lo and taken by TPROXY to the tunnel. The engine's
// own traffic (mark 255) passes, and is sent on to the echo server by DNAT,
// whose answers conntrack turns back into answers from 10.7.0.x.
void RunInsideNamespace() {
  testing::ThreadedUdpEcho echo;
  const std::uint16_t tunnel_port = testing::FreeTcpAndUdpPort();
  const std::string rules[] = {
      "ip link set lo up",
      "ip route add 10.7.0.0/24 dev lo src 127.0.0.1",
      "ip rule add fwmark 1 lookup 100",
      "ip route add local 0.0.0.0/0 dev lo table 100",
      "iptables -t mangle -A OUTPUT -m mark --mark 255 -j RETURN",
      "iptables -t mangle -A OUTPUT -p udp -d 10.7.0.0/24 -j MARK --set-mark 1",
      "iptables -t mangle -A PREROUTING -p udp -d 10.7.0.0/24 -j TPROXY --on-ip 127.0.0.1 --on-port " +
          std::to_string(tunnel_port) + " --tproxy-mark 1",
      "iptables -t nat -A OUTPUT -m mark --mark 255 -p udp -d 10.7.0.0/24 -j DNAT --to-destination 127.0.0.1:" +
          std::to_string(echo.port()),
  };
  for (const auto& rule : rules) {
    if (auto err = Sh(rule)) GTEST_SKIP() << "transparent proxying cannot be set up here: " << *err;
  }

  const std::string doc = R"({"inbounds": [{"tag": "tproxy", "listen": "127.0.0.1", "port": )" +
                          std::to_string(tunnel_port) +
                          R"(, "protocol": "tunnel", "settings": {"network": "udp", "followRedirect": true},
        "streamSettings": {"sockopt": {"tproxy": "tproxy", "mark": 255}}}],
      "outbounds": [{"tag": "direct", "protocol": "freedom", "streamSettings": {"sockopt": {"mark": 255}}}]})";
  testing::Engine engine(doc);
  ASSERT_TRUE(engine.ok()) << engine.error();

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // Straight to the listener: its original destination is the listener
  // itself, and forwarding it would loop. It is dropped.
  SendTo(fd, "to the listener", "127.0.0.1", tunnel_port);
  // One client socket talking to two destinations: one flow (full cone),
  // two sources to answer from.
  SendTo(fd, "to five", "10.7.0.5", 5353);
  SendTo(fd, "to six", "10.7.0.6", 6000);
  SendTo(fd, "five again", "10.7.0.5", 5353);
  auto got = ReceiveReplies(fd, 3);
  // Nothing more comes: the datagram to the listener got no answer.
  auto more = ReceiveReplies(fd, 1, 300);
  ::close(fd);
  EXPECT_TRUE(more.empty()) << more.begin()->first;
  EXPECT_EQ(got.count("to the listener"), 0u);
  EXPECT_EQ(got["to five"], "10.7.0.5:5353");
  EXPECT_EQ(got["to six"], "10.7.0.6:6000");
  EXPECT_EQ(got["five again"], "10.7.0.5:5353");
  EXPECT_EQ(echo.received(), 3);
}

TEST(TransparentUdp, RepliesLeaveFromTheOriginalDestinations) {
  if (std::getenv(kInsideVar) != nullptr) {
    RunInsideNamespace();
    return;
  }
  if (Sh("command -v unshare && command -v ip && command -v iptables")) {
    GTEST_SKIP() << "unshare, ip or iptables is missing";
  }
  if (auto err = Sh("unshare -rn true")) GTEST_SKIP() << "no network namespace allowed: " << *err;
  const std::string cmd = "unshare -rn env " + std::string(kInsideVar) + "=1 " + SelfPath() +
                          " --gtest_filter=" + CurrentTestFilter();
  Ran inside = RunShell(cmd);
  if (inside.ok && inside.output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << inside.output;
  EXPECT_TRUE(inside.ok) << inside.output;
}

}  // namespace
}  // namespace ze::dokodemo
