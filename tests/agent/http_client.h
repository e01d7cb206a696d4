// A minimal HTTP/1.1 client over a blocking socket, enough to check the
// control API's answers byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace agent::testing {

struct HttpAnswer {
  int status = 0;
  std::string headers;
  std::string body;
};

// Sends one request with "Connection: close" and reads the whole answer;
// status 0 when the connection failed.
inline HttpAnswer HttpRequest(int port, const std::string& method, const std::string& path,
                              const std::string& body = "", const std::string& extra_headers = "") {
  HttpAnswer a;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The program prints "Starting server" before it listens: a refusal in
  // that moment is tried again, for a while.
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
    const bool refused = errno == ECONNREFUSED;
    ::close(fd);
    if (!refused || attempt == 200) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
  if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto sp = raw.find(' ');
  if (sp == std::string::npos) return a;
  a.status = std::atoi(raw.c_str() + sp + 1);
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.headers = raw.substr(0, end);
  a.body = raw.substr(end + 4);
  return a;
}

}  // namespace agent::testing
