/*
 * Turns a destination and SocketConfig into a dialed connection. DialSystem takes its source
 * address from the session's last outbound and may rewrite the destination from SRV or TXT records
 * (CheckAddressPortStrategy). It then resolves a domain through the DNS client as the domain
 * strategy says (LookupForIP). Finally it races the resolved IPs (TcpRaceDial), redirects through
 * a dialer-proxy outbound joined by two pipes (DialThroughHandler), or dials directly
 * (DialDefault). InitSystemDialer registers the DNS client and outbound manager in a process-wide
 * slot as weak pointers, so the dialer owns neither and reports an error once they are gone.
 */
#include "transport/internet/system_dialer.h"

#include <mutex>
#include <random>

#include <boost/asio/this_coro.hpp>

#include "common/cnc/connection.h"
#include "common/net/system.h"
#include "common/session/session.h"
#include "common/task/spawn.h"
#include "features/dns/dns.h"
#include "features/outbound/outbound.h"
#include "transport/internet/record_lookup.h"
#include "transport/pipe/pipe.h"

namespace ze::internet {

namespace asio = boost::asio;

namespace {
// Both weak pointers are read and written only under mu.
struct Slots {
  std::mutex mu;
  std::weak_ptr<dns::Client> dns;
  std::weak_ptr<outbound::Manager> outbounds;
};
Slots& GetSlots() {
  // Never destroyed, so the slot stays usable during static destruction.
  static auto* s = new Slots;
  return *s;
}
std::shared_ptr<dns::Client> DNSClient() {
  auto& s = GetSlots();
  std::lock_guard lk(s.mu);
  return s.dns.lock();
}
std::shared_ptr<outbound::Manager> OutboundManager() {
  auto& s = GetSlots();
  std::lock_guard lk(s.mu);
  return s.outbounds.lock();
}

// kind: 0 means no resolution, 1 means resolve, 2 means resolve and fail the dial if resolution
// fails. prefer: 0 means both families, 4 or 6 means only that one. fallback: the family for a
// second lookup, or 0 for none.
struct StrategyRow {
  int kind;
  int prefer;
  int fallback;
};
// Indexed by the enum's value: AS_IS, USE_IP, USE_IP4, USE_IP6, USE_IP46,
// USE_IP64, FORCE_IP, FORCE_IP4, FORCE_IP6, FORCE_IP46, FORCE_IP64.
constexpr StrategyRow kStrategies[] = {
    {0, 0, 0}, {1, 0, 0}, {1, 4, 0}, {1, 6, 0}, {1, 4, 6}, {1, 6, 4},
    {2, 0, 0}, {2, 4, 0}, {2, 6, 0}, {2, 4, 6}, {2, 6, 4},
};
StrategyRow Row(pb::DomainStrategy s) {
  auto i = static_cast<std::size_t>(static_cast<int>(s));
  // Negative or out-of-range values act as AS_IS.
  if (static_cast<int>(s) < 0 || i >= std::size(kStrategies)) return kStrategies[0];
  return kStrategies[i];
}

bool HasLocal(const std::optional<net::Address>& local) { return local && !local->IsNone(); }

}  // namespace

void InitSystemDialer(std::shared_ptr<dns::Client> dns, std::shared_ptr<outbound::Manager> outbounds) {
  auto& s = GetSlots();
  std::lock_guard lk(s.mu);
  s.dns = dns;
  s.outbounds = outbounds;
}

bool HasStrategy(pb::DomainStrategy s) { return Row(s).kind != 0; }
bool ForceIP(pb::DomainStrategy s) { return Row(s).kind == 2; }
// For example, USE_IP6 is {1,6,0}, so PreferIP4 is false and PreferIP6 is true; USE_IP is {1,0,0},
// so both are true.
bool PreferIP4(pb::DomainStrategy s) { return Row(s).prefer == 0 || Row(s).prefer == 4; }
bool PreferIP6(pb::DomainStrategy s) { return Row(s).prefer == 0 || Row(s).prefer == 6; }
bool HasFallback(pb::DomainStrategy s) { return Row(s).fallback != 0; }
bool FallbackIP4(pb::DomainStrategy s) { return Row(s).fallback == 4; }
bool FallbackIP6(pb::DomainStrategy s) { return Row(s).fallback == 6; }

// When the original target was an IP, plain USE_IP or FORCE_IP becomes the variant that prefers
// that family and falls back to the other. For example, an IPv6 original with USE_IP gives
// USE_IP64 {1,6,4}. Every other strategy is returned unchanged.
pb::DomainStrategy GetDynamicStrategy(pb::DomainStrategy s, net::AddressFamily family) {
  if (net::IsDomain(family)) return s;
  bool v4 = net::IsIPv4(family);
  bool v6 = net::IsIPv6(family);
  if (s == pb::USE_IP) {
    if (v4) return pb::USE_IP46;
    if (v6) return pb::USE_IP64;
  }
  if (s == pb::FORCE_IP) {
    if (v4) return pb::FORCE_IP46;
    if (v6) return pb::FORCE_IP64;
  }
  return s;
}

asio::awaitable<Result<std::vector<net::Address>>> LookupForIP(std::string domain, pb::DomainStrategy strategy,
                                                               std::optional<net::Address> local) {
  auto client = DNSClient();
  if (!client) co_return Fail(errors::New("DNS client not initialized").AtError());
  bool has_local = HasLocal(local);
  dns::IPOption option;
  // A local source address limits the lookup to its own family. For example, an IPv4 source with
  // USE_IP6 enables neither family.
  option.IPv4Enable = (!has_local || local->IsIPv4()) && PreferIP4(strategy);
  option.IPv6Enable = (!has_local || local->IsIPv6()) && PreferIP6(strategy);
  auto r = co_await client->LookupIP(domain, option);
  // The fallback lookup runs only without a local address, after either an error or an empty
  // answer.
  if ((!r || r->ips.empty()) && HasFallback(strategy) && !has_local) {
    dns::IPOption fallback;
    fallback.IPv4Enable = FallbackIP4(strategy);
    fallback.IPv6Enable = FallbackIP6(strategy);
    r = co_await client->LookupIP(domain, fallback);
  }
  if (!r) co_return Fail(std::move(r.error()));
  if (r->ips.empty()) co_return Fail(dns::EmptyResponse());
  std::vector<net::Address> out;
  out.reserve(r->ips.size());
  for (const auto& ip : r->ips) out.push_back(net::AddressFromAsio(ip));
  co_return out;
}

Result<std::array<std::string, 3>> SplitSrvDomain(std::string_view domain) {
  std::array<std::string, 3> parts;
  std::size_t a = domain.find('.');
  // b is found only when the domain holds at least two dots.
  std::size_t b = a == std::string_view::npos ? a : domain.find('.', a + 1);
  if (b == std::string_view::npos) return Fail(errors::New("invalid address format ", domain));
  std::string_view service = domain.substr(0, a);
  std::string_view proto = domain.substr(a + 1, b - a - 1);
  // For example, "_sip._tcp.example.com" gives "_sip", "_tcp" and "example.com", which become
  // "sip", "tcp" and "example.com".
  std::string_view name = domain.substr(b + 1);
  // Each of the first two parts loses its leading character ("_svc" →
  // "svc"); an empty one has none to lose.
  if (service.empty() || proto.empty()) return Fail(errors::New("invalid address format ", domain));
  parts[0] = std::string(service.substr(1));
  parts[1] = std::string(proto.substr(1));
  parts[2] = std::string(name);
  return parts;
}

namespace {

// "host:port" with an IPv6 host in brackets; nullopt when malformed.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view s) {
  // rfind makes the port follow the last colon. "[::1]:443" gives host "::1" and port "443", while
  // "::1:443" is rejected because an unbracketed host holds a colon.
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos || host.find(']') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{host, port};
}

bool IsPortVariant(pb::AddressPortStrategy s) {
  return s == pb::SrvPortOnly || s == pb::SrvPortAndAddress || s == pb::TxtPortOnly || s == pb::TxtPortAndAddress;
}
bool IsAddressVariant(pb::AddressPortStrategy s) {
  return s == pb::SrvAddressOnly || s == pb::SrvPortAndAddress || s == pb::TxtAddressOnly ||
         s == pb::TxtPortAndAddress;
}

}  // namespace

