// The tunnel inbound: forwards every accepted connection or UDP flow, with
// no protocol of its own, to one destination: fixed in its settings, taken
// from the local address the connection arrived on (optionally remapped per
// port), or, in transparent mode, the connection's original destination.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/address.h"
#include "common/net/port.h"
#include "common/session/session.h"
#include "proxy/proxy.h"
#include "zirn/proxy/dokodemo/config.pb.h"

namespace ze::dokodemo {

namespace pb = ::zirn::proxy::dokodemo;

class DokodemoDoor final : public proxy::Inbound {
 public:
  // "no network specified" when the settings name no network.
  Status Init(const pb::Config& config, std::optional<session::Sockopt> sockopt);

  std::vector<net::Network> Network() const override { return networks_; }
  boost::asio::awaitable<Status> Process(Context ctx, net::Network network, std::shared_ptr<net::Connection> conn,
                                         std::shared_ptr<routing::Dispatcher> dispatcher) override;

  // Where a connection that arrived on `local` (its "host:port" text, or
  // any text without a port) goes without transparent mode; fails when no
  // port can be found.
  Result<net::Destination> DestinationFor(net::Network network, const std::string& local) const;

 private:
  pb::Config config_;
  std::vector<net::Network> networks_;
  net::Address address_;
  net::Port port_;
  std::map<std::string, std::string> port_map_;
  std::optional<session::Sockopt> sockopt_;
};

// Registers the typed configuration's creator; once, at start-up.
void Register();

}  // namespace ze::dokodemo
