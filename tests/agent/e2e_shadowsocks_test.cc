// The built client against shadowsocks-libev, with every path installed
// through the control API: ss-local and ss-tunnel in front of our inbound
// (curl through ss-local's SOCKS port, 1 MiB each way and datagrams
// through ss-tunnel), and our outbound in front of ss-server.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "agent/client_process.h"
#include "agent/http_client.h"
#include "listen/support.h"
#include "support/client_socket.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "tunnel/peers.h"

namespace agent {
namespace {

using testing::ClientProcess;
using testing::HttpRequest;
using ze::testing::Child;
using ze::testing::ClientSocket;
using ze::testing::FreeTcpAndUdpPort;
using ze::testing::LoopbackClient;
using ze::testing::RunShell;
using ze::testing::ThreadedTcpEcho;
using ze::testing::ThreadedUdpEcho;

// The one password shared by both ends of every path: the inbound config and each ss-local,
// ss-tunnel and ss-server command line read it here, so the two sides always agree.
constexpr const char* kPassword = "libev peer password";

// Keeps the low byte of each mt19937 output, so a fixed seed gives the same bytes on every run;
// each payload gets its own seed (11, 12, 21, 22). The bytes can be zero, so results are compared
// by size and ==, never as C strings.
std::string RandomText(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

boost::asio::ip::tcp::endpoint Local(std::uint16_t port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// Tells whether another process holds the UDP port by trying to bind it here: a failed bind means
// it is taken. It tries 200 times, 25 ms apart, so it gives up after about 5 seconds. The probe
// socket is closed every round so that it never keeps the port itself.
bool WaitUdpBound(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = ze::testing::Loopback4("127.0.0.1", port);
    const bool free = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(u);
    if (!free) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// 1 MiB out and back through a TCP port that leads to an echo server.
void EchoMegabyte(std::uint16_t port, unsigned seed) {
  LoopbackClient c(port);
  ASSERT_TRUE(c.connected());
  const std::string big = RandomText(1 << 20, seed);
  // The echo sends bytes back while the rest is still going out, so writing happens on its own
  // thread; one thread writing the whole 1 MiB first could stall once the socket buffers in both
  // directions are full.
  std::thread sender([&] { c.Send(big); });
  // Reads exactly as many bytes as were sent, then joins the sender before comparing.
  const std::string back = c.Receive(big.size());
  sender.join();
  EXPECT_EQ(back.size(), big.size());
  EXPECT_TRUE(back == big) << "bytes differ";
}

// shadowsocks-libev relays datagrams up to its MTU setting (1492 bytes
// with headers by default): sizes stay below that.
void EchoDatagrams(std::uint16_t port) {
  // Each datagram waits for its echo before the next is sent, so a reply is always checked against
  // its own request: sizes 1, 1200 and 2.
  ClientSocket u(AF_INET, SOCK_DGRAM);
  const std::string grams[] = {"a", std::string(1200, 'b'), "dd"};
  for (const auto& g : grams) {
    ASSERT_TRUE(u.SendTo(g, port));
    const std::string back = u.Recv();
    EXPECT_EQ(back.size(), g.size());
    EXPECT_TRUE(back == g);
  }
}

class ShadowsocksPeer : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Only ss-server and curl are looked up; the other libev tools are started by absolute path.
    if (!ze::testing::FindTool("ss-server") || !ze::testing::FindTool("curl")) {
      GTEST_SKIP() << "shadowsocks-libev or curl missing";
    }
    // The client gets the API port, an empty environment map and the temp dir. Every test waits
    // for "Starting server" before it posts to the API.
    client_ = std::make_unique<ClientProcess>(std::vector<std::string>{"-p", std::to_string(api_port_)},
                                              std::map<std::string, std::string>{}, dir_.path().string());
    ASSERT_TRUE(client_->WaitForOutput("Starting server")) << client_->Stdout() << client_->Stderr();
  }
  void TearDown() override {
    // client_ stays null when SetUp skips, so TearDown only stops a client that was started, and
    // it expects exit status 0.
    if (client_) EXPECT_EQ(client_->Stop(), 0);
  }
  void Post(const std::string& body) {
    // Compares the whole reply body with the success JSON and puts the request body in the failure
    // message.
    EXPECT_EQ(HttpRequest(api_port_, "POST", "/start", body).body, R"({"code":0,"msg":"OK"})") << body;
  }

  ze::testing::TempDir dir_;
  int api_port_ = ze::testing::FreeTcpPort();
  std::unique_ptr<ClientProcess> client_;
};

TEST_P(ShadowsocksPeer, LibevClientsInFrontOfOurInbound) {
  const std::string method = GetParam();
  // The port has to be free for both TCP and UDP, because the inbound below listens on "tcp,udp".
  const std::uint16_t ss_port = FreeTcpAndUdpPort();
  Post(R"({"inboundConfig": {"tag": "ssin", "listen": "127.0.0.1", "port": )" + std::to_string(ss_port) +
       R"(, "protocol": "shadowsocks", "settings": {"method": ")" + method + R"(", "password": ")" + kPassword +
       R"(", "network": "tcp,udp"}},
      "outboundConfig": {"tag": "direct", "protocol": "freedom"},
      "routeConfig": {"ruleTag": "rss", "inboundTag": ["ssin"], "outboundTag": "direct"}})");

  // curl through ss-local's SOCKS port fetches 1 MiB from a web server.
  ze::testing::TempDir www;
  const std::string page = RandomText(1 << 20, 11);
  {
    std::ofstream f(www.path() / "page.bin", std::ios::binary);
    f << page;
  }
  const std::uint16_t http_port = ze::testing::FreeTcpPort();
  // Python's http.server serves the page from the www temp dir on a port of its own.
  Child http({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", www.path().string(),
              std::to_string(http_port)});
  ASSERT_TRUE(ze::testing::WaitListening(Local(http_port)));
  const std::uint16_t socks = ze::testing::FreeTcpPort();
  Child local({"/usr/bin/ss-local", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-l", std::to_string(socks),
               "-b", "127.0.0.1", "-k", kPassword, "-m", method});
  ASSERT_TRUE(ze::testing::WaitListening(Local(socks)));
  const std::string out = (dir_.path() / "fetched.bin").string();
  // --socks5-hostname passes the host to ss-local to resolve. The page is written to fetched.bin
  // and compared with the original byte for byte.
  auto r = RunShell("curl -sS --max-time 30 -o " + out + " --socks5-hostname 127.0.0.1:" + std::to_string(socks) +
                    " http://127.0.0.1:" + std::to_string(http_port) + "/page.bin");
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_TRUE(testing::ReadFileText(out) == page) << "fetched page differs";

  // ss-tunnel: 1 MiB each way to an echo server, and datagrams.
  ThreadedTcpEcho echo;
  ThreadedUdpEcho udp_echo;
  const std::uint16_t tcp_tunnel = FreeTcpAndUdpPort();
  Child tcp_side({"/usr/bin/ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-l",
                  std::to_string(tcp_tunnel), "-b", "127.0.0.1", "-k", kPassword, "-m", method, "-L",
                  "127.0.0.1:" + std::to_string(echo.port())});
  const std::uint16_t udp_tunnel = FreeTcpAndUdpPort();
  // -U makes this ss-tunnel relay UDP only, so it has no TCP listener.
  Child udp_side({"/usr/bin/ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-l",
                  std::to_string(udp_tunnel), "-b", "127.0.0.1", "-k", kPassword, "-m", method, "-U", "-L",
                  "127.0.0.1:" + std::to_string(udp_echo.port())});
  ASSERT_TRUE(ze::testing::WaitListening(Local(tcp_tunnel)));
  // The UDP-only tunnel can't be probed with a TCP connect, so its readiness is checked by whether
  // its port can still be bound.
  ASSERT_TRUE(WaitUdpBound(udp_tunnel));
  EchoMegabyte(tcp_tunnel, 12);
  EchoDatagrams(udp_tunnel);
}

