#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/buf/link.h"
#include "common/context/context.h"
#include "features/feature.h"

namespace ze::outbound {

// A handler that carries connections out.
class Handler : public Object {
 public:
  virtual std::string Tag() const = 0;
  virtual Status Start() = 0;
  virtual Status Close() = 0;
  // Serves one connection whose outbound side is `link`; ends when the
  // connection does.
  virtual boost::asio::awaitable<void> Dispatch(Context ctx, buf::Link link) = 0;
  // Closes the handler once no request uses it any more; the manager calls
  // this for a handler it removed, since requests already routed to it run
  // on. Handlers that keep nothing per request may close at once.
  virtual void CloseWhenIdle() { (void)Close(); }
};

class Manager : public Feature {
 public:
  ZE_FEATURE_KIND()
  virtual std::shared_ptr<Handler> GetHandler(const std::string& tag) = 0;
  virtual std::shared_ptr<Handler> GetDefaultHandler() = 0;
  virtual Status AddHandler(const Context& ctx, std::shared_ptr<Handler> handler) = 0;
  virtual Status RemoveHandler(const Context& ctx, const std::string& tag) = 0;
  virtual std::vector<std::shared_ptr<Handler>> ListHandlers(const Context& ctx) = 0;
};

// Managers that can choose handlers by tag prefix, for balancers.
class HandlerSelector {
 public:
  virtual ~HandlerSelector() = default;
  // The tags of every handler whose tag starts with one of the selectors,
  // in ascending order.
  virtual std::vector<std::string> Select(const std::vector<std::string>& selectors) = 0;
};

}  // namespace ze::outbound
