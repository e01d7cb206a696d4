/*
 * Implements the direct outbound. Setup takes the session's outbound record and applies any
 * configured destination override. It then dials through retry::Timed: each attempt, DialOnce, may
 * resolve a domain under the domain strategy, refuses forbidden addresses before and after the
 * dial, and may write a PROXY protocol header first. Setup next chooses the server-side ends:
 * datagram readers and writers, optionally wrapped with noise, for UDP, or a fragmenting or plain
 * stream writer for TCP. Handler::Process hands Setup's unstarted awaitable to proxy::Relay, and
 * Register installs a creator that gives each Handler its policy manager through Init.
 */
#include "proxy/freedom/freedom.h"

#include <random>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/net/system.h"
#include "common/retry/retry.h"
#include "common/session/session.h"
#include "core/instance.h"
#include "proxy/freedom/config.h"
#include "proxy/relay.h"
#include "transport/internet/forbidden.h"
#include "transport/internet/packet_conn_wrapper.h"
#include "transport/internet/proxy_protocol.h"
#include "transport/internet/system_dialer.h"

namespace ze::freedom {

namespace asio = boost::asio;
namespace pbi = ::zirn::transport::internet;
using ConnPtr = std::shared_ptr<net::Connection>;

namespace {

// Handed to retry::Timed in Setup; how the step spaces the attempts is decided there.
constexpr int kDialAttempts = 5;
constexpr std::chrono::milliseconds kDialRetryStep{100};

// True only for an IP equal to the unspecified address of either family. Setup treats such an
// override address like an absent one.
bool IsUnspecified(const net::Address& a) { return a.IsIP() && (a == net::AnyIP() || a == net::AnyIPv6()); }

// Yields empty text when the connection has no endpoint, so the info line in Setup still forms.
std::string EndpointText(const std::optional<asio::ip::tcp::endpoint>& ep) {
  if (!ep) return "";
  return net::DestinationFromAddr(*ep).NetAddr();
}

// The address the connection actually reaches, or none (a tunnelled
// connection reports 0.0.0.0:0 and counts as none here).
net::Destination RemoteOf(net::Connection& conn) {
  auto ep = conn.RemoteEndpoint();
  // No endpoint yields a default Destination, whose address is none.
  if (!ep) return {};
  return net::DestinationFromAddr(*ep);
}

// Builds the forbidden-destination error and logs it as a warning. Setup's give_up predicate
// recognises this same error kind and stops retrying.
Error Refuse(const Context& ctx, const net::Destination& dest) {
  Error e = internet::ForbiddenDestinationError(dest);
  errors::LogWarning(ctx, e.Message());
  return e;
}

// Holds everything one dial attempt needs. DialOnce takes it by value, so every retry starts again
// from the unresolved destination.
struct DialParams {
  std::shared_ptr<internet::Dialer> dialer;
  net::Destination destination;
  pbi::DomainStrategy strategy = pbi::AS_IS;
  net::Address original;
  net::Address gateway;
  std::uint32_t proxy_protocol = 0;
};

// Runs one attempt: optional resolution, a check, the dial, a second check, then the optional
// header. Every failure returns Fail, so retry::Timed decides whether another attempt follows.
asio::awaitable<Result<ConnPtr>> DialOnce(Context ctx, DialParams p) {
  net::Destination dest = p.destination;
  // Resolution happens here only when a strategy is set and the target is a domain. Otherwise the
  // dialer gets the domain or IP as it is.
  if (internet::HasStrategy(p.strategy) && dest.address.IsDomain()) {
    pbi::DomainStrategy strategy = p.strategy;
    // Adjusts the strategy for UDP whose original target was an IP and that has no gateway. In
    // that case the original address's family is passed to GetDynamicStrategy; with a gateway, the
    // configured strategy stands.
    if (dest.network == net::Network::UDP && p.original.IsIP() && p.gateway.IsNone()) {
      strategy = internet::GetDynamicStrategy(strategy, p.original.Family());
    }
    std::optional<net::Address> local;
    // A set gateway address is handed to the lookup as the local address.
    if (!p.gateway.IsNone()) local = p.gateway;
    const std::string domain = dest.address.Domain();
    auto ips = co_await internet::LookupForIP(domain, strategy, local);
    // A failed lookup is only logged, and the domain goes to the dialer unresolved. The attempt
    // fails here only when the strategy forces IP.
    if (!ips) {
      errors::LogInfoInner(ctx, ips.error(), "failed to get IP address for domain ", domain);
      if (internet::ForceIP(p.strategy)) co_return Fail(std::move(ips.error()));
    } else {
      // Keeps one generator per thread, seeded once, so coroutines on different threads never
      // share its state.
      static thread_local std::mt19937 rng{std::random_device{}()};
      // Picks uniformly among the returned addresses; with three results, pick is 0, 1 or 2.
      std::size_t pick = std::uniform_int_distribution<std::size_t>(0, ips->size() - 1)(rng);
      dest.address = (*ips)[pick];
      errors::LogInfo(ctx, "dialing to ", dest.String());
    }
  }
  // Checked after resolution, so a domain that resolved to a forbidden address is refused before
  // any socket opens.
  if (internet::IsForbiddenDestination(dest)) co_return Fail(Refuse(ctx, dest));

  auto dialed = co_await p.dialer->Dial(ctx, dest);
  if (!dialed) co_return Fail(std::move(dialed.error()));
  ConnPtr conn = std::move(*dialed);
  // Only versions 1 and 2 add a header; any other value dials without one.
  const bool proxy_header = p.proxy_protocol == 1 || p.proxy_protocol == 2;
  // The dialer may have resolved a domain itself: what the socket reached
  // is checked too. An IP target was checked above, and a socket reaches
  // exactly the address it was given.
  net::Destination remote = dest;
  if (dest.address.IsDomain() || proxy_header) {
    remote = RemoteOf(*conn);
    // The network is copied back because RemoteOf builds the destination from the endpoint alone.
    remote.network = dest.network;
    if (internet::IsForbiddenDestination(remote)) {
      (void)conn->Close();
      co_return Fail(Refuse(ctx, remote));
    }
  }

  if (proxy_header) {
    net::Destination source;
    // Without inbound metadata, the source stays a default destination.
    if (auto inbound = session::InboundFromContext(ctx)) source = inbound->source;
    // The header always describes TCP, even when the dial was for UDP.
    remote.network = net::Network::TCP;
    auto header = internet::proxy_protocol::Encode(static_cast<int>(p.proxy_protocol), source, remote);
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(header->data()), header->size());
    // The header is written before the connection is returned, so the upstream sees it ahead of
    // any relayed byte.
    auto st = co_await buf::WriteAllBytes(*conn, bytes);
    if (!st) {
      (void)conn->Close();
      co_return Fail(errors::New("failed to write PROXY protocol header").Base(std::move(st.error())));
    }
  }
  co_return conn;
}

std::string FragmentText(const pb::Fragment& f) {
  return fmt::format("{} {} {} {} {} {} {} {}", f.packets_from(), f.packets_to(), f.length_min(), f.length_max(),
                     f.interval_min(), f.interval_max(), f.max_split_min(), f.max_split_max());
}

std::string NoisesText(const google::protobuf::RepeatedPtrField<pb::Noise>& noises) {
  std::string out = "[";
  for (const auto& n : noises) {
    // Adds a separator only once the opening bracket is followed by an item.
    if (out.size() > 1) out += " ";
    // Reports a fixed packet's size, not its content. For example, lengths 10..20, no delay, no
    // packet and "ipv4" print as {10 20 0 0 0 bytes ipv4}.
    out += fmt::format("{{{} {} {} {} {} bytes {}}}", n.length_min(), n.length_max(), n.delay_min(), n.delay_max(),
                       n.packet().size(), n.apply_to());
  }
  return out + "]";
}

// Everything before the copies start: the target, the dial, and the ends of
// the relay. A coroutine of its own so that its many locals are gone by the
// time the connection settles into relaying, which may last for hours.
asio::awaitable<Result<proxy::RelayEnds>> Setup(const pb::Config& config, policy::Manager* policy_manager,
                                                Context ctx, buf::Link link,
                                                std::shared_ptr<internet::Dialer> dialer) {
  // Claims the session's outbound record under this outbound's name with kSpliceNow. A failure
  // ends Setup before any dial.
  auto taken = proxy::TakeOutbound(ctx, "freedom", session::kSpliceNow);
  if (!taken) co_return Fail(std::move(taken.error()));
  std::shared_ptr<session::Outbound> ob = std::move(*taken);
  ob->udp_keeps_original_family = true;

  net::Destination destination = ob->target;
  // Falls back to the target when no original target is recorded. DialOnce uses this address only
  // to choose a family for UDP.
  net::Address original = ob->original_target.address;
  if (original.IsNone()) original = ob->target.address;
  // The gateway is read only after the dialer has been handed the outbound record.
  dialer->SetOutboundGateway(ctx, *ob);
  const net::Address gateway = ob->gateway;

  // Keeps the redirect for the UDP writer and reader, so each datagram is redirected the same way
  // the dial was. Unset parts stay none or 0.
  UDPOverride override;
  if (config.has_destination_override() && config.destination_override().has_server()) {
    const auto& server = config.destination_override().server();
    auto addr = net::AsAddress(server.has_address() ? &server.address() : nullptr);
    if (addr && !addr->IsNone() && !IsUnspecified(*addr)) {
      destination.address = *addr;
      override.address = *addr;
    }
    if (server.port() != 0) {
      destination.port = net::Port(static_cast<std::uint16_t>(server.port()));
      override.port = destination.port;
    }
  }

  DialParams params{dialer, destination, config.domain_strategy(), original, gateway, config.proxy_protocol()};
  // Captures ctx and params by reference. This is sound because Setup's frame stays alive until
  // the Timed result below has been awaited.
  retry::Attempt<ConnPtr> attempt = [&ctx, &params]() { return DialOnce(ctx, params); };
  // A refusal is a rule, not a passing failure: trying again cannot help.
  std::function<bool(const Error&)> give_up = &internet::IsForbiddenDestinationError;
  // A forbidden-destination error stops the retries at once; other failures may be retried up to
  // kDialAttempts.
  auto dialing = retry::Timed<ConnPtr>(ctx, kDialAttempts, kDialRetryStep, std::move(attempt), std::move(give_up));
  auto dialed = co_await std::move(dialing);
  if (!dialed) {
    co_return Fail(errors::New("failed to open connection to ", destination.String()).Base(std::move(dialed.error())));
  }
  ConnPtr conn = std::move(*dialed);
  // Checked first so the endpoint text is not formatted when info logging is off.
  if (errors::LogEnabled(Severity::Info)) {
    errors::LogInfo(ctx, "connection opened to ", destination.String(), ", local endpoint ",
                    EndpointText(conn->LocalEndpoint()), ", remote endpoint ", EndpointText(conn->RemoteEndpoint()));
  }
  // Without a manager, Setup falls back to the default session policy.
  policy::Session plcy = policy_manager ? policy_manager->ForLevel(config.user_level()) : policy::SessionDefault();

  std::shared_ptr<buf::Writer> request_writer;
  std::shared_ptr<buf::Reader> response_reader;
  if (destination.network == net::Network::UDP) {
    net::Connection* c = conn.get();
    while (c->kind() == "stat" && c->inner() != nullptr) c = c->inner();
    auto* wrapper = dynamic_cast<internet::PacketConnWrapper*>(c);
    // Without a wrapper, this endpoint-derived IP only decides which noises apply.
    net::Address remote_ip = RemoteOf(*conn).address;
    if (wrapper != nullptr) {
      // With a wrapper, the address the socket sends to is used instead. PacketReader uses it to
      // make replies appear to come from the dialled domain.
      remote_ip = net::AddressFromAsio(wrapper->dest().address());
      net::Address local;
      if (auto ep = wrapper->LocalEndpoint()) local = net::AddressFromAsio(ep->address());
      auto writer = std::make_shared<PacketWriter>(conn, wrapper, conn->write_counter(), config.domain_strategy(),
                                                   override, local);
      // The dial resolved this domain already; its datagrams follow it.
      if (destination.address.IsDomain()) writer->Remember(destination.address.Domain(), remote_ip);
      request_writer = writer;
      response_reader = std::make_shared<PacketReader>(conn, wrapper, conn->read_counter(), override.IsSet(),
                                                       destination.address, remote_ip);
    } else {
      // No datagram wrapper was found, so the connection is read and written as a plain stream.
      request_writer = buf::NewWriter(conn);
      response_reader = buf::NewReader(conn);
    }
    // Noise wraps whichever writer was chosen, so noise datagrams take the same path as data.
    if (!config.noises().empty()) {
      errors::LogDebug(ctx, "NOISE ", NoisesText(config.noises()));
      std::vector<pb::Noise> noises(config.noises().begin(), config.noises().end());
      request_writer =
          std::make_shared<NoisePacketWriter>(std::move(request_writer), std::move(noises), override, remote_ip);
    }
  } else {
    // Fragmentation applies only to TCP. The FragmentWriter shares the connection with the plain
    // reader below.
    if (config.has_fragment()) {
      errors::LogDebug(ctx, "FRAGMENT ", FragmentText(config.fragment()));
      request_writer = std::make_shared<FragmentWriter>(config.fragment(), conn);
    } else {
      request_writer = buf::NewWriter(conn);
    }
    response_reader = buf::NewReader(conn);
  }

  proxy::RelayEnds ends;
  ends.client = std::move(link);
  ends.server_reader = std::move(response_reader);
  ends.server_writer = std::move(request_writer);
  // The connection is moved last, after the reader and writer have taken their own references.
  ends.server = std::move(conn);
  ends.timeouts = plcy.Timeouts;
  co_return ends;
}


}  // namespace

