/*
 * Wires the "none" header in at start-up. Register first files the JSON loader, then registers
 * creators for both message types. Each Config yields a fresh NoOpHeader and each ConnectionConfig
 * a fresh NoOpConnectionHeader, and both leave data unchanged.
 */
#include "transport/internet/headers/noop/noop.h"

#include "transport/internet/headers/noop/config.h"
#include "zirn/transport/internet/headers/noop/config.pb.h"

namespace ze::internet::noop {

namespace pb = ::zirn::transport::internet::headers::noop;

void Register() {
  conf::RegisterNoOpHeader();
  MustRegisterConfig<pb::Config>(
      [](const Context&, const pb::Config&) -> Result<ObjectPtr> { return std::make_shared<NoOpHeader>(); });
  MustRegisterConfig<pb::ConnectionConfig>(
      [](const Context&, const pb::ConnectionConfig&) -> Result<ObjectPtr> {
        return std::make_shared<NoOpConnectionHeader>();
      });
}

}  // namespace ze::internet::noop
