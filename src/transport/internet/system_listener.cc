/*
 * Opens a listening TCP socket (multipath TCP when asked and available) or a Unix-domain socket,
 * applies the inbound socket options before binding, then hands the bound socket to Start. Start
 * gives every other worker a duplicate descriptor of it and runs one AcceptLoop coroutine per
 * descriptor on that descriptor's io_context. Accepted connections either pass through a PROXY
 * handshake or are posted to Deliver, and in both cases reach the handler on the connection's own
 * executor. The loops, the listener object and pending deliveries all share one Core. Its atomic
 * closed flag, set once by Close, is what stops the loops and turns late connections away.
 */
#include "transport/internet/system_listener.h"
#include "common/task/tokens.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/buf/io.h"
#include "common/net/system.h"
#include "common/runtime/worker_pool.h"
#include "common/task/spawn.h"
#include "transport/internet/proxy_protocol.h"
#include "transport/internet/run_on_owner.h"
#include "transport/internet/socket_connection.h"
#include "transport/internet/sockopt.h"

#ifndef IPPROTO_MPTCP
// Lets the multipath attempt compile against headers without the constant; a kernel that rejects
// it makes socket() fail, and ListenTcp then falls back to plain TCP.
#define IPPROTO_MPTCP 262
#endif

namespace ze::internet {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {


// Wraps an errno value in the system category so its message and code survive into the error
// chain.
Error Errno(int e) { return Error::FromCode(std::error_code(e, std::system_category())); }

// Sets one int-valued socket option; on failure the returned error carries `what` with the errno
// cause, and on success the Status is empty.
Status SetInt(int fd, int level, int opt, int value, const char* what) {
  if (::setsockopt(fd, level, opt, &value, sizeof(value)) != 0) {
    return Fail(errors::New(what).Base(Errno(errno)));
  }
  return {};
}

}  // namespace

// Operation_aborted means the acceptor was closed, so the loop ends. For example, EMFILE waits 500
// ms so that descriptors can be freed, while ECONNABORTED waits only 20 ms.
std::optional<std::chrono::milliseconds> AcceptPause(const error_code& err) {
  if (err == asio::error::operation_aborted) return std::nullopt;
  // Only system-category errors are matched by errno; an error from any other category skips the
  // switch and gets the 1000 ms pause.
  if (err.category() == boost::system::system_category()) {
    switch (err.value()) {
      case EBADF:
      case EINVAL:
      case ENOTSOCK:
        return std::nullopt;
      case EMFILE:
      case ENFILE:
        return std::chrono::milliseconds(500);
      case ECONNABORTED:
      case ENOBUFS:
      case ENOMEM:
      case EPROTO:
      case EPERM:
      case EINTR:
      case EAGAIN:
      case ETIMEDOUT:
      case ENETDOWN:
      case ENETUNREACH:
      case EHOSTDOWN:
      case EHOSTUNREACH:
      case ENONET:
      case ENOPROTOOPT:
      case EOPNOTSUPP:
        return std::chrono::milliseconds(20);
      default:
        break;
    }
  }
  // Unknown: slow enough not to flood the log, and keep going.
  return std::chrono::milliseconds(1000);
}

namespace {

// One accept loop per worker, each on its own descriptor of the listening
// socket (the first bound, the others duplicates): a connection is accepted
// by the worker that will serve it, and never changes threads.
template <class Protocol>
struct Loop {
  // The acceptor and timer are bound to the owner io_context, so every accept and wait of this
  // loop runs on that worker.
  explicit Loop(asio::io_context& owner) : io(owner), acceptor(owner), backoff(owner) {}

  asio::io_context& io;
  typename Protocol::acceptor acceptor;
  // The loop sleeps on this between failed accepts; Close cancels it so that a sleeping loop wakes
  // and sees the closed flag.
  asio::steady_timer backoff;
};

template <class Protocol>
struct Core {
  // The first loop is created here and is the one whose acceptor gets bound, so acceptor() can
  // always use loops.front().
  Core(asio::io_context& owner, Context c, ConnHandler h)
      : ctx(std::move(c)), handler(std::move(h)) {
    loops.push_back(std::make_unique<Loop<Protocol>>(owner));
  }

  // The bound socket; listening options and the address are set on it.
  typename Protocol::acceptor& acceptor() { return loops.front()->acceptor; }

