/*
 * Decodes the DNS outbound's JSON settings and builds its protobuf, checking only the "nonIPQuery"
 * mode.
 */
#include "proxy/dns/config.h"

#include "common/text/text.h"
#include "zirn/proxy/dns/config.pb.h"

namespace ze::conf {

Status DNSOutboundConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<DNSOutboundConfig> kFields[] = {
      Bind<&DNSOutboundConfig::network>("network"),
      Bind<&DNSOutboundConfig::address>("address"),
      Bind<&DNSOutboundConfig::port>("port"),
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
  // Other values leave the proto network unset; the three kept are copied by their numeric value.
  if (n == Network::TCP || n == Network::UDP || n == Network::UNIX) {
    server->set_network(static_cast<::zirn::common::net::Network>(n));
  }
  // An address of family kNone counts as no address.
  if (address && address->family != Address::Family::kNone) FillIPOrDomain(*address, server->mutable_address());
  server->set_port(port);
  config->set_user_level(user_level);
  // Matching ignores case, so "Reject" is stored as "reject"; an empty mode is stored empty and
  // Handler::Init then keeps its "reject" default.
  const std::string mode = text::ToLower(non_ip_query);
  if (mode != "" && mode != "reject" && mode != "drop" && mode != "skip") {
    return Fail(errors::New("unknown \"nonIPQuery\": ", non_ip_query));
  }
  config->set_non_ip_query(mode);
  // Types are copied unchecked; they are matched against each query's numeric type.
  for (std::int32_t t : block_types) config->add_block_types(t);
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

void RegisterDNSOutbound() {
  if (auto st = OutboundConfigLoader().Register<DNSOutboundConfig>("dns"); !st) Fatal(st.error().String());
}

}  // namespace ze::conf