asio::awaitable<Result<std::optional<net::Destination>>> CheckAddressPortStrategy(Context ctx, net::Destination dest,
                                                                                  const pb::SocketConfig* sockopt) {
  using Out = std::optional<net::Destination>;
  // nullopt keeps dest unchanged; an error means a strategy was tried and failed.
  if (sockopt == nullptr || sockopt->address_port_strategy() == pb::None) co_return Out{};
  if (!dest.address.IsDomain()) co_return Out{};
  const std::string domain = dest.address.Domain();
  auto strategy = sockopt->address_port_strategy();
  switch (strategy) {
    case pb::SrvPortOnly:
    case pb::SrvAddressOnly:
    case pb::SrvPortAndAddress: {
      errors::LogDebug(ctx, "query SRV record for ", domain);
      auto parts = SplitSrvDomain(domain);
      if (!parts) co_return Fail(std::move(parts.error()));
      auto records = co_await LookupSRV((*parts)[0], (*parts)[1], (*parts)[2]);
      if (!records) co_return Fail(errors::New("failed to lookup SRV record").Base(records.error()));
      // LookupSRV orders records by priority and then weighted random order, so the front record
      // is the choice for this dial.
      const SrvRecord& r = records->front();
      errors::LogDebug(ctx, "SRV record: addr=", r.target, ", port=", r.port, ", priority=", r.priority,
                       ", weight=", r.weight);
      net::Destination out = dest;
      if (IsPortVariant(strategy)) out.port = net::Port(r.port);
      if (IsAddressVariant(strategy)) out.address = net::ParseAddress(r.target);
      co_return Out{std::move(out)};
    }
    case pb::TxtPortOnly:
    case pb::TxtAddressOnly:
    case pb::TxtPortAndAddress: {
      errors::LogDebug(ctx, "query TXT record for ", domain);
      auto records = co_await LookupTXT(domain);
      if (!records) {
        errors::LogErrorInner(ctx, records.error(), "failed to lookup TXT record for ", domain);
        co_return Fail(errors::New("failed to lookup TXT record").Base(records.error()));
      }
      // The first TXT string that splits and has a parsable port wins, and the others are skipped.
      // If none qualifies, dest is kept.
      for (const auto& txt : *records) {
        errors::LogDebug(ctx, "TXT record: ", txt);
        auto hp = SplitHostPort(txt);
        if (!hp) continue;
        auto port = net::PortFromString(hp->second);
        if (!port) continue;
        net::Destination out = dest;
        if (IsPortVariant(strategy)) out.port = *port;
        if (IsAddressVariant(strategy)) out.address = net::ParseAddress(hp->first);
        co_return Out{std::move(out)};
      }
      co_return Out{};
    }
    default:
      co_return Fail(errors::New("unknown AddressPortStrategy"));
  }
}

