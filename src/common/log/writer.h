// Background writers: a bounded queue per output drained by one writing
// task, so that logging never blocks the caller.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/errors/errors.h"
#include "common/log/log.h"

namespace ze::log {

// A handler that owns a background writer; Close() ends its task.
class WriterHandler : public Handler {
 public:
  virtual void Close() = 0;
};

// Lines go to standard output.
std::shared_ptr<WriterHandler> NewConsoleHandler();
// Lines are appended to `path` (created 0600). Opens the file once to check
// it and reports the error when it cannot be opened.
Result<std::shared_ptr<WriterHandler>> NewFileHandler(const std::string& path);

// Handler creators by log type, registered at process start.
enum class LogType { None = 0, Console = 1, File = 2, Event = 3 };
struct HandlerCreatorOptions {
  std::string path;
};
using HandlerCreator =
    std::function<Result<std::shared_ptr<WriterHandler>>(LogType, const HandlerCreatorOptions&)>;
Status RegisterHandlerCreator(LogType type, HandlerCreator creator);
// nullptr (no error) for None; "unable to create log handler for <type>" for
// a type without a creator.
Result<std::shared_ptr<WriterHandler>> NewHandler(LogType type, const HandlerCreatorOptions& opts);
std::string_view LogTypeName(LogType t);

}  // namespace ze::log
