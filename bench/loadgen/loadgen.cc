// A small load generator and set of target servers for the end-to-end
// benchmarks: SOCKS 5 connection rate, held idle connections, and
// request/response round trips, each either through a SOCKS 5 proxy or
// straight to a TCP address (for relays such as a TCP load balancer).
//
//   loadgen serve <http|echo|idle> <port>
//   loadgen rate     [--socks H:P] --target H:P --concurrency N --seconds S
//   loadgen hold     [--socks H:P] --target H:P --count N
//   loadgen pingpong [--socks H:P] --target H:P --count N
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Completion token that hands back the error code and result as a tuple instead of throwing, so
// each step checks its own error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// ep() goes through make_address, which accepts only numeric addresses and throws on a host name.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  tcp::endpoint ep() const { return {asio::ip::make_address(host), port}; }
};

std::optional<Endpoint> ParseEndpoint(const std::string& s) {
  auto c = s.rfind(':');
  if (c == std::string::npos) return std::nullopt;
  return Endpoint{s.substr(0, c), static_cast<std::uint16_t>(std::atoi(s.c_str() + c + 1))};
}

struct Options {
  std::optional<Endpoint> socks;
  Endpoint target;
  int concurrency = 64;
  int seconds = 5;
  int count = 1000;
};

// The http target sends kResponse and closes; RateWorker counts a success once at least
// kResponse.size() bytes have arrived.
const std::string kRequest = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// Connects to the target, through the SOCKS 5 proxy when one is given
// (no authentication, an IPv4 target). Nothing on failure.
asio::awaitable<std::optional<tcp::socket>> Open(Options o) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  // The first hop is the proxy when one is set, and otherwise the target itself.
  tcp::endpoint first = o.socks ? o.socks->ep() : o.target.ep();
  auto [ec] = co_await s.async_connect(first, kTuple);
  if (ec) co_return std::nullopt;
  s.set_option(tcp::no_delay(true));
  if (!o.socks) co_return std::move(s);
  // Greeting: version 5, one method offered, method 0. The two-byte answer carries the chosen
  // method in method[1], which must be 0.
  std::array<std::uint8_t, 3> hello{5, 1, 0};
  auto [e1, n1] = co_await asio::async_write(s, asio::buffer(hello), kTuple);
  std::array<std::uint8_t, 2> method{};
  auto [e2, n2] = co_await asio::async_read(s, asio::buffer(method), kTuple);
  if (e1 || e2 || method[1] != 0) co_return std::nullopt;
  // make_address_v4 requires a dotted IPv4 target host and throws on anything else.
  auto ip = asio::ip::make_address_v4(o.target.host).to_bytes();
  // CONNECT: version 5, command 1, reserved 0, address type 1, four address bytes, then the port
  // high byte first, so port 8080 is sent as 0x1f, 0x90.
  std::array<std::uint8_t, 10> req{5, 1, 0, 1, ip[0], ip[1], ip[2], ip[3],
                                   static_cast<std::uint8_t>(o.target.port >> 8),
                                   static_cast<std::uint8_t>(o.target.port & 0xff)};
  auto [e3, n3] = co_await asio::async_write(s, asio::buffer(req), kTuple);
  // Exactly 10 bytes are read, the size of a reply with an IPv4 bound address; reply[1] is the
  // status, and 0 means success.
  std::array<std::uint8_t, 10> reply{};
  auto [e4, n4] = co_await asio::async_read(s, asio::buffer(reply), kTuple);
  if (e3 || e4 || reply[1] != 0) co_return std::nullopt;
  co_return std::move(s);
}

// --- targets -------------------------------------------------------------------

asio::awaitable<void> ServeOne(tcp::socket s, std::string mode) {
  // The http mode sends the reply, half-closes its sending side, then reads until the client
  // closes, so the client is the one that ends the connection.
  if (mode == "http") {
    asio::streambuf in;
    auto [ec, n] = co_await asio::async_read_until(s, in, "\r\n\r\n", kTuple);
    if (!ec) co_await asio::async_write(s, asio::buffer(kResponse), kTuple);
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 512> drain;
    for (;;) {
      auto [e, m] = co_await s.async_read_some(asio::buffer(drain), kTuple);
      if (e) break;
    }
  } else if (mode == "echo") {
    // Echoes back exactly the bytes each read returned, until a read (including EOF) or a write
    // fails.
    std::array<char, 16384> buf;
    for (;;) {
      auto [e, m] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (e) break;
      auto [we, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), m), kTuple);
      if (we) break;
    }
  } else {  // idle: hold until the peer leaves
    std::array<char, 512> buf;
    for (;;) {
      auto [e, m] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (e) break;
    }
  }
}

asio::awaitable<void> Accept(tcp::acceptor& a, std::vector<std::unique_ptr<asio::io_context>>& workers,
                             std::string mode) {
  // Accepts round-robin over the workers; each socket is created on the chosen worker's context,
  // so its session runs on that worker's thread. Failed accepts are skipped and the loop
  // continues.
  std::size_t next = 0;
  for (;;) {
    auto& io = *workers[next++ % workers.size()];
    auto [ec, s] = co_await a.async_accept(io, kTuple);
    if (ec) continue;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(io, ServeOne(std::move(s), mode), asio::detached);
  }
}

