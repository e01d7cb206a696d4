// The built client under what a hostile local user or an unlucky operator
// does to it: a crowd of silent connections on the control API, the API at
// its descriptor limit, a client sending from thousands of UDP source
// ports, a rule without a tag, the token on the command line, SIGHUP.
// Everything is observed from outside: answers, descriptor counts in /proc,
// CPU ticks, log files and the exit status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/client_process.h"
#include "agent/http_client.h"
#include "proxyman/env.h"
#include "support/client_socket.h"
#include "support/temp_dir.h"
#include "tunnel/peers.h"

namespace agent {
namespace {

using testing::ClientProcess;
using testing::HttpRequest;
using ze::testing::ThreadedTcpEcho;
using ze::testing::ThreadedUdpEcho;

std::string Port(int p) { return std::to_string(p); }

int CountFds(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// User plus system time of the process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::string stat = testing::ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces; the fields after it do not.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 3..13 precede utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return utime + stime;
}

std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

sockaddr_in Addr4(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A TCP connection to the API port that has sent nothing; -1 on failure.
int ConnectSilent(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Addr4("127.0.0.1", static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// --- the control API ------------------------------------------------------

// Silent connections held open, and reopened whenever the agent cuts one,
// the way a local process trying to lock the controller out would.
class SilentCrowd {
 public:
  SilentCrowd(int port, int size) : port_(port) {
    for (int i = 0; i < size; ++i) fds_.push_back(ConnectSilent(port));
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentCrowd() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int reconnects() const { return reconnects_.load(); }

 private:
  void Run() {
    std::vector<pollfd> polls(fds_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) polls[i] = pollfd{fds_[i], POLLIN, 0};
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (polls[i].revents == 0) continue;
        // Cut by the agent: come back at once.
        ::close(fds_[i]);
        fds_[i] = ConnectSilent(port_);
        ++reconnects_;
      }
    }
  }

  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

TEST(AbuseEndToEnd, ControllerGetsThroughACrowdOfSilentConnections) {
  ze::testing::TempDir dir;
  const int api = ze::testing::FreePort();
  ClientProcess p({"-p", Port(api)}, {{"ZT_API_TOKEN", "crowd-token"}}, dir.path().string());
  ASSERT_TRUE(p.WaitForOutput("Starting server")) << p.Stdout() << p.Stderr();
  const std::string auth = "Authorization: Bearer crowd-token\r\n";
  ASSERT_EQ(HttpRequest(api, "GET", "/status", "", auth).status, 200);

  {
    // More than the API takes at once.
    SilentCrowd crowd(api, 300);
    int answered = 0;
    for (int i = 0; i < 15; ++i) {
      if (HttpRequest(api, "GET", "/status", "", auth).status == 200) ++answered;
    }
    EXPECT_EQ(answered, 15) << "reconnects by the crowd: " << crowd.reconnects();
  }

  // A connection that never sends its first byte is cut long before the
  // ten seconds a started request may take.
  ze::testing::ClientSocket silent(AF_INET, SOCK_STREAM, 8);
  ASSERT_TRUE(silent.ConnectLoopback(static_cast<std::uint16_t>(api)));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.PeerClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));

  // A request that has started keeps its time: its first bytes now, the
  // rest after the silent time-out has passed.
  ze::testing::ClientSocket slow(AF_INET, SOCK_STREAM, 10);
  ASSERT_TRUE(slow.ConnectLoopback(static_cast<std::uint16_t>(api)));
  ASSERT_TRUE(slow.Send("GET /status HTTP/1.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(slow.Send("Host: x\r\n" + auth + "Connection: close\r\n\r\n"));
  EXPECT_EQ(slow.ReceiveAll().substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(p.Stop(), 0);
}

TEST(AbuseEndToEnd, ApiAtItsDescriptorLimitWaitsInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens files of its own to check a dynamic type
  // it has not seen yet (/proc/self/maps): at the descriptor limit it cannot,
  // and reports a bad object where there is none.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime takes at the limit";
#endif
  ze::testing::TempDir dir;
  const int api = ze::testing::FreePort();
  constexpr int kLimit = 64;
  ClientProcess p({"-p", Port(api)}, {}, dir.path().string(), kLimit);
  ASSERT_TRUE(p.WaitForOutput("Starting server")) << p.Stdout() << p.Stderr();
  ASSERT_EQ(HttpRequest(api, "GET", "/status").status, 200);

  // Started requests hold their descriptors for the header time-out; more
  // of them than the agent has descriptors left wait in the queue.
  std::vector<std::unique_ptr<ze::testing::ClientSocket>> hogs;
  for (int i = 0; i < kLimit; ++i) {
    auto c = std::make_unique<ze::testing::ClientSocket>(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(c->ConnectLoopback(static_cast<std::uint16_t>(api)));
    ASSERT_TRUE(c->Send("GET /status HTTP/1.1\r\n"));
    hogs.push_back(std::move(c));
  }
  ASSERT_TRUE(ze::testing::Eventually([&] { return CountFds(p.pid()) >= kLimit; }, std::chrono::seconds(5)))
      << CountFds(p.pid());

  const long hz = ::sysconf(_SC_CLK_TCK);
  const long before = CpuTicks(p.pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = CpuTicks(p.pid());
  ASSERT_GE(before, 0);
  ASSERT_GE(after, 0) << "the agent ended: " << p.Stdout() << p.Stderr();
  const long used = after - before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A spinning accept loop takes a whole core; waiting takes next to none.
  EXPECT_LT(static_cast<double>(used) / static_cast<double>(hz), 0.25 * wall) << used << " ticks";

  hogs.clear();
  EXPECT_EQ(HttpRequest(api, "GET", "/status").status, 200);
  EXPECT_EQ(p.Stop(), 0) << p.Stdout() << p.Stderr();
}

// --- UDP flows ------------------------------------------------------------

// A SOCKS 5 UDP association opened from `ip` with a password; the relay's
// port, or 0.
class Association {
 public:
  Association(const std::string& ip, std::uint16_t socks_port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in local = Addr4(ip, 0);
    sockaddr_in server = Addr4("127.0.0.1", socks_port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) return;
    const std::string user = "alice", pass = "s3cret";
    std::string hello("\x05\x01\x02", 3);
    std::string login = std::string("\x01", 1) + static_cast<char>(user.size()) + user +
                        static_cast<char>(pass.size()) + pass;
    std::string request("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    if (!SendAll(hello) || Read(2) != std::string("\x05\x02", 2)) return;
    if (!SendAll(login) || Read(2) != std::string("\x01\x00", 2)) return;
    if (!SendAll(request)) return;
    std::string reply = Read(10);
    if (reply.size() != 10 || reply[1] != 0 || reply[3] != 1) return;
    relay_port_ = static_cast<std::uint16_t>((static_cast<unsigned char>(reply[8]) << 8) |
                                             static_cast<unsigned char>(reply[9]));
  }
  ~Association() { Close(); }
  std::uint16_t relay_port() const { return relay_port_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool SendAll(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  std::string Read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

  int fd_;
  std::uint16_t relay_port_ = 0;
};

// UDP sockets bound to `ip`, one per source port, each sending to `to`
// (with a SOCKS header naming `target` when target is non-zero).
class SourcePorts {
 public:
  SourcePorts(const std::string& ip, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in a = Addr4(ip, 0);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      fds_.push_back(fd);
    }
  }
  ~SourcePorts() {
    for (int fd : fds_) ::close(fd);
  }
  int size() const { return static_cast<int>(fds_.size()); }

  void Send(int i, std::uint16_t to, std::uint16_t target, const std::string& payload) {
    std::string d;
    if (target != 0) {
      d = std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
      d += static_cast<char>(target >> 8);
      d += static_cast<char>(target & 0xff);
    }
    d += payload;
    sockaddr_in a = Addr4("127.0.0.1", to);
    ::sendto(fds_[static_cast<std::size_t>(i)], d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  // Whether socket i holds a datagram now (taken).
  bool Answered(int i) {
    char buf[2048];
    return ::recv(fds_[static_cast<std::size_t>(i)], buf, sizeof(buf), 0) > 0;
  }
  // Waits until each socket in [from, to) has had an answer.
  bool AllAnswered(int from, int to) {
    std::vector<bool> got(fds_.size(), false);
    return ze::testing::Eventually([&] {
      bool all = true;
      for (int i = from; i < to; ++i) {
        if (!got[static_cast<std::size_t>(i)]) got[static_cast<std::size_t>(i)] = Answered(i);
        all = all && got[static_cast<std::size_t>(i)];
      }
      return all;
    });
  }
  int CountAnswered(int from, int to) {
    int n = 0;
    for (int i = from; i < to; ++i) n += Answered(i) ? 1 : 0;
    return n;
  }

 private:
  std::vector<int> fds_;
};

class UdpFlows : public ::testing::Test {
 protected:
  void Start(rlim_t open_files = 0) {
    api_ = ze::testing::FreePort();
    client_ = std::make_unique<ClientProcess>(std::vector<std::string>{"-p", Port(api_)},
                                              std::map<std::string, std::string>{}, dir_.path().string(), open_files);
    ASSERT_TRUE(client_->WaitForOutput("Starting server")) << client_->Stdout() << client_->Stderr();
  }
  void TearDown() override {
    if (client_) EXPECT_EQ(client_->Stop(), 0);
  }
  std::string Post(const std::string& body) { return HttpRequest(api_, "POST", "/start", body).body; }

  ze::testing::TempDir dir_;
  int api_ = 0;
  std::unique_ptr<ClientProcess> client_;
};

TEST_F(UdpFlows, SocksAssociationHasABoundedNumberOfFlows) {
  Start();
  ThreadedUdpEcho echo;
  const std::uint16_t socks = ze::testing::FreeTcpAndUdpPort();
  ASSERT_EQ(Post(R"({"inboundConfig":{"tag":"s-in","listen":"127.0.0.1","port":)" + Port(socks) +
                 R"(,"protocol":"socks","settings":{"auth":"password","udp":true,"ip":"127.0.0.1",)"
                 R"("accounts":[{"user":"alice","pass":"s3cret"}]}},)"
                 R"("outboundConfig":{"tag":"s-out","protocol":"freedom"},)"
                 R"("routeConfig":{"ruleTag":"s-r","inboundTag":["s-in"],"outboundTag":"s-out"}})"),
            R"({"code":0,"msg":"OK"})");
  const int baseline = CountFds(client_->pid());

  constexpr int kAllowed = 64;  // flows one association may hold
  constexpr int kPorts = 200;
  auto assoc = std::make_unique<Association>("127.0.0.1", socks);
  ASSERT_NE(assoc->relay_port(), 0);
  SourcePorts ports("127.0.0.1", kPorts);
  for (int i = 0; i < kAllowed; ++i) ports.Send(i, assoc->relay_port(), echo.port(), "first");
  ASSERT_TRUE(ports.AllAnswered(0, kAllowed));
  for (int round = 0; round < 2; ++round) {
    for (int i = kAllowed; i < kPorts; ++i) ports.Send(i, assoc->relay_port(), echo.port(), "beyond");
    // The flows that exist still work; their answers come after anything
    // the ports beyond the limit could have had.
    for (int i = 0; i < kAllowed; ++i) ports.Send(i, assoc->relay_port(), echo.port(), "again");
    ASSERT_TRUE(ports.AllAnswered(0, kAllowed));
    EXPECT_EQ(ports.CountAnswered(kAllowed, kPorts), 0) << "round " << round;
  }
  EXPECT_LE(CountFds(client_->pid()), baseline + kAllowed + 8);
  EXPECT_EQ(CountOf(client_->Stdout(), "per association"), 1u) << client_->Stdout();

  // The association's end ends its flows and gives their descriptors back.
  assoc.reset();
  EXPECT_TRUE(ze::testing::Eventually([&] { return CountFds(client_->pid()) <= baseline + 2; }))
      << CountFds(client_->pid()) << " descriptors, " << baseline << " before";
  // A new association starts with a fresh allowance.
  Association again("127.0.0.1", socks);
  ASSERT_NE(again.relay_port(), 0);
  for (int i = kAllowed; i < 2 * kAllowed; ++i) ports.Send(i, again.relay_port(), echo.port(), "new");
  EXPECT_TRUE(ports.AllAnswered(kAllowed, 2 * kAllowed));
}

TEST_F(UdpFlows, InboundHasABoundedNumberOfFlows) {
  // The allowance of an inbound follows the descriptors the process has:
  // a quarter of them.
  constexpr rlim_t kLimit = 200;
  constexpr int kAllowed = 50;
  Start(kLimit);
  ThreadedUdpEcho echo;
  const std::uint16_t port = ze::testing::FreeTcpAndUdpPort();
  ASSERT_EQ(Post(R"({"inboundConfig":{"tag":"t-in","listen":"127.0.0.1","port":)" + Port(port) +
                 R"(,"protocol":"tunnel","settings":{"address":"127.0.0.1","port":)" + Port(echo.port()) +
                 R"(,"network":"udp"}},)"
                 R"("outboundConfig":{"tag":"t-out","protocol":"freedom"},)"
                 R"("routeConfig":{"ruleTag":"t-r","inboundTag":["t-in"],"outboundTag":"t-out"}})"),
            R"({"code":0,"msg":"OK"})");
  const int baseline = CountFds(client_->pid());

  constexpr int kPorts = 80;
  SourcePorts ports("127.0.0.1", kPorts);
  for (int i = 0; i < kAllowed; ++i) ports.Send(i, port, 0, "first");
  ASSERT_TRUE(ports.AllAnswered(0, kAllowed));
  for (int round = 0; round < 2; ++round) {
    for (int i = kAllowed; i < kPorts; ++i) ports.Send(i, port, 0, "beyond");
    for (int i = 0; i < kAllowed; ++i) ports.Send(i, port, 0, "again");
    ASSERT_TRUE(ports.AllAnswered(0, kAllowed));
    EXPECT_EQ(ports.CountAnswered(kAllowed, kPorts), 0) << "round " << round;
  }
  EXPECT_LE(CountFds(client_->pid()), baseline + kAllowed + 8);
  EXPECT_EQ(CountOf(client_->Stdout(), "UDP flows of inbound"), 1u) << client_->Stdout();
}

// --- routing rules --------------------------------------------------------

// A default soft limit of 1,024 descriptors would hold about 500 proxied
// connections while the hard limit allows many more.
TEST(AbuseEndToEnd, SoftOpenFilesLimitIsRaisedToTheHardLimit) {
  ze::testing::TempDir dir;
  const int api = ze::testing::FreePort();
  ClientProcess p({"-p", Port(api), "--logLevel", "info"}, {}, dir.path().string(), 256, 2048);
  ASSERT_TRUE(p.WaitForOutput("Starting server")) << p.Stdout() << p.Stderr();
  std::ifstream limits("/proc/" + std::to_string(p.pid()) + "/limits");
  std::string line;
  std::string found;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) found = line;
  }
  ASSERT_FALSE(found.empty());
  std::istringstream fields(found.substr(std::string_view("Max open files").size()));
  std::string soft;
  std::string hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "2048") << found;
  EXPECT_EQ(hard, "2048") << found;
  EXPECT_NE(p.Stdout().find("open files limit: 2048"), std::string::npos) << p.Stdout();
}

TEST(AbuseEndToEnd, RuleWithoutTagIsRefusedAndLeavesNothing) {
  ze::testing::TempDir dir;
  const int api = ze::testing::FreePort();
  ClientProcess p({"-p", Port(api)}, {}, dir.path().string());
  ASSERT_TRUE(p.WaitForOutput("Starting server")) << p.Stdout() << p.Stderr();
  ThreadedTcpEcho echo;
  const std::uint16_t port = ze::testing::FreePort();
  auto path = [&](const std::string& route) {
    return R"({"inboundConfig":{"tag":"in","listen":"127.0.0.1","port":)" + Port(port) +
           R"(,"protocol":"tunnel","settings":{"address":"127.0.0.1","port":)" + Port(echo.port()) + R"(}},)"
           R"("outboundConfig":{"tag":"black","protocol":"blackhole"},"routeConfig":)" + route + "}";
  };
  for (const std::string route : {R"({"inboundTag":["in"],"outboundTag":"black"})",
                                  R"({"ruleTag":"","inboundTag":["in"],"outboundTag":"black"})",
                                  R"({"ruleTag":null,"inboundTag":["in"],"outboundTag":"black"})"}) {
    auto r = HttpRequest(api, "POST", "/start", path(route));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind(R"({"code":-1,"msg":")", 0), 0u) << route << ": " << r.body;
    EXPECT_NE(r.body.find("ruleTag"), std::string::npos) << r.body;
    // Nothing of the request was left: its inbound does not listen.
    ze::testing::ClientSocket probe(AF_INET, SOCK_STREAM);
    EXPECT_FALSE(probe.ConnectLoopback(port)) << route;
  }
  // No rule stayed behind to send the inbound's traffic elsewhere: a path
  // through the same inbound tag reaches its own outbound.
  auto ok = HttpRequest(api, "POST", "/start",
                        R"({"inboundConfig":{"tag":"in","listen":"127.0.0.1","port":)" + Port(port) +
                            R"(,"protocol":"tunnel","settings":{"address":"127.0.0.1","port":)" +
                            Port(echo.port()) + R"(}},)"
                            R"("outboundConfig":{"tag":"out","protocol":"freedom"},)"
                            R"("forwardConfig":{"tag":"black","protocol":"blackhole"},)"
                            R"("routeConfig":{"ruleTag":"r","inboundTag":["in"],"outboundTag":"out"}})");
  ASSERT_EQ(ok.body, R"({"code":0,"msg":"OK"})");
  ze::testing::LoopbackClient c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("through"));
  EXPECT_EQ(c.Receive(7), "through");
  EXPECT_EQ(p.Stop(), 0);
}

// --- the token and signals ------------------------------------------------

TEST(AbuseEndToEnd, TokenIsBlankedFromTheCommandLine) {
  const std::string token = "cmdline-s3cret";
  const std::vector<std::vector<std::string>> forms = {{"--token", token}, {"--token=" + token}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.front());
    ze::testing::TempDir dir;
    const int api = ze::testing::FreePort();
    std::vector<std::string> args = {"-p", Port(api)};
    args.insert(args.end(), form.begin(), form.end());
    ClientProcess p(args, {}, dir.path().string());
    ASSERT_TRUE(p.WaitForOutput("Starting server")) << p.Stdout() << p.Stderr();
    const std::string cmdline = testing::ReadFileText("/proc/" + std::to_string(p.pid()) + "/cmdline");
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
    EXPECT_NE(cmdline.find("--token"), std::string::npos);
    const std::string said = p.Stdout() + p.Stderr();
    EXPECT_NE(said.find("ZT_API_TOKEN"), std::string::npos) << said;
    EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;
    // Still the token in force.
    EXPECT_EQ(HttpRequest(api, "GET", "/status").status, 401);
    EXPECT_EQ(HttpRequest(api, "GET", "/status", "", "Authorization: Bearer " + token + "\r\n").status, 200);
    EXPECT_EQ(p.Stop(), 0);
  }
}

TEST(AbuseEndToEnd, HangUpReopensTheLogsAndKeepsRunning) {
  ze::testing::TempDir dir;
  const int api = ze::testing::FreePort();
  ClientProcess p({"-p", Port(api), "--errorLog", "logs/error.log", "--logLevel", "info"}, {}, dir.path().string());
  ASSERT_TRUE(p.WaitForOutput("Starting server")) << p.Stdout() << p.Stderr();
  ASSERT_EQ(HttpRequest(api, "GET", "/status").status, 200);
  const auto log = dir.File("logs/error.log");

  for (int rotation = 1; rotation <= 2; ++rotation) {
    SCOPED_TRACE(rotation);
    // What log rotation does: move the file away, then say so.
    const std::string rotated = log + "." + std::to_string(rotation);
    std::filesystem::rename(log, rotated);
    ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);
    EXPECT_TRUE(ze::testing::Eventually([&] {
      return CountOf(testing::ReadFileText(log), "log files reopened") == 1;
    })) << p.Stdout() << p.Stderr();
    EXPECT_EQ(HttpRequest(api, "GET", "/status").status, 200);
    // The moved file got nothing of this rotation.
    EXPECT_EQ(CountOf(testing::ReadFileText(rotated), "log files reopened"), static_cast<std::size_t>(rotation - 1));
  }
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace agent
