/*
 * Reads the "sockopt" object and turns it into the transport's socket-config message. Each
 * DecodeJSON hands a static table of JSON keys and members to DecodeRecord. Build then converts
 * the loosely typed fields (the tcpFastOpen value and the strategy and tproxy names) and copies
 * everything into one message. The name tables behind Build also serve other config sections
 * through ParseDomainStrategyName.
 */
#include "infra/conf/sockopt.h"

#include <cmath>
#include <limits>

namespace ze::conf {

namespace pb = ::zirn::transport::internet;

Status CustomSockopt::DecodeJSON(const json::Value& v) {
  static constexpr Field<CustomSockopt> kFields[] = {
      Bind<&CustomSockopt::system>("system"), Bind<&CustomSockopt::network>("network"),
      Bind<&CustomSockopt::level>("level"),   Bind<&CustomSockopt::opt>("opt"),
      Bind<&CustomSockopt::value>("value"),   Bind<&CustomSockopt::type>("type"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status HappyEyeballs::DecodeJSON(const json::Value& v) {
  static constexpr Field<HappyEyeballs> kFields[] = {
      Bind<&HappyEyeballs::prioritize_ipv6>("prioritizeIPv6"),
      Bind<&HappyEyeballs::try_delay_ms>("tryDelayMs"),
      Bind<&HappyEyeballs::interleave>("interleave"),
      Bind<&HappyEyeballs::max_concurrent_try>("maxConcurrentTry"),
  };
  return DecodeRecord(*this, v, kFields);
}

// "customSockopt" and "happyEyeballs" are filled through the DecodeJSON methods of their own
// records above.
Status SocketConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<SocketConfig> kFields[] = {
      Bind<&SocketConfig::mark>("mark"),
      Bind<&SocketConfig::tcp_fast_open>("tcpFastOpen"),
      Bind<&SocketConfig::tproxy>("tproxy"),
      Bind<&SocketConfig::accept_proxy_protocol>("acceptProxyProtocol"),
      Bind<&SocketConfig::domain_strategy>("domainStrategy"),
      Bind<&SocketConfig::dialer_proxy>("dialerProxy"),
      Bind<&SocketConfig::tcp_keep_alive_interval>("tcpKeepAliveInterval"),
      Bind<&SocketConfig::tcp_keep_alive_idle>("tcpKeepAliveIdle"),
      Bind<&SocketConfig::tcp_congestion>("tcpCongestion"),
      Bind<&SocketConfig::tcp_window_clamp>("tcpWindowClamp"),
      Bind<&SocketConfig::tcp_max_seg>("tcpMaxSeg"),
      Bind<&SocketConfig::penetrate>("penetrate"),
      Bind<&SocketConfig::tcp_user_timeout>("tcpUserTimeout"),
      Bind<&SocketConfig::v6only>("v6only"),
      Bind<&SocketConfig::interface>("interface"),
      Bind<&SocketConfig::tcp_mptcp>("tcpMptcp"),
      Bind<&SocketConfig::custom_sockopt>("customSockopt"),
      Bind<&SocketConfig::address_port_strategy>("addressPortStrategy"),
      Bind<&SocketConfig::happy_eyeballs>("happyEyeballs"),
      Bind<&SocketConfig::trusted_x_forwarded_for>("trustedXForwardedFor"),
  };
  return DecodeRecord(*this, v, kFields);
}

namespace {

// A null value yields 0, true yields 256 and false yields -1. Numbers are cut toward zero and
// clamped to the int32 range: 3.9 gives 3, -3.9 gives -3, and 1e12 gives 2147483647. Strings,
// arrays and objects are refused with the message at the end.
Result<std::int32_t> TcpFastOpen(const json::Value& v) {
  if (v.is_null()) return 0;
  if (v.is_bool()) return v.bool_value() ? 256 : -1;
  if (v.is_number()) {
    auto d = v.ToDouble();
    if (!d) return Fail(std::move(d.error()));
    // Large values are capped rather than refused, fractions cut.
    double x = std::trunc(*d);
    // The range checks are done in double before the cast, because casting a double outside the
    // int32 range is undefined behaviour.
    if (x >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
      return std::numeric_limits<std::int32_t>::max();
    }
    if (x <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
      return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(x);
  }
  return Fail(errors::New("tcpFastOpen: only boolean and integer value is acceptable"));
}

// Matching ignores case. Any other name, including the empty string, switches tproxy off instead
// of failing.
pb::SocketConfig::TProxyMode TProxy(std::string_view s) {
  if (text::EqualFold(s, "tproxy")) return pb::SocketConfig::TProxy;
  if (text::EqualFold(s, "redirect")) return pb::SocketConfig::Redirect;
  return pb::SocketConfig::Off;
}

// A linear search that ignores case, so "UseIPv4" matches "useipv4" and gives USE_IP4. The empty
// entry makes an unset key mean as-is rather than an error.
Result<pb::DomainStrategy> DomainStrategy(const std::string& s) {
  static constexpr std::pair<std::string_view, pb::DomainStrategy> kNames[] = {
      {"", pb::AS_IS},
      {"asis", pb::AS_IS},
      {"useip", pb::USE_IP},
      {"useipv4", pb::USE_IP4},
      {"useipv6", pb::USE_IP6},
      {"useipv4v6", pb::USE_IP46},
      {"useipv6v4", pb::USE_IP64},
      {"forceip", pb::FORCE_IP},
      {"forceipv4", pb::FORCE_IP4},
      {"forceipv6", pb::FORCE_IP6},
      {"forceipv4v6", pb::FORCE_IP46},
      {"forceipv6v4", pb::FORCE_IP64},
  };
  for (const auto& [name, value] : kNames) {
    if (text::EqualFold(s, name)) return value;
  }
  return Fail(errors::New("unsupported domain strategy: ", s));
}

// The same lookup shape: "" and "none" both give None, and "SRVPortOnly" matches "srvportonly".
Result<pb::AddressPortStrategy> AddressPortStrategy(const std::string& s) {
  static constexpr std::pair<std::string_view, pb::AddressPortStrategy> kNames[] = {
      {"", pb::None},
      {"none", pb::None},
      {"srvportonly", pb::SrvPortOnly},
      {"srvaddressonly", pb::SrvAddressOnly},
      {"srvportandaddress", pb::SrvPortAndAddress},
      {"txtportonly", pb::TxtPortOnly},
      {"txtaddressonly", pb::TxtAddressOnly},
      {"txtportandaddress", pb::TxtPortAndAddress},
  };
  for (const auto& [name, value] : kNames) {
    if (text::EqualFold(s, name)) return value;
  }
  return Fail(errors::New("unsupported address and port strategy: ", s));
}

}  // namespace

Result<pb::SocketConfig> SocketConfig::Build() const {
  pb::SocketConfig c;
  // The three conversions that can fail all run before any field is set, so a failure returns only
  // the error and never a half-filled message.
  auto tfo = TcpFastOpen(tcp_fast_open);
  if (!tfo) return Fail(std::move(tfo.error()));
  auto ds = DomainStrategy(domain_strategy);
  if (!ds) return Fail(std::move(ds.error()));
  auto aps = AddressPortStrategy(address_port_strategy);
  if (!aps) return Fail(std::move(aps.error()));

  c.set_mark(mark);
  c.set_tfo(*tfo);
  // TProxy cannot fail, so it is called while filling.
  c.set_tproxy(TProxy(tproxy));
  c.set_accept_proxy_protocol(accept_proxy_protocol);
  c.set_domain_strategy(*ds);
  c.set_dialer_proxy(dialer_proxy);
  c.set_tcp_keep_alive_interval(tcp_keep_alive_interval);
  c.set_tcp_keep_alive_idle(tcp_keep_alive_idle);
  c.set_tcp_congestion(tcp_congestion);
  c.set_tcp_window_clamp(tcp_window_clamp);
  c.set_tcp_max_seg(tcp_max_seg);
  c.set_penetrate(penetrate);
  c.set_tcp_user_timeout(tcp_user_timeout);
  c.set_v6only(v6only);
  c.set_interface(interface);
  c.set_tcp_mptcp(tcp_mptcp);
  // Each custom option is copied as its six strings; level, opt, value and type are not checked
  // here.
  for (const auto& o : custom_sockopt) {
    auto* m = c.add_customsockopt();
    m->set_system(o.system);
    m->set_network(o.network);
    m->set_level(o.level);
    m->set_opt(o.opt);
    m->set_value(o.value);
    m->set_type(o.type);
  }
  c.set_address_port_strategy(*aps);
  // Without a "happyEyeballs" key the message still gets a happy-eyeballs part, carrying the
  // struct defaults (interleave 1, at most 4 concurrent tries).
  HappyEyeballs he = happy_eyeballs.value_or(HappyEyeballs{});
  auto* h = c.mutable_happy_eyeballs();
  h->set_prioritize_ipv6(he.prioritize_ipv6);
  h->set_try_delayms(he.try_delay_ms);
  h->set_interleave(he.interleave);
  h->set_max_concurrent_try(he.max_concurrent_try);
  // Entries keep the order and the duplicates they were given in.
  for (const auto& s : trusted_x_forwarded_for) c.add_trusted_x_forwarded_for(s);
  return c;
}

// The view is copied into a string because the lookup takes a const std::string&.
Result<pb::DomainStrategy> ParseDomainStrategyName(std::string_view name) {
  return DomainStrategy(std::string(name));
}

}  // namespace ze::conf
