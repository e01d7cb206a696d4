// Running a command line in the tests, for the command-line peers
// (openssl, gnutls, curl). Paths in commands come from TempDir and hold
// nothing the shell would interpret.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace ze::testing {

struct ShellResult {
  bool ok = false;  // exited with status 0
  std::string output;  // standard output and error together
};

inline ShellResult RunShell(const std::string& cmd) {
  ShellResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {false, "popen failed"};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) r.output.append(buf, n);
  const int status = ::pclose(p);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

}  // namespace ze::testing
