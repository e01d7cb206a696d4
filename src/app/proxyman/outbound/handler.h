// An outbound handler: one protocol client, the dialer it uses for the next
// hop (another handler, or its own transport from a chosen source address)
// and, when configured, the multiplexing clients it sends through.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/serial/typed_message.h"
#include "features/outbound/outbound.h"
#include "proxy/proxy.h"
#include "transport/internet/internet.h"
#include "zirn/app/proxyman/config.pb.h"
#include "zirn/core/config.pb.h"

namespace ze::mux {
class ClientManager;
}
namespace ze::stats {
class Counter;
}

namespace ze::app::outbound {

class Handler final : public ze::outbound::Handler,
                      public internet::Dialer,
                      public std::enable_shared_from_this<Handler> {
 public:
  // The context must carry the instance with an outbound manager.
  static Result<std::shared_ptr<Handler>> New(const Context& ctx, const ::zirn::core::OutboundHandlerConfig& config);

  std::string Tag() const override { return tag_; }
  Status Start() override { return {}; }
  // Closes the multiplexing clients and the protocol; always succeeds.
  Status Close() override;
  // Closes once no Dispatch runs any more.
  void CloseWhenIdle() override;
  // Errors never leave: they go to the request's originator and the log,
  // and end the link.
  boost::asio::awaitable<void> Dispatch(Context ctx, buf::Link link) override;

  boost::asio::awaitable<Result<std::shared_ptr<net::Connection>>> Dial(Context ctx, net::Destination dest) override;
  void SetOutboundGateway(const Context& ctx, session::Outbound& ob) override;

  serial::TypedMessage SenderSettings() const;
  serial::TypedMessage ProxySettings() const;
  std::shared_ptr<proxy::Outbound> GetOutbound() const { return proxy_; }
  // The multiplexing clients, for tests: streams and UDP.
  std::shared_ptr<mux::ClientManager> mux() const { return mux_; }
  std::shared_ptr<mux::ClientManager> zudp() const { return zudp_; }

  Handler() = default;

 private:
  struct ActiveGuard;

  // The request as the protocol gets it, once the target is resolved and
  // the multiplexer has passed on it.
  struct Direct {
    Context ctx;
    buf::Link link;
  };
  // Everything before the protocol runs, in a frame that ends before it
  // does; nothing when the request was served (or refused) on the way.
  boost::asio::awaitable<std::optional<Direct>> Prepare(Context ctx, buf::Link link);
  static boost::asio::awaitable<void> Run(std::shared_ptr<Handler> self,
                                          boost::asio::awaitable<std::optional<Direct>> prepare);
  // A domain target resolved by the target strategy; false when the request
  // has been ended (a forced strategy found no address). A coroutine of its
  // own so that its state is not kept for the life of the request.
  boost::asio::awaitable<bool> ResolveTarget(const Context& ctx, session::Outbound& ob, const buf::Link& link);
  void EndDispatch();

  std::string tag_;
  std::optional<::zirn::app::proxyman::SenderConfig> sender_;
  internet::StreamSettings stream_;
  std::unique_ptr<google::protobuf::Message> proxy_config_;
  std::shared_ptr<proxy::Outbound> proxy_;
  std::weak_ptr<ze::outbound::Manager> manager_;
  std::shared_ptr<mux::ClientManager> mux_;
  std::shared_ptr<mux::ClientManager> zudp_;
  std::string udp443_;
  std::shared_ptr<stats::Counter> uplink_;
  std::shared_ptr<stats::Counter> downlink_;
  // The parsed "via" plus prefix, when the source address is drawn from a
  // network.
  net::Address via_network_;
  int via_prefix_ = -1;

  std::mutex mu_;
  int active_ = 0;
  bool close_when_idle_ = false;
  bool closed_ = false;
};

Result<std::shared_ptr<ze::outbound::Handler>> NewHandler(const Context& ctx,
                                                          const ::zirn::core::OutboundHandlerConfig& config);

// A uniformly random address of the network network/prefix, drawn from the
// system's cryptographic source; the address's host bits are ignored.
net::Address RandomAddressIn(const net::Address& network, int prefix);

}  // namespace ze::app::outbound
