// The client tools server. Flags, the configuration file and the HTTP
// control API arrive with the agent; for now the program identifies itself.
#include <cstdio>
#include <string_view>

#include "core/register_all.h"

int main(int argc, char** argv) {
  ze::RegisterAll();
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "-v") {
      std::printf("client version 2.0.0\n");
      return 0;
    }
    if (a == "--help" || a == "-h") {
      std::printf("Start the client tools server\n\nUsage:\n  client [flags]\n\nFlags:\n"
                  "  -h, --help      help for client\n  -v, --version   version for client\n");
      return 0;
    }
  }
  std::fprintf(stderr, "client: the HTTP control API is not available in this build\n");
  return 1;
}
