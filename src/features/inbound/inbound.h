/*
 * Declares inbound listening handlers and the feature that adds, finds, removes and lists them by
 * tag.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "features/feature.h"

namespace ze::inbound {

// A listening handler: Start opens its listeners, Close closes them.
class Handler : public Object {
 public:
  // GetHandler and RemoveHandler in Manager take this tag, so it is what names a handler there.
  virtual std::string Tag() const = 0;
  virtual Status Start() = 0;
  virtual Status Close() = 0;
};

class Manager : public Feature {
 public:
  // Every Manager implementation reports this same kind key.
  ZE_FEATURE_KIND()
  virtual Result<std::shared_ptr<Handler>> GetHandler(const Context& ctx, const std::string& tag) = 0;
  virtual Status AddHandler(const Context& ctx, std::shared_ptr<Handler> handler) = 0;
  virtual Status RemoveHandler(const Context& ctx, const std::string& tag) = 0;
  virtual std::vector<std::shared_ptr<Handler>> ListHandlers(const Context& ctx) = 0;
};

}  // namespace ze::inbound
