#pragma once

#include "features/feature.h"

namespace ze::routing {

// Joins an inbound connection to an outbound handler. The data-path
// operations (Dispatch, DispatchLink) join this interface together with the
// link and destination types they carry.
class Dispatcher : public Feature {
 public:
  ZE_FEATURE_KIND()
};

}  // namespace ze::routing