  // Entry 0 holds the bound socket; Start appends the duplicates. Entries are unique_ptrs, so the
  // Loop pointers given to AcceptLoop stay valid as the vector grows.
  std::vector<std::unique_ptr<Loop<Protocol>>> loops;
  Context ctx;
  ConnHandler handler;
  // Both PROXY settings are written by Start before any accept loop is spawned, and are only read
  // afterwards.
  bool proxy_protocol = false;
  std::chrono::nanoseconds proxy_timeout{};
  net::Destination addr;
  // The socket file to remove on close.
  std::string unix_path;
  // Written once by Close with acq_rel; read with acquire by every loop and by Deliver, so a
  // connection that arrives after Close is closed rather than handed on.
  std::atomic<bool> closed{false};
};

// Runs on the connection's worker. A listener closed in the meantime has
// no owner left to take the connection.
template <class Protocol>
void Deliver(const std::shared_ptr<Core<Protocol>>& c, std::shared_ptr<net::Connection> conn) {
  // The check runs on the connection's worker after the post, so it also catches a Close that
  // happened while the delivery was queued.
  if (c->closed.load(std::memory_order_acquire)) {
    (void)conn->Close();
    return;
  }
  c->handler(std::move(conn));
}

template <class Protocol>
asio::awaitable<void> ProxyHandshake(std::shared_ptr<Core<Protocol>> c, std::shared_ptr<net::Connection> conn) {
  // Taken before Accept, because the connection that Accept returns reports the PROXY header's
  // source; the log should name the real socket peer. A null endpoint means a Unix peer.
  auto peer = conn->RemoteEndpoint();
  auto r = co_await proxy_protocol::Accept(conn, c->proxy_timeout);
  if (!r) {
    std::string from = peer ? net::DestinationFromAddr(*peer).NetAddr() : std::string("a unix peer");
    errors::LogInfoInner(c->ctx, r.error(), "refused connection from ", from, " on ", c->addr.String());
    (void)conn->Close();
    co_return;
  }
  Deliver(c, std::move(*r));
}

// The next connection on this loop's descriptor, with its peer's address
// where the protocol has one (no second system call to learn it).
template <class Protocol>
asio::awaitable<std::pair<error_code, std::shared_ptr<net::Connection>>> AcceptOne(Loop<Protocol>& loop) {
  // For TCP the peer endpoint is filled in by the accept call itself; Unix connections are built
  // without one.
  if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
    asio::ip::tcp::endpoint peer;
    auto [ec, s] = co_await loop.acceptor.async_accept(peer, kTuple);
    if (ec) co_return std::pair{ec, std::shared_ptr<net::Connection>()};
    co_return std::pair{ec, NewTcpConnection(std::move(s), peer)};
  } else {
    auto [ec, s] = co_await loop.acceptor.async_accept(kTuple);
    if (ec) co_return std::pair{ec, std::shared_ptr<net::Connection>()};
    co_return std::pair{ec, NewUnixConnection(std::move(s))};
  }
}

template <class Protocol>
asio::awaitable<void> AcceptLoop(std::shared_ptr<Core<Protocol>> c, Loop<Protocol>* loop) {
  for (;;) {
    // Each iteration accepts once, then either stops, pauses or hands the connection on. Errors
    // come back as values next to the socket, not as exceptions.
    auto [ec, conn] = co_await AcceptOne(*loop);
    // A socket accepted as the listener closes is dropped (and closed) here.
    if (c->closed.load(std::memory_order_acquire)) break;
    if (ec) {
      auto pause = AcceptPause(ec);
      if (!pause) {
        errors::LogError(c->ctx, "stopped accepting on ", c->addr.String(), ": ", ec.message());
        break;
      }
      errors::LogWarning(c->ctx, "failed to accept on ", c->addr.String(), ": ", ec.message(), "; retrying in ",
                         pause->count(), "ms");
      // The wait's own result is ignored: a Close cancels the timer, and the closed check that
      // follows is what ends the loop.
      loop->backoff.expires_after(*pause);
      co_await loop->backoff.async_wait(kTuple);
      if (c->closed.load(std::memory_order_acquire)) break;
      continue;
    }
    // The handshake runs as a separate task on the connection's executor, so a slow header never
    // blocks further accepts.
    if (c->proxy_protocol) {
      task::Spawn(conn->get_executor(), ProxyHandshake(c, conn), "PROXY protocol handshake");
    } else {
      // Posted, not called: the handler may close this listener.
      asio::post(conn->get_executor(), [c, conn]() mutable { Deliver(c, std::move(conn)); });
    }
  }
}

template <class Protocol>
class SystemListener final : public Listener {
 public:
  explicit SystemListener(std::shared_ptr<Core<Protocol>> core) : core_(std::move(core)) {}
  ~SystemListener() override { (void)Close(); }

