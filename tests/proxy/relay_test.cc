#include <gtest/gtest.h>
#include <sys/socket.h>

#include <random>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/io.h"
#include "common/context/scope.h"
#include "proxy/relay.h"
#include "support/fake_connection.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "tcp/support.h"
#include "transport/internet/socket_connection.h"
#include "transport/internet/stat.h"

namespace ze::proxy {
namespace {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;
using testing::TestCounter;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A layer that passes bytes (and the end of its write direction) through
// unchanged but names itself as something else: the relay must then copy
// through buffers.
class Layer final : public net::WrappedConnection {
 public:
  Layer(ConnPtr inner, std::string kind) : WrappedConnection(std::move(inner)), kind_(std::move(kind)) {}
  std::string_view kind() const override { return kind_; }
  Status CloseWrite() override { return conn_->CloseWrite(); }

 private:
  std::string kind_;
};

struct SocketPair {
  ConnPtr near;  // the relay's end
  ConnPtr far;   // the peer's end
};

SocketPair TcpPair(asio::io_context& io) {
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(io);
  asio::ip::tcp::socket b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {internet::NewTcpConnection(std::move(b)), internet::NewTcpConnection(std::move(a))};
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

asio::awaitable<Status> WriteText(ConnPtr c, std::string data) {
  co_return co_await buf::WriteAllBytes(*c, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

// Everything until the end of the stream (or a failure).
asio::awaitable<std::string> ReadToEnd(ConnPtr c, bool* eof = nullptr) {
  std::string out;
  std::string b(65536, '\0');
  for (;;) {
    auto [ec, n] = co_await c->async_read_some(asio::buffer(b), kTuple);
    out.append(b.data(), n);
    if (ec) {
      if (eof) *eof = ec == asio::error::eof;
      co_return out;
    }
  }
}

policy::Timeout Timeouts(int idle_seconds) {
  policy::Timeout t;
  t.Handshake = std::chrono::seconds(4);
  t.ConnectionIdle = std::chrono::seconds(idle_seconds);
  t.UplinkOnly = std::chrono::seconds(1);
  t.DownlinkOnly = std::chrono::seconds(1);
  return t;
}

RelayEnds EndsFor(ConnPtr client, ConnPtr server, int idle_seconds = 60) {
  RelayEnds e;
  e.timeouts = Timeouts(idle_seconds);
  e.client = {buf::NewReader(client), buf::NewWriter(client)};
  e.server_reader = buf::NewReader(server);
  e.server_writer = buf::NewWriter(server);
  e.server = server;
  return e;
}

// The client sends its whole request and ends its side; the server answers
// only once it has read that end (as a server of a request/response
// protocol may), then ends its own side. Both ends must arrive, with every
// byte in order, whichever way the relay moves them.
TEST(Relay, CarriesBothDirectionsAndEachEnd) {
  struct Case {
    const char* what;
    bool layered;  // a framing layer on the server's side forbids splicing
    bool counted;
  };
  const Case cases[] = {
      {"bare sockets", false, false},
      {"counted sockets", false, true},
      {"behind another layer", true, true},
  };
  const std::string request = RandomBytes(3 << 20, 1);
  const std::string response = RandomBytes(2 << 20, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto in = TcpPair(io);
    auto out = TcpPair(io);
    auto client_read = std::make_shared<TestCounter>();
    auto client_written = std::make_shared<TestCounter>();
    auto server_read = std::make_shared<TestCounter>();
    auto server_written = std::make_shared<TestCounter>();
    ConnPtr client_side = in.near;
    ConnPtr server_side = out.near;
    if (c.counted) {
      client_side = internet::stat::NewCounterConnection(client_side, client_read, client_written);
      server_side = internet::stat::NewCounterConnection(server_side, server_read, server_written);
    }
    if (c.layered) server_side = std::make_shared<Layer>(server_side, "tls");

    testing::LogCapture logs;
    std::optional<Status> relayed;
    std::string server_got;
    bool server_saw_end = false;
    asio::co_spawn(io, Relay(Context(), EndsFor(client_side, server_side)),
                   [&](std::exception_ptr, Status st) { relayed = std::move(st); });
    asio::co_spawn(
        io,
        [](ConnPtr far, std::string* got, bool* end, std::string answer) -> asio::awaitable<void> {
          *got = co_await ReadToEnd(far, end);
          if (*end) (void)co_await WriteText(far, answer);
          (void)far->Close();
        }(out.far, &server_got, &server_saw_end, response),
        asio::detached);
    bool client_saw_end = false;
    std::string client_got = testing::RunAsync(
        io, [](ConnPtr far, std::string req, bool* end) -> asio::awaitable<std::string> {
          (void)co_await WriteText(far, req);
          (void)far->CloseWrite();
          co_return co_await ReadToEnd(far, end);
        }(in.far, request, &client_saw_end));
    io.restart();
    io.run();

    EXPECT_TRUE(server_saw_end);
    EXPECT_TRUE(server_got == request) << "server got " << server_got.size() << " of " << request.size();
    EXPECT_TRUE(client_saw_end);
    EXPECT_TRUE(client_got == response) << "client got " << client_got.size() << " of " << response.size();
    ASSERT_TRUE(relayed);
    EXPECT_TRUE(*relayed) << relayed->error().String();
    EXPECT_EQ(logs.Contains("relay goes on by splice"), !c.layered && SpliceEnabled());
    if (c.counted) {
      EXPECT_EQ(client_read->Value(), static_cast<std::int64_t>(request.size()));
      EXPECT_EQ(server_written->Value(), static_cast<std::int64_t>(request.size()));
      EXPECT_EQ(server_read->Value(), static_cast<std::int64_t>(response.size()));
      EXPECT_EQ(client_written->Value(), static_cast<std::int64_t>(response.size()));
    }
  }
}

// Idle connections end by the policy's time-out, and cancelling the session
// ends the relay at once, even while a bulk copy waits for a server that
// stopped reading: neither is a failure, and the server's side is closed
// either way (its peer reads the end once it drains what was sent).
TEST(Relay, TimeOutAndCancellationEndItQuietly) {
  {
    asio::io_context io;
    auto in = TcpPair(io);
    auto out = TcpPair(io);
    Status st = testing::RunAsync(io, Relay(Context(), EndsFor(in.near, out.near, 1)));
    EXPECT_TRUE(st) << st.error().String();
    bool eof = false;
    EXPECT_EQ(testing::RunAsync(io, ReadToEnd(out.far, &eof)), "");
    EXPECT_TRUE(eof);
  }
  {
    asio::io_context io;
    auto in = TcpPair(io);
    auto out = TcpPair(io);
    auto [ctx, scope] = Context().WithCancel();
    const std::string bulk = RandomBytes(32 << 20, 3);
    std::optional<Status> relayed;
    asio::co_spawn(io, Relay(ctx, EndsFor(in.near, out.near)),
                   [&](std::exception_ptr, Status st) { relayed = std::move(st); });
    // The client writes far more than the sockets hold; the server reads
    // nothing until the session is cancelled.
    asio::co_spawn(io, WriteText(in.far, bulk), asio::detached);
    testing::RunAsync(io, [](asio::io_context* io, std::shared_ptr<CancelScope> scope) -> asio::awaitable<void> {
      asio::steady_timer t(*io, std::chrono::milliseconds(300));
      co_await t.async_wait(kTuple);
      scope->Cancel();
    }(&io, scope));
    std::string drained = testing::RunAsync(io, ReadToEnd(out.far));
    EXPECT_LT(drained.size(), bulk.size());
    EXPECT_TRUE(bulk.starts_with(drained));
    // The client's side belongs to the inbound, which closes it after.
    (void)in.near->Close();
    (void)in.far->Close();
    io.restart();
    io.run();
    ASSERT_TRUE(relayed);
    EXPECT_TRUE(*relayed) << relayed->error().String();
  }
}

// A server that fails (a reset here) fails the request, with the direction
// that broke named.
TEST(Relay, ServerFailureIsReported) {
  asio::io_context io;
  auto in = TcpPair(io);
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket server(io);
  asio::ip::tcp::socket near(io);
  server.connect(acc.local_endpoint());
  acc.accept(near);
  ConnPtr out = internet::NewTcpConnection(std::move(near));
  std::optional<Status> relayed;
  asio::co_spawn(io, Relay(Context(), EndsFor(in.near, out)),
                 [&](std::exception_ptr, Status st) { relayed = std::move(st); });
  io.run_for(std::chrono::milliseconds(20));
  server.set_option(asio::socket_base::linger(true, 0));
  server.close();
  io.restart();
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(relayed);
  ASSERT_FALSE(*relayed);
  EXPECT_TRUE(relayed->error().String().starts_with("proxy: connection ends > proxy: failed to process response > "))
      << relayed->error().String();
  EXPECT_FALSE(errors::IsBenignEnd(relayed->error()));
}

// Writing into a socket that can take no more (its connection reset, with
// the reset already reported to a read, or its sending side shut) fails with
// EPIPE, and the kernel raises SIGPIPE with it. Socket writes ask not to be
// signalled; splice cannot, and the signal would end the process. The
// failure must end this request only.
TEST(Relay, BrokenPipeDuringSpliceFailsTheRequestOnly) {
  if (!SpliceEnabled()) GTEST_SKIP() << "zirn.buf.splice is off in this environment";
  asio::io_context io;
  auto in = TcpPair(io);
  auto out = TcpPair(io);
  testing::LogCapture logs;
  std::optional<Status> relayed;
  asio::co_spawn(io, Relay(Context(), EndsFor(in.near, out.near)),
                 [&](std::exception_ptr, Status st) { relayed = std::move(st); });
  asio::co_spawn(io, WriteText(in.far, RandomBytes(64 << 20, 4)), asio::detached);
  // Once the upload goes on in the kernel, the relay's socket towards the
  // server loses its sending side; the server keeps reading meanwhile.
  asio::co_spawn(
      io,
      [](ConnPtr near, ConnPtr far, testing::LogCapture* logs) -> asio::awaitable<void> {
        std::string b(1 << 16, '\0');
        bool shut = false;
        for (;;) {
          auto [ec, n] = co_await far->async_read_some(asio::buffer(b), kTuple);
          if (ec) co_return;
          if (!shut && logs->Contains("relay goes on by splice")) {
            ::shutdown(near->native_handle(), SHUT_WR);
            shut = true;
          }
        }
      }(out.near, out.far, &logs),
      asio::detached);
  for (int i = 0; i < 1000 && !relayed; ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(relayed);
  ASSERT_FALSE(*relayed);
  EXPECT_NE(relayed->error().String().find("failed to process request > proxy: splice to socket"), std::string::npos)
      << relayed->error().String();
  (void)in.near->Close();
  (void)in.far->Close();
  (void)out.far->Close();
  io.restart();
  io.run();
}

TEST(Relay, BenignEnds) {
  EXPECT_TRUE(errors::IsBenignEnd(errors::New("x").Base(errors::Eof())));
  EXPECT_TRUE(errors::IsBenignEnd(errors::ClosedPipe()));
  EXPECT_TRUE(errors::IsBenignEnd(Error::FromCode(make_error_code(std::errc::operation_canceled))));
  EXPECT_FALSE(errors::IsBenignEnd(Error::FromCode(make_error_code(std::errc::connection_reset))));
  EXPECT_FALSE(errors::IsBenignEnd(errors::New("the re-dispatched connection failed: x")));
}

TEST(Relay, SpliceSwitchAndRawTransports) {
  EXPECT_TRUE(SpliceEnabledFrom(std::nullopt));
  EXPECT_TRUE(SpliceEnabledFrom("auto"));
  EXPECT_TRUE(SpliceEnabledFrom("enable"));
  EXPECT_FALSE(SpliceEnabledFrom("disable"));
  EXPECT_FALSE(SpliceEnabledFrom(""));
  EXPECT_FALSE(SpliceEnabledFrom("Enable"));

  asio::io_context io;
  auto p = TcpPair(io);
  auto rc = std::make_shared<TestCounter>();
  ConnPtr counted = internet::stat::NewCounterConnection(p.near, rc, nullptr);
  struct Case {
    ConnPtr conn;
    bool raw;
  };
  const Case cases[] = {
      {p.near, true},
      {counted, true},
      {internet::stat::NewCounterConnection(std::make_shared<Layer>(p.near, "proxyprotocol"), rc, nullptr), true},
      {internet::stat::NewCounterConnection(std::make_shared<Layer>(p.near, "tls"), rc, nullptr), false},
      {std::make_shared<Layer>(p.near, "reality"), false},
      {std::make_shared<testing::FakeConnection>(io), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRAWTransportWithoutSecurity(*c.conn), c.raw) << c.conn->kind();
}

}  // namespace
}  // namespace ze::proxy
