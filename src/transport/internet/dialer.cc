// The default system dialer: one socket, its options, one connect.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/context/scope.h"
#include "common/task/tokens.h"
#include "common/net/system.h"
#include "transport/internet/packet_conn_wrapper.h"
#include "transport/internet/socket_connection.h"
#include "transport/internet/sockopt.h"
#include "transport/internet/system_dialer.h"

namespace ze::internet {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// One deadline for a whole TCP dial, counted from before name resolution and shared by every
// candidate address; a UNIX dial gets the same span from the start of its connect.
constexpr auto kConnectTimeout = std::chrono::seconds(16);
// Keep-alive when the settings say nothing: idle 45 s, interval 45 s, the
// probe count left to the system.
constexpr int kDefaultKeepAliveSeconds = 45;
// Multipath TCP's protocol number; older C libraries lack the name.
constexpr int kIPProtoMPTCP = 262;

// Keep-alive as applied to each TCP socket; the probe count is never set here.
struct KeepAlive {
  bool enabled = true;
  int idle = kDefaultKeepAliveSeconds;
  int interval = kDefaultKeepAliveSeconds;
};

// Zero keeps a default and a negative value disables, but the two settings may not have opposite
// signs. Idle -1 with interval 30 is an error, idle -1 with interval 0 disables keep-alive, both 0
// keep 45 s and 45 s, and idle 60 with interval 0 gives 60 s and 45 s. A null config yields the
// defaults.
Result<KeepAlive> KeepAliveFrom(const pb::SocketConfig* sockopt) {
  KeepAlive ka;
  if (sockopt == nullptr) return ka;
  std::int64_t idle = sockopt->tcp_keep_alive_idle();
  std::int64_t interval = sockopt->tcp_keep_alive_interval();
  if (idle * interval < 0) {
    return Fail(errors::New("invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: ", idle, " ", interval));
  }
  if (idle < 0 || interval < 0) ka.enabled = false;
  if (idle > 0) ka.idle = static_cast<int>(idle);
  if (interval > 0) ka.interval = static_cast<int>(interval);
  return ka;
}

void SetKeepAlive(int fd, const KeepAlive& ka) {
  // Like the system's own defaults, a failure here leaves the socket usable.
  int on = ka.enabled ? 1 : 0;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  // A disabled keep-alive only turns SO_KEEPALIVE off and leaves the timers alone.
  if (!ka.enabled) return;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &ka.idle, sizeof(ka.idle));
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &ka.interval, sizeof(ka.interval));
}

// The source to bind: none for an absent or wildcard address.
std::optional<asio::ip::address> SourceAddress(const net::Address& source) {
  if (!source.IsIP()) return std::nullopt;
  auto a = net::ToAsioAddress(source);
  if (a.is_unspecified()) return std::nullopt;
  return a;
}

// Needs both a non-empty address and a non-zero port; otherwise UDP takes the unconnected packet
// path.
bool HasBindAddr(const pb::SocketConfig* sockopt) {
  return sockopt != nullptr && !sockopt->bind_address().empty() && sockopt->bind_port() != 0;
}

// Names the family of the resolved remote, for example tcp6 for an IPv6 address, not the family of
// the destination as written.
std::string NetworkName(bool tcp, const asio::ip::address& a) {
  std::string n = tcp ? "tcp" : "udp";
  n += a.is_v4() ? "4" : "6";
  return n;
}

// A failure to apply options is only logged, and the dial goes on with the socket as it is.
void ApplyOptions(const Context& ctx, bool tcp, int fd, const asio::ip::address& remote, const net::Destination& dest,
                  const pb::SocketConfig* sockopt) {
  if (sockopt == nullptr) return;
  if (auto st = ApplyOutboundSocketOptions(ctx, NetworkName(tcp, remote), dest.NetAddr(), fd, *sockopt); !st) {
    errors::LogInfoInner(ctx, st.error(), "failed to apply socket options");
  }
}

Error DialError(std::string_view network, const std::string& addr, error_code ec) {
  return errors::New("dial ", network, " ", addr).Base(Error::FromCode(ec));
}

