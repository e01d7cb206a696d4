// Log message kinds and the process-wide log handler.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/errors/errors.h"

namespace ze::log {

class Message {
 public:
  virtual ~Message() = default;
  // Formed by the writer, never by the caller that logs.
  virtual std::string String() const = 0;
};

using MessagePtr = std::unique_ptr<Message>;

// "[" + severity name + "] " + the content's text.
class GeneralMessage final : public Message {
 public:
  GeneralMessage(Severity s, Error content) : severity(s), content(std::move(content)) {}
  std::string String() const override;
  Severity severity;
  Error content;
};

// "from <From> <Status> <To>[ [Detour]][ Reason] email: <Email>"
class AccessMessage final : public Message {
 public:
  std::string String() const override;
  std::string from;
  std::string to;
  std::string status;  // "accepted" or "rejected"
  std::string reason;
  std::string email;
  std::string detour;
};

// The access record a protocol prepared for the dispatcher to complete
// (with the detour) and write.
Context ContextWithAccessMessage(const Context& ctx, std::shared_ptr<AccessMessage> msg);
std::shared_ptr<AccessMessage> AccessMessageFromContext(const Context& ctx);

// "<Server> <Status> <Domain> -> [ips][ elapsed][ <error>]"
class DNSLog final : public Message {
 public:
  std::string String() const override;
  std::string server;
  std::string domain;
  std::vector<std::string> result;
  std::string status;
  std::chrono::nanoseconds elapsed{0};
  std::optional<Error> error;
};

// Go-style duration text: "1.5ms", "2m3s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Handle(MessagePtr msg) = 0;
  // The least severe general message this handler may write (-1: none).
  // Lets callers skip building messages that would be dropped.
  virtual int GeneralThreshold() const { return static_cast<int>(Severity::Debug); }
  // Closes and opens again the files it writes to, so that a log moved
  // away by rotation is left alone and a new one takes its place.
  virtual void Reopen() {}
};

// Passes a message to the current process-wide handler.
void Record(MessagePtr msg);
// Replaces the process-wide handler.
void RegisterHandler(std::shared_ptr<Handler> handler);
std::shared_ptr<Handler> CurrentHandler();
// Re-reads the current handler's threshold after its configuration changed.
void RefreshThreshold();
// Reopens the current handler's files (after log rotation).
void ReopenOutputs();

}  // namespace ze::log
