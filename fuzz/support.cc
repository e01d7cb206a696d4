#include <map>
#include <mutex>
#include <string>

#include "agent/protocols.h"
#include "common/log/log.h"
#include "fuzz.h"

namespace ze::fuzz {

namespace {
// Decoders log what they refuse; a fuzzer would spend its time there.
class Quiet final : public log::Handler {
 public:
  void Handle(log::MessagePtr) override {}
  int GeneralThreshold() const override { return -1; }
};
}  // namespace

std::map<std::string, TargetFn, std::less<>>& Targets() {
  static std::map<std::string, TargetFn, std::less<>> targets;
  return targets;
}

bool Register(std::string_view name, TargetFn fn) {
  Targets().emplace(std::string(name), fn);
  return true;
}

void InitEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    ze::RegisterAll();
    log::RegisterHandler(std::make_shared<Quiet>());
  });
}

}  // namespace ze::fuzz
