// The loopback outbound: sends what is routed to it back into the engine's
// dispatcher under another inbound tag, so that a second pass of the
// routing rules picks the final outbound.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "features/policy/policy.h"
#include "proxy/proxy.h"
#include "zirn/proxy/loopback/config.pb.h"

namespace ze::loopback {

namespace pb = ::zirn::proxy::loopback;

// How often one connection may pass through loopback outbounds. Rules that
// route a loopback's connection back into a loopback would otherwise
// re-dispatch it without end, each pass holding two more pipes and a task.
inline constexpr int kMaxHops = 8;

class Loopback final : public proxy::Outbound {
 public:
  explicit Loopback(pb::Config config) : config_(std::move(config)) {}
  void SetFeatures(std::shared_ptr<routing::Dispatcher> dispatcher, std::shared_ptr<policy::Manager> policy_manager);

  boost::asio::awaitable<Status> Process(Context ctx, buf::Link link,
                                         std::shared_ptr<internet::Dialer> dialer) override;

 private:
  pb::Config config_;
  std::mutex mu_;
  // Weak: the dispatcher holds the outbound manager, which holds this
  // protocol through its handler.
  std::weak_ptr<routing::Dispatcher> dispatcher_;
  std::shared_ptr<policy::Manager> policy_manager_;
};

// The loopback passes the connection in `ctx` has made so far.
int HopsFromContext(const Context& ctx);

// Registers the typed configuration's creator; once, at start-up.
void Register();

}  // namespace ze::loopback