  Status Close() override {
    // The exchange makes Close run once only, whether it is called directly or from the
    // destructor.
    if (core_->closed.exchange(true, std::memory_order_acq_rel)) return {};
    auto c = core_;
    // The port is free once every descriptor of the socket is closed.
    for (auto& loop : c->loops) {
      Loop<Protocol>* l = loop.get();
      // Capturing c keeps the Core alive until the closure has run on the loop's own io_context,
      // where the acceptor and timer belong.
      RunOnOwner(l->io, [c, l] {
        error_code ec;
        l->acceptor.close(ec);
        l->backoff.cancel();
      });
    }
    // The socket file is unlinked at once from the calling thread, without waiting for the
    // acceptors to close.
    if (!c->unix_path.empty()) ::unlink(c->unix_path.c_str());
    return {};
  }
  net::Destination Addr() const override { return core_->addr; }

 private:
  std::shared_ptr<Core<Protocol>> core_;
};

template <class Protocol>
std::shared_ptr<Listener> Start(std::shared_ptr<Core<Protocol>> c, const pb::SocketConfig* sockopt,
                                const SystemListenOptions& options) {
  // Copies the PROXY settings into the Core, adds a loop per extra worker and spawns every accept
  // loop.
  c->proxy_protocol = sockopt != nullptr && sockopt->accept_proxy_protocol();
  c->proxy_timeout = options.proxy_header_timeout;
  // Every other worker gets a duplicate descriptor of the bound socket; one
  // that cannot have one leaves its connections to the others.
  auto& workers = runtime::Workers();
  asio::io_context* first = &c->loops.front()->io;
  // The worker that already holds the bound socket is skipped. The first failure breaks the loop,
  // so every remaining worker is left without a descriptor as well.
  for (std::size_t i = 0; i < workers.size(); ++i) {
    asio::io_context& io = workers.At(i);
    if (&io == first) continue;
    // Duplicates with close-on-exec at the lowest free descriptor; the duplicate shares the bound,
    // listening socket.
    int fd = ::fcntl(c->acceptor().native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      errors::LogInfo(c->ctx, "accepting on fewer workers: ", Errno(errno).String());
      break;
    }
    auto loop = std::make_unique<Loop<Protocol>>(io);
    error_code ec;
    auto local = c->acceptor().local_endpoint(ec);
    // The protocol (IPv4 or IPv6, or local) is taken from the bound socket's address, so the
    // duplicate is assigned with the family it really has.
    if (!ec) loop->acceptor.assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      errors::LogInfo(c->ctx, "accepting on fewer workers: ", ec.message());
      break;
    }
    c->loops.push_back(std::move(loop));
  }
  // Each loop's coroutine is spawned on that loop's own io_context, and only once the set of loops
  // is final.
  for (auto& loop : c->loops) task::Spawn(loop->io.get_executor(), AcceptLoop(c, loop.get()), "accept loop");
  return std::make_shared<SystemListener<Protocol>>(std::move(c));
}

// Builds the socket by hand, rather than through the acceptor's open, so that the MPTCP protocol
// can be chosen.
Result<std::shared_ptr<Listener>> ListenTcp(Context ctx, const net::Destination& address,
                                            const pb::SocketConfig* sockopt, ConnHandler handler,
                                            const SystemListenOptions& options) {
  if (!address.address.IsIP()) {
    return Fail(errors::New("not an IP address to listen on: ", address.address.String()));
  }
  if (sockopt != nullptr) {
    std::int64_t idle = sockopt->tcp_keep_alive_idle();
    std::int64_t interval = sockopt->tcp_keep_alive_interval();
    // A negative product means exactly one of the two values is negative, that is, one asks for
    // keep-alive off and the other for a period. For example, idle 30 and interval -1 give -30,
    // which is rejected; two negatives, or any zero, pass.
    if (idle * interval < 0) {
      return Fail(errors::New("invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: ", idle, " ", interval));
    }
  }
  asio::ip::tcp::endpoint ep(net::ToAsioAddress(address.address), address.port.Value());
  int family = ep.address().is_v6() ? AF_INET6 : AF_INET;

  int fd = -1;
  if (sockopt != nullptr && sockopt->tcp_mptcp()) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    if (fd < 0) {
      errors::LogInfo(ctx, "multipath TCP is not available, listening with TCP: ", Errno(errno).String());
    }
  }
  if (fd < 0) fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Fail(errors::New("failed to open listening socket").Base(Errno(errno)));

  // The bound socket's loop lives on the next worker in the round robin, so successive listeners
  // start on different workers.
  auto c = std::make_shared<Core<asio::ip::tcp>>(runtime::Workers().Next(), std::move(ctx), std::move(handler));
  error_code ec;
  c->acceptor().assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(errors::New("failed to open listening socket").Base(buf::FromAsio(ec)));
  }
  // The reuse_address result is not checked: bind overwrites ec next.
  c->acceptor().set_option(asio::socket_base::reuse_address(true), ec);
  if (sockopt != nullptr) {
    // Options are applied before bind, because IPV6_V6ONLY only affects a socket that is not yet
    // bound. A failure is logged, and listening goes ahead.
    auto st = ApplyListenSocketOptions(c->ctx, "tcp", fd, ep.address().is_v6(), *sockopt);
    if (!st) errors::LogInfoInner(c->ctx, st.error(), "failed to apply socket options to incoming connection");
  }
  c->acceptor().bind(ep, ec);
  if (!ec) c->acceptor().listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    c->acceptor().close(ignored);
    return Fail(errors::New("failed to listen TCP on ", address.NetAddr()).Base(buf::FromAsio(ec)));
  }
  auto local = c->acceptor().local_endpoint(ec);
  // Reads back the real address, so port 0 becomes the port the kernel picked; if that read fails,
  // the requested address is reported instead.
  c->addr = ec ? net::TCPDestination(address.address, address.port) : net::DestinationFromAddr(local);
  return Start(std::move(c), sockopt, options);
}