TEST_P(ShadowsocksPeer, OurOutboundInFrontOfSsServer) {
  const std::string method = GetParam();
  const std::uint16_t ss_port = FreeTcpAndUdpPort();
  // -u turns on the UDP relay in ss-server alongside TCP.
  Child server({"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", kPassword, "-m",
                method, "-u"});
  // Only TCP is probed. The datagrams are sent after both /start calls.
  ASSERT_TRUE(ze::testing::WaitListening(Local(ss_port)));

  ThreadedTcpEcho echo;
  ThreadedUdpEcho udp_echo;
  const std::uint16_t tcp_port = FreeTcpAndUdpPort();
  const std::uint16_t udp_port = FreeTcpAndUdpPort();
  // One outbound template serves both routes; it is tagged "ssout" here.
  const std::string outbound = R"({"tag": "ssout", "protocol": "shadowsocks", "settings": {"servers": [{"address": "127.0.0.1", "port": )" +
                               std::to_string(ss_port) + R"(, "method": ")" + method + R"(", "password": ")" +
                               kPassword + R"("}]}})";
  Post(R"({"inboundConfig": {"tag": "tin", "listen": "127.0.0.1", "port": )" + std::to_string(tcp_port) +
       R"(, "protocol": "tunnel", "settings": {"address": "127.0.0.1", "port": )" + std::to_string(echo.port()) +
       R"(}}, "outboundConfig": )" + outbound +
       R"(, "routeConfig": {"ruleTag": "rt", "inboundTag": ["tin"], "outboundTag": "ssout"}})");
  // Each install needs its own outbound tag, so replace swaps the first "ssout" (5 characters) for
  // "ssou2": `"tag": "ssout"` becomes `"tag": "ssou2"`, and the UDP route names that tag.
  Post(R"({"inboundConfig": {"tag": "uin", "listen": "127.0.0.1", "port": )" + std::to_string(udp_port) +
       R"(, "protocol": "tunnel", "settings": {"network": "udp", "address": "127.0.0.1", "port": )" +
       std::to_string(udp_echo.port()) + R"(}}, "outboundConfig": )" +
       std::string(outbound).replace(outbound.find("ssout"), 5, "ssou2") +
       R"(, "routeConfig": {"ruleTag": "ru", "inboundTag": ["uin"], "outboundTag": "ssou2"}})");
  // Two transfers in a row on the same port, seeds 21 and 22, so the path has to carry a second
  // connection as well as the first.
  EchoMegabyte(tcp_port, 21);
  EchoMegabyte(tcp_port, 22);
  EchoDatagrams(udp_port);
}

// Runs each test once per cipher, with the same method given to both our side and the libev tool.
INSTANTIATE_TEST_SUITE_P(Methods, ShadowsocksPeer,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                           "xchacha20-ietf-poly1305"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& ch : n) {
                             // gtest test names allow only letters, digits and underscores, so
                             // every other character becomes '_': "aes-128-gcm" becomes
                             // "aes_128_gcm".
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace agent
