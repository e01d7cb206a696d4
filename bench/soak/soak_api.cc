// Install/remove soak through the control API: N cycles of POST /start and
// POST /over over one keep-alive connection, against an engine in this
// process. Prints cycles per second and the descriptor count and resident
// memory after a warm-up and at the end, so that a leak shows as growth.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <google/protobuf/wrappers.pb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "agent/core.h"
#include "agent/http_server.h"
#include "agent/protocols.h"
#include "common/registry.h"
#include "infra/conf/loader.h"
#include "proxy/proxy.h"

namespace {

// An inbound that closes what it accepts: the soak measures installing and
// removing paths, not carrying traffic.
class NullInbound final : public ze::proxy::Inbound {
 public:
  // Only TCP is offered.
  std::vector<ze::net::Network> Network() const override { return {ze::net::Network::TCP}; }
  // The connection is closed at once and success returned, without touching the dispatcher.
  boost::asio::awaitable<ze::Status> Process(ze::Context, ze::net::Network, std::shared_ptr<ze::net::Connection> c,
                                             std::shared_ptr<ze::routing::Dispatcher>) override {
    (void)c->Close();
    co_return ze::Status{};
  }
};

// Accepts any JSON and builds an empty FloatValue, the message type main registers to construct
// NullInbound.
class NullInboundJSON final : public ze::conf::Buildable {
 public:
  ze::Status DecodeJSON(const ze::conf::json::Value&) override { return {}; }
  ze::Result<std::unique_ptr<google::protobuf::Message>> Build() const override {
    return std::make_unique<google::protobuf::FloatValue>();
  }
};

// Counts entries under /proc/self/fd; when the directory cannot be opened the result is -3.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

// The second field of statm is resident pages; with 4096-byte pages, 1000 pages is 4000 KiB. An
// unreadable file gives 0.
long ResidentKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

class KeepAliveClient {
 public:
  // A blocking loopback socket; a failed connect aborts the run.
  explicit KeepAliveClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  }
  ~KeepAliveClient() { ::close(fd_); }

  // The answer's body; the server answers with Content-Length.
  std::string Post(const std::string& path, const std::string& body) {
    // buf_ keeps any bytes received beyond one response, so the next Post starts from them.
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    // Once the headers are complete, the body length comes from the exact, case-sensitive
    // "Content-Length: " header (16 characters). If the headers end at offset 40 with length 21,
    // the call needs 65 bytes, returns the 21-byte body and erases those 65; otherwise it receives
    // more.
    for (;;) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = buf_.find("Content-Length: ");
        std::size_t len = std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
        if (buf_.size() >= end + 4 + len) {
          std::string out = buf_.substr(end + 4, len);
          buf_.erase(0, end + 4 + len);
          return out;
        }
      }
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      // This marker never equals the expected answer, so the cycle reports a failure.
      if (n <= 0) return "<connection lost>";
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 10000;
  // Built-ins are registered first; then FloatValue configs map to NullInbound, and the JSON
  // loader maps "null-in" to NullInboundJSON. Both must be in place before /start names that
  // protocol.
  ze::RegisterAll();
  ze::MustRegisterConfig<google::protobuf::FloatValue>(
      [](const ze::Context&, const google::protobuf::FloatValue&) -> ze::Result<ze::ObjectPtr> {
        return std::make_shared<NullInbound>();
      });
  (void)ze::conf::InboundConfigLoader().Register<NullInboundJSON>("null-in");

  auto doc = ze::conf::DecodeJSONConfig(agent::StartupDocument("none", "", "none"));
  auto instance = agent::NewCore(ze::Context(), *doc);
  if (!instance || !(*instance)->Start()) {
    std::fprintf(stderr, "engine did not start\n");
    return 1;
  }
  boost::asio::io_context io;
  agent::HttpOptions options;
  // Port 0 lets the system choose; the actual port is read back from the server.
  options.port = 0;
  auto server = agent::HttpServer::Listen(io, options);
  if (!server) return 1;
  const int api_port = (*server)->port();
  // io runs the API server on its own thread while main drives the client.
  std::thread loop([&io] { io.run(); });

  // One port for every cycle: removal must free it for the next install.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding port 0 makes the kernel pick a free loopback port, which is read back and released for
  // the inbound to use.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const int in_port = ntohs(a.sin_port);
  ::close(probe);

  // Installs an inbound on in_port with the null protocol, a freedom outbound, a blackhole forward
  // and a route from "in" to "out"; /over removes the same tags.
  const std::string start = R"({"inboundConfig":{"tag":"in","listen":"127.0.0.1","port":)" + std::to_string(in_port) +
                            R"(,"protocol":"null-in"},"outboundConfig":{"tag":"out","protocol":"freedom"},)"
                            R"("forwardConfig":{"tag":"fwd","protocol":"blackhole"},)"
                            R"("routeConfig":{"ruleTag":"r","inboundTag":["in"],"outboundTag":"out"}})";
  const std::string over = R"({"inboundTag":"in","outboundTag":"out","forwardTag":"fwd","routeTag":"r"})";
  const std::string ok = R"({"code":0,"msg":"OK"})";

  KeepAliveClient client(api_port);
  // Any answer other than ok prints both bodies and ends the process with 1.
  auto cycle = [&](int i) {
    auto s = client.Post("/start", start);
    auto o = client.Post("/over", over);
    if (s != ok || o != ok) {
      std::fprintf(stderr, "cycle %d failed: %s / %s\n", i, s.c_str(), o.c_str());
      std::exit(1);
    }
  };
  // Up to 100 warm-up cycles run before the baseline, so one-time allocations are not counted as
  // growth; cycle numbers in errors restart at 0 for the measured run.
  const int warmup = std::min(100, cycles);
  for (int i = 0; i < warmup; ++i) cycle(i);
  const int fds_before = OpenDescriptors();
  const long rss_before = ResidentKiB();

  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < cycles; ++i) cycle(i);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int fds_after = OpenDescriptors();
  const long rss_after = ResidentKiB();

  std::printf("api soak: %d install/remove cycles in %.2f s: %.0f cycles/s\n", cycles, secs, cycles / secs);
  std::printf("api soak: descriptors %d before, %d after (after %d warm-up cycles)\n", fds_before, fds_after, warmup);
  std::printf("api soak: resident memory %ld KiB before, %ld KiB after (%+ld KiB)\n", rss_before, rss_after,
              rss_after - rss_before);

  (*server)->Stop();
  // Waits for the API loop thread's run() to return after the server is stopped.
  loop.join();
  (void)(*instance)->Close();
  agent::SetCore(nullptr);
  return 0;
}