// The addresses of dest: itself when it is an IP, else those of the
// system resolver (resolved on Asio's resolver thread).
template <class Protocol>
asio::awaitable<Result<std::vector<asio::ip::address>>> Endpoints(net::Destination dest) {
  // An IP destination skips the resolver and yields exactly one address.
  if (dest.address.IsIP()) co_return std::vector<asio::ip::address>{net::ToAsioAddress(dest.address)};
  if (!dest.address.IsDomain()) co_return Fail(errors::New("dial ", dest.NetAddr(), ": missing address"));
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  // With an empty service the results carry port 0; callers attach dest.port themselves.
  auto [ec, results] = co_await resolver.async_resolve(dest.address.Domain(), "", kTuple);
  if (ec) co_return Fail(errors::New("lookup ", dest.address.Domain()).Base(Error::FromCode(ec)));
  std::vector<asio::ip::address> out;
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    // Duplicates from several records are dropped while resolver order is kept, so the first
    // address stays the one preferred.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  if (out.empty()) co_return Fail(errors::New("lookup ", dest.address.Domain(), ": no such host"));
  co_return out;
}

// Without a source every address stays. With one, families are told apart by is_v4, so an
// IPv4-mapped IPv6 address counts as IPv6.
std::vector<asio::ip::address> SameFamily(std::vector<asio::ip::address> in, const std::optional<asio::ip::address>& src) {
  if (!src) return in;
  std::erase_if(in, [&](const asio::ip::address& a) { return a.is_v4() != src->is_v4(); });
  return in;
}

// Opens the TCP socket, multipath when asked and when the kernel has it.
error_code OpenTcp(asio::ip::tcp::socket& sock, const asio::ip::tcp& proto, bool mptcp) {
  error_code ec;
  if (mptcp) {
    int fd = ::socket(proto.family(), SOCK_STREAM | SOCK_CLOEXEC, kIPProtoMPTCP);
    if (fd >= 0) {
      sock.assign(proto, fd, ec);
      if (!ec) return ec;
      ::close(fd);
    }
  }
  sock.open(proto, ec);
  return ec;
}

asio::awaitable<Result<ConnPtr>> DialTcp(Context ctx, net::Address source, net::Destination dest,
                                         const pb::SocketConfig* sockopt) {
  using namespace asio::experimental::awaitable_operators;
  auto ka = KeepAliveFrom(sockopt);
  if (!ka) co_return Fail(std::move(ka.error()));
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  auto src = SourceAddress(source);

  auto addrs = co_await Endpoints<asio::ip::tcp>(dest);
  if (!addrs) co_return Fail(std::move(addrs.error()));
  auto candidates = SameFamily(std::move(*addrs), src);
  if (candidates.empty()) {
    co_return Fail(errors::New("dial tcp ", dest.NetAddr(), ": no address of the source's family"));
  }

  auto scope = ctx.Scope();
  std::optional<Error> last;
  // Addresses are tried in resolver order. A failure to open or bind ends the whole dial, a failed
  // connect moves on to the next address, and a timeout or cancellation ends the dial at once,
  // since the deadline is shared.
  for (const auto& addr : candidates) {
    if (scope && scope->IsCancelled()) co_return Fail(errors::New("context canceled"));
    asio::ip::tcp::endpoint ep(addr, dest.port.Value());
    asio::ip::tcp::socket sock(ex);
    bool mptcp = sockopt != nullptr && sockopt->tcp_mptcp();
    if (auto ec = OpenTcp(sock, ep.protocol(), mptcp); ec) co_return Fail(DialError("tcp", dest.NetAddr(), ec));
    // Keep-alive and the source bind come before ApplyOptions and the connect, so the options act
    // on a socket already bound to its local address.
    SetKeepAlive(sock.native_handle(), *ka);
    if (src) {
      error_code ec;
      // Port 0 lets the system pick the local port.
      sock.bind(asio::ip::tcp::endpoint(*src, 0), ec);
      if (ec) co_return Fail(DialError("tcp", dest.NetAddr(), ec));
    }
    ApplyOptions(ctx, true, sock.native_handle(), addr, dest, sockopt);

    asio::steady_timer timer(ex, deadline);
    error_code ec;
    bool timed_out = false;
    if (scope) {
      // The || operator resumes with the first operation to finish and cancels the others; the
      // variant index tells which one won.
      auto which = co_await (sock.async_connect(ep, kTuple) || timer.async_wait(kTuple) ||
                             scope->Done().AsyncWait(kTuple));
      if (which.index() == 0) {
        // The tuple's first element is the connect's error code.
        ec = std::get<0>(std::get<0>(which));
      } else if (which.index() == 1) {
        timed_out = true;
      } else {
        co_return Fail(errors::New("context canceled"));
      }
    } else {
      auto which = co_await (sock.async_connect(ep, kTuple) || timer.async_wait(kTuple));
      if (which.index() == 0) {
        ec = std::get<0>(std::get<0>(which));
      } else {
        timed_out = true;
      }
    }
    // The timeout error names the address being tried, not the destination as given.
    if (timed_out) co_return Fail(DialError("tcp", ep.address().to_string(), asio::error::timed_out));
    if (!ec) co_return NewTcpConnection(std::move(sock));
    last = DialError("tcp", dest.NetAddr(), ec);
  }
  // The loop ends here only after every connect failed, and candidates is never empty at this
  // point, so last is set.
  co_return Fail(std::move(*last));
}

