#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/buf/link.h"
#include "common/context/context.h"
#include "common/net/destination.h"
#include "features/feature.h"

namespace ze::routing {

// Joins an inbound connection to an outbound handler.
class Dispatcher : public Feature {
 public:
  ZE_FEATURE_KIND()
  // The inbound side of a new pair of pipes; routing and the outbound run
  // in a task of their own.
  virtual boost::asio::awaitable<Result<buf::Link>> Dispatch(Context ctx,
                                                                  net::Destination dest) = 0;
  // Routes and serves the given link (the outbound side's view).
  virtual boost::asio::awaitable<Status> DispatchLink(Context ctx, net::Destination dest,
                                                      buf::Link link) = 0;
};

}  // namespace ze::routing