// Called once per handler, either directly by the creator or from the RequireFeatures callback.
void Handler::Init(pb::Config config, std::shared_ptr<policy::Manager> policy_manager) {
  config_ = std::move(config);
  policy_manager_ = std::move(policy_manager);
}

// Not a coroutine: a relaying connection keeps the relay's frame only.
asio::awaitable<Status> Handler::Process(Context ctx, buf::Link link, std::shared_ptr<internet::Dialer> dialer) {
  // ctx is copied into Setup before it is moved into Relay; reversing the two would hand Setup a
  // moved-from context.
  auto open = Setup(config_, policy_manager_.get(), ctx, std::move(link), std::move(dialer));
  return proxy::Relay(std::move(ctx), std::move(open));
}

void Register() {
  conf::RegisterFreedom();
  // Called for each configured outbound of this type.
  MustRegisterConfig<pb::Config>([](const Context& ctx, const pb::Config& config) -> Result<ObjectPtr> {
    auto h = std::make_shared<Handler>();
    // Without an instance (a tool checking a configuration) the default
    // policies serve.
    if (!core::FromContext(ctx)) {
      h->Init(config, policy::NewDefaultManager());
      return ObjectPtr(h);
    }
    // The handler is returned at once, while Init runs once the instance supplies the policy
    // manager. The lambda holds its own copy of config and a reference to the handler.
    auto st = core::RequireFeatures(ctx, [h, config](std::shared_ptr<policy::Manager> pm) { h->Init(config, pm); });
    if (!st) return Fail(std::move(st.error()));
    return ObjectPtr(h);
  });
}

}  // namespace ze::freedom
