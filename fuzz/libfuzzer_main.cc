// libFuzzer's entry point for the program built for ZIRN_FUZZ_ONLY.
#include <map>
#include <string>

#include "fuzz.h"

namespace ze::fuzz {
std::map<std::string, TargetFn, std::less<>>& Targets();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Looked up once, on the first input, after the engine is set up; a build whose ZIRN_FUZZ_ONLY
  // names no registered target traps instead of running nothing.
  static const ze::fuzz::TargetFn target = [] {
    ze::fuzz::InitEngine();
    auto& targets = ze::fuzz::Targets();
    auto it = targets.find(std::string_view(ZIRN_FUZZ_ONLY));
    if (it == targets.end()) __builtin_trap();
    return it->second;
  }();
  target(std::span<const std::uint8_t>(data, size));
  return 0;
}
