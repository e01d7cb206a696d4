// Background writers: a bounded queue per output drained by one writing
// task, so that logging never blocks the caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/errors/errors.h"
#include "common/log/log.h"

namespace ze::log {

// A handler that owns a background writer; Close() ends its task.
class WriterHandler : public Handler {
 public:
  virtual void Close() = 0;
};

// Where a writing task puts its lines. Each task opens its own and closes it
// (destroys it) when it ends, so an idle log file is not held open.
class Output {
 public:
  virtual ~Output() = default;
  // Whole lines, already stamped and terminated; failures are not reported
  // because nobody could act on them.
  virtual void Write(std::string_view lines) = 0;
};
using OutputOpener = std::function<Result<std::unique_ptr<Output>>()>;

struct WriterOptions {
  // A task that wrote nothing during a whole period ends and closes its
  // output; the next message starts a new task.
  std::chrono::nanoseconds idle_period = std::chrono::seconds(60);
};

// Each message is written as "YYYY/MM/DD HH:MM:SS.uuuuuu <text>\r\n" in local
// time. The text is formed by the writing task, never by the caller.
class BackgroundWriter final : public WriterHandler {
 public:
  static constexpr std::size_t kQueueLimit = 128;

  explicit BackgroundWriter(OutputOpener open, WriterOptions opts = {});
  // Closes, so that no task outlives the writer.
  ~BackgroundWriter() override;
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues without waiting; drops the message when the queue is full or the
  // writer is closed.
  void Handle(MessagePtr msg) override;
  // Ends the task after it wrote what was queued, and waits for it. Later
  // messages are dropped.
  void Close() override;
  // Makes the task open its output again (by path, for a file) before it
  // writes what is queued.
  void Reopen() override;

  // Whether a writing task currently exists.
  bool TaskRunning() const;

 private:
  void StartTaskLocked();
  void Run();

  const OutputOpener open_;
  const std::chrono::nanoseconds idle_period_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MessagePtr> queue_;
  bool running_ = false;
  bool closed_ = false;
  bool reopen_ = false;
  // The latest task's thread; each new thread joins its predecessor first,
  // so at most one ever touches the output and only this one is left to join.
  std::thread thread_;
};

// Lines go to standard output.
std::shared_ptr<WriterHandler> NewConsoleHandler(WriterOptions opts = {});
// Lines are appended to `path` (created 0600). Opens the file once to check
// it and reports the error when it cannot be opened.
Result<std::shared_ptr<WriterHandler>> NewFileHandler(const std::string& path,
                                                      WriterOptions opts = {});
// The file output on its own, as each writing task opens it.
Result<std::unique_ptr<Output>> OpenFileOutput(const std::string& path);

// Local time as "YYYY/MM/DD HH:MM:SS.uuuuuu".
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

// Handler creators by log type, registered at process start.
enum class LogType { None = 0, Console = 1, File = 2, Event = 3 };
struct HandlerCreatorOptions {
  std::string path;
};
using HandlerCreator =
    std::function<Result<std::shared_ptr<WriterHandler>>(LogType, const HandlerCreatorOptions&)>;
// Replaces any creator registered for the type.
Status RegisterHandlerCreator(LogType type, HandlerCreator creator);
// nullptr (no error) for None; "unable to create log handler for <type>" for
// a type without a creator.
Result<std::shared_ptr<WriterHandler>> NewHandler(LogType type, const HandlerCreatorOptions& opts);
std::string_view LogTypeName(LogType t);

// Registers the Console and File creators; later calls do nothing.
void Register();

}  // namespace ze::log
