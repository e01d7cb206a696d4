/*
 * Tests the control API's HTTP server in-process. Served runs it on its own io_context thread,
 * bound to an ephemeral loopback port. Conn is a raw blocking socket that sends requests as given
 * and reads until a marker appears. The cases cover keep-alive with 100-continue, the cut-offs for
 * slow headers and oversized bodies, and the loopback-host check.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "agent/http_server.h"

namespace agent {
namespace {

// The server on its own loop, as the program runs it.
class Served {
 public:
  // Host and port are overridden whatever options are passed. Port 0 lets the OS pick, and port()
  // reads back the port actually bound.
  explicit Served(HttpOptions o) {
    o.host = "127.0.0.1";
    o.port = 0;
    auto s = HttpServer::Listen(io_, o);
    EXPECT_TRUE(s);
    server_ = std::move(*s);
    // The loop thread starts only after the server is listening, so io_.run() has work to do from
    // its first call.
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stop must come before join, because the loop thread leaves run() only once the server has no
  // pending work.
  ~Served() {
    server_->Stop();
    thread_.join();
  }
  int port() const { return server_->port(); }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

class Conn {
 public:
  explicit Conn(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // A 20-second receive time-out bounds every read. A server that never answers makes ReadUntil
    // return what it has instead of hanging.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until `marker` appears, the peer closes, or the time-out.
  std::string ReadUntil(const std::string& marker) {
    std::string out;
    char buf[4096];
    // The whole buffer is searched on each pass, so a marker split across two recv calls is still
    // found.
    while (out.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whether the peer closed (rather than the read timing out).
  bool ClosedByPeer() {
    char c;
    // recv returns 0 only on an orderly close. A time-out or error returns -1 and counts as not
    // closed.
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(HttpServer, KeepAliveAndContinue) {
  Served s(HttpOptions{});
  Conn c(s.port());
  ASSERT_TRUE(c.connected());
  c.Send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
  // "}}" ends the status body, whose data object is nested one level deep.
  auto first = c.ReadUntil("}}");
  EXPECT_NE(first.find("HTTP/1.1 200"), std::string::npos) << first;
  // Same connection, a second request that waits for permission to send.
  c.Send("POST /over HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // Only the interim 100 answer's header block should arrive here, before the body is sent.
  auto cont = c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(cont.rfind("HTTP/1.1 100 Continue", 0), 0u) << cont;
  c.Send("{}");
  auto second = c.ReadUntil(R"("msg":"OK"})");
  EXPECT_NE(second.find("HTTP/1.1 200"), std::string::npos) << second;
}

TEST(HttpServer, SlowAndOversizedClientsAreCutOff) {
  HttpOptions o;
  // The 300 ms header time-out is far below Conn's 20-second read time-out, so ClosedByPeer tells
  // the server's close apart from a local time-out.
  o.header_timeout = std::chrono::milliseconds(300);
  o.body_limit = 64;
  Served s(o);
  {
    Conn slow(s.port());
    // The header is left unfinished, so only the server's time-out can end the connection.
    slow.Send("GET /status HTTP/1.1\r\nHost:");
    EXPECT_TRUE(slow.ClosedByPeer());
  }
  {
    Conn big(s.port());
    // Both the declared 100000 bytes and the 100 bytes actually sent exceed the 64-byte body
    // limit.
    big.Send("POST /start HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100, 'x'));
    auto r = big.ReadUntil("}");
    EXPECT_NE(r.find("HTTP/1.1 413"), std::string::npos) << r;
  }
  // The server still serves.
  Conn c(s.port());
  c.Send("GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(c.ReadUntil("}}").find("200 OK"), std::string::npos);
}

TEST(HttpServer, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "::1", "localhost", "127.1.2.3"}) EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"0.0.0.0", "::", "192.0.2.1", "example.com"}) EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

}  // namespace
}  // namespace agent
