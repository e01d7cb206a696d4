// The HTTP proxy's test bench: the inbound served on a real listener on
// 127.0.0.1 with a dispatcher that sends every request through the direct
// outbound, a scripted origin server, blocking socket helpers for the test
// thread, and a real upstream proxy (tinyproxy) started per test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <future>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/context/scope.h"
#include "common/log/log.h"
#include "common/net/system.h"
#include "common/session/session.h"
#include "features/policy/policy.h"
#include "features/routing/dispatcher.h"
#include "freedom/env.h"
#include "proxy/freedom/freedom.h"
#include "proxy/http/server.h"
#include "support/client_socket.h"
#include "support/direct_dispatcher.h"
#include "support/temp_dir.h"
#include "tcp/support.h"
#include "transport/internet/socket_connection.h"
#include "transport/pipe/pipe.h"

namespace ze::testing {

// The default policies with another handshake time.
class HandshakePolicy final : public policy::Manager {
 public:
  explicit HandshakePolicy(std::chrono::seconds handshake) : handshake_(handshake) {}
  policy::Session ForLevel(std::uint32_t) override {
    // Every level gets the default session policy with only the handshake timeout replaced, so a
    // bench can make a stalled client time out after the number of seconds it chose.
    auto s = policy::SessionDefault();
    s.Timeouts.Handshake = handshake_;
    return s;
  }
  // System policy is left at its defaults, and Start and Close succeed without doing anything.
  policy::System ForSystem() override { return {}; }
  Status Start() override { return {}; }
  Status Close() override { return {}; }

