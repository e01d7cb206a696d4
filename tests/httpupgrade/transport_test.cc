// The HTTP-upgrade transport: the request our client writes, its check of
// the server's answer, and our server against bare sockets.
#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.h"
#include "transport/internet/httpupgrade/httpupgrade.h"
#include "websocket/support.h"

namespace ze::testing::ws {
namespace {

namespace asio = boost::asio;

TEST(HttpUpgradeTransport, RequestCarriesConfiguredAndBrowserHeaders) {
  internet::httpupgrade::pb::Config config;
  config.set_path("up");
  (*config.mutable_header())["x-lower"] = "1";
  std::string req = internet::httpupgrade::RequestBytes(config, "cdn.example");
  // A path without a leading slash gets one, and configured headers keep their case and follow
  // Host directly.
  EXPECT_TRUE(req.starts_with("GET /up HTTP/1.1\r\nHost: cdn.example\r\nx-lower: 1\r\n")) << req;
  EXPECT_NE(req.find("\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit"), std::string::npos);
  EXPECT_NE(req.find("\r\nSec-Fetch-Mode: websocket\r\n"), std::string::npos);
  EXPECT_TRUE(req.ends_with("\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")) << req;
}

// Answers whatever request comes with `answer`, then echoes.
class RawAnswerer {
 public:
  // Starts one thread that accepts a single loopback connection and reads until the request head
  // ends. It then writes the scripted answer and echoes every byte after the head, until the peer
  // closes or two seconds pass with no data.
  explicit RawAnswerer(std::string answer) {
    listener_ = ListenLoopback(port_);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string data;
      char buf[4096];
      while (data.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      SendAll(fd, answer);
      // The receive timeout bounds the echo loop, so the thread, and with it the destructor's
      // join, cannot hang if the client never closes.
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      // Bytes that arrived behind the head in the same reads are echoed first, so early data sent
      // with the request comes back.
      std::string rest = data.substr(std::min(data.size(), data.find("\r\n\r\n") + 4));
      if (!rest.empty()) SendAll(fd, rest);
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        SendAll(fd, std::string_view(buf, static_cast<std::size_t>(n)));
      }
      ::close(fd);
    });
  }
  ~RawAnswerer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::thread thread_;
};

// Dials with the given settings, writes "ping" and reads until four bytes arrive. Each failure
// becomes text prefixed with its stage ("dial:", "write failed", "read:"), so one prefix check
// covers every outcome. A read error replaces any bytes already read.
asio::awaitable<std::string> ExchangeOnce(std::uint16_t port, internet::StreamSettings settings) {
  auto conn = co_await internet::Dial(Context(), net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(port)),
                                      settings);
  if (!conn) co_return "dial: " + conn.error().String();
  if (!co_await tls::WriteText(*conn, "ping")) co_return "write failed";
  std::string b(64, '\0');
  std::string got;
  while (got.size() < 4) {
    auto [ec, n] = co_await (*conn)->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    got.append(b.data(), n);
    if (ec) {
      got = "read: " + ec.message();
      break;
    }
  }
  (void)(*conn)->Close();
  co_return got;
}

TEST(HttpUpgradeTransport, ClientChecksTheAnswer) {
  // The ed parameter decides when the answer is checked: with it, the dial returns at once and a
  // bad answer fails the first read; without it, the dial rejects the answer itself. Connection
  // and Upgrade values are matched regardless of case.
  struct Case {
    std::string name;
    std::string path;
    std::string answer;
    std::string want;
  } cases[] = {
      {"upgrade, then bytes behind it", "/up",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: WebSocket\r\n\r\n", "ping"},
      {"early data: 200 fails the first read", "/up?ed=1", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "read: unrecognized reply"},
      {"no early data: 200 fails the dial", "/up", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "dial: transport/internet/httpupgrade: failed to dial request to tcp:127.0.0.1:"},
      {"wrong Upgrade", "/up?ed=5", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n",
       "read: unrecognized reply"},
      {"not HTTP", "/up?ed=5", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "read: unrecognized reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswerer server(c.answer);
    auto settings = StreamFromJSON(R"({"network": "httpupgrade", "httpupgradeSettings": {"path": ")" + c.path + "\"}}");
    auto r = RunOnWorker(ExchangeOnce(server.port(), settings));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->starts_with(c.want)) << *r;
    // Without early data, the dial error must also carry the underlying reason, not just the
    // dialing failure.
    if (c.name.starts_with("no early data")) {
      EXPECT_NE(r->find("unrecognized reply"), std::string::npos) << *r;
    }
  }
}

TEST(HttpUpgradeTransport, ServerRefusesWrongRequestsWithALogLine) {
  LogCapture logs;
  auto settings = StreamFromJSON(
      R"({"network": "httpupgrade", "httpupgradeSettings": {"path": "/up", "host": "up.example"}})");
  tls::Listening l;
  auto seen = std::make_shared<Inbox<std::pair<std::string, std::string>>>();
  // Each accepted stream is read for at least five bytes and pushed with the peer address it
  // reports, then answered with "back:" plus the data. This lets the test see both the stream
  // contents and the address the transport set.
  ASSERT_TRUE(tls::ListenOn(l, Context(), settings, [seen](ConnPtr conn) {
    auto ex = conn->get_executor();
    task::Spawn(
        ex,
        [](ConnPtr c, std::shared_ptr<Inbox<std::pair<std::string, std::string>>> out) -> asio::awaitable<void> {
          std::string data = co_await tls::ReadAtLeast(c, 5);
          auto remote = c->RemoteEndpoint();
          out->Push({data, remote ? remote->address().to_string() : ""});
          (void)co_await tls::WriteText(c, "back:" + data);
          (void)c->Close();
        }(conn, seen),
        "reader");
  }));
  struct Case {
    std::string name;
    std::string request;
    std::string log;
  } cases[] = {
      {"wrong path", "GET /down HTTP/1.1\r\nHost: up.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "bad path: /down"},
      {"wrong host", "GET /up HTTP/1.1\r\nHost: other.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "bad host: other.example"},
      {"no upgrade", "GET /up HTTP/1.1\r\nHost: up.example\r\n\r\n", "unrecognized request"},
      {"wrong upgrade", "GET /up HTTP/1.1\r\nHost: up.example\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n",
       "unrecognized request"},
      {"oversized header", "GET /up HTTP/1.1\r\nHost: up.example\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n",
       "request header too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused request gets no answer bytes. The log line is polled for up to two seconds (100 ×
    // 20 ms) because it is written on another thread.
    EXPECT_EQ(RawExchange(l.port, c.request), "");
    for (int i = 0; i < 100 && !logs.Contains(c.log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(logs.Contains(c.log)) << c.log;
  }
  // Besides the specific reason, every refusal also logs this general line.
  EXPECT_TRUE(logs.Contains("failed to handle request"));

  // Bytes behind the request start the stream; X-Forwarded-For names the
  // client. Case and port of the host do not matter.
  std::string answer = RawExchange(l.port,
                                   "GET /up HTTP/1.1\r\nHost: UP.example:8080\r\nConnection: upgrade\r\n"
                                   "Upgrade: websocket\r\nX-Forwarded-For: 2001:db8::1\r\n\r\nhello",
                                   std::chrono::milliseconds(1500));
  // "hello" sent behind the head reaches the handler as stream data, and its echo follows the 101
  // head on the same connection.
  EXPECT_EQ(answer, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nback:hello");
  auto got = seen->Pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "hello");
  EXPECT_EQ(got->second, "2001:db8::1");
}

}  // namespace
}  // namespace ze::testing::ws