namespace {

asio::awaitable<Result<ConnPtr>> Redirect(Context ctx, net::Destination dest, std::string tag,
                                          std::shared_ptr<outbound::Handler> handler) {
  errors::LogInfo(ctx, "redirecting request ", dest.String(), " to ", tag);
  co_return co_await DialThroughHandler(std::move(ctx), std::move(dest), std::move(tag), std::move(handler));
}

bool UseHappyEyeballs(const pb::SocketConfig& s, std::size_t ips, const net::Destination& dest) {
  if (!s.has_happy_eyeballs()) return false;
  const auto& he = s.happy_eyeballs();
  return he.try_delayms() != 0 && he.max_concurrent_try() != 0 && ips >= 2 && s.dialer_proxy().empty() &&
         dest.network == net::Network::TCP;
}

}  // namespace

asio::awaitable<Result<ConnPtr>> DialThroughHandler(Context ctx, net::Destination dest, std::string tag,
                                                    std::shared_ptr<outbound::Handler> handler) {
  // Appends an outbound with this target and tag, so the handler sees itself at the end of the
  // chain.
  auto outbounds = session::OutboundsFromContext(ctx);
  auto ob = std::make_shared<session::Outbound>();
  ob->target = dest;
  ob->tag = tag;
  outbounds.push_back(std::move(ob));
  ctx = session::ContextWithOutbounds(ctx, std::move(outbounds));

  auto opt = pipe::OptionsFromContext(ctx);
  // The uplink pipe carries bytes from the returned connection to the handler, and the downlink
  // pipe carries them back.
  auto [uplink_reader, uplink_writer] = pipe::New(opt);
  auto [downlink_reader, downlink_writer] = pipe::New(opt);
  auto ex = co_await asio::this_coro::executor;
  buf::Link link{uplink_reader, downlink_writer};
  // The handler's Dispatch runs in its own task and outlives the caller's
  // cancellation; closing the connection closes both pipe writers.
  task::Spawn(ex, handler->Dispatch(ctx.WithoutCancel(), std::move(link)), "chained outbound " + tag);

  cnc::Options o;
  o.writer = uplink_writer;
  o.reader = downlink_reader;
  o.udp = dest.network == net::Network::UDP;
  std::shared_ptr<pipe::Writer> dw = downlink_writer;
  // Closing the returned connection closes the downlink writer.
  o.on_close = [dw]() { return dw->Close(); };
  co_return ConnPtr(cnc::Connection::New(ex, std::move(o)));
}

