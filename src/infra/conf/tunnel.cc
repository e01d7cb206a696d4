/*
 * Decodes the settings of the tunnel inbound and of the loopback and DNS outbounds, and builds
 * their protocol messages. The two 16-bit "port" keys go through DecodePort, which takes the place
 * of Bind in the field tables. The Build methods refuse, once at load time, what could only fail
 * later: malformed portMap targets and unknown nonIPQuery modes. RegisterTunnelLoopbackAndDNS
 * reports any failed registration through Fatal.
 */
#include "infra/conf/tunnel.h"

#include "common/net/destination.h"
#include "common/net/host_port.h"
#include "common/net/port.h"
#include "common/text/text.h"
#include "zirn/proxy/dns/config.pb.h"
#include "zirn/proxy/dokodemo/config.pb.h"
#include "zirn/proxy/loopback/config.pb.h"

namespace ze::conf {

namespace {

// A port number in JSON: 0 to 65535.
template <class R, std::uint16_t R::*M>
Status DecodePort(R& r, const json::Value& v) {
  // The value is read as 32 bits first, so that a port such as 70000 is seen and refused instead
  // of being narrowed to 16 bits.
  std::uint32_t p = 0;
  if (auto st = Decode(p, v); !st) return st;
  if (p > 65535) return Fail(v.Mismatch("uint16"));
  // The member pointer M picks the field, so one template serves both records.
  r.*M = static_cast<std::uint16_t>(p);
  return {};
}

}  // namespace

Status DokodemoConfig::DecodeJSON(const json::Value& v) {
  // "port" uses DecodePort because a plain Bind would not check the 0–65535 range.
  static constexpr Field<DokodemoConfig> kFields[] = {
      Bind<&DokodemoConfig::address>("address"),
      {"port", &DecodePort<DokodemoConfig, &DokodemoConfig::port>},
      Bind<&DokodemoConfig::port_map>("portMap"),
      Bind<&DokodemoConfig::network>("network"),
      Bind<&DokodemoConfig::follow_redirect>("followRedirect"),
      Bind<&DokodemoConfig::user_level>("userLevel"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> DokodemoConfig::Build() const {
  auto config = std::make_unique<::zirn::proxy::dokodemo::Config>();
  // An address of family kNone counts as unset, and the message keeps no address.
  if (address && address->family != Address::Family::kNone) FillIPOrDomain(*address, config->mutable_address());
  config->set_port(port);
  for (const auto& [local, target] : port_map) {
    // Each target is only validated and is stored exactly as written. A target whose port part is
    // empty passes, because the number check below is skipped.
    auto hp = net::SplitHostPort(target);
    if (!hp) return Fail(errors::New("invalid portMap: ", target).Base(std::move(hp.error())));
    // A port that is not a number could never be dialled: refused here
    // rather than on every connection.
    if (!hp->port.empty()) {
      if (auto p = net::PortFromString(hp->port); !p) {
        return Fail(errors::New("invalid portMap: ", target).Base(std::move(p.error())));
      }
    }
    (*config->mutable_port_map())[local] = target;
  }
  // Each entry of the network list is cast to the common network enum.
  for (Network n : network.Build()) {
    config->add_networks(static_cast<::zirn::common::net::Network>(n));
  }
  config->set_follow_redirect(follow_redirect);
  config->set_user_level(user_level);
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

Status LoopbackConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<LoopbackConfig> kFields[] = {
      Bind<&LoopbackConfig::inbound_tag>("inboundTag"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> LoopbackConfig::Build() const {
  auto config = std::make_unique<::zirn::proxy::loopback::Config>();
  config->set_inbound_tag(inbound_tag);
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

Status DNSOutboundConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<DNSOutboundConfig> kFields[] = {
      Bind<&DNSOutboundConfig::network>("network"),
      Bind<&DNSOutboundConfig::address>("address"),
      {"port", &DecodePort<DNSOutboundConfig, &DNSOutboundConfig::port>},
      Bind<&DNSOutboundConfig::user_level>("userLevel"),
      Bind<&DNSOutboundConfig::non_ip_query>("nonIPQuery"),
      Bind<&DNSOutboundConfig::block_types>("blockTypes"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> DNSOutboundConfig::Build() const {
  auto config = std::make_unique<::zirn::proxy::dns::Config>();
  auto* server = config->mutable_server();
  const Network n = ParseNetwork(network);
  if (n == Network::TCP || n == Network::UDP || n == Network::UNIX) {
    server->set_network(static_cast<::zirn::common::net::Network>(n));
  }
  if (address && address->family != Address::Family::kNone) FillIPOrDomain(*address, server->mutable_address());
  server->set_port(port);
  config->set_user_level(user_level);
  // The mode is stored lower-cased, so "Drop" is kept as "drop". The empty string is allowed and
  // stored as empty.
  const std::string mode = text::ToLower(non_ip_query);
  if (mode != "" && mode != "reject" && mode != "drop" && mode != "skip") {
    return Fail(errors::New("unknown \"nonIPQuery\": ", non_ip_query));
  }
  config->set_non_ip_query(mode);
  // Block types are copied as given, with no range check.
  for (std::int32_t t : block_types) config->add_block_types(t);
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

void RegisterTunnelLoopbackAndDNS() {
  // Both names register the same DokodemoConfig record.
  for (const char* name : {"tunnel", "dokodemo-door"}) {
    if (auto st = InboundConfigLoader().Register<DokodemoConfig>(name); !st) Fatal(st.error().String());
  }
  if (auto st = OutboundConfigLoader().Register<LoopbackConfig>("loopback"); !st) Fatal(st.error().String());
  if (auto st = OutboundConfigLoader().Register<DNSOutboundConfig>("dns"); !st) Fatal(st.error().String());
}

}  // namespace ze::conf
