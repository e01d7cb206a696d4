/*
 * Implements the tunnel inbound. Init copies the typed settings into fields. DestinationFor
 * derives a target from the local address a connection arrived on. Process picks the destination,
 * marks the session's inbound, builds a reader/writer link over the connection and hands it to the
 * dispatcher. Process relies on Init having filled address_, port_ and port_map_. In
 * follow-redirect mode it uses the last outbound's target or, for a TLS server connection, the
 * handshake's server name instead of DestinationFor. Register files a creator that builds and
 * initializes one DokodemoDoor per typed config.
 */
#include "proxy/dokodemo/dokodemo.h"

#include "common/buf/io.h"
#include "common/log/log.h"
#include "common/net/destination.h"
#include "common/net/host_port.h"
#include "common/net/system.h"
#include "common/protocol/user.h"
#include "common/registry.h"
#include "common/session/session.h"
#include "features/routing/dispatcher.h"
#include "proxy/dokodemo/config.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/udp/transparent.h"

namespace ze::dokodemo {

namespace asio = boost::asio;

namespace {

// The peer's address as text: the socket's remote endpoint first, then the source the inbound
// recorded, else empty. The result is used only for logs and the access message.
std::string RemoteText(net::Connection& conn, const std::shared_ptr<session::Inbound>& inbound) {
  if (auto ep = conn.RemoteEndpoint()) return net::DestinationFromAddr(*ep).NetAddr();
  if (inbound && inbound->source.IsValid()) return inbound->source.NetAddr();
  return "";
}

// The local address the connection arrived on. UDP flows and Unix sockets
// have no endpoint of their own; their worker recorded it.
std::string LocalText(net::Connection& conn, const std::shared_ptr<session::Inbound>& inbound) {
  if (auto ep = conn.LocalEndpoint()) return net::DestinationFromAddr(*ep).NetAddr();
  if (inbound && inbound->local.IsValid()) return inbound->local.NetAddr();
  return "";
}

}  // namespace

Status DokodemoDoor::Init(const pb::Config& config, std::optional<session::Sockopt> sockopt) {
  // Refused before any field is replaced.
  if (config.networks().empty()) return Fail(errors::New("no network specified"));
  config_ = config;
  networks_.clear();
  for (int n : config.networks()) networks_.push_back(static_cast<net::Network>(n));
  // Reset, so settings without an address leave address_ as none; DestinationFor then derives a
  // loopback address.
  address_ = {};
  if (config.has_address()) {
    auto a = net::AsAddress(&config.address());
    if (!a) return Fail(std::move(a.error()));
    address_ = *a;
  }
  // Port 0 makes DestinationFor take the port from the local address.
  port_ = net::Port(static_cast<std::uint16_t>(config.port()));
  port_map_.clear();
  // Keys are compared as text with the local port's text, so a key must match it exactly, e.g.
  // "8080".
  for (const auto& [k, v] : config.port_map()) port_map_.emplace(k, v);
  sockopt_ = sockopt;
  return {};
}

// Starts from the configured address and port, fills whatever is unset from `local`, then applies
// port_map_ keyed by the local port.
Result<net::Destination> DokodemoDoor::DestinationFor(net::Network network, const std::string& local) const {
  net::Destination dest{address_, port_, network};
  auto hp = net::SplitHostPort(local);
  if (dest.address.IsNone()) {
    if (!hp) {
      dest.address = net::DomainAddress("localhost");
    } else if (hp->host.find('.') != std::string_view::npos) {
      dest.address = net::LocalHostIP();
    } else {
      dest.address = net::LocalHostIPv6();
    }
  }
  std::string port_text;
  if (hp) port_text = std::string(hp->port);
  // Port 0 takes the local port. With no parsable local address port_text is empty, and the
  // PortFromString failure is reported with `local`.
  if (dest.port.Value() == 0) {
    auto p = net::PortFromString(port_text);
    if (!p) {
      return Fail(errors::New("unable to get destination port from local address \"", local, "\"").Base(std::move(p.error())));
    }
    dest.port = *p;
  }
  if (hp) {
    auto it = port_map_.find(port_text);
    if (it != port_map_.end() && !it->second.empty()) {
      auto mapped = net::SplitHostPort(it->second);
      if (!mapped) return Fail(errors::New("invalid portMap: ", it->second).Base(std::move(mapped.error())));
      if (!mapped->host.empty()) dest.address = net::ParseAddress(mapped->host);
      if (!mapped->port.empty()) {
        auto p = net::PortFromString(mapped->port);
        if (!p) return Fail(errors::New("invalid portMap: ", it->second).Base(std::move(p.error())));
        dest.port = *p;
      }
    }
  }
  return dest;
}

asio::awaitable<Status> DokodemoDoor::Process(Context ctx, net::Network network, std::shared_ptr<net::Connection> conn,
                                              std::shared_ptr<routing::Dispatcher> dispatcher) {
  auto inbound = session::InboundFromContext(ctx);
  const std::string remote = RemoteText(*conn, inbound);
  errors::LogDebug(ctx, "processing connection from: ", remote);

  // Starting value. In follow-redirect mode with no override this fixed address and port is the
  // target; with no configured address it fails the check below.
  net::Destination dest{address_, port_, network};
  bool overridden = false;
  // Without follow_redirect the local address decides, and any DestinationFor failure ends the
  // connection.
  if (!config_.follow_redirect()) {
    auto d = DestinationFor(network, LocalText(*conn, inbound));
    if (!d) co_return Fail(std::move(d.error()));
    dest = std::move(*d);
  } else {
    auto outbounds = session::OutboundsFromContext(ctx);
    // The last outbound entry in the context wins over the settings, but only when its target is
    // valid.
    if (!outbounds.empty() && outbounds.back()->target.IsValid()) {
      dest = outbounds.back()->target;
      overridden = true;
    }
    // A connection without an original destination that came through the
    // inbound's own TLS goes where the client's server name says.
    if (!overridden) {
      // Only a connection whose own TLS layer acts as server counts. The server name replaces the
      // address alone, so the port stays the configured one.
      if (auto* secured = internet::tls::FindConn(conn.get()); secured != nullptr && secured->IsServer()) {
        std::string name = co_await internet::tls::HandshakeServerName(conn);
        if (!name.empty()) {
          dest.address = net::Address::Domain(name);
          overridden = true;
          ctx = session::ContextWithMitmServerName(ctx, name);
        }
        // Anything but a negotiated "h2", including no ALPN at all, marks the context for
        // HTTP/1.1.
        if (secured->NegotiatedProtocol() != "h2") ctx = session::ContextWithMitmAlpn11(ctx, true);
      }
    }
  }
  // Only the follow-redirect path can reach here with no address, since DestinationFor always sets
  // one.
  if (dest.network == net::Network::Unknown || dest.address.IsNone()) {
    co_return Fail(errors::New("unable to get destination"));
  }

  // A fresh inbound is attached to ctx, so stages that read it from the context see the fields set
  // below.
  if (!inbound) {
    inbound = std::make_shared<session::Inbound>();
    ctx = session::ContextWithInbound(ctx, inbound);
  }
  inbound->name = "dokodemo-door";
  inbound->can_splice_copy = session::kSpliceNow;
  auto user = std::make_shared<protocol::MemoryUser>();
  user->level = config_.user_level();
  inbound->user = std::move(user);

  auto access = std::make_shared<log::AccessMessage>();
  access->from = remote;
  access->to = dest.String();
  access->status = "accepted";
  ctx = log::ContextWithAccessMessage(ctx, std::move(access));
  errors::LogInfo(ctx, "received request for ", remote);

  buf::Link link;
  // The reader follows the destination's network. TCP gets a stream reader. A connection that is
  // itself a buffer reader is used as is. Anything else is wrapped to read packets.
  if (dest.network == net::Network::TCP) {
    link.reader = buf::NewReader(conn);
  } else if (auto packets = std::dynamic_pointer_cast<buf::Reader>(conn)) {
    link.reader = std::move(packets);
  } else {
    link.reader = std::make_shared<buf::PacketReader>(conn);
  }
  // The writer follows the arriving network. With an override on UDP, replies must appear to come
  // from the original destination, which only a transparent UDP flow can send.
  if (network == net::Network::TCP) {
    link.writer = buf::NewWriter(conn);
  } else if (!overridden) {
    // Every reply buffer becomes a datagram of its own.
    link.writer = std::make_shared<buf::SequentialWriter>(conn);
  } else if (auto flow = std::dynamic_pointer_cast<internet::udp::TransparentFlow>(conn)) {
    // The client sent to the original destination and takes answers only
    // from there. A domain (the sniffer's) names no address to answer
    // from: the any-address of the client's family lets the system choose.
    net::Destination source = dest;
    // E.g. a domain target for a client with an IPv6 source answers from the IPv6 any-address on
    // dest's port.
    if (!source.address.IsIP()) {
      const bool v6 = inbound->source.address.IsIPv6();
      source.address = v6 ? net::AnyIPv6() : net::AnyIP();
    }
    link.writer = flow->ReplyWriter(std::move(source));
  } else {
    co_return Fail(errors::New("transparent UDP replies need a flow of a transparent UDP listener"));
  }

  // From here the dispatcher owns the link; its failure is wrapped, and success returns an empty
  // status.
  auto st = co_await dispatcher->DispatchLink(ctx, dest, link);
  if (!st) co_return Fail(errors::New("failed to dispatch request").Base(std::move(st.error())));
  co_return Status{};
}

// Registers the tunnel's JSON form first, then a creator that initializes a new DokodemoDoor with
// the context's socket options. An Init failure is returned instead of an object.
void Register() {
  conf::RegisterTunnel();
  MustRegisterConfig<pb::Config>([](const Context& ctx, const pb::Config& config) -> Result<ObjectPtr> {
    auto d = std::make_shared<DokodemoDoor>();
    if (auto st = d->Init(config, session::SockoptFromContext(ctx)); !st) return Fail(std::move(st.error()));
    return ObjectPtr(d);
  });
}

}  // namespace ze::dokodemo
