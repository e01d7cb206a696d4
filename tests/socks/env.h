// Peers for the SOCKS tests: a SOCKS inbound served by a real inbound
// handler on 127.0.0.1, a dispatcher that hands every request to the
// direct outbound, blocking origin servers on threads, and helpers that
// run curl and Python as clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/proxyman/inbound/handler.h"
#include "common/serial/typed_message.h"
#include "common/session/session.h"
#include "common/task/spawn.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"
#include "proxy/freedom/freedom.h"
#include "proxy/socks/socks.h"
#include "proxyman/env.h"
#include "support/client_socket.h"
#include "support/direct_dispatcher.h"
#include "support/temp_dir.h"
#include "tcp/support.h"
#include "transport/internet/internet.h"
#include "transport/pipe/pipe.h"

namespace ze::testing {

namespace pbs = ::zirn::proxy::socks;

// A policy manager that returns one fixed session for every level and records each level it is
// asked for, so tests can see which user levels the server used. Start, Close and ForSystem do
// nothing.
class SocksPolicy final : public policy::Manager {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  policy::Session ForLevel(std::uint32_t level) override {
    // ForLevel can run on server threads while a test reads levels, so the vector is appended
    // under mu.
    std::lock_guard lk(mu);
    levels.push_back(level);
    return session;
  }
  policy::System ForSystem() override { return {}; }

  std::mutex mu;
  // ForLevel returns this session for every call. SocksInbound overwrites it before the instance
  // exists, so it is fixed before any connection arrives.
  policy::Session session = policy::SessionDefault();
  std::vector<std::uint32_t> levels;
};

// A SOCKS inbound handler listening on 127.0.0.1 (TCP, and UDP when the
// settings enable it) inside an instance of its own.
class SocksInbound {
 public:
  // Builds the policy and dispatcher, queues them as the instance's features, creates the
  // instance, then starts a handler on a free loopback port. On failure, handler stays null and
  // ok() is false. error holds the cause, except when instance creation fails, where error stays
  // empty.
  explicit SocksInbound(const pbs::ServerConfig& config, policy::Session session = policy::SessionDefault(),
                        std::map<std::string, std::string> hosts = {{"origin.test", "127.0.0.1"}}) {
    policy = std::make_shared<SocksPolicy>();
    policy->session = session;
    dispatcher = std::make_shared<DirectDispatcher>(policy, std::move(hosts));
    // The policy and dispatcher must be queued before the instance is created, so that the
    // instance picks them up as its features.
    RegisterQueuedFeatureCreator();
    auto& q = QueuedFeatures();
    q = {policy, dispatcher};
    ::zirn::core::Config c;
    // Adds one app entry per queued feature, so the number of app entries equals the queue size.
    // Each entry is an empty Duration typed message.
    for (std::size_t i = 0; i < q.size(); ++i) *c.add_app() = serial::ToTypedMessage(google::protobuf::Duration());
    auto inst = core::Instance::NewWithContext(Context(), c);
    // If instance creation fails, the constructor stops before any handler exists.
    if (!inst) return;
    instance = *inst;

    // A port from FreePort can be taken by another process before Start binds it. So a failed
    // Start is retried with a new port, up to five times. A failed NewHandler returns at once,
    // because a new port would not change its outcome.
    for (int attempt = 0; attempt < 5 && !handler; ++attempt) {
      port = FreePort();
      ::zirn::app::proxyman::ReceiverConfig r;
      auto* range = r.mutable_port_list()->add_range();
      range->set_from(port);
      range->set_to(port);
      // The listen address is the same loopback address that address() reports, given as raw bytes
      // as the ip field expects.
      r.mutable_listen()->set_ip(std::string("\x7f\x00\x00\x01", 4));
      ::zirn::core::InboundHandlerConfig hc;
      hc.set_tag("socks-in");
      *hc.mutable_receiver_settings() = serial::ToTypedMessage(r);
      *hc.mutable_proxy_settings() = serial::ToTypedMessage(config);
      auto h = app::inbound::NewHandler(core::ToContext(instance->context(), instance), hc);
      if (!h) {
        error = h.error().String();
        return;
      }
      if (auto st = (*h)->Start(); !st) {
        error = st.error().String();
        continue;
      }
      // The cast gives null for any other handler kind, and ok() then reports failure.
      handler = std::dynamic_pointer_cast<app::inbound::AlwaysOnInboundHandler>(*h);
    }
  }
  ~SocksInbound() {
    // Only a handler that started is closed. The instance is released later, when the members are
    // destroyed.
    if (handler) (void)handler->Close();
  }

