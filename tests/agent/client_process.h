// Starts the built `client` as a child process with its output in files,
// and talks HTTP to it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace agent::testing {

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ClientProcess {
 public:
  // open_files: when non-zero, the child's soft and hard descriptor limits
  // (the hard one open_files_hard when that is non-zero).
  ClientProcess(std::vector<std::string> args, std::map<std::string, std::string> env, std::string cwd,
                rlim_t open_files = 0, rlim_t open_files_hard = 0)
      : out_(cwd + "/stdout.txt"), err_(cwd + "/stderr.txt") {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(120);
      if (open_files != 0) {
        rlimit lim{open_files, open_files_hard != 0 ? open_files_hard : open_files};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(121);
      }
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      std::string path = ZIRN_CLIENT_PATH;
      argv.push_back(path.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~ClientProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadFileText(out_); }
  std::string Stderr() const { return ReadFileText(err_); }

  // Waits until standard output holds `text`; false when the process ended
  // or the patience ran out first.
  bool WaitForOutput(const std::string& text, std::chrono::seconds patience = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      if (Stdout().find(text) != std::string::npos) return true;
      if (Exited(std::chrono::milliseconds(0))) return Stdout().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The exit status once the process has ended within the patience.
  std::optional<int> Wait(std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    if (Exited(patience)) return status_;
    return std::nullopt;
  }

  // SIGTERM, then the exit status.
  std::optional<int> Stop() {
    if (!exited_) ::kill(pid_, SIGTERM);
    return Wait();
  }

 private:
  bool Exited(std::chrono::milliseconds patience) {
    if (exited_) return true;
    auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace agent::testing