// "path" or "path,mode": exactly one comma separates an octal mode.
Status SplitUnixAddress(const std::string& text, std::string& path, std::optional<mode_t>& mode) {
  // With no comma, or with two or more, the whole text is the path and no mode is set.
  // "/run/s.sock,0660" gives the path "/run/s.sock" and mode 0660. "p," (empty mode) and "p,10000"
  // (above 07777) fail.
  path = text;
  auto comma = text.find(',');
  if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) return {};
  std::string_view perm = std::string_view(text).substr(comma + 1);
  unsigned int v = 0;
  auto [p, ec] = std::from_chars(perm.data(), perm.data() + perm.size(), v, 8);
  if (perm.empty() || ec != std::errc() || p != perm.data() + perm.size() || v > 07777) {
    return Fail(errors::New("failed to parse permission: ", perm));
  }
  path = text.substr(0, comma);
  mode = static_cast<mode_t>(v);
  return {};
}

// Removes a socket file that no process listens on any more, so that a
// restart does not fail with "address in use". A live listener answers the
// probe and keeps its file.
void RemoveStaleSocket(const std::string& path) {
  // lstat does not follow symlinks, so only an actual socket file is probed. The caller's length
  // check, together with the zeroed sockaddr, keeps sun_path NUL-terminated after the memcpy.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  int err = errno;
  ::close(probe);
  // Only ECONNREFUSED removes the file; any other outcome, such as a success or a full backlog,
  // leaves it in place.
  if (rc != 0 && err == ECONNREFUSED) ::unlink(path.c_str());
}

Result<std::shared_ptr<Listener>> ListenUnixSocket(Context ctx, const net::Destination& address,
                                                   const pb::SocketConfig* sockopt, ConnHandler handler,
                                                   const SystemListenOptions& options) {
  if (!address.address.IsDomain()) return Fail(errors::New("not a unix socket path: ", address.address.String()));
  std::string path;
  std::optional<mode_t> mode;
  if (auto st = SplitUnixAddress(address.address.Domain(), path, mode); !st) return Fail(std::move(st.error()));
  // The path must be shorter than sun_path so that its terminating NUL fits.
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Fail(errors::New("invalid unix socket path: ", path));
  }
  RemoveStaleSocket(path);

  auto c = std::make_shared<Core<asio::local::stream_protocol>>(runtime::Workers().Next(), std::move(ctx),
                                                                std::move(handler));
  error_code ec;
  // The socket is opened without binding, so the options below are set before bind.
  c->acceptor().open(asio::local::stream_protocol(), ec);
  if (ec) return Fail(errors::New("failed to open listening socket").Base(buf::FromAsio(ec)));
  if (sockopt != nullptr) {
    auto st = ApplyListenSocketOptions(c->ctx, "unix", c->acceptor().native_handle(), false, *sockopt);
    if (!st) errors::LogInfoInner(c->ctx, st.error(), "failed to apply socket options to incoming connection");
  }
  c->acceptor().bind(asio::local::stream_protocol::endpoint(path), ec);
  if (!ec) c->acceptor().listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    c->acceptor().close(ignored);
    return Fail(errors::New("failed to listen on unix socket ", path).Base(buf::FromAsio(ec)));
  }
  // From here on the file is ours to remove.
  c->unix_path = path;
  // No listener owns the socket yet, so a failed chmod has to close the socket and remove the file
  // here.
  if (mode && ::chmod(path.c_str(), *mode) != 0) {
    Error cause = Errno(errno);
    error_code ignored;
    c->acceptor().close(ignored);
    ::unlink(path.c_str());
    return Fail(errors::New("failed to set permission for ", path).Base(std::move(cause)));
  }
  c->addr = net::UnixDestination(net::DomainAddress(path));
  return Start(std::move(c), sockopt, options);
}

}  // namespace

