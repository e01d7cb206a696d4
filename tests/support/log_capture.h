// Replaces the process-wide log handler for the life of the object and
// keeps the text of every message it receives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.h"

namespace ze::testing {

class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<Sink>()), previous_(log::CurrentHandler()) {
    log::RegisterHandler(handler_);
  }
  ~LogCapture() { log::RegisterHandler(previous_); }

  std::vector<std::string> Lines() const {
    std::lock_guard lk(handler_->mu);
    return handler_->lines;
  }
  bool Contains(const std::string& needle) const {
    for (const auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Sink : log::Handler {
    void Handle(log::MessagePtr msg) override {
      std::lock_guard lk(mu);
      lines.push_back(msg->String());
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> handler_;
  std::shared_ptr<log::Handler> previous_;
};

}  // namespace ze::testing