asio::awaitable<Result<ConnPtr>> DialSystem(Context ctx, net::Destination dest, const pb::SocketConfig* sockopt) {
  net::Address source;
  bool keeps_family = false;
  net::Address original_target;
  auto outbounds = session::OutboundsFromContext(ctx);
  // The last outbound is the current hop. With a dialer proxy, the source stays none.
  if (!outbounds.empty()) {
    const auto& ob = outbounds.back();
    if (sockopt == nullptr || sockopt->dialer_proxy().empty()) source = ob->gateway;
    keeps_family = ob->udp_keeps_original_family;
    original_target = ob->original_target.address;
    // Without an original target, the target itself is used.
    if (original_target.IsNone()) original_target = ob->target.address;
  }

  if (sockopt == nullptr) co_return co_await DialDefault(std::move(ctx), std::move(source), std::move(dest), nullptr);

  auto replaced = co_await CheckAddressPortStrategy(ctx, dest, sockopt);
  // A failed strategy is logged and the dial goes on with the original destination.
  if (!replaced) {
    errors::LogInfoInner(ctx, replaced.error(), "failed to apply the address and port strategy to ", dest.String());
  } else if (*replaced) {
    dest = std::move(**replaced);
    errors::LogInfo(ctx, "replace destination with ", dest.String());
  }

  if (HasStrategy(sockopt->domain_strategy()) && dest.address.IsDomain()) {
    auto strategy = sockopt->domain_strategy();
    // The family is adapted only for UDP that keeps its original family and has no source address.
    if (keeps_family && dest.network == net::Network::UDP && !original_target.IsNone() &&
        source.IsNone()) {
      strategy = GetDynamicStrategy(strategy, original_target.Family());
    }
    std::optional<net::Address> local;
    if (!source.IsNone()) local = source;
    auto ips = co_await LookupForIP(dest.address.Domain(), strategy, local);
    // Under a non-forced strategy, a failed resolution is logged and the domain is dialed as it
    // is.
    if (!ips) {
      errors::LogErrorInner(ctx, ips.error(), "failed to resolve ip");
      if (ForceIP(strategy)) co_return Fail(std::move(ips.error()));
    } else if (UseHappyEyeballs(*sockopt, ips->size(), dest)) {
      co_return co_await TcpRaceDial(std::move(ctx), std::move(source), std::move(*ips), dest.port, sockopt);
    } else {
      // Picks one IP at random; the generator is per thread, so no lock is needed.
      static thread_local std::mt19937 rng{std::random_device{}()};
      std::size_t pick = std::uniform_int_distribution<std::size_t>(0, ips->size() - 1)(rng);
      dest.address = (*ips)[pick];
      errors::LogInfo(ctx, "replace destination with ", dest.String());
    }
  }

  // The proxy comes after resolution, so the redirected destination may already be an IP.
  if (!sockopt->dialer_proxy().empty()) {
    auto manager = OutboundManager();
    if (!manager) co_return Fail(errors::New("there is no outbound manager for dialerProxy").AtError());
    auto handler = manager->GetHandler(sockopt->dialer_proxy());
    if (!handler) co_return Fail(errors::New("there is no outbound handler for dialerProxy").AtError());
    co_return co_await Redirect(std::move(ctx), std::move(dest), sockopt->dialer_proxy(), std::move(handler));
  }

  // Reached with no proxy, whether or not resolution succeeded, and with any rewritten
  // destination.
  co_return co_await DialDefault(std::move(ctx), std::move(source), std::move(dest), sockopt);
}

}  // namespace ze::internet
