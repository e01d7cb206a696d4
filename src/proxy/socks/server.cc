#include "proxy/socks/socks.h"

#include <boost/asio/post.hpp>

#include "common/net/system.h"
#include "common/session/session.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"
#include "proxy/http/server.h"
#include "proxy/relay.h"
#include "proxy/socks/config.h"
#include "transport/internet/udp/dispatcher.h"

namespace ze::socks {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;

namespace {

// Answers from the relay go back to the client with the header of where
// they came from.
asio::awaitable<void> WriteBack(Context ctx, ConnPtr conn, internet::udp::Packet packet) {
  protocol::RequestHeader header;
  header.version = kSocks5Version;
  header.command = protocol::RequestCommand::UDP;
  header.address = packet.source.address;
  header.port = packet.source.port;
  auto encoded = EncodeUDPPacket(header, packet.payload.Bytes());
  packet.payload.Release();
  if (!encoded) {
    // Dropped rather than sent short: a client cannot tell a cut datagram
    // from a whole one.
    errors::LogWarningInner(ctx, encoded.error(), "failed to write UDP response");
    co_return;
  }
  auto st = co_await buf::WriteAllBytes(*conn, encoded->Bytes());
  if (!st) errors::LogInfoInner(ctx, st.error(), "failed to write UDP response");
}

}  // namespace

Server::Server(pb::ServerConfig config, bool cone, std::shared_ptr<proxy::http::Server> http)
    : config_(std::move(config)), cone_(cone), http_(std::move(http)) {
  if (config_.auth_type() == pb::PASSWORD) udp_filter_ = std::make_shared<UDPFilter>();
}

void Server::Init(std::shared_ptr<policy::Manager> policy_manager) { policy_manager_ = std::move(policy_manager); }

std::vector<net::Network> Server::Network() const {
  if (config_.udp_enabled()) return {net::Network::TCP, net::Network::UDP};
  return {net::Network::TCP};
}

policy::Session Server::PolicyFor() const {
  return policy_manager_ ? policy_manager_->ForLevel(config_.user_level()) : policy::SessionDefault();
}

namespace {

asio::awaitable<Status> Failed(Error e) { co_return Fail(std::move(e)); }

}  // namespace

// Not a coroutine: a connection keeps the frame of the handler that serves
// it, not one of ours around it as well.
asio::awaitable<Status> Server::Process(Context ctx, net::Network network, ConnPtr conn,
                                        std::shared_ptr<routing::Dispatcher> dispatcher) {
  if (auto inbound = session::InboundFromContext(ctx)) {
    inbound->name = "socks";
    auto user = std::make_shared<protocol::MemoryUser>();
    user->level = config_.user_level();
    inbound->user = std::move(user);
    inbound->can_splice_copy =
        proxy::IsRAWTransportWithoutSecurity(*conn) ? session::kSpliceAfterFraming : session::kSpliceNever;
  }
  if (network == net::Network::UDP) return ProcessUDP(std::move(ctx), std::move(conn), std::move(dispatcher));
  if (network != net::Network::TCP) return Failed(errors::New("unknown network: ", net::NetworkName(network)));
  return ProcessTCP(std::move(ctx), std::move(conn), std::move(dispatcher));
}

// Separate from Process so that the probe's state is not kept for the life
// of the connection.
asio::awaitable<Result<std::optional<Server::Opening>>> Server::ReadOpening(const Context& ctx, ConnPtr conn) {
  // The deadline covers the first byte too: a client that connects and
  // says nothing is as stuck as one that stops half way.
  conn->SetReadDeadline(net::Connection::Clock::now() + PolicyFor().Timeouts.Handshake);
  Opening o;
  o.reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  auto first = co_await o.reader->ReadByte();
  if (!first) {
    if (errors::IsEOF(first.error())) {
      errors::LogInfo(ctx, "Connection closed immediately, likely health check connection");
      co_return std::nullopt;
    }
    co_return Fail(errors::New("failed to read from connection").Base(std::move(first.error())));
  }
  if (*first == kSocks4Version || *first == kSocks5Version) {
    o.reader->Unread(buf::FromBytesCopy(std::span<const std::uint8_t>(&*first, 1)));
    o.socks = true;
    co_return o;
  }
  // Whatever the probe read past the first byte belongs to the request.
  o.head.assign(1, static_cast<char>(*first));
  while (o.reader->BufferedBytes() > 0) {
    auto more = co_await o.reader->ReadAtMost(o.reader->BufferedBytes());
    o.head += more.mb.String();
    if (more.err) break;
  }
  co_return o;
}

// Separate from ProcessTCP so that the handshake's state is gone by the
// time the connection settles into relaying.
asio::awaitable<Result<Server::Accepted>> Server::Handshake(session::Inbound& inbound, ConnPtr conn,
                                                            std::shared_ptr<buf::BufferedReader> reader) {
  ServerSession s;
  s.config = &config_;
  s.response_address = inbound.gateway.address;
  s.response_port = inbound.gateway.port;
  // The worker recorded where the connection arrived.
  if (inbound.local.IsValid()) {
    s.local_ip = inbound.local.address;
  } else if (auto ep = conn->LocalEndpoint()) {
    s.local_ip = net::AddressFromAsio(ep->address());
  }
  auto grant = std::make_shared<std::unique_ptr<UDPFilter::Grant>>();
  if (udp_filter_) {
    s.on_udp_associate = [filter = udp_filter_, ip = inbound.source.address, grant] {
      *grant = UDPFilter::Add(filter, ip);
    };
  }

  auto request = co_await ServerHandshake(std::move(s), reader, conn);
  if (!request) {
    Error err = errors::New("failed to read request").Base(std::move(request.error()));
    proxy::RecordRejected(&inbound, err);
    co_return Fail(std::move(err));
  }
  if (request->user) {
    auto user = std::make_shared<protocol::MemoryUser>();
    user->level = config_.user_level();
    user->email = request->user->email;
    user->account = request->user->account;
    inbound.user = std::move(user);
  }
  co_return Accepted{request->command, request->Destination(), std::move(*grant)};
}

namespace {

asio::awaitable<Status> Ready(Status st) { co_return st; }

// A UDP association lasts as long as its TCP connection: what the client
// sends there is read and dropped until it ends.
asio::awaitable<Status> HoldAssociation(std::shared_ptr<buf::BufferedReader> reader,
                                        std::unique_ptr<UDPFilter::Grant> grant) {
  auto drained = co_await buf::Copy(*reader, buf::Discard());
  if (!drained) co_return Fail(std::move(drained.error().error));
  co_return Status{};
}

}  // namespace

// The opening, the handshake and the choice of what follows, in a frame that
// ends before the connection settles into relaying.
asio::awaitable<Result<Server::Next>> Server::Accept(Context ctx, ConnPtr conn,
                                                    std::shared_ptr<routing::Dispatcher> dispatcher) {
  auto opening = co_await ReadOpening(ctx, conn);
  if (!opening) co_return Fail(std::move(opening.error()));
  if (!*opening) co_return Next{Ready(Status{}), false};
  std::shared_ptr<buf::BufferedReader> reader = std::move((*opening)->reader);
  if (!(*opening)->socks) {
    errors::LogDebug(ctx, "Not Socks request, try to parse as HTTP request");
    if (!http_) co_return Fail(errors::New("not a SOCKS request and no HTTP proxy to take it"));
    conn->SetReadDeadline(net::Connection::Clock::time_point::max());
    co_return Next{http_->ProcessWithFirstbyte(ctx, net::Network::TCP, conn, dispatcher, std::move((*opening)->head)),
                   false};
  }

  auto inbound = session::InboundFromContext(ctx);
  if (!inbound || !inbound->gateway.IsValid()) co_return Fail(errors::New("inbound gateway not specified"));
  auto request = co_await Handshake(*inbound, conn, reader);
  if (!request) co_return Fail(std::move(request.error()));
  conn->SetReadDeadline(net::Connection::Clock::time_point::max());

  if (request->command == protocol::RequestCommand::TCP) {
    const net::Destination& dest = request->dest;
    if (errors::LogEnabled(Severity::Info)) errors::LogInfo(ctx, "TCP Connect request to ", dest.String());
    ctx = proxy::WithAccepted(ctx, inbound.get(), dest);
    if (inbound->can_splice_copy == session::kSpliceAfterFraming) inbound->can_splice_copy = session::kSpliceNow;
    // Ending the response ends only the client's read direction (a
    // half-close on a bare socket), as the direct outbound does.
    buf::Link link{reader, buf::NewWriter(conn)};
    co_return Next{dispatcher->DispatchLink(ctx, dest, std::move(link)), true};
  }

  // UDP ASSOCIATE: the client's allowance to use the relay was granted
  // before the reply went out.
  co_return Next{HoldAssociation(std::move(reader), std::move(request->grant)), false};
}

asio::awaitable<Status> Server::ProcessTCP(Context ctx, ConnPtr conn, std::shared_ptr<routing::Dispatcher> dispatcher) {
  auto next = co_await Accept(std::move(ctx), std::move(conn), std::move(dispatcher));
  if (!next) co_return Fail(std::move(next.error()));
  auto st = co_await std::move(next->step);
  if (!st && next->dispatched) co_return Fail(errors::New("failed to dispatch request").Base(std::move(st.error())));
  co_return st;
}

asio::awaitable<Status> Server::ProcessUDP(Context ctx, ConnPtr conn, std::shared_ptr<routing::Dispatcher> dispatcher) {
  auto inbound = session::InboundFromContext(ctx);
  net::Destination source;
  if (inbound) source = inbound->source;
  if (udp_filter_ && !udp_filter_->Check(source.address)) {
    errors::LogDebug(ctx, "Unauthorized UDP access from ", source.String());
    co_return Status{};
  }
  // Every source port is a flow with an outbound socket of its own: the
  // client's associations carry a bounded number, and their end ends them.
  std::unique_ptr<UDPFilter::Flow> flow;
  if (udp_filter_) {
    std::weak_ptr<net::Connection> weak = conn;
    auto admission = UDPFilter::AddFlow(udp_filter_, source.address, [weak] {
      auto c = weak.lock();
      if (!c) return;
      auto ex = c->get_executor();
      asio::post(ex, [c] { (void)c->Close(); });
    });
    if (!admission.flow) {
      if (admission.warn_limit > 0) {
        errors::LogWarning(ctx, "UDP flows of ", source.address.String(), " reached their limit of ",
                           UDPFilter::kFlowsPerAssociation, " per association (", admission.warn_limit,
                           " in all); datagrams from further source ports are dropped");
      } else {
        errors::LogDebug(ctx, "UDP datagram from ", source.String(), " dropped: no room for its flow");
      }
      co_return Status{};
    }
    flow = std::move(admission.flow);
  }

  internet::udp::Dispatcher::Callback callback = [ctx, conn](internet::udp::Packet p) {
    return WriteBack(ctx, conn, std::move(p));
  };
  auto relay = std::make_unique<internet::udp::Dispatcher>(dispatcher, std::move(callback));
  if (source.IsValid()) errors::LogInfo(ctx, "client UDP connection from ", source.String());

  auto reader = buf::NewReader(conn);
  std::optional<net::Destination> first_dest;
  for (;;) {
    buf::ReadResult r = co_await reader->ReadMultiBuffer();
    for (auto& b : r.mb) {
      if (b.is_none()) continue;
      // The association that allowed this client may have ended since.
      if (udp_filter_ && !udp_filter_->Check(source.address)) {
        errors::LogDebug(ctx, "Unauthorized UDP access from ", source.String());
        co_return Status{};
      }
      auto request = DecodeUDPPacket(b);
      if (!request) {
        errors::LogInfoInner(ctx, request.error(), "failed to parse UDP request");
        continue;
      }
      if (b.IsEmpty()) continue;
      net::Destination dest = request->Destination();
      errors::LogDebug(ctx, "send packet to ", dest.String(), " with ", b.Len(), " bytes");
      Context packet_ctx = proxy::WithAccepted(ctx, inbound.get(), dest);
      b.SetUDP(dest);
      if (!first_dest) first_dest = dest;
      // Full cone: one outbound flow, keyed on the first destination, that
      // every datagram uses whatever its own destination.
      net::Destination via = cone_ ? *first_dest : dest;
      co_await relay->Dispatch(packet_ctx, via, std::move(b));
    }
    if (r.err) {
      if (errors::IsEOF(*r.err)) co_return Status{};
      co_return Fail(std::move(*r.err));
    }
  }
}

void Register() {
  conf::RegisterSocks();
  protocol::MustRegisterAccount<pb::Account>([](const pb::Account& a) -> Result<std::shared_ptr<protocol::Account>> {
    return std::make_shared<Account>(a.username(), a.password());
  });

  MustRegisterConfig<pb::ServerConfig>([](const Context& ctx, const pb::ServerConfig& config) -> Result<ObjectPtr> {
    ::zirn::proxy::http::ServerConfig http_config;
    http_config.set_user_level(config.user_level());
    if (config.auth_type() == pb::PASSWORD) {
      for (const auto& [user, pass] : config.accounts()) (*http_config.mutable_accounts())[user] = pass;
    }
    auto http = proxy::http::Server::New(ctx, http_config);
    if (!http) return Fail(std::move(http.error()));
    const bool cone = session::ConeFromContext(ctx);
    auto server = std::make_shared<Server>(config, cone, std::move(*http));
    // Without an instance (a tool checking a configuration) the default
    // policies serve.
    if (!core::FromContext(ctx)) return ObjectPtr(server);
    auto st = core::RequireFeatures(ctx, [server](std::shared_ptr<policy::Manager> pm) { server->Init(pm); });
    if (!st) return Fail(std::move(st.error()));
    return ObjectPtr(server);
  });

  MustRegisterConfig<pb::ClientConfig>([](const Context& ctx, const pb::ClientConfig& config) -> Result<ObjectPtr> {
    auto spec = protocol::NewServerSpecFromPB(config.server());
    if (!spec) return Fail(std::move(spec.error()));
    auto client = std::make_shared<Client>(std::move(*spec));
    if (!core::FromContext(ctx)) return ObjectPtr(client);
    auto st = core::RequireFeatures(ctx, [client](std::shared_ptr<policy::Manager> pm) { client->Init(pm); });
    if (!st) return Fail(std::move(st.error()));
    return ObjectPtr(client);
  });
}

}  // namespace ze::socks
