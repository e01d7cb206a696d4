// Real peers for the tunnel, loopback and DNS tests: an engine built from a
// JSON document, echo servers on their own threads, dnsmasq and dig. The
// engine runs on its own worker threads, so the peers here are blocking
// sockets driven from the test thread or threads of their own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/instance.h"
#include "infra/conf/config.h"
#include "tcp/support.h"

extern char** environ;

namespace ze::testing {

// An engine instance built from a configuration document, started at once
// and closed with the object.
class Engine {
 public:
  explicit Engine(const std::string& json) {
    auto doc = conf::DecodeJSONConfig(json);
    if (!doc) {
      error_ = doc.error().String();
      return;
    }
    auto typed = doc->Build();
    if (!typed) {
      error_ = typed.error().String();
      return;
    }
    auto inst = core::Instance::NewWithContext(Context(), *typed);
    if (!inst) {
      error_ = inst.error().String();
      return;
    }
    if (auto st = (*inst)->Start(); !st) {
      error_ = st.error().String();
      (void)(*inst)->Close();
      return;
    }
    instance_ = *inst;
  }
  ~Engine() {
    if (instance_) (void)instance_->Close();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool ok() const { return instance_ != nullptr; }
  const std::string& error() const { return error_; }

 private:
  std::shared_ptr<core::Instance> instance_;
  std::string error_;
};

inline sockaddr_in Loopback4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Accepts any number of connections on ip:port (0: a free port) and
// answers each read with `tag` followed by the bytes read.
class ThreadedTcpEcho {
 public:
  explicit ThreadedTcpEcho(const char* ip = "127.0.0.1", std::uint16_t port = 0, std::string tag = "")
      : tag_(std::move(tag)), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = Loopback4(ip, port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 16) == 0;
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (bound_) accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~ThreadedTcpEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    // Connections the engine is still ending are let end by themselves, so
    // that the engine's side of them is done before the test moves on.
    for (int i = 0; i < 500 && open_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }

  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      ++open_;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c] {
        char buf[4096];
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof(buf), 0);
          if (n <= 0) break;
          std::string reply = tag_ + std::string(buf, static_cast<std::size_t>(n));
          if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::shutdown(c, SHUT_WR);
        --open_;
      });
    }
  }

  std::string tag_;
  int fd_;
  bool bound_ = false;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

// Sends every datagram back to its sender; records how many came.
class ThreadedUdpEcho {
 public:
  explicit ThreadedUdpEcho(const char* ip = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a = Loopback4(ip, 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof(from);
        ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) continue;
        ++received_;
        ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~ThreadedUdpEcho() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int received() const { return received_.load(); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// A free UDP port on 127.0.0.1 whose TCP port is free as well.
inline std::uint16_t FreeTcpAndUdpPort() {
  for (int i = 0; i < 50; ++i) {
    std::uint16_t p = FreePort();
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback4("127.0.0.1", p);
    bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(u);
    if (ok) return p;
  }
  return FreePort();
}

inline constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
inline constexpr const char* kDig = "/usr/bin/dig";

// dnsmasq serving the given records on 127.0.0.1, UDP and TCP.
class Dnsmasq {
 public:
  explicit Dnsmasq(std::vector<std::string> records) : port_(FreeTcpAndUdpPort()) {
    std::vector<std::string> args = {kDnsmasq,
                                     "--keep-in-foreground",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--conf-file=/dev/null",
                                     "--bind-interfaces",
                                     "--listen-address=127.0.0.1",
                                     "--pid-file=",
                                     "--port=" + std::to_string(port_),
                                     "--user=root"};
    args.insert(args.end(), records.begin(), records.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, kDnsmasq, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// dig's whole output for one question to 127.0.0.1:port.
inline std::string Dig(std::uint16_t port, const std::string& name, const std::string& type, bool tcp = false) {
  std::string cmd = std::string(kDig) + " @127.0.0.1 -p " + std::to_string(port) + " " + name + " " + type +
                    " +tries=1 +time=5" + (tcp ? " +tcp" : "") + " 2>&1";
  return RunCommand(cmd).out;
}

// Waits until dig gets any answer at all from the port.
inline bool DigAnswers(std::uint16_t port, const std::string& name, const std::string& type) {
  for (int i = 0; i < 50; ++i) {
    if (Dig(port, name, type).find("status:") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace ze::testing