int Serve(const std::string& mode, std::uint16_t port) {
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (unsigned i = 0; i < n; ++i) {
    workers.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*workers.back()));
  }
  asio::io_context main_io;
  tcp::acceptor a(main_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  a.listen(65535);
  asio::co_spawn(main_io, Accept(a, workers, mode), asio::detached);
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
  // Printed once the workers are running and flushed, so a script reading a piped stdout sees the
  // line immediately.
  std::printf("serving %s on %d\n", mode.c_str(), port);
  std::fflush(stdout);
  main_io.run();
  return 0;
}

// --- clients -------------------------------------------------------------------

asio::awaitable<void> RateWorker(Options o, std::chrono::steady_clock::time_point until, std::atomic<long>* done,
                                 std::atomic<long>* failed) {
  // The deadline is checked only before each connection, so a connection already open is allowed
  // to finish after it.
  while (std::chrono::steady_clock::now() < until) {
    auto s = co_await Open(o);
    if (!s) {
      ++*failed;
      continue;
    }
    // One request per connection, then read until EOF or an error, because the server closes after
    // replying.
    auto [we, wn] = co_await asio::async_write(*s, asio::buffer(kRequest), kTuple);
    std::string got;
    std::array<char, 512> buf;
    for (;;) {
      auto [e, m] = co_await s->async_read_some(asio::buffer(buf), kTuple);
      if (e) break;
      got.append(buf.data(), m);
    }
    // Success needs only a clean write and enough bytes; the content is not compared.
    if (!we && got.size() >= kResponse.size()) {
      ++*done;
    } else {
      ++*failed;
    }
  }
}

// Runs the workers with no work guards, so each context's run() returns once all its workers pass
// the deadline. The rate is successes over wall time from thread start, and the exit code is 1
// when failures outnumber successes.
int Rate(const Options& o) {
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<long> done{0}, failed{0};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (unsigned i = 0; i < n; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  for (int i = 0; i < o.concurrency; ++i) {
    // Round-robin placement: 64 workers on 8 contexts puts 8 on each.
    asio::co_spawn(*ios[i % n], RateWorker(o, until, &done, &failed), asio::detached);
  }
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("rate %.0f conn/s (%ld done, %ld failed, %d at once, %.1f s)\n", done / secs, done.load(),
              failed.load(), o.concurrency, secs);
  return failed > done ? 1 : 0;
}

// Connections are opened one after another; the first failure stops the loop, and the count
// actually held is printed either way.
asio::awaitable<void> HoldAll(Options o, std::vector<tcp::socket>* held) {
  for (int i = 0; i < o.count; ++i) {
    auto s = co_await Open(o);
    if (!s) {
      std::fprintf(stderr, "hold: connection %d failed\n", i);
      break;
    }
    held->push_back(std::move(*s));
  }
  std::printf("held %zu\n", held->size());
  std::fflush(stdout);
}

// run() returns once HoldAll finishes, but the sockets in held stay open with no further I/O until
// getline returns. The exit code is 0 only when all count connections were made.
int Hold(const Options& o) {
  asio::io_context io;
  std::vector<tcp::socket> held;
  asio::co_spawn(io, HoldAll(o, &held), asio::detached);
  io.run();
  // Keep them open until stdin closes or a signal arrives.
  std::string line;
  std::getline(std::cin, line);
  return held.size() == static_cast<std::size_t>(o.count) ? 0 : 1;
}

// Sends and reads back 64-byte messages; the first 100 round trips are a warm-up and are not
// recorded. Each timing covers one full write and one full 64-byte read.
asio::awaitable<int> PingPongTask(Options o) {
  auto s = co_await Open(o);
  if (!s) co_return 1;
  std::string msg(64, 'p');
  std::string back(64, 0);
  std::vector<double> us;
  us.reserve(o.count);
  for (int i = 0; i < o.count + 100; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto [we, wn] = co_await asio::async_write(*s, asio::buffer(msg), kTuple);
    auto [re, rn] = co_await asio::async_read(*s, asio::buffer(back), kTuple);
    if (we || re) co_return 1;
    if (i >= 100) us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // Percentiles are read from the sorted samples: with count 1000 the median is us[500] and p99 is
  // us[990].
  std::printf("pingpong median %.1f us p99 %.1f us (%d round trips)\n", us[us.size() / 2], us[us.size() * 99 / 100],
              o.count);
  co_return 0;
}

int PingPong(const Options& o) {
  asio::io_context io;
  int rc = 1;
  // The completion handler stores the task's return value as the process exit code; it stays 1
  // unless the handler runs.
  asio::co_spawn(io, PingPongTask(o), [&](std::exception_ptr, int r) { rc = r; });
  io.run();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: loadgen serve|rate|hold|pingpong ...\n");
    return 2;
  }
  const std::string cmd = argv[1];
  // serve takes exactly a mode and a port; any other argument count falls through to the option
  // parser.
  if (cmd == "serve" && argc == 4) return Serve(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])));
  Options o;
  // Arguments are read as key/value pairs. Unknown keys are ignored and a trailing key without a
  // value is dropped. A bad --target keeps the default empty host and port 0, while a bad --socks
  // clears the proxy, so connections go direct.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--socks") {
      o.socks = ParseEndpoint(v);
    } else if (k == "--target") {
      if (auto e = ParseEndpoint(v)) o.target = *e;
    } else if (k == "--concurrency") {
      o.concurrency = std::atoi(v.c_str());
    } else if (k == "--seconds") {
      o.seconds = std::atoi(v.c_str());
    } else if (k == "--count") {
      o.count = std::atoi(v.c_str());
    }
  }
  if (cmd == "rate") return Rate(o);
  if (cmd == "hold") return Hold(o);
  if (cmd == "pingpong") return PingPong(o);
  std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
  return 2;
}
