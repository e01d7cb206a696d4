// An HTTP origin for the end-to-end tests: answers every request on its
// port with one small page and closes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "listen/support.h"

namespace agent {

// Binds to a free loopback port in the constructor and serves from a background thread until
// destruction. Copying is deleted because the thread captures this.
class PageOrigin {
 public:
  explicit PageOrigin(std::string page = "hello over tls\n") : page_(std::move(page)) {
    port_ = ze::testing::FreeTcpPort();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_REUSEADDR lets the bind succeed while earlier connections on the port linger in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char b[4096];
        // Reads only up to the end of the request headers. Any body is ignored, and every request
        // gets the same page.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, b, sizeof b, 0);
          if (n <= 0) break;
          req.append(b, static_cast<std::size_t>(n));
        }
        // Content-Length together with Connection: close lets a client stop either at the page's
        // end or at the close.
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page_.size()) +
                           "\r\nConnection: close\r\n\r\n" + page_;
        (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // Shutting down the listening socket makes the blocked accept fail, so the loop returns and join
  // completes. The close comes after join, so the thread never touches a closed descriptor.
  ~PageOrigin() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  PageOrigin(const PageOrigin&) = delete;
  PageOrigin& operator=(const PageOrigin&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::string page_;
  std::uint16_t port_;
  int fd_;
  std::thread thread_;
};

}  // namespace agent
