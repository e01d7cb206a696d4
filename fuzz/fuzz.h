// Fuzz targets: the files in targets/ define them with ZE_FUZZ_TARGET(name).
// Under clang and libFuzzer every target is a program of its own, whose
// entry point (libfuzzer_main.cc) calls the one target it was built for;
// in the ordinary build all of them link into one replay program that
// feeds each its corpus, so CI replays every corpus and every crasher found
// so far without a second compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ze::fuzz {

using TargetFn = void (*)(std::span<const std::uint8_t> data);

// Files a target under its name; for the replay program.
bool Register(std::string_view name, TargetFn fn);
// What every target needs of the engine (its registry), once.
void InitEngine();

}  // namespace ze::fuzz

#define ZE_FUZZ_TARGET(name)                                                       \
  static void ZeFuzz_##name(std::span<const std::uint8_t> data);                   \
  [[maybe_unused]] static const bool kZeFuzzRegistered_##name =                    \
      ze::fuzz::Register(#name, &ZeFuzz_##name);                                   \
  static void ZeFuzz_##name(std::span<const std::uint8_t> data)
