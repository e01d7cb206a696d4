// An inbound handler: one protocol object served on every listening socket
// its receiver settings name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/proxyman/inbound/worker.h"
#include "common/serial/typed_message.h"
#include "features/inbound/inbound.h"
#include "zirn/app/proxyman/config.pb.h"
#include "zirn/core/config.pb.h"

namespace ze::app::inbound {

class AlwaysOnInboundHandler final : public ze::inbound::Handler {
 public:
  // The context must carry the instance: the handler needs its dispatcher
  // and, for traffic counters, its policy and statistics.
  static Result<std::shared_ptr<AlwaysOnInboundHandler>> New(const Context& ctx, std::string tag,
                                                            const ::zirn::app::proxyman::ReceiverConfig& receiver,
                                                            const google::protobuf::Message& proxy_config);

  std::string Tag() const override { return tag_; }
  // Starts the workers in order. When one fails, those already started are
  // closed again, so a failed handler holds no port.
  Status Start() override;
  Status Close() override;

  serial::TypedMessage ReceiverSettings() const;
  serial::TypedMessage ProxySettings() const;
  std::shared_ptr<proxy::Inbound> GetInbound() const { return proxy_; }
  const std::vector<std::shared_ptr<Worker>>& workers() const { return workers_; }

  AlwaysOnInboundHandler() = default;

 private:
  std::unique_ptr<google::protobuf::Message> proxy_config_;
  ::zirn::app::proxyman::ReceiverConfig receiver_;
  std::shared_ptr<proxy::Inbound> proxy_;
  std::vector<std::shared_ptr<Worker>> workers_;
  std::shared_ptr<routing::Dispatcher> mux_;
  std::string tag_;
};

Result<std::shared_ptr<ze::inbound::Handler>> NewHandler(const Context& ctx,
                                                         const ::zirn::core::InboundHandlerConfig& config);

}  // namespace ze::app::inbound
