/*
 * Sends UDP replies from addresses that do not belong to this host. Each source address gets a
 * non-blocking IP_TRANSPARENT socket bound to it, optionally carrying SO_MARK, cached by the
 * address's text. One mutex covers both the socket cache and the send, so sockets are never closed
 * while a send uses them.
 */
#include "transport/internet/udp/transparent.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/ip/udp.hpp>

#include "common/net/system.h"

namespace ze::internet::udp {

namespace {

Error SysError(int err) { return Error::FromCode(std::error_code(err, std::system_category())); }

boost::asio::ip::udp::endpoint Endpoint(const net::Destination& d) {
  return {net::ToAsioAddress(d.address), d.port.Value()};
}

}  // namespace

// A max_sockets of 0 is treated as 1.
ForgedSender::ForgedSender(std::int32_t mark, std::size_t max_sockets)
    : mark_(mark), max_sockets_(max_sockets == 0 ? 1 : max_sockets) {}

ForgedSender::~ForgedSender() { Close(); }

void ForgedSender::Close() {
  std::lock_guard lock(mu_);
  // Setting closed_ makes every later SendFrom fail instead of opening new sockets.
  closed_ = true;
  for (auto& [key, fd] : sockets_) ::close(fd);
  sockets_.clear();
  order_.clear();
}

std::size_t ForgedSender::open_sockets() const {
  std::lock_guard lock(mu_);
  return sockets_.size();
}

// The caller must hold mu_. A cached socket is returned as it is; a new one is opened, configured
// and bound first, and only then counted against the limit.
Result<int> ForgedSender::SocketFor(const net::Destination& source) {
  std::string key = source.NetAddr();
  if (auto it = sockets_.find(key); it != sockets_.end()) return it->second;

  const bool v6 = source.address.IsIPv6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errors::New("failed to open a reply socket").Base(SysError(errno)));
  auto fail = [&](const char* what) -> Result<int> {
    // errno is saved before close, which may overwrite it.
    Error cause = SysError(errno);
    ::close(fd);
    return Fail(errors::New(what, " for replies from ", key).Base(std::move(cause)));
  };
  const int one = 1;
  if (v6 ? ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof(one)) != 0
         : ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof(one)) != 0) {
    return fail("failed to set IP_TRANSPARENT");
  }
  // Only sends: what arrives for this address belongs to the client's
  // flow and comes through the listener. Keep the queue of anything that
  // lands here anyway as small as the system allows. No SO_REUSEADDR: a
  // service of this host bound to the same address keeps its datagrams,
  // and the reply is lost instead.
  const int smallest = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof(smallest));
  if (mark_ != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark_, sizeof(mark_)) != 0) {
    return fail("failed to set SO_MARK");
  }
  auto ep = Endpoint(source);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) return fail("failed to bind");

  // The eviction order is opening order, and a cache hit does not refresh it. With a limit of 2
  // and sources A and B open, a reply from C closes A, leaving B and C.
  if (sockets_.size() >= max_sockets_) {
    const std::string& oldest = order_.front();
    if (auto it = sockets_.find(oldest); it != sockets_.end()) {
      ::close(it->second);
      sockets_.erase(it);
    }
    order_.pop_front();
  }
  sockets_.emplace(key, fd);
  order_.push_back(std::move(key));
  return fd;
}

Result<std::size_t> ForgedSender::SendFrom(std::span<const std::uint8_t> payload, const net::Destination& source,
                                           const net::Destination& to) {
  // Both addresses must be IP addresses of the same family, because the socket bound to the source
  // can reach only that family.
  if (!source.address.IsIP() || !to.address.IsIP() || source.address.IsIPv6() != to.address.IsIPv6()) {
    return Fail(errors::New("cannot send a datagram from ", source.String(), " to ", to.String()));
  }
  std::lock_guard lock(mu_);
  if (closed_) return Fail(errors::New("reply sockets are closed"));
  auto fd = SocketFor(source);
  if (!fd) return Fail(std::move(fd.error()));
  auto ep = Endpoint(to);
  ssize_t n = ::sendto(*fd, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL, ep.data(),
                       static_cast<socklen_t>(ep.size()));
  if (n < 0) {
    return Fail(errors::New("failed to write UDP msg from ", source.String(), " to ", to.String())
                    .Base(SysError(errno)));
  }
  return static_cast<std::size_t>(n);
}

}  // namespace ze::internet::udp
