#include "common/log/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace ze::log {

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  // Floor division, so that instants before the epoch keep a positive
  // fraction.
  auto secs = us / 1000000;
  auto frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

BackgroundWriter::BackgroundWriter(OutputOpener open, WriterOptions opts)
    : open_(std::move(open)), idle_period_(opts.idle_period) {}

BackgroundWriter::~BackgroundWriter() { Close(); }

void BackgroundWriter::Handle(MessagePtr msg) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  if (queue_.size() < kQueueLimit) {
    queue_.push_back(std::move(msg));
    cv_.notify_one();
  }
  // Also when the message was dropped: a full queue left behind by a task
  // that could not open its output still needs a task to drain it.
  if (!running_) StartTaskLocked();
}

void BackgroundWriter::StartTaskLocked() {
  // Shared, so that the previous thread is still ours to keep when creating
  // the new one fails (dropping a joinable thread would end the process).
  auto prev = std::make_shared<std::thread>(std::move(thread_));
  try {
    thread_ = std::thread([this, prev] {
      if (prev->joinable()) prev->join();
      Run();
    });
    running_ = true;
  } catch (const std::system_error&) {
    // Out of threads: the queue keeps the messages for the next attempt.
    thread_ = std::move(*prev);
  }
}

void BackgroundWriter::Run() {
  auto opened = open_();
  std::unique_lock lk(mu_);
  if (!opened) {
    running_ = false;
    return;
  }
  std::unique_ptr<Output> out = std::move(*opened);

  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now() + idle_period_;
  bool wrote_since_tick = false;
  std::vector<MessagePtr> batch;
  std::string lines;
  for (;;) {
    cv_.wait_until(lk, next_tick, [this] { return !queue_.empty() || closed_ || reopen_; });
    if (reopen_ && !closed_) {
      // Before the queued lines: they were logged after the request.
      reopen_ = false;
      lk.unlock();
      // The old output stays when the path cannot be opened now: its lines
      // still land somewhere.
      if (auto fresh = open_()) out = std::move(*fresh);
      lk.lock();
      continue;
    }
    if (!queue_.empty()) {
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      lk.unlock();
      lines.clear();
      for (const auto& m : batch) {
        lines += FormatTimestamp(std::chrono::system_clock::now());
        lines += ' ';
        lines += m->String();
        lines += "\r\n";
      }
      out->Write(lines);
      batch.clear();
      wrote_since_tick = true;
      lk.lock();
      continue;
    }
    if (closed_) break;
    auto now = Clock::now();
    if (now >= next_tick) {
      if (!wrote_since_tick) break;
      wrote_since_tick = false;
      next_tick = now + idle_period_;
    }
  }
  // Decided under the lock with an empty queue: a message queued after this
  // point sees no task and starts one, which joins this thread before it
  // opens the output again.
  running_ = false;
  reopen_ = false;
  lk.unlock();
  out.reset();
}

void BackgroundWriter::Close() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    t = std::move(thread_);
  }
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    // Closed from within its own task (a message's text closed the
    // writer): the task ends by itself once it sees the flag.
    t.detach();
  } else {
    t.join();
  }
}

void BackgroundWriter::Reopen() {
  std::lock_guard lk(mu_);
  // Without a task there is no open output: the next one opens afresh.
  if (!running_) return;
  reopen_ = true;
  cv_.notify_all();
}

bool BackgroundWriter::TaskRunning() const {
  std::lock_guard lk(mu_);
  return running_;
}

namespace {

class ConsoleOutput final : public Output {
 public:
  void Write(std::string_view lines) override {
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);
  }
};

class FileOutput final : public Output {
 public:
  explicit FileOutput(int fd) : fd_(fd) {}
  ~FileOutput() override { ::close(fd_); }
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  void Write(std::string_view lines) override {
    while (!lines.empty()) {
      ssize_t n = ::write(fd_, lines.data(), lines.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      lines.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

Result<int> OpenAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(errors::New("failed to open log file ", path)
                    .Base(Error::FromCode(std::error_code(errno, std::system_category()))));
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<Output>> OpenFileOutput(const std::string& path) {
  auto fd = OpenAppend(path);
  if (!fd) return Fail(std::move(fd.error()));
  return std::make_unique<FileOutput>(*fd);
}

std::shared_ptr<WriterHandler> NewConsoleHandler(WriterOptions opts) {
  return std::make_shared<BackgroundWriter>(
      []() -> Result<std::unique_ptr<Output>> { return std::make_unique<ConsoleOutput>(); }, opts);
}

Result<std::shared_ptr<WriterHandler>> NewFileHandler(const std::string& path, WriterOptions opts) {
  auto fd = OpenAppend(path);
  if (!fd) return Fail(std::move(fd.error()));
  ::close(*fd);
  return std::make_shared<BackgroundWriter>([path] { return OpenFileOutput(path); }, opts);
}

namespace {

struct Creators {
  std::shared_mutex mu;
  std::map<LogType, HandlerCreator> by_type;
};

Creators& TheCreators() {
  static Creators c;
  return c;
}

}  // namespace

std::string_view LogTypeName(LogType t) {
  switch (t) {
    case LogType::None: return "None";
    case LogType::Console: return "Console";
    case LogType::File: return "File";
    case LogType::Event: return "Event";
  }
  return "Unknown";
}

Status RegisterHandlerCreator(LogType type, HandlerCreator creator) {
  auto& c = TheCreators();
  std::unique_lock lk(c.mu);
  c.by_type[type] = std::move(creator);
  return {};
}

Result<std::shared_ptr<WriterHandler>> NewHandler(LogType type, const HandlerCreatorOptions& opts) {
  HandlerCreator creator;
  {
    auto& c = TheCreators();
    std::shared_lock lk(c.mu);
    auto it = c.by_type.find(type);
    if (it != c.by_type.end()) creator = it->second;
  }
  if (!creator) return Fail(errors::New("unable to create log handler for ", LogTypeName(type)));
  return creator(type, opts);
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)RegisterHandlerCreator(LogType::None, [](LogType, const HandlerCreatorOptions&)
                                                    -> Result<std::shared_ptr<WriterHandler>> {
      return nullptr;
    });
    (void)RegisterHandlerCreator(LogType::Console, [](LogType, const HandlerCreatorOptions&)
                                                       -> Result<std::shared_ptr<WriterHandler>> {
      return NewConsoleHandler();
    });
    (void)RegisterHandlerCreator(LogType::File, [](LogType, const HandlerCreatorOptions& o) {
      return NewFileHandler(o.path);
    });
  });
}

}  // namespace ze::log
