// The object registry: one creator per configuration message type, keyed by
// the message's full name, filled at process start and read-only afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "common/context/context.h"
#include "common/errors/errors.h"

namespace ze {

// Base of everything the registry creates; callers find out what they got
// with dynamic_pointer_cast.
class Object {
 public:
  virtual ~Object() = default;
};

using ObjectPtr = std::shared_ptr<Object>;
using ConfigCreator =
    std::function<Result<ObjectPtr>(const Context&, const google::protobuf::Message&)>;

// Fails with "<name> is already registered" when the type has a creator.
Status RegisterConfig(const std::string& full_name, ConfigCreator creator);

// RegisterConfig for message type M; a duplicate stops the process, since
// registration only happens at start-up.
template <class M, class Fn>
void MustRegisterConfig(Fn fn) {
  auto st = RegisterConfig(M::descriptor()->full_name(),
                           [fn = std::move(fn)](const Context& ctx,
                                                const google::protobuf::Message& m) -> Result<ObjectPtr> {
                             return fn(ctx, static_cast<const M&>(m));
                           });
  if (!st) Fatal(st.error().String());
}

// "<name> is not registered" when no creator exists.
Result<ObjectPtr> CreateObject(const Context& ctx, const google::protobuf::Message& config);

bool IsConfigRegistered(const std::string& full_name);

}  // namespace ze
