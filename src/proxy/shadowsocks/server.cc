// The Shadowsocks server side: TCP sessions matched by trial decryption,
// and UDP flows whose first good datagram fixes the user.
#include <atomic>

#include "common/net/system.h"
#include "common/session/session.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"
#include "proxy/shadowsocks/shadowsocks.h"
#include "transport/internet/udp/dispatcher.h"

namespace ze::shadowsocks {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;

namespace {

// Salts are remembered for three to six minutes, at most 2 × 32768 of them.
constexpr std::chrono::seconds kSaltInterval{180};
// Used only for salts_, a single filter shared by every TCP connection this Server accepts.
constexpr std::size_t kSaltCapacity = 32768;

// Text for log messages. It prefers the connection's remote endpoint, then the inbound's source,
// and falls back to "unknown".
std::string RemoteText(net::Connection& conn, const session::Inbound* inbound) {
  if (auto ep = conn.RemoteEndpoint()) return net::DestinationFromAddr(*ep).NetAddr();
  if (inbound != nullptr && inbound->source.IsValid()) return inbound->source.NetAddr();
  return "unknown";
}

// Accepts any 127.x.x.x address for IPv4, only an address equal to net::LocalHostIPv6() for IPv6,
// and only the literal "localhost" for a domain.
bool IsLoopback(const net::Address& a) {
  if (a.IsIPv4()) return a.IP()[0] == 127;
  if (a.IsIPv6()) return a == net::LocalHostIPv6();
  return a.IsDomain() && a.Domain() == "localhost";
}

// Replies go back to the client as datagrams sealed for the session's user.
asio::awaitable<void> WriteBack(Context ctx, ConnPtr conn, std::shared_ptr<const protocol::MemoryUser> user,
                                internet::udp::Packet p) {
  // The reply carries the remote's address, p.source, in its sealed header. The payload is
  // released right after encoding, and an encoding failure drops the reply with a warning.
  auto encoded = EncodeUDPPacket(*AccountOf(*user), p.source, p.payload.Bytes());
  p.payload.Release();
  if (!encoded) {
    errors::LogWarningInner(ctx, encoded.error(), "failed to encode UDP packet");
    co_return;
  }
  const std::span<const std::uint8_t> bytes(*encoded);
  // A failed write is only logged; the relay goes on.
  auto st = co_await buf::WriteAllBytes(*conn, bytes);
  if (!st) errors::LogInfoInner(ctx, st.error(), "failed to write UDP response");
}

}  // namespace

// An empty network list means TCP alone.
Server::Server(std::vector<net::Network> networks, bool cone)
    : networks_(std::move(networks)), cone_(cone), salts_(kSaltInterval, kSaltCapacity) {
  if (networks_.empty()) networks_ = {net::Network::TCP};
}

// The first user that fails to convert, is not a Shadowsocks account, or is refused by the
// Validator fails the whole server. Without a core instance in ctx, no policy manager is set and
// PolicyFor uses defaults. The callback holds a weak_ptr, so it does not keep the server alive.
Result<std::shared_ptr<Server>> Server::New(const Context& ctx, const pb::ServerConfig& config) {
  std::vector<net::Network> networks;
  for (int n : config.network()) networks.push_back(static_cast<net::Network>(n));
  auto server = std::make_shared<Server>(std::move(networks), session::ConeFromContext(ctx));
  for (const auto& u : config.users()) {
    auto user = protocol::ToMemoryUser(u);
    if (!user) return Fail(errors::New("failed to get shadowsocks user").Base(std::move(user.error())).AtError());
    if (AccountOf(*user) == nullptr) {
      return Fail(errors::New("failed to get shadowsocks user").Base(errors::New("not a Shadowsocks account")).AtError());
    }
    if (auto st = server->AddUser(std::make_shared<protocol::MemoryUser>(std::move(*user))); !st) {
      return Fail(errors::New("failed to add user").Base(std::move(st.error())).AtError());
    }
  }
  if (!core::FromContext(ctx)) return server;
  std::weak_ptr<Server> weak = server;
  auto st = core::RequireFeatures(ctx, [weak](std::shared_ptr<policy::Manager> pm) {
    if (auto s = weak.lock()) s->Init(std::move(pm));
  });
  if (!st) return Fail(std::move(st.error()));
  return server;
}

policy::Session Server::PolicyFor(std::uint32_t level) const {
  return policy_manager_ ? policy_manager_->ForLevel(level) : policy::SessionDefault();
}

// Labels the inbound and warns once per Server, through the atomic exchange, about a "none"
// listener on a gateway that is not loopback. It then sends UDP to ServePackets and TCP and UNIX
// to Accept; any other network fails.
asio::awaitable<Status> Server::Process(Context ctx, net::Network network, ConnPtr conn,
                                        std::shared_ptr<routing::Dispatcher> dispatcher) {
  auto inbound = session::InboundFromContext(ctx);
  if (inbound) {
    inbound->name = "shadowsocks";
    inbound->can_splice_copy = session::kSpliceNever;
    // "none" sends everything in the clear and lets anyone through: fine
    // on a loopback listener only.
    if (validator_.IsPlain() && inbound->gateway.IsValid() && !IsLoopback(inbound->gateway.address) &&
        !warned_plain_.exchange(true)) {
      errors::LogWarning(ctx, "Shadowsocks with cipher \"none\" listens on ", inbound->gateway.NetAddr(),
                         ": traffic is neither encrypted nor authenticated, anyone can use this proxy");
    }
  }
  if (network == net::Network::UDP) co_return co_await ServePackets(std::move(ctx), std::move(conn),
                                                                    std::move(dispatcher));
  if (network != net::Network::TCP && network != net::Network::UNIX) {
    co_return Fail(errors::New("unknown network: ", net::NetworkName(network)));
  }
  auto next = co_await Accept(std::move(ctx), std::move(conn), std::move(dispatcher));
  if (!next) co_return Fail(std::move(next.error()));
  // The step is the dispatched link, awaited only after Accept's frame has ended.
  Status st = co_await std::move(next->step);
  if (!st) co_return Fail(errors::New("connection ends").Base(std::move(st.error())));
  co_return st;
}

// The session header, in a frame that ends before relaying starts.
asio::awaitable<Result<Server::Next>> Server::Accept(Context ctx, ConnPtr conn,
                                                    std::shared_ptr<routing::Dispatcher> dispatcher) {
  auto inbound = session::InboundFromContext(ctx);
  const policy::Session plcy0 = PolicyFor(0);
  // The deadline stays in place through ReadTCPSession, including any draining, and is lifted only
  // on success.
  conn->SetReadDeadline(net::Connection::Clock::now() + plcy0.Timeouts.Handshake);
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  auto reading = ReadTCPSession(&validator_, &salts_, reader);
  auto read = co_await std::move(reading);
  if (!read) {
    Error cause = std::move(read.error());
    // The rejection is recorded before the error returns at info level, with the remote's address.
    proxy::RecordRejected(inbound.get(), cause);
    co_return Fail(
        errors::New("failed to create request from: ", RemoteText(*conn, inbound.get())).Base(std::move(cause)).AtInfo());
  }
  // Relaying has no read deadline.
  conn->SetReadDeadline(net::Connection::Clock::time_point::max());
  TCPRequest request = std::move(*read);
  if (inbound) inbound->user = request.user;
  ctx = proxy::WithAccepted(ctx, inbound.get(), request.target);
  errors::LogInfo(ctx, "tunnelling request to ", request.target.String());

  auto head = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
  // The link reads the client's decrypted stream and writes replies under a fresh salt and the
  // matched user's key.
  std::shared_ptr<buf::Writer> response = WriteTCPResponse(*AccountOf(*request.user), std::move(head));
  buf::Link link{std::move(request.body), std::move(response)};
  co_return Next{dispatcher->DispatchLink(ctx, request.target, std::move(link))};
}

// user is a shared slot, so the reply callback, made before any datagram arrives, sees the user
// fixed later. Until then, each datagram is tried against every user; after that, only the fixed
// user is tried. Datagrams that fail to decode are dropped, and logged and recorded only when the
// source is known. A read error ends the loop, and EOF counts as a clean end.
asio::awaitable<Status> Server::ServePackets(Context ctx, ConnPtr conn,
                                             std::shared_ptr<routing::Dispatcher> dispatcher) {
  auto inbound = session::InboundFromContext(ctx);
  net::Destination source;
  if (inbound) source = inbound->source;
  // Fixed by the first datagram that decodes, before any reply can exist.
  auto user = std::make_shared<std::shared_ptr<const protocol::MemoryUser>>();
  internet::udp::Dispatcher::Callback callback = [ctx, conn, user](internet::udp::Packet p) {
    return WriteBack(ctx, conn, *user, std::move(p));
  };
  auto relay = std::make_unique<internet::udp::Dispatcher>(dispatcher, std::move(callback));

  auto reader = buf::NewReader(conn);
  std::optional<net::Destination> first_dest;
  Status result;
  for (;;) {
    buf::ReadResult r = co_await reader->ReadMultiBuffer();
    for (auto& b : r.mb) {
      if (b.is_none()) continue;
      Result<UDPPacket> packet =
          *user ? DecodeUDPPacketFor(*user, b.Bytes()) : DecodeUDPPacket(validator_, b.Bytes());
      b.Release();
      if (!packet) {
        if (source.IsValid()) {
          errors::LogInfoInner(ctx, packet.error(), "dropping invalid UDP packet from: ", source.String());
          proxy::RecordRejected(inbound.get(), packet.error());
        }
        continue;
      }
      if (!*user) {
        *user = packet->user;
        if (inbound) inbound->user = packet->user;
      }
      const net::Destination dest = packet->source;
      Context packet_ctx = proxy::WithAccepted(ctx, inbound.get(), dest);
      errors::LogInfo(packet_ctx, "tunnelling request to ", dest.String());
      buf::Buffer payload = buf::Buffer::NewWithSize(static_cast<std::int32_t>(packet->payload.size()));
      if (!packet->payload.empty()) {
        std::memcpy(payload.Extend(static_cast<std::int32_t>(packet->payload.size())).data(),
                    packet->payload.data(), packet->payload.size());
      }
      payload.SetUDP(dest);
      if (!first_dest) first_dest = dest;
      // Full cone: one outbound flow, keyed on the first destination.
      const net::Destination via = cone_ ? *first_dest : dest;
      co_await relay->Dispatch(packet_ctx, via, std::move(payload));
    }
    r.mb.clear();
    if (r.err) {
      if (!errors::IsEOF(*r.err)) result = Fail(std::move(*r.err));
      break;
    }
  }
  // The outbound flow is removed on every exit from the loop, whether it ended in an error or not.
  relay->RemoveRay();
  co_return result;
}

}  // namespace ze::shadowsocks