 private:
  std::chrono::seconds handshake_;
};

// One io_context on a thread of its own for everything asynchronous, so
// that the test thread can run curl and blocking sockets.
class Loop {
 public:
  // Members are built in declaration order: io first, then the guard, then the thread. The guard
  // keeps io.run from returning while no work is queued.
  Loop() : guard_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
  // Releasing the guard and stopping the context makes run return even with handlers still queued,
  // so join does not block.
  ~Loop() {
    guard_.reset();
    io.stop();
    thread_.join();
  }
  template <class T>
  std::optional<T> Run(asio::awaitable<T> task) {
    return RunOn(io.get_executor(), std::move(task));
  }
  // Runs fn on the loop's thread and waits for it.
  void Sync(std::function<void()> fn) {
    // fn and done are captured by reference, which holds because the caller blocks on the future
    // until the handler has finished. Calling Sync from the loop's own thread would wait forever,
    // since the posted handler could never run.
    std::promise<void> done;
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The HTTP inbound on a listener, each connection served as an inbound
// handler's worker would: session records, then Process, then close.
class InboundBench {
 public:
  // Binding to port 0 lets the system pick a free port, which is read back into port before the
  // accept coroutine starts. The server's policy uses the given handshake timeout.
  // first_byte_read_ahead routes each connection through ProcessWithFirstbyte instead of Process.
  InboundBench(Loop& loop, ::zirn::proxy::http::ServerConfig config, std::chrono::seconds handshake = std::chrono::seconds(60),
               bool first_byte_read_ahead = false)
      : dispatcher(std::make_shared<DirectDispatcher>()),
        server(std::make_shared<proxy::http::Server>(std::move(config),
                                                     std::make_shared<HandshakePolicy>(handshake))),
        loop_(loop),
        acceptor_(loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        first_byte_(first_byte_read_ahead) {
    port = acceptor_.local_endpoint().port();
    // The coroutine gets copies of the shared pointers and only a raw pointer to the acceptor. The
    // destructor closes that acceptor and then waits for accept_done.
    asio::co_spawn(loop.io, Accept(server, dispatcher, state_, &acceptor_, first_byte_), asio::detached);
  }
  ~InboundBench() {
    // The acceptor is closed on the loop thread, because asio objects must not be used from two
    // threads at once. Closing cancels the pending accept, which ends Accept with an error.
    loop_.Sync([this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    // The accept loop ends with the acceptor and touches nothing of this
    // object after; connections still served hold the shared state.
    for (int i = 0; i < 1000 && !state_->accept_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(port); }

  // The results of the connections that ended, as error texts ("" for
  // success) with their severities.
  struct Ended {
    std::string error;
    Severity severity = Severity::Unknown;
  };
  // Returns a copy taken under the mutex, because connections ending on the loop thread append to
  // the list concurrently.
  std::vector<Ended> ended() {
    std::lock_guard lk(state_->mu);
    return state_->ended;
  }
  // Waits until `n` connections have ended.
  bool WaitEnded(std::size_t n) {
    // Polls every 10 ms for at most 1000 rounds, about ten seconds. Returns false if fewer than n
    // connections have ended by then.
    for (int i = 0; i < 1000; ++i) {
      if (ended().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int accepted() const { return state_->accepted; }

  std::uint16_t port = 0;
  std::shared_ptr<DirectDispatcher> dispatcher;
  std::shared_ptr<proxy::http::Server> server;

 private:
  // Shared by the bench and every coroutine it spawned, so it outlives the bench while connections
  // are still being served. The counters are atomic so the test thread can read them; the ended
  // list is guarded by mu.
  struct State {
    std::atomic<int> accepted{0};
    std::atomic<bool> accept_done{false};
    std::mutex mu;
    std::vector<Ended> ended;
  };

  // Accepts until the acceptor reports an error, as it does once the destructor closes it. Each
  // connection runs in its own detached coroutine on the socket's executor, so a slow connection
  // does not hold up the next accept.
  static asio::awaitable<void> Accept(std::shared_ptr<proxy::http::Server> server,
                                      std::shared_ptr<DirectDispatcher> dispatcher, std::shared_ptr<State> state,
                                      tcp::acceptor* acceptor, bool first_byte) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(kTestTuple);
      if (ec) break;
      ++state->accepted;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, Serve(server, dispatcher, state, std::move(sock), first_byte), asio::detached);
    }
    state->accept_done = true;
  }

  static asio::awaitable<void> Serve(std::shared_ptr<proxy::http::Server> server,
                                     std::shared_ptr<DirectDispatcher> dispatcher, std::shared_ptr<State> state,
                                     tcp::socket sock, bool first_byte) {
    // Builds the context an inbound worker would: a cancellable scope, an Inbound record with
    // source and local addresses when the connection reports them, one empty Outbound and an empty
    // Content.
    auto conn = internet::NewTcpConnection(std::move(sock));
    auto [ctx, scope] = Context().WithCancel();
    auto in = std::make_shared<session::Inbound>();
    if (auto ep = conn->RemoteEndpoint()) in->source = net::DestinationFromAddr(*ep);
    if (auto ep = conn->LocalEndpoint()) in->local = net::DestinationFromAddr(*ep);
    ctx = session::ContextWithInbound(ctx, in);
    ctx = session::ContextWithOutbounds(ctx, {std::make_shared<session::Outbound>()});
    ctx = session::ContextWithContent(ctx, std::make_shared<session::Content>());
    Status st;
    if (first_byte) {
      // As the mixed SOCKS port does: one byte read to tell the protocol.
      char c = 0;
      auto [ec, n] = co_await asio::async_read(*conn, asio::buffer(&c, 1), kTestTuple);
      // A failed or short read is still recorded as an ended connection with an error, so
      // WaitEnded counts it.
      if (ec || n != 1) {
        st = Fail(Error::Plain("no first byte"));
      } else {
        // The byte already consumed is handed on as a one-character string, so the server can
        // parse it as the start of the request.
        st = co_await server->ProcessWithFirstbyte(ctx, net::Network::TCP, conn, dispatcher, std::string(1, c));
      }
    } else {
      st = co_await server->Process(ctx, net::Network::TCP, conn, dispatcher);
    }
    // The scope is cancelled and the connection closed before the result is recorded. A test that
    // has seen WaitEnded succeed therefore finds that connection already closed.
    scope->Cancel();
    (void)conn->Close();
    std::lock_guard lk(state->mu);
    // Success is stored as an empty error text with Unknown severity. Failures keep their text and
    // severity for tests to match against.
    state->ended.push_back(st ? Ended{} : Ended{st.error().String(), st.error().severity()});
  }

  Loop& loop_;
  tcp::acceptor acceptor_;
  bool first_byte_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An origin server answering by request path; it records each request as
// it arrived (head and body).
class Origin {
 public:
  // What the origin sends for a path, given the request text.
  using Answer = std::function<std::string(const std::string& request)>;

  explicit Origin(Loop& loop)
      : loop_(loop), acceptor_(loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor_.local_endpoint().port();
    asio::co_spawn(loop.io, Accept(state_, &acceptor_), asio::detached);
  }
  ~Origin() {
    loop_.Sync([this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    for (int i = 0; i < 1000 && !state_->accept_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port); }

  // Registers or replaces the answer for a path. Requests are matched by path without the query
  // string, and paths with no answer get an empty 404.
  void On(const std::string& path, Answer answer) {
    std::lock_guard lk(state_->mu);
    state_->answers[path] = std::move(answer);
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(state_->mu);
    return state_->requests;
  }

  std::uint16_t port = 0;

 private:
  struct State {
    std::atomic<bool> accept_done{false};
    std::mutex mu;
    std::map<std::string, Answer> answers;
    std::vector<std::string> requests;
  };

  // Lowercases the head and searches for the header after a line break, so the request line itself
  // is never matched. The number starts 17 characters later, the length of the searched text, and
  // strtoul skips the space after the colon. A head without the header gives 0.
  static std::size_t BodyLength(const std::string& head) {
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto p = lower.find("\r\ncontent-length:");
    if (p == std::string::npos) return 0;
    return static_cast<std::size_t>(std::strtoul(lower.c_str() + p + 17, nullptr, 10));
  }
  // Matches only "transfer-encoding: chunked" with a single space after the colon, in any letter
  // case.
  static bool Chunked(const std::string& head) {
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
  }

  static asio::awaitable<void> Accept(std::shared_ptr<State> state, tcp::acceptor* acceptor) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(kTestTuple);
      if (ec) break;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, Serve(state, std::move(sock)), asio::detached);
    }
    state->accept_done = true;
  }

  static asio::awaitable<void> Serve(std::shared_ptr<State> state, tcp::socket sock) {
    std::string data;
    char buf[4096];
    // One request per connection: the proxy asks for "Connection: close".
    std::size_t head_end = std::string::npos;
    bool complete = false;
    // Reads until the whole request has arrived. A chunked body ends at its terminating
    // zero-length chunk; the second test looks for that chunk right at the start of the body. Any
    // other body ends at head plus Content-Length bytes: a 100-byte head with Content-Length 20 is
    // complete at 120 bytes.
    while (!complete) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTestTuple);
      data.append(buf, n);
      if (head_end == std::string::npos) head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = data.substr(0, head_end + 4);
        if (Chunked(head)) {
          complete = data.find("\r\n0\r\n\r\n", head_end) != std::string::npos ||
                     data.compare(head_end + 4, 5, "0\r\n\r\n") == 0;
        } else {
          complete = data.size() >= head.size() + BodyLength(head);
        }
      }
      // The error is checked only after appending, so bytes delivered together with end of file
      // are kept. A connection closed early leaves the loop with whatever had arrived.
      if (ec) break;
    }
    std::string path;
    // The path is the text between the first two spaces, with any query removed: "GET /a?x=1
    // HTTP/1.1" gives "/a".
    if (auto sp = data.find(' '); sp != std::string::npos) path = data.substr(sp + 1, data.find(' ', sp + 1) - sp - 1);
    if (auto q = path.find('?'); q != std::string::npos) path = path.substr(0, q);
    Answer answer;
    {
      std::lock_guard lk(state->mu);
      // Every request is recorded, matched or not. The answer is copied out so that it runs
      // outside the lock.
      state->requests.push_back(data);
      auto it = state->answers.find(path);
      if (it != state->answers.end()) answer = it->second;
    }
    std::string reply = answer ? answer(data) : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(reply), kTestTuple);
    boost::system::error_code ignored;
    // Shutting down both directions after the reply ends the exchange, one request per connection.
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  Loop& loop_;
  tcp::acceptor acceptor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Echoes every connection's bytes back, for as many connections as come.
class EchoServer {
 public:
  explicit EchoServer(Loop& loop)
      : loop_(loop), acceptor_(loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor_.local_endpoint().port();
    asio::co_spawn(loop.io, Accept(done_, &acceptor_), asio::detached);
  }
  ~EchoServer() {
    loop_.Sync([this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    for (int i = 0; i < 1000 && !*done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  net::Destination dest() const {
    return net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(port));
  }
  std::uint16_t port = 0;

 private:
  static asio::awaitable<void> Accept(std::shared_ptr<std::atomic<bool>> done, tcp::acceptor* acceptor) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(kTestTuple);
      if (ec) break;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, Echo(std::move(sock)), asio::detached);
    }
    *done = true;
  }
  // Each chunk is written back before the next read. Bytes that arrive together with an error are
  // still echoed before the loop ends.
  static asio::awaitable<void> Echo(tcp::socket sock) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTestTuple);
      if (n > 0) co_await asio::async_write(sock, asio::buffer(buf, n), kTestTuple);
      if (ec) break;
    }
  }
  Loop& loop_;
  tcp::acceptor acceptor_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

// A stand-in upstream HTTP proxy: records each CONNECT head and what came
// behind it, answers with `reply` (which may carry the target's greeting),
// then echoes.
class UpstreamProxy {
 public:
  // `farewell` is sent once the client's end of input arrives, before the
  // connection closes.
  explicit UpstreamProxy(Loop& loop, std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n",
                         std::string farewell = "")
      : loop_(loop), acceptor_(loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor_.local_endpoint().port();
    state_->reply = std::move(reply);
    state_->farewell = std::move(farewell);
    asio::co_spawn(loop.io, Accept(state_, &acceptor_), asio::detached);
  }
  ~UpstreamProxy() {
    loop_.Sync([this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    for (int i = 0; i < 1000 && !state_->done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  net::Destination dest() const {
    return net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(port));
  }
  // The heads received, and the bytes each connection carried behind its
  // head before anything was sent back but the reply.
  std::vector<std::string> heads() {
    std::lock_guard lk(state_->mu);
    return state_->heads;
  }
  std::vector<std::string> behind() {
    std::lock_guard lk(state_->mu);
    return state_->behind;
  }
  std::uint16_t port = 0;

 private:
  struct State {
    std::string reply;
    std::string farewell;
    std::atomic<bool> done{false};
    std::mutex mu;
    std::vector<std::string> heads;
    std::vector<std::string> behind;
  };
  static asio::awaitable<void> Accept(std::shared_ptr<State> state, tcp::acceptor* acceptor) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(kTestTuple);
      if (ec) break;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, Serve(state, std::move(sock)), asio::detached);
    }
    state->done = true;
  }
  // Reads until the end of the request head and keeps whatever followed it as the first bytes
  // behind that head. Then it sends the configured reply. Only a reply starting with a 200 status
  // goes on to echo; any other reply ends the connection.
  static asio::awaitable<void> Serve(std::shared_ptr<State> state, tcp::socket sock) {
    std::string data;
    char buf[4096];
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTestTuple);
      data.append(buf, n);
      end = data.find("\r\n\r\n");
      // An error before the head is complete drops the connection without recording anything.
      if (ec) co_return;
    }
    const std::string head = data.substr(0, end + 4);
    std::string rest = data.substr(end + 4);
    std::size_t slot = 0;
    {
      std::lock_guard lk(state->mu);
      state->heads.push_back(head);
      state->behind.push_back(rest);
      // The slot index is kept so that later bytes append to this connection's entry while other
      // connections add entries of their own.
      slot = state->behind.size() - 1;
    }
    co_await asio::async_write(sock, asio::buffer(state->reply), kTestTuple);
    if (!state->reply.starts_with("HTTP/1.1 200")) co_return;
    // Bytes that arrived with the head are echoed first, so the client gets its early data back in
    // order.
    if (!rest.empty()) co_await asio::async_write(sock, asio::buffer(rest), kTestTuple);
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTestTuple);
      if (n > 0) {
        {
          std::lock_guard lk(state->mu);
          state->behind[slot].append(buf, n);
        }
        co_await asio::async_write(sock, asio::buffer(buf, n), kTestTuple);
      }
      if (ec) {
        // The farewell is sent only on a clean end of input, not on other errors.
        if (ec == asio::error::eof && !state->farewell.empty()) {
          co_await asio::async_write(sock, asio::buffer(state->farewell), kTestTuple);
        }
        break;
      }
    }
  }
  Loop& loop_;
  tcp::acceptor acceptor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// tinyproxy on a free port, with Basic authentication when a user is
