// The WebSocket transport between our own ends, and against a bare socket
// playing the other side where the exact bytes matter: early data in the
// request, pings, frames a client must refuse, and hostile requests.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "support/log_capture.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/websocket/upgrade.h"
#include "websocket/support.h"

namespace ze::testing::ws {
namespace {

namespace asio = boost::asio;

net::Destination Loopback(std::uint16_t port) {
  return net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(port));
}

// Walks the inner() chain from the outer connection to the first layer whose kind is "tls" and
// returns that layer's negotiated protocol. It returns "<no tls>" when no layer is TLS, including
// for a null start.
std::string TlsAlpnUnder(net::Connection* c) {
  for (; c != nullptr; c = c->inner()) {
    // The cast relies on the kind "tls" being reported only by tls::Conn.
    if (c->kind() == "tls") return static_cast<internet::tls::Conn*>(c)->NegotiatedProtocol();
  }
  return "<no tls>";
}

// For each transport and TLS combination, our client sends three messages to our own echo server.
// The test checks the echoes, the kind of the client's outer connection and the ALPN seen by the
// server handler. An HTTP upgrade without early data hands back the layer beneath it, "tcp" or
// "tls", while early data keeps the "httpupgrade" wrapper.
TEST(WebSocketTransport, OurClientAndServerCarryBytesBothWays) {
  struct Case {
    std::string name;
    std::string network;
    std::string json;
    bool tls;
    // After the answer, an HTTP upgrade leaves the bare connection.
    std::string kind;
  } cases[] = {
      {"ws", "ws", R"({"path": "/ws"})", false, "websocket"},
      {"ws early data", "ws", R"({"path": "/ws?ed=2048"})", false, "websocket"},
      {"ws heartbeat", "ws", R"({"path": "ws", "heartbeatPeriod": 1})", false, "websocket"},
      {"ws tls", "ws", R"({"path": "/ws", "host": "ws.example.test"})", true, "websocket"},
      {"ws tls early data", "ws", R"({"path": "/ws?ed=1024"})", true, "websocket"},
      {"httpupgrade", "httpupgrade", R"({"path": "/up"})", false, "tcp"},
      {"httpupgrade early data", "httpupgrade", R"({"path": "/up?ed=1"})", false, "httpupgrade"},
      {"httpupgrade tls", "httpupgrade", R"({"path": "/up"})", true, "tls"},
  };
  // 300000 bytes exceeds Echo's 64 KiB buffer, so the reply arrives in several pieces that
  // ReadAtLeast has to gather.
  const std::string big(300000, 'z');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndSettings ends = MakeEnds(c.network, c.json, c.tls);
    tls::Listening l;
    std::string server_alpn;
    // The inbox is shared between the handler held by the listener and the test, which pops one
    // entry per case.
    auto alpns = std::make_shared<Inbox<std::string>>();
    ASSERT_TRUE(tls::ListenOn(l, Context(), ends.server, [alpns](ConnPtr conn) {
      alpns->Push(TlsAlpnUnder(conn.get()));
      SpawnEcho(std::move(conn));
    }));
    auto r = RunOnWorker(DialAndEcho(l.Dest(), ends.client, {"hello", big, "again"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, "");
    EXPECT_EQ(r->kind, c.kind);
    ASSERT_EQ(r->replies.size(), 3u);
    EXPECT_EQ(r->replies[0], "hello");
    EXPECT_TRUE(r->replies[1] == big);
    EXPECT_EQ(r->replies[2], "again");
    auto alpn = alpns->Pop();
    ASSERT_TRUE(alpn);
    // A WebSocket (or upgrade) request is HTTP/1.1: nothing else is offered.
    EXPECT_EQ(*alpn, c.tls ? "http/1.1" : "<no tls>");
  }
}

// A bare server that answers the upgrade and then records what arrives.
class RawWsServer {
 public:
  // `after` is sent right behind the 101 answer.
  explicit RawWsServer(std::string after = "", bool answer = true) {
    // ListenLoopback opens the listener and sets port_. The thread accepts one connection and
    // reads until the blank line that ends the headers. It then saves the request and any bytes
    // beyond it, sends a 101 answer with the matching accept key followed by `after` when asked,
    // and records everything the client sends later.
    listener_ = ListenLoopback(port_);
    thread_ = std::thread([this, after = std::move(after), answer] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string data;
      char buf[8192];
      // A single recv can bring the first frame along with the headers. Those extra bytes go into
      // after_bytes_ and are not lost.
      while (data.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      auto end = data.find("\r\n\r\n");
      {
        std::lock_guard lk(mu_);
        // The stored request includes its closing blank line, or all the data read when no blank
        // line arrived.
        request_ = data.substr(0, end == std::string::npos ? data.size() : end + 4);
        if (end != std::string::npos) after_bytes_ = data.substr(end + 4);
      }
      if (answer) {
        std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + AcceptKey(Header(request_, "Sec-WebSocket-Key")) +
                            "\r\n\r\n" + after;
        SendAll(fd, reply);
      }
      // The one-second receive timeout makes recv return periodically, so stop_ is checked again.
      timeval tv{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      // idle counts every timeout, not only consecutive ones, so the loop ends after six of them
      // even while data is still arriving. It also ends at once when the client closes.
      for (int idle = 0; idle < 6 && !stop_;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n == 0) break;
        if (n < 0) {
          ++idle;
          continue;
        }
        std::lock_guard lk(mu_);
        after_bytes_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  // stop_ is set before the join so that the receive loop ends at its next timeout. The listener
  // is closed only after the thread has been joined.
  ~RawWsServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Both accessors copy under the lock, because the thread keeps appending. The tests poll after()
  // until the expected bytes appear.
  std::string request() {
    std::lock_guard lk(mu_);
    return request_;
  }
  std::string after() {
    std::lock_guard lk(mu_);
    return after_bytes_;
  }

  // Searches for CRLF, the exact name, a colon and a space, so the match is case-sensitive and the
  // request line can never match. The +4 skips CRLF, colon and space, and the value runs to the
  // next CRLF. For example, "\r\nHost: a\r\n" gives "a", and an absent header gives "".
  static std::string Header(const std::string& head, const std::string& name) {
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
  // Computes the handshake accept value, which is the SHA-1 of the key plus the fixed GUID,
  // Base64-encoded. The 20-byte digest encodes to 28 characters plus a terminator, which fits in
  // the 64-byte buffer.
  static std::string AcceptKey(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[20];
    unsigned len = 0;
    EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, md, 20);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  }

 private:
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::string request_, after_bytes_;
  std::atomic<bool> stop_{false};
};

// Returns "dial: ..." when the dial fails, and otherwise "written" or "write failed". With
// read_back, one read of up to 1024 bytes replaces that result with "read " plus the data, or with
// the read error.
asio::awaitable<std::string> DialWrite(net::Destination dest, internet::StreamSettings settings, std::string data,
                                       bool read_back) {
  auto conn = co_await internet::Dial(Context(), dest, settings);
  if (!conn) co_return "dial: " + conn.error().String();
  std::string result = "written";
  if (!co_await tls::WriteText(*conn, data)) result = "write failed";
  if (read_back) {
    std::string b(1024, '\0');
    auto [ec, n] = co_await (*conn)->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    result = ec ? "read error: " + ec.message() : "read " + b.substr(0, n);
  }
  (void)(*conn)->Close();
  co_return result;
}

// ed is 2048 in both blocks. The 100 bytes fit within that limit, so they travel Base64URL-encoded
// in Sec-WebSocket-Protocol and the ed parameter leaves the path. The 4000 bytes exceed it, so the
// protocol header is absent and the data goes as the first frame after the upgrade.
TEST(WebSocketTransport, EarlyDataRidesInTheRequestWhenItFits) {
  auto settings = StreamFromJSON(R"({"network": "ws", "wsSettings": {"path": "/ws?ed=2048&x=1",
      "headers": {"x-custom": "1", "User-Agent": "curl/8"}}})");
  {
    RawWsServer server;
    std::string small(100, 'a');
    // A non-ASCII byte among the letters shows that the header carries arbitrary bytes, not just
    // text.
    small[7] = '\xff';
    auto r = RunOnWorker(DialWrite(Loopback(server.port()), settings, small, false));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "written");
    const std::string req = server.request();
    EXPECT_TRUE(req.starts_with("GET /ws?x=1 HTTP/1.1\r\n")) << req;
    EXPECT_EQ(RawWsServer::Header(req, "Sec-WebSocket-Protocol"), internet::upgrade::EncodeBase64URL(small)) << req;
    EXPECT_EQ(RawWsServer::Header(req, "X-Custom"), "1") << req;
    // A User-Agent of its own keeps the browser headers away.
    EXPECT_EQ(RawWsServer::Header(req, "User-Agent"), "curl/8") << req;
    EXPECT_EQ(req.find("Sec-Fetch"), std::string::npos) << req;
    // Host is taken from the dialed address, because no host is configured.
    EXPECT_EQ(RawWsServer::Header(req, "Host"), "127.0.0.1") << req;
  }
  {
    RawWsServer server;
    auto r = RunOnWorker(DialWrite(Loopback(server.port()), settings, std::string(4000, 'b'), false));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "written");
    EXPECT_EQ(RawWsServer::Header(server.request(), "Sec-WebSocket-Protocol"), "");
    // The bytes go as the first binary message instead (masked, 16-bit size).
    for (int i = 0; i < 100 && server.after().size() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string after = server.after();
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(after.substr(0, 4), std::string("\x82\xfe\x0f\xa0", 4));
  }
}

// Dials and stays idle for 2.5 s before closing. With a 1 s heartbeat this leaves time for pings,
// and the close adds a close frame.
asio::awaitable<std::string> DialAndIdle(net::Destination dest, internet::StreamSettings settings) {
  auto conn = co_await internet::Dial(Context(), dest, settings);
  if (!conn) co_return conn.error().String();
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(2500));
  co_await t.async_wait(asio::use_awaitable);
  (void)(*conn)->Close();
  co_return "";
}

TEST(WebSocketTransport, BrowserHeadersAndPingsFromTheClient) {
  auto settings = StreamFromJSON(R"({"network": "ws", "wsSettings": {"path": "/hb", "heartbeatPeriod": 1}})");
  RawWsServer server;
  auto r = RunOnWorker(DialAndIdle(Loopback(server.port()), settings));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  const std::string req = server.request();
  EXPECT_NE(RawWsServer::Header(req, "User-Agent").find("Chrome/"), std::string::npos) << req;
  EXPECT_EQ(RawWsServer::Header(req, "Sec-Fetch-Mode"), "websocket") << req;
  EXPECT_NE(RawWsServer::Header(req, "Sec-CH-UA"), "") << req;
  // Waits up to 2 s for the close frame to be recorded.
  for (int i = 0; i < 100 && server.after().find('\x88') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string after = server.after();
  // Masked pings with no payload, then a close frame with status 1000.
  ASSERT_GE(after.size(), 6u);
  EXPECT_EQ(after.substr(0, 2), std::string("\x89\x80", 2));
  auto close = after.find('\x88');
  ASSERT_NE(close, std::string::npos);
  // A masked frame has a 4-byte key after its 2-byte head, and payload byte i is XORed with key
  // byte i mod 4. The two status bytes at close+6 and close+7 are therefore unmasked with the key
  // bytes at close+2 and close+3.
  ASSERT_GE(after.size(), close + 8);
  EXPECT_EQ(after[close + 1], '\x82');
  EXPECT_EQ(static_cast<char>(after[close + 6] ^ after[close + 2]), '\x03');
  EXPECT_EQ(static_cast<char>(after[close + 7] ^ after[close + 3]), '\xe8');
}

// Each case starts a server that sends a frame the client must refuse right after the 101 answer.
// The client's next read must end with an error. A well-formed frame is then read normally, as a
// control.
TEST(WebSocketTransport, ClientRefusesFramesAServerMustNotSend) {
  auto settings = StreamFromJSON(R"({"network": "ws", "wsSettings": {"path": "/ws"}})");
  struct Case {
    std::string name;
    std::string frame;
  } cases[] = {
      {"masked frame from the server", std::string("\x82\x85\x01\x02\x03\x04", 6) + "igohn"},
      {"length of 2^63", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10)},
      {"reserved opcode", std::string("\x83\x01x", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawWsServer server(c.frame);
    auto r = RunOnWorker(DialWrite(Loopback(server.port()), settings, "x", true));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->starts_with("read error")) << *r;
  }
  // A plain frame after the answer is read as usual.
  RawWsServer good(std::string("\x82\x02ok", 4));
  auto r = RunOnWorker(DialWrite(Loopback(good.port()), settings, "x", true));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "read ok");
}

// A host- and path-checked listener whose handler reads until an error and records that error's
// message. Bad requests get a 404, a 400 or no answer at all, and each case's log line is awaited.
// Bad frames after a valid upgrade must end their session with an error. A proper client must
// still connect afterwards.
TEST(WebSocketTransport, ServerAnswersWrongRequestsAndEndsOnlyThatConnection) {
  LogCapture logs;
  auto settings = StreamFromJSON(R"({"network": "ws", "wsSettings": {"path": "/ws", "host": "ws.example"}})");
  tls::Listening l;
  auto errors_seen = std::make_shared<Inbox<std::string>>();
  ASSERT_TRUE(tls::ListenOn(l, Context(), settings, [errors_seen](ConnPtr conn) {
    auto ex = conn->get_executor();
    task::Spawn(
        ex,
        [](ConnPtr c, std::shared_ptr<Inbox<std::string>> out) -> asio::awaitable<void> {
          std::string b(4096, '\0');
          for (;;) {
            auto [ec, n] = co_await c->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
            if (ec) {
              out->Push(ec.message());
              break;
            }
          }
          (void)c->Close();
        }(conn, errors_seen),
        "reader");
  }));
  // These headers are shared by the cases that need a complete upgrade request.
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string answer_prefix;
    std::string log;
  } cases[] = {
      {"wrong path", "GET /other HTTP/1.1\r\nHost: ws.example\r\n" + upgrade + "Connection: close\r\n\r\n", "HTTP/1.1 404 Not Found\r\n",
       "failed to validate path, request:/other, config:/ws"},
      {"wrong host", "GET /ws HTTP/1.1\r\nHost: elsewhere.example:80\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n", "failed to validate host, request:elsewhere.example:80, config:ws.example"},
      {"no upgrade", "GET /ws HTTP/1.1\r\nHost: WS.example\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 ",
       "failed to convert to WebSocket connection"},
      {"wrong upgrade",
       "GET /ws HTTP/1.1\r\nHost: ws.example\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 ", "failed to convert to WebSocket connection"},
      {"oversized header", "GET /ws HTTP/1.1\r\nHost: ws.example\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "", "request header too large"},
      {"not http", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", "",
       "malformed HTTP request"},
  };
  // The "no upgrade" case sends Host in different letter case and gets 400, not 404, so the host
  // check ignores case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = RawExchange(l.port, c.request);
    EXPECT_TRUE(answer.starts_with(c.answer_prefix)) << answer;
    // An empty prefix means the server closes without answering, so RawExchange returns nothing.
    if (c.answer_prefix.empty()) {
      EXPECT_EQ(answer, "");
    }
    // The log line is written asynchronously, so the loop polls for up to 2 s.
    for (int i = 0; i < 100 && !logs.Contains(c.log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(logs.Contains(c.log)) << c.log;
  }

  // Frames a client must not send end the session after the upgrade.
  struct FrameCase {
    std::string name;
    std::string frame;
  } frames[] = {
      {"length of 2^63", std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14)},
      {"unmasked frame", std::string("\x82\x02hi", 4)},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    std::string answer = RawExchange(l.port, "GET /ws HTTP/1.1\r\nHost: ws.example\r\n" + upgrade + "\r\n" + f.frame);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << answer;
    // One error message is expected per session. It is popped right after that session's exchange,
    // so it pairs with this frame.
    auto err = errors_seen->Pop();
    ASSERT_TRUE(err);
    EXPECT_NE(*err, "") << "the session ended without an error";
  }

  // The listener still serves a proper client.
  auto r = RunOnWorker(DialAndEcho(l.Dest(), StreamFromJSON(R"({"network": "ws", "wsSettings": {"path": "/ws",
      "host": "ws.example"}})"), {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "");
}

// Standard padded Base64 in Sec-WebSocket-Protocol is accepted and decoded into the first bytes
// the handler reads. The first address in X-Forwarded-For becomes the connection's remote
// endpoint.
TEST(WebSocketTransport, ServerTakesEarlyDataAndForwardedAddress) {
  auto settings = StreamFromJSON(R"({"network": "ws", "wsSettings": {"path": "/ws"}})");
  tls::Listening l;
  auto seen = std::make_shared<Inbox<std::pair<std::string, std::string>>>();
  ASSERT_TRUE(tls::ListenOn(l, Context(), settings, [seen](ConnPtr conn) {
    auto ex = conn->get_executor();
    task::Spawn(
        ex,
        [](ConnPtr c, std::shared_ptr<Inbox<std::pair<std::string, std::string>>> out) -> asio::awaitable<void> {
          // 5 is the length of the early data carried in the protocol header.
          std::string data = co_await tls::ReadAtLeast(c, 5);
          auto remote = c->RemoteEndpoint();
          out->Push({data, remote ? remote->address().to_string() : ""});
          (void)c->Close();
        }(conn, seen),
        "reader");
  }));
  // "hello" as standard Base64 with padding: turned into the URL-safe form.
  std::string answer = RawExchange(
      l.port,
      "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: aGVsbG8=\r\nX-Forwarded-For: 203.0.113.5, 10.0.0.1\r\n\r\n",
      std::chrono::milliseconds(1500));
  // The answer repeats the protocol value exactly as it was sent, padding included.
  EXPECT_NE(answer.find("Sec-WebSocket-Protocol: aGVsbG8=\r\n"), std::string::npos) << answer;
  auto got = seen->Pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "hello");
  // Only the first address of the list is used, not the later hop.
  EXPECT_EQ(got->second, "203.0.113.5");
}

}  // namespace
}  // namespace ze::testing::ws
