// Peers and stand-ins for the outbound tests: a DNS client answering from a
// table, a dialer that records what it was asked to reach, TCP and UDP
// servers on 127.0.0.1, and the inbound end of a session's two pipes. Every
// test runs its whole scenario as coroutines on one io_context.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/context/scope.h"
#include "common/net/system.h"
#include "common/session/session.h"
#include "features/dns/dns.h"
#include "proxy/proxy.h"
#include "routing/fakes.h"
#include "transport/internet/internet.h"
#include "transport/internet/stat.h"
#include "transport/pipe/pipe.h"

namespace ze::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
inline constexpr auto kTestTuple = asio::as_tuple(asio::use_awaitable);
// Long enough that only a fault makes a wait run out.
inline constexpr auto kWaitLimit = std::chrono::seconds(10);

// Answers from a table by family; records every question.
class TableDns final : public dns::Client {
 public:
  struct Entry {
    std::vector<std::string> v4;
    std::vector<std::string> v6;
  };
  std::map<std::string, Entry> table;
  std::vector<std::pair<std::string, dns::IPOption>> asked;

  Status Start() override { return {}; }
  Status Close() override { return {}; }
  asio::awaitable<Result<dns::LookupResult>> LookupIP(std::string domain, dns::IPOption option) override {
    asked.emplace_back(domain, option);
    auto it = table.find(domain);
    if (it == table.end()) co_return Fail(Error::Plain("no such host"));
    dns::LookupResult r;
    if (option.IPv4Enable) {
      for (const auto& a : it->second.v4) r.ips.push_back(asio::ip::make_address(a));
    }
    if (option.IPv6Enable) {
      for (const auto& a : it->second.v6) r.ips.push_back(asio::ip::make_address(a));
    }
    co_return r;
  }
};

// Dials through the engine's transports, after recording the destination.
// `hosts` stands for the system's own resolution of domains that reach the
// dialer unresolved; `failures` are returned, in order, before any real
// dial; with counters the connection is wrapped for statistics.
class TestDialer final : public internet::Dialer {
 public:
  std::vector<net::Destination> dialed;
  std::map<std::string, std::string> hosts;
  std::vector<Error> failures;
  std::shared_ptr<FakeCounter> read_counter;
  std::shared_ptr<FakeCounter> write_counter;

  asio::awaitable<Result<std::shared_ptr<net::Connection>>> Dial(Context ctx, net::Destination dest) override {
    dialed.push_back(dest);
    if (!failures.empty()) {
      Error e = failures.front();
      failures.erase(failures.begin());
      co_return Fail(std::move(e));
    }
    if (dest.address.IsDomain()) {
      auto it = hosts.find(dest.address.Domain());
      if (it == hosts.end()) co_return Fail(Error::Plain("unknown host " + dest.address.Domain()));
      dest.address = net::ParseAddress(it->second);
    }
    auto conn = co_await internet::Dial(std::move(ctx), std::move(dest), nullptr);
    if (!conn) co_return conn;
    if (read_counter || write_counter) {
      co_return internet::stat::NewCounterConnection(std::move(*conn), read_counter, write_counter);
    }
    co_return conn;
  }
};

inline asio::awaitable<void> SleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTestTuple);
}

// Accepts one connection on 127.0.0.1 and echoes what it reads. When the
// client ends its side, `farewell` is sent before the server closes, so a
// client sees it only if its end of input reached the server.
class TcpEcho {
 public:
  explicit TcpEcho(asio::io_context& io, const char* ip = "127.0.0.1") : acceptor_(io) {
    tcp::endpoint ep(asio::ip::make_address(ip), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    local_ = acceptor_.local_endpoint();
  }
  std::uint16_t port() const { return local_.port(); }
  net::Destination dest() const {
    return net::TCPDestination(net::AddressFromAsio(local_.address()), net::Port(port()));
  }

  std::string received;
  bool saw_eof = false;
  int accepted = 0;
  std::string farewell;
  // How many reads delivered data: a lower bound on the writes the peer made.
  int reads = 0;

  asio::awaitable<void> Serve() {
    auto [aec, sock] = co_await acceptor_.async_accept(kTestTuple);
    if (aec) co_return;
    ++accepted;
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTestTuple);
      if (n > 0) {
        ++reads;
        received.append(buf, n);
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(buf, n), kTestTuple);
        if (wec) break;
      }
      if (ec) {
        saw_eof = ec == asio::error::eof;
        break;
      }
    }
    if (saw_eof && !farewell.empty()) co_await asio::async_write(sock, asio::buffer(farewell), kTestTuple);
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  void Close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  tcp::acceptor acceptor_;
  tcp::endpoint local_;
};