  bool ok() const { return handler != nullptr; }
  std::shared_ptr<socks::Server> server() const {
    // Exposes the inbound as socks::Server so tests can reach udp_filter. It is valid only when
    // ok() is true, because handler is dereferenced without a check.
    return std::dynamic_pointer_cast<socks::Server>(handler->GetInbound());
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  std::shared_ptr<SocksPolicy> policy;
  std::shared_ptr<DirectDispatcher> dispatcher;
  std::shared_ptr<core::Instance> instance;
  std::shared_ptr<app::inbound::AlwaysOnInboundHandler> handler;
  std::uint16_t port = 0;
  std::string error;
};

// Answers every HTTP request on 127.0.0.1 with a fixed body that names the
// request's path, then closes; records the request lines.
class HttpOrigin {
 public:
  // ListenLoopback writes the chosen port into port_. This works because port_ is declared before
  // fd_, so it is initialized first and then overwritten here.
  HttpOrigin() : fd_(ListenLoopback(port_)) {
    thread_ = std::thread([this] { Loop(); });
  }
  // shutdown makes the blocking accept in Loop fail, which ends the loop so join can return. The
  // socket is closed only after join, so the thread never uses a closed descriptor.
  ~HttpOrigin() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  static std::string BodyFor(const std::string& path) { return "origin saw " + path + "\n"; }

 private:
  // Serves one connection at a time. It reads until the blank line that ends the headers, or until
  // a timeout or close. It records the request line, replies with a body built from the path, and
  // closes the connection.
  void Loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The five-second receive timeout stops a client that never finishes its headers from
      // holding the only serving thread forever.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      std::string req;
      char buf[2048];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // With no CRLF in the data, find gives npos and the whole request is kept as the line.
      std::string line = req.substr(0, req.find("\r\n"));
      {
        std::lock_guard lk(mu_);
        requests_.push_back(line);
      }
      std::string path;
      // The path is the text between the first and second spaces: "GET /socks4 HTTP/1.1" gives
      // "/socks4". Without a second space, the path runs to the end of the line.
      if (auto sp = line.find(' '); sp != std::string::npos)
        path = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
      std::string body = BodyFor(path);
      std::string resp =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Echoes datagrams on 127.0.0.1; "size:N" is answered with N bytes of 'z'.
class UdpOrigin {
 public:
  // Binding to port 0 on loopback lets the kernel choose the port, which getsockname then reads
  // back.
  UdpOrigin() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~UdpOrigin() {
    // stop_ is set before shutdown. The 100 ms receive timeout in Loop also makes the loop recheck
    // the flag regularly.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int received() const { return received_; }

 private:
  void Loop() {
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::vector<char> buf(65536);
    // A failed receive, including a timeout, just loops again, so stop_ is the only way out.
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      // received_ counts every datagram that arrives, including "size:" requests, so tests can
      // check what reached the origin.
      ++received_;
      std::string msg(buf.data(), static_cast<std::size_t>(n));
      std::string reply = msg;
      // A datagram beginning "size:" is answered with that many 'z' bytes: "size:100" gives 100
      // bytes. Any other datagram is echoed back unchanged.
      if (msg.rfind("size:", 0) == 0) reply.assign(static_cast<std::size_t>(std::stoi(msg.substr(5))), 'z');
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// Checks that the file exists and is executable, so tests can skip when a tool is absent.
inline bool HaveTool(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Runs curl through a proxy; its output (with errors) and exit status.
inline CommandResult Curl(const std::string& proxy_flags, const std::string& url) {
  // stderr is merged into the output, so curl's error text shows up in test failure messages.
  return RunCommand("curl -sS --max-time 15 " + proxy_flags + " " + url + " 2>&1");
}

// Bytes from a list of values, for protocol messages.
inline std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  // Each value is cut to one char, so the values are meant to be in the range 0 to 255.
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace ze::testing
