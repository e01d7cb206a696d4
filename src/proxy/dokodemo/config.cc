/*
 * Decodes the tunnel inbound's JSON settings and builds its protobuf, checking each "portMap"
 * target on the way; RegisterTunnel files the record with the inbound loader under two names.
 */
#include "proxy/dokodemo/config.h"

#include "common/net/destination.h"
#include "common/net/host_port.h"
#include "common/net/port.h"
#include "common/text/text.h"
#include "zirn/proxy/dokodemo/config.pb.h"

namespace ze::conf {

Status DokodemoConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<DokodemoConfig> kFields[] = {
      Bind<&DokodemoConfig::address>("address"),
      Bind<&DokodemoConfig::port>("port"),
      Bind<&DokodemoConfig::port_map>("portMap"),
      Bind<&DokodemoConfig::network>("network"),
      Bind<&DokodemoConfig::follow_redirect>("followRedirect"),
      Bind<&DokodemoConfig::user_level>("userLevel"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> DokodemoConfig::Build() const {
  auto config = std::make_unique<::zirn::proxy::dokodemo::Config>();
  // An address of family kNone counts as no address.
  if (address && address->family != Address::Family::kNone) FillIPOrDomain(*address, config->mutable_address());
  config->set_port(port);
  // Keys are copied unchecked and each target is stored as written once it passes the checks
  // below; the first bad entry fails the whole build.
  for (const auto& [local, target] : port_map) {
    auto hp = net::SplitHostPort(target);
    if (!hp) return Fail(errors::New("invalid portMap: ", target).Base(std::move(hp.error())));
    // A port that is not a number could never be dialled: refused here
    // rather than on every connection.
    if (!hp->port.empty()) {
      // A target whose port part is empty is stored without this check.
      if (auto p = net::PortFromString(hp->port); !p) {
        return Fail(errors::New("invalid portMap: ", target).Base(std::move(p.error())));
      }
    }
    (*config->mutable_port_map())[local] = target;
  }
  // Each network of the list is added in the list's order, by numeric value.
  for (Network n : network.Build()) {
    config->add_networks(static_cast<::zirn::common::net::Network>(n));
  }
  config->set_follow_redirect(follow_redirect);
  config->set_user_level(user_level);
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

void RegisterTunnel() {
  // Either name yields the same record; any registration failure ends the process.
  for (const char* name : {"tunnel", "dokodemo-door"}) {
    if (auto st = InboundConfigLoader().Register<DokodemoConfig>(name); !st) Fatal(st.error().String());
  }
}

}  // namespace ze::conf
