// The DNS outbound: answers the A and AAAA questions routed to it from the
// engine's DNS client, refuses, drops or forwards the others as configured,
// and forwards what it does not answer to an upstream server over a
// connection dialled only when the first message has to go there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "features/dns/dns.h"
#include "features/policy/policy.h"
#include "proxy/proxy.h"
#include "zirn/proxy/dns/config.pb.h"

namespace ze::proxy::dns {

namespace pb = ::zirn::proxy::dns;

// What the request side learnt from one message. A message whose header
// does not parse has no identifier; one whose question does not parse has
// no name or type. Neither is an IP question.
struct Query {
  bool ip = false;
  std::uint16_t id = 0;
  std::uint16_t type = 0;
  std::string name;
};
Query ParseQuery(const Context& ctx, std::span<const std::uint8_t> msg);

class Handler final : public proxy::Outbound {
 public:
  void Init(const pb::Config& config, std::shared_ptr<ze::dns::Client> client,
            std::shared_ptr<policy::Manager> policy_manager);

  boost::asio::awaitable<Status> Process(Context ctx, buf::Link link,
                                         std::shared_ptr<internet::Dialer> dialer) override;

 private:
  struct Settings {
    std::shared_ptr<ze::dns::Client> client;
    std::chrono::seconds timeout{0};
    net::Destination server;
    std::string non_ip_query = "reject";
    std::vector<std::int32_t> block_types;
  };
  Settings Get() const;

  mutable std::mutex mu_;
  // Filled once the instance's features are there.
  Settings settings_;
};

// Registers the typed configuration's creator; once, at start-up.
void Register();

}  // namespace ze::proxy::dns