// The bind address holds raw address bytes; anything that does not parse as an IP becomes an
// invalid-argument error. Failures are only logged and leave the socket unbound for the caller to
// handle. The reuse options let several sockets bind the same address and port.
void BindTo(const Context& ctx, asio::ip::udp::socket& sock, const pb::SocketConfig& sockopt) {
  const std::string& b = sockopt.bind_address();
  net::Address a = net::IPAddress({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
  error_code ec;
  if (!a.IsIP()) {
    ec = asio::error::invalid_argument;
  } else {
    int on = 1;
    (void)::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    (void)::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    sock.bind(asio::ip::udp::endpoint(net::ToAsioAddress(a), static_cast<std::uint16_t>(sockopt.bind_port())), ec);
  }
  if (ec) errors::LogInfoInner(ctx, Error::FromCode(ec), "failed to bind source address to ", a.String());
}

// UDP with a bind address: a bound socket connected to the destination.
asio::awaitable<Result<ConnPtr>> DialBoundUdp(Context ctx, net::Address source, net::Destination dest,
                                              const pb::SocketConfig* sockopt) {
  auto ka = KeepAliveFrom(sockopt);
  if (!ka) co_return Fail(std::move(ka.error()));
  auto ex = co_await asio::this_coro::executor;
  auto addrs = co_await Endpoints<asio::ip::udp>(dest);
  if (!addrs) co_return Fail(std::move(addrs.error()));
  auto src = SourceAddress(source);
  auto candidates = SameFamily(std::move(*addrs), src);
  if (candidates.empty()) {
    co_return Fail(errors::New("dial udp ", dest.NetAddr(), ": no address of the source's family"));
  }
  // Only the first address of the source's family is used; UDP does not fall back to later
  // addresses.
  asio::ip::udp::endpoint ep(candidates.front(), dest.port.Value());
  asio::ip::udp::socket sock(ex);
  error_code ec;
  sock.open(ep.protocol(), ec);
  if (ec) co_return Fail(DialError("udp", dest.NetAddr(), ec));
  // Options go on before any bind, so they apply before the socket takes a local address.
  ApplyOptions(ctx, false, sock.native_handle(), ep.address(), dest, sockopt);
  // Reached only when HasBindAddr held, so sockopt is not null here.
  BindTo(ctx, sock, *sockopt);
  // An unbound socket reports local port 0, which means BindTo failed; the source address with a
  // system-chosen port is bound instead. A successful BindTo takes precedence over the source.
  if (src && !sock.local_endpoint(ec).port()) {
    sock.bind(asio::ip::udp::endpoint(*src, 0), ec);
    if (ec) co_return Fail(DialError("udp", dest.NetAddr(), ec));
  }
  // Connecting a datagram socket only records the peer; it never waits.
  sock.connect(ep, ec);
  if (ec) co_return Fail(DialError("udp", dest.NetAddr(), ec));
  co_return std::make_shared<ConnectedUdpConnection>(std::move(sock));
}

// UDP without a bind address: an unconnected socket that sends to dest.
asio::awaitable<Result<ConnPtr>> DialPacketConn(Context ctx, net::Address source, net::Destination dest,
                                                const pb::SocketConfig* sockopt) {
  auto ex = co_await asio::this_coro::executor;
  auto addrs = co_await Endpoints<asio::ip::udp>(dest);
  if (!addrs) co_return Fail(std::move(addrs.error()));
  // Only the first resolved address is used, and no family filtering applies on this path.
  asio::ip::udp::endpoint remote(addrs->front(), dest.port.Value());
  // A wildcard source takes the destination's family, so that a socket
  // "on 0.0.0.0" reaches IPv6 destinations too.
  asio::ip::udp::endpoint local(remote.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                          : asio::ip::address(asio::ip::address_v6::any()),
                                0);
  // A specific source replaces the wildcard and decides the socket's family.
  if (auto src = SourceAddress(source)) local = asio::ip::udp::endpoint(*src, 0);
  asio::ip::udp::socket sock(ex);
  error_code ec;
  sock.open(local.protocol(), ec);
  if (ec) co_return Fail(errors::New("listen udp ", local.address().to_string()).Base(Error::FromCode(ec)));
  // Options are applied before the bind, as on the bound UDP path.
  ApplyOptions(ctx, false, sock.native_handle(), remote.address(), dest, sockopt);
  sock.bind(local, ec);
  if (ec) co_return Fail(errors::New("listen udp ", local.address().to_string()).Base(Error::FromCode(ec)));
  co_return std::make_shared<PacketConnWrapper>(std::move(sock), remote);
}

asio::awaitable<Result<ConnPtr>> DialUnix(Context ctx, net::Destination dest) {
  using namespace asio::experimental::awaitable_operators;
  // The socket path travels as the destination's domain name, so an IP destination is rejected.
  if (!dest.address.IsDomain()) co_return Fail(errors::New("dial unix: missing path"));
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket sock(ex);
  asio::local::stream_protocol::endpoint ep(dest.address.Domain());
  // This timer is relative and starts now, unlike the absolute deadline of a TCP dial.
  asio::steady_timer timer(ex, kConnectTimeout);
  auto which = co_await (sock.async_connect(ep, kTuple) || timer.async_wait(kTuple));
  // A timer win becomes a timed_out error, so both outcomes share one error path.
  error_code ec = which.index() == 0 ? std::get<0>(std::get<0>(which)) : error_code(asio::error::timed_out);
  if (ec) co_return Fail(DialError("unix", dest.address.Domain(), ec));
  (void)ctx;
  co_return NewUnixConnection(std::move(sock));
}

}  // namespace

// Routes by network: UDP to the bound or the unbound path depending on HasBindAddr, UNIX to a path
// connect and TCP to the address-by-address dial. Any other network fails before a socket is
// opened.
asio::awaitable<Result<ConnPtr>> DialDefault(Context ctx, net::Address source, net::Destination dest,
                                             const pb::SocketConfig* sockopt) {
  errors::LogDebug(ctx, "dialing to ", dest.String());
  if (dest.network == net::Network::UDP) {
    if (!HasBindAddr(sockopt)) co_return co_await DialPacketConn(std::move(ctx), std::move(source), std::move(dest), sockopt);
    co_return co_await DialBoundUdp(std::move(ctx), std::move(source), std::move(dest), sockopt);
  }
  if (dest.network == net::Network::UNIX) co_return co_await DialUnix(std::move(ctx), std::move(dest));
  if (dest.network != net::Network::TCP) co_return Fail(errors::New("unknown network ", net::NetworkName(dest.network)));
  co_return co_await DialTcp(std::move(ctx), std::move(source), std::move(dest), sockopt);
}

}  // namespace ze::internet
