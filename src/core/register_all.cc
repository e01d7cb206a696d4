#include "core/register_all.h"

#include <mutex>

#include "app/log/log.h"
#include "app/policy/policy.h"
#include "infra/conf/format.h"
#include "transport/internet/udp_dialer.h"

namespace ze {

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    app::log::Register();
    app::policy::Register();
    conf::Register();
    internet::RegisterUdpTransport();
  });
}

}  // namespace ze
