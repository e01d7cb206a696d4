// The replay program of the ordinary build: `fuzz_replay TARGET PATH...`
// feeds TARGET every file under each PATH (a file or a directory), one
// input per file, and fails if a target is unknown or a path is empty.
// Crashes and sanitizer reports end the program, which fails the test.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz.h"

namespace ze::fuzz {
std::map<std::string, TargetFn, std::less<>>& Targets();
}

namespace {

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  auto& targets = ze::fuzz::Targets();
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TARGET PATH...\ntargets:", argv[0]);
    for (const auto& [name, fn] : targets) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  auto it = targets.find(std::string_view(argv[1]));
  if (it == targets.end()) {
    std::fprintf(stderr, "unknown target %s\n", argv[1]);
    return 2;
  }
  ze::fuzz::InitEngine();
  std::size_t inputs = 0;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path root(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(root)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else if (std::filesystem::is_regular_file(root)) {
      files.push_back(root);
    }
    for (const auto& f : files) {
      auto data = ReadFile(f);
      it->second(std::span<const std::uint8_t>(data.data(), data.size()));
      ++inputs;
    }
  }
  if (inputs == 0) {
    std::fprintf(stderr, "no inputs for %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], inputs);
  return 0;
}