// A tfo of 0 leaves fast open as it is, a negative value turns it off, and a positive value sets
// the queue length. For keep-alive, any positive value turns it on; it is turned off only when
// both values are at most 0 and at least one is negative.
Status ApplyListenSocketOptions(const Context& ctx, std::string_view network, int fd, bool ipv6,
                                const pb::SocketConfig& sockopt) {
  if (network.starts_with("tcp")) {
    if (sockopt.tfo() < 0) {
      if (auto st = SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN, 0, "failed to unset TCP_FASTOPEN"); !st) return st;
    } else if (sockopt.tfo() > 0) {
      // On a listening socket the value is the queue of pending fast-open
      // requests.
      if (auto st = SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN, sockopt.tfo(), "failed to set TCP_FASTOPEN"); !st) {
        return st;
      }
    }
    int idle = sockopt.tcp_keep_alive_idle();
    int interval = sockopt.tcp_keep_alive_interval();
    // Accepted sockets inherit all of these from the listening socket.
    if (idle > 0 || interval > 0) {
      if (auto st = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "failed to set SO_KEEPALIVE"); !st) return st;
      if (idle > 0) {
        if (auto st = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle, "failed to set TCP_KEEPIDLE"); !st) return st;
      }
      if (interval > 0) {
        if (auto st = SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval, "failed to set TCP_KEEPINTVL"); !st) {
          return st;
        }
      }
    } else if (idle < 0 || interval < 0) {
      if (auto st = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 0, "failed to unset SO_KEEPALIVE"); !st) return st;
    }
  }
  // Only a true v6only is written; false keeps the system default.
  if (ipv6 && sockopt.v6only()) {
    if (auto st = SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1, "failed to set IPV6_V6ONLY"); !st) return st;
  }
  // Transparent proxying concerns IP sockets only. A failure here does not
  // stop the options that follow; the first one is reported.
  Status transparent;
  // Socket options that fail before this point return at once. From here the first transparency
  // failure is kept in `transparent`, and the custom options are still applied.
  if (sockopt.tproxy() == pb::SocketConfig::TProxy && !network.starts_with("unix")) {
    // Each datagram then carries where it was going. Only TPROXY makes that
    // differ from the listener's own address. A dual-stack socket needs
    // both: IPv4 clients arrive through it too.
    if (network.starts_with("udp") && sockopt.receive_original_dest_address()) {
      transparent = SetInt(fd, SOL_IP, IP_RECVORIGDSTADDR, 1, "failed to set IP_RECVORIGDSTADDR");
      if (ipv6 && transparent) {
        transparent = SetInt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, 1, "failed to set IPV6_RECVORIGDSTADDR");
      }
    }
    // TPROXY hands a listener connections and datagrams addressed to other
    // hosts only when the socket is transparent.
    auto st = ipv6 ? SetInt(fd, SOL_IPV6, IPV6_TRANSPARENT, 1, "failed to set IPV6_TRANSPARENT")
                   : SetInt(fd, SOL_IP, IP_TRANSPARENT, 1, "failed to set IP_TRANSPARENT");
    // The second failure does not overwrite the first one.
    if (transparent && !st) transparent = std::move(st);
  }
  // The custom options always run; a transparency failure is returned in preference to the custom
  // options' result.
  auto custom = ApplyCustomSockopts(ctx, network, fd, sockopt);
  if (!transparent) return transparent;
  return custom;
}

// Only UNIX destinations take the Unix path; every other network goes to ListenTcp, which rejects
// anything that is not an IP address.
Result<std::shared_ptr<Listener>> ListenSystem(Context ctx, net::Destination address,
                                               const pb::SocketConfig* sockopt, ConnHandler handler,
                                               SystemListenOptions options) {
  if (address.network == net::Network::UNIX) {
    return ListenUnixSocket(std::move(ctx), address, sockopt, std::move(handler), options);
  }
  return ListenTcp(std::move(ctx), address, sockopt, std::move(handler), options);
}

}  // namespace ze::internet