// given; stopped with the object.
class Tinyproxy {
 public:
  // Only that fixed path is checked for an executable; the search path is not consulted.
  static bool Available() { return ::access("/usr/bin/tinyproxy", X_OK) == 0; }

  // Writes a configuration into a temporary directory with the chosen port, loopback-only access
  // and, when user is not empty, Basic authentication. It then forks and runs the program with -d
  // so it stays in the foreground, which makes the child pid the proxy process that the destructor
  // waits on.
  Tinyproxy(const std::string& user, const std::string& pass) : port(FreePort()) {
    const std::string conf = dir_.File("tinyproxy.conf");
    FILE* f = std::fopen(conf.c_str(), "w");
    std::fprintf(f,
                 "Port %u\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Critical\n"
                 "DisableViaHeader Yes\n",
                 port);
    if (!user.empty()) std::fprintf(f, "BasicAuth %s %s\n", user.c_str(), pass.c_str());
    std::fclose(f);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child's stdout and stderr go to /dev/null. If exec fails, _exit(127) ends the child
      // without running the parent's exit handlers or flushing its copied stdio buffers.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Probes up to 500 times at 10 ms intervals, about five seconds, until a connection to the
    // port succeeds. ready stays false if none does, and callers check it.
    for (int i = 0; i < 500; ++i) {
      LoopbackClient probe(port);
      if (probe.connected()) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Sends SIGTERM and then blocks in waitpid, so the process is reaped before the temporary
  // directory member is destroyed.
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  std::uint16_t port;
  bool ready = false;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace ze::testing
