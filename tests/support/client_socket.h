// Blocking sockets for driving listeners from the test thread. Every
// receive has a time-out, so a fault fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

namespace ze::testing {

class ClientSocket {
 public:
  ClientSocket(int domain, int type, int timeout_seconds = 5) : fd_(::socket(domain, type, 0)) {
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~ClientSocket() { Close(); }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  bool ConnectLoopback(std::uint16_t port) {
    const sockaddr_in a = Loopback(port);
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
  }
  bool ConnectUnix(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof(a.sun_path) - 1);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  // All of `s`, or false.
  bool Send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool SendTo(const std::string& s, std::uint16_t port) {
    const sockaddr_in a = Loopback(port);
    return ::sendto(fd_, s.data(), s.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) ==
           static_cast<ssize_t>(s.size());
  }
  // Until `n` bytes came, or fewer at the end of the stream or the time-out.
  std::string Receive(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (got <= 0) {
        ended_ = got == 0 || errno == ECONNRESET;
        break;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Until the text contains `marker` (included) or the stream ended.
  std::string ReceiveUntil(const std::string& marker) {
    std::string out;
    char c;
    while (out.find(marker) == std::string::npos) {
      ssize_t got = ::recv(fd_, &c, 1, 0);
      if (got <= 0) {
        ended_ = got == 0 || errno == ECONNRESET;
        break;
      }
      out += c;
    }
    return out;
  }
  // Everything until the peer closes.
  std::string ReceiveAll() { return Receive(std::string::npos); }
  // One datagram, or "" at the time-out.
  std::string Recv() {
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof(buf), 0);
    return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string();
  }
  // Whether the last receive stopped at the end of the stream (or a reset),
  // not at the time-out.
  bool ended() const { return ended_; }
  // True when the peer closed: a read gives the end of the stream or a reset.
  bool PeerClosed() {
    char c;
    ssize_t got = ::recv(fd_, &c, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  int fd() const { return fd_; }

 private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  int fd_;
  bool ended_ = false;
};

// A TCP socket listening on an unused loopback port, which goes to `port`;
// -1 when that fails.
inline int ListenLoopback(std::uint16_t& port, int backlog = 16) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A TCP client connected to a loopback port on construction, with a receive
// time-out long enough that only a fault runs it out.
class LoopbackClient : public ClientSocket {
 public:
  explicit LoopbackClient(std::uint16_t port) : ClientSocket(AF_INET, SOCK_STREAM, 10) {
    connected_ = ConnectLoopback(port);
  }
  bool connected() const { return connected_; }

 private:
  bool connected_ = false;
};

}  // namespace ze::testing