// Records every datagram and sends each back to its sender.
class UdpEcho {
 public:
  explicit UdpEcho(asio::io_context& io, const char* ip = "127.0.0.1")
      : socket_(io, udp::endpoint(asio::ip::make_address(ip), 0)), port_(socket_.local_endpoint().port()) {}
  std::uint16_t port() const { return port_; }

  std::vector<std::string> received;

  asio::awaitable<void> Serve() {
    char buf[65536];
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, kTestTuple);
      if (ec) co_return;
      received.emplace_back(buf, n);
      co_await socket_.async_send_to(asio::buffer(buf, n), from, kTestTuple);
    }
  }
  void Close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  udp::socket socket_;
  std::uint16_t port_;
};

// One session as an outbound sees it, and the inbound end of its pipes.
struct TestSession {
  Context ctx;
  std::shared_ptr<CancelScope> scope;
  std::shared_ptr<session::Outbound> outbound;
  buf::Link link;
  std::shared_ptr<pipe::Writer> uplink;
  std::shared_ptr<pipe::Reader> downlink;
  // Shared with the protocol's task, which may end after the scenario.
  std::shared_ptr<std::optional<Status>> result = std::make_shared<std::optional<Status>>();

  explicit TestSession(net::Destination target, net::Destination original = {},
                       net::Destination source = net::TCPDestination(net::ParseAddress("192.0.2.7"), net::Port(4321))) {
    auto [c, s] = Context().WithCancel();
    scope = s;
    outbound = std::make_shared<session::Outbound>();
    outbound->target = std::move(target);
    outbound->original_target = std::move(original);
    auto inbound = std::make_shared<session::Inbound>();
    inbound->source = std::move(source);
    ctx = session::ContextWithInbound(c, inbound);
    ctx = session::ContextWithOutbounds(ctx, {outbound});
    auto [up_r, up_w] = pipe::New();
    auto [down_r, down_w] = pipe::New();
    link = {up_r, down_w};
    uplink = up_w;
    downlink = down_r;
  }

  // Runs the protocol in a task of its own; `result` is set when it ends.
  // A failure ends the link, as the outbound handler does.
  void Start(asio::io_context& io, std::shared_ptr<proxy::Outbound> protocol, std::shared_ptr<internet::Dialer> dialer) {
    asio::co_spawn(io, protocol->Process(ctx, link, std::move(dialer)),
                   [out = result, link = link](std::exception_ptr e, Status st) {
                     if (e) st = Fail(Error::Plain("exception"));
                     if (!st) {
                       link.writer->Interrupt();
                       link.reader->Interrupt();
                     }
                     *out = std::move(st);
                   });
  }

  asio::awaitable<Status> Send(std::string text) {
    buf::MultiBuffer mb = buf::FromString(text);
    co_return co_await uplink->WriteMultiBuffer(std::move(mb));
  }
  asio::awaitable<Status> SendTo(std::string text, net::Destination to) {
    buf::MultiBuffer mb = buf::FromString(text);
    mb.front().SetUDP(to);
    co_return co_await uplink->WriteMultiBuffer(std::move(mb));
  }

  // Reads until `want` bytes arrived or the stream ended.
  asio::awaitable<std::string> Receive(std::size_t want, bool* ended = nullptr) {
    std::string out;
    while (out.size() < want) {
      auto r = co_await downlink->ReadMultiBufferTimeout(kWaitLimit);
      out += r.mb.String();
      if (r.err) {
        if (ended) *ended = errors::IsEOF(*r.err);
        break;
      }
    }
    co_return out;
  }

  // One datagram and the source it was labelled with ("" for none).
  asio::awaitable<std::pair<std::string, std::string>> ReceiveDatagram() {
    auto r = co_await downlink->ReadMultiBufferTimeout(kWaitLimit);
    if (r.mb.empty()) co_return std::pair<std::string, std::string>{"", "nothing: " + (r.err ? r.err->String() : "")};
    const net::Destination* from = r.mb.front().UDP();
    co_return std::pair<std::string, std::string>{r.mb.front().String(), from ? from->String() : ""};
  }

  asio::awaitable<void> WaitResult() {
    auto end = std::chrono::steady_clock::now() + kWaitLimit;
    while (!*result && std::chrono::steady_clock::now() < end) co_await SleepFor(std::chrono::milliseconds(2));
  }
};

}  // namespace ze::testing
