#include "transport/internet/system_dialer.h"

#include <mutex>

#include "features/dns/dns.h"
#include "features/outbound/outbound.h"

namespace ze::internet {

namespace {
struct Slots {
  std::mutex mu;
  std::weak_ptr<dns::Client> dns;
  std::weak_ptr<outbound::Manager> outbounds;
};
Slots& GetSlots() {
  static auto* s = new Slots;
  return *s;
}
}  // namespace

void InitSystemDialer(std::shared_ptr<dns::Client> dns, std::shared_ptr<outbound::Manager> outbounds) {
  auto& s = GetSlots();
  std::lock_guard lk(s.mu);
  s.dns = dns;
  s.outbounds = outbounds;
}

}  // namespace ze::internet
