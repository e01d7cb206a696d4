// The interface of every engine service. A feature's kind is the identity of
// the service interface it implements, so every implementation of one
// interface reports the same kind.
#pragma once

#include "common/errors/errors.h"
#include "common/registry.h"

namespace ze {

using FeatureType = const void*;

class Feature : public Object {
 public:
  virtual FeatureType Type() const = 0;
  virtual Status Start() = 0;
  virtual Status Close() = 0;
};

// Gives a service interface its kind key: declare `ZE_FEATURE_KIND()` in the
// interface's class body.
#define ZE_FEATURE_KIND()                              \
  static ::ze::FeatureType StaticType() {              \
    static const char kind = 0;                        \
    return &kind;                                      \
  }                                                    \
  ::ze::FeatureType Type() const override { return StaticType(); }

}  // namespace ze
