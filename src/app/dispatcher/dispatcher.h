// Joins each dispatched request to an outbound handler: pipes, optional
// sniffing, routing, the access record, then the handler.
#pragma once

#include <memory>

#include "common/buf/io.h"
#include "common/session/session.h"
#include "features/outbound/outbound.h"
#include "features/policy/policy.h"
#include "features/routing/dispatcher.h"
#include "features/routing/router.h"
#include "features/stats/stats.h"

namespace ze::dispatcher {

// Adds the length of every MultiBuffer to a counter, then forwards it.
class SizeStatWriter final : public buf::Writer {
 public:
  SizeStatWriter(std::shared_ptr<stats::Counter> counter, std::shared_ptr<buf::Writer> writer)
      : counter_(std::move(counter)), writer_(std::move(writer)) {}
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Status Close() override { return writer_->Close(); }
  void Interrupt() override { writer_->Interrupt(); }

 private:
  std::shared_ptr<stats::Counter> counter_;
  std::shared_ptr<buf::Writer> writer_;
};

class DefaultDispatcher final : public routing::Dispatcher,
                                public std::enable_shared_from_this<DefaultDispatcher> {
 public:
  DefaultDispatcher() = default;
  // Wires the features by hand (the registry's creator finds them through
  // the instance).
  void Init(std::shared_ptr<outbound::Manager> ohm, std::shared_ptr<routing::Router> router,
            std::shared_ptr<policy::Manager> policy, std::shared_ptr<stats::Manager> stats);

  Status Start() override { return {}; }
  Status Close() override { return {}; }

  boost::asio::awaitable<Result<buf::Link>> Dispatch(Context ctx, net::Destination dest) override;
  boost::asio::awaitable<Status> DispatchLink(Context ctx, net::Destination dest, buf::Link link) override;

 private:
  struct Prepared;
  Prepared Prepare(Context ctx, const net::Destination& dest);
  // Per-user counters and the online map; what a user's policy asks for.
  struct UserStats;
  UserStats StatsFor(const Context& ctx);

  // Sniffing (as the request asked when it was dispatched), routing and
  // the handler; `on_done` runs when the request ends, however it ends.
  // Never fails: a request that finds no handler ends its link.
  // Not a coroutine: the sniffing and routing run in a frame that ends
  // before the request is carried, and the request keeps only a small one.
  static boost::asio::awaitable<Status> Serve(std::shared_ptr<DefaultDispatcher> self, Context ctx,
                                              buf::Link link, net::Destination dest,
                                              session::SniffingRequest request, std::function<void()> on_done);
  // The handler chosen and the link as sniffing left it.
  struct Routed {
    std::shared_ptr<outbound::Handler> handler;
    buf::Link link;
  };
  static boost::asio::awaitable<Routed> Route(std::shared_ptr<DefaultDispatcher> self, Context ctx,
                                              buf::Link link, net::Destination dest,
                                              session::SniffingRequest request);
  // The handler the routing picks, logged in the access record; nullptr
  // (with the link ended) when there is none. Returns before the request
  // runs, so its locals are not kept for the life of the connection.
  boost::asio::awaitable<std::shared_ptr<outbound::Handler>> RouteHandler(Context ctx, buf::Link link,
                                                                          net::Destination dest);

  std::shared_ptr<outbound::Manager> ohm_;
  std::shared_ptr<routing::Router> router_;
  std::shared_ptr<policy::Manager> policy_;
  std::shared_ptr<stats::Manager> stats_;
};

void Register();

}  // namespace ze::dispatcher
