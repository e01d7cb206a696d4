// The conditions of routing rules; a rule matches when all of its
// conditions do.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/port.h"
#include "features/routing/context.h"
#include "zirn/app/router/config.pb.h"

namespace re2 {
class RE2;
}

namespace ze::router {

namespace pb = ::zirn::app::router;

class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool Apply(const routing::RoutingContext& ctx) const = 0;
};

// Every member, in order; stops at the first that fails.
class ConditionChan final : public Condition {
 public:
  void Add(std::unique_ptr<Condition> c) { conditions_.push_back(std::move(c)); }
  bool Apply(const routing::RoutingContext& ctx) const override;
  std::size_t Len() const { return conditions_.size(); }

 private:
  std::vector<std::unique_ptr<Condition>> conditions_;
};

// Builds the conditions of one rule in the fixed order: inbound tag,
// network, protocol, target port, source port, local port, VLESS route,
// user, attributes, target IP, source IP, local IP, domain, process.
// "this rule has no effective fields" when nothing is left.
Result<std::unique_ptr<ConditionChan>> BuildCondition(const Context& ctx, const pb::RoutingRule& rule);

// Process names, executable paths and folders of the local process that
// owns the request's source endpoint.
class ProcessNameMatcher final : public Condition {
 public:
  ProcessNameMatcher(Context ctx, const google::protobuf::RepeatedPtrField<std::string>& entries);
  bool Apply(const routing::RoutingContext& ctx) const override;

 private:
  Context ctx_;
  bool self_ = false;
  std::vector<std::string> names_;
  std::vector<std::string> paths_;
  std::vector<std::string> folders_;
};

}  // namespace ze::router
