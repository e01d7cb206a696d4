// Helpers for the gRPC transport tests: stream settings for both ends,
// an echo listener, dialing and the Python peers.
#pragma once

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/detached.hpp>
#include <string>

#include "common/task/spawn.h"
#include "grpc/peers_py.h"
#include "support/temp_dir.h"
#include "tls/support.h"
#include "transport/internet/grpc/grpc.h"

namespace ze::testing::grpc {

namespace asio = boost::asio;
using tls::ConnPtr;

// Runs the coroutine on the executor; nothing when it did not finish in time.
template <class T>
std::optional<T> RunWithin(asio::any_io_executor ex, asio::awaitable<T> task,
                           std::chrono::milliseconds patience = kPatience) {
  // The promise is shared with the completion handler. When the wait below gives up and nothing is
  // returned, the task keeps running and later fills a promise no one reads. An exception from the
  // task comes back out of future.get().
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(ex, std::move(task), [promise](std::exception_ptr e, T v) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value(std::move(v));
    }
  });
  // The calling thread blocks here, so other threads must drive the executor for the task to
  // progress; DialNow and RoundTrip pass worker executors.
  if (future.wait_for(patience) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Bytes read are written back before the error is checked, so data that arrives together with an
// end of stream is still echoed. A failed write or any read error, end of stream included, ends
// the loop.
inline asio::awaitable<void> Echo(ConnPtr c) {
  std::string b(16384, '\0');
  for (;;) {
    auto [ec, n] = co_await c->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      bool ok = co_await tls::WriteText(c, b.substr(0, n));
      if (!ok) break;
    }
    if (ec) break;
  }
  (void)c->Close();
}

inline void SpawnEcho(ConnPtr c) { task::Spawn(c->get_executor(), Echo(c), "echo"); }

// A root CA and a leaf it signs for g.example.com. Client() trusts only that root, without system
// roots, and asks for the leaf's name, so a handshake succeeds only against Server()'s leaf.
struct Pki {
  tls::Cert root = tls::MakeCert({.common_name = "Test Root", .is_ca = true});
  tls::Cert leaf = tls::MakeCert({.common_name = "g.example.com", .dns_names = {"g.example.com"}}, &root);

  std::string Server() const {
    return R"("security": "tls", "tlsSettings": {"certificates": [)" + tls::CertObject(leaf.cert_pem, leaf.key_pem) +
           "]}";
  }
  std::string Client() const {
    return R"("security": "tls", "tlsSettings": {"serverName": "g.example.com", "disableSystemRoot": true,
        "certificates": [)" +
           tls::CertObject(root.cert_pem, "", R"("usage": "verify")") + "]}";
  }
};

// "streamSettings" for the transport: the grpcSettings object and
// optionally the security part.
inline internet::StreamSettings Settings(const std::string& grpc, const std::string& security = "") {
  // For example, Settings with {"serviceName": "abc"} parses {"network": "grpc", "grpcSettings":
  // {"serviceName": "abc"}}. A fragment from Pki is appended as further members of the same
  // object.
  std::string json = R"({"network": "grpc", "grpcSettings": )" + grpc;
  if (!security.empty()) json += ", " + security;
  return tls::StreamFromJSON(json + "}");
}

// DialTo sets exactly one of the two: the connection on success, or the error text. On a timeout,
// DialNow returns nullptr with "dial did not finish".
struct Dialed {
  ConnPtr conn;
  std::string error;
};

inline asio::awaitable<Dialed> DialTo(net::Destination dest, internet::StreamSettings settings) {
  Dialed out;
  auto c = co_await internet::Dial(Context(), dest, settings);
  if (c) {
    out.conn = *c;
  } else {
    out.error = c.error().String();
  }
  co_return out;
}

inline Dialed DialNow(const tls::Listening& l, internet::StreamSettings settings) {
  auto r = RunWithin(runtime::Workers().Next().get_executor(), DialTo(l.Dest(), std::move(settings)));
  if (!r) return {nullptr, "dial did not finish"};
  return *r;
}

// Writes `data`, then reads until as much came back (or the stream ended).
inline std::string RoundTrip(const ConnPtr& c, const std::string& data) {
  // Written while it is read back: an echo holds only its windows' worth.
  auto r = RunWithin(c->get_executor(), [](ConnPtr c, std::string data) -> asio::awaitable<std::string> {
    // The writer runs detached while this coroutine reads, because an echo holds only its
    // flow-control windows' worth. Writing 3 MiB first and reading afterwards would stall.
    auto writer = [](ConnPtr c, std::string data) -> asio::awaitable<void> { (void)co_await tls::WriteText(c, data); };
    asio::co_spawn(c->get_executor(), writer(c, data), asio::detached);
    co_return co_await tls::ReadAtLeast(c, data.size());
  }(c, data));
  return r ? *r : std::string("timed out");
}

// The same sequence as the Python pattern: Pattern(3, 1) is the bytes 1, 32, 63.
inline std::string Pattern(std::size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return s;
}

// A TCP forwarder on loopback that counts the connections it accepts and
// can cut them all: what a client does on the wire, seen from outside.
class CountingForwarder {
 public:
  // The zero-initialised address leaves port 0, so the kernel picks a free loopback port and
  // getsockname reads it back. The accept thread starts only after port_ is set.
  explicit CountingForwarder(std::uint16_t target) : target_(target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  // Order matters. Shutting down the listening socket makes accept fail, so AcceptLoop returns.
  // CutAll then wakes every pump from recv. Descriptors are closed only after every thread has
  // joined.
  ~CountingForwarder() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_thread_.join();
    CutAll();
    for (auto& t : pumps_) t.join();
    for (int f : fds_) ::close(f);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepts() const { return accepts_.load(); }
  void CutAll() {
    std::lock_guard lock(mu_);
    for (int f : fds_) ::shutdown(f, SHUT_RDWR);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // A connection is counted as soon as it is accepted, before the target is reached. The lock
      // guards fds_ and pumps_ against CutAll running on the test thread.
      ++accepts_;
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      std::lock_guard lock(mu_);
      fds_.push_back(c);
      fds_.push_back(s);
      pumps_.emplace_back([c, s] { Pump(c, s); });
      pumps_.emplace_back([c, s] { Pump(s, c); });
    }
  }
  // Copies until end of stream, an error or a short send, then shuts down writing on the far side
  // so the end passes through. MSG_NOSIGNAL turns a send to a closed peer into an error instead of
  // SIGPIPE.
  static void Pump(int from, int to) {
    char b[65536];
    for (;;) {
      ssize_t n = ::recv(from, b, sizeof b, 0);
      if (n <= 0) break;
      if (::send(to, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t target_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepts_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::thread accept_thread_;
};

// The Python peers, written into a temporary directory.
class Peers {
 public:
  // Writes the script into a temporary directory that this object owns. HaveGrpc and HaveH2 try
  // the imports so that tests can skip when a module is missing.
  Peers() {
    path_ = (dir_.path() / "peers.py").string();
    std::ofstream(path_) << kGrpcPeersPy;
  }
  std::string Command(const std::string& args) const { return "/usr/bin/python3 " + path_ + " " + args; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  static bool HaveGrpc() { return RunShell("/usr/bin/python3 -c 'import grpc'").ok; }
  static bool HaveH2() { return RunShell("/usr/bin/python3 -c 'import h2'").ok; }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace ze::testing::grpc
