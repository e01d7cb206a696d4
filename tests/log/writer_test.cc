/*
 * Exercises the log writer: the file handler's stamped CRLF lines and owner-only file, timestamp
 * padding, how the background writer queues, drops, idles, reopens and survives failed opens, and
 * which handler each log type yields. The background-writer tests hand it an opener built by
 * Opener, whose RecordingOutput objects record parsed line texts into one shared Recorder instead
 * of writing anywhere. Tests read Recorder fields under its mutex and can set hold_writes to
 * freeze the writing task inside Write. TextMessage can report the thread that formed its text,
 * which shows that formatting happens on the writer's own thread.
 */
#include "common/log/writer.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "log/temp_dir.h"

namespace ze::log {
namespace {

using testing::SplitLines;
using testing::TempDir;
using testing::WaitUntil;

// A message whose String also stores the calling thread's id through formed_on when that pointer
// is set; the pointer is not owned, so its target must outlive the formatting.
class TextMessage final : public Message {
 public:
  explicit TextMessage(std::string text, std::thread::id* formed_on = nullptr)
      : text_(std::move(text)), formed_on_(formed_on) {}
  std::string String() const override {
    if (formed_on_ != nullptr) *formed_on_ = std::this_thread::get_id();
    return text_;
  }

 private:
  std::string text_;
  std::thread::id* formed_on_;
};

MessagePtr Text(std::string s, std::thread::id* formed_on = nullptr) {
  return std::make_unique<TextMessage>(std::move(s), formed_on);
}

const RE2& LineFormat() {
  static const RE2 re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*)\r)");
  return re;
}

// What the writing tasks did, seen through an output that records instead
// of writing and that a test can hold inside Write.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  // open_attempts counts every call of the opener, while opens counts only the successful ones;
  // fail_next_opens is a countdown of calls still to fail.
  int open_attempts = 0;
  int fail_next_opens = 0;
  int opens = 0;
  int closes = 0;
  // While true, Write blocks after announcing itself through in_write, which freezes the writing
  // task at a known point.
  bool hold_writes = false;
  bool in_write = false;
  std::vector<std::string> texts;

  // Runs f under mu and returns its result, so a test reads fields consistently with the writing
  // thread.
  template <class F>
  auto Locked(F f) {
    std::lock_guard lk(mu);
    return f();
  }
};

class RecordingOutput final : public Output {
 public:
  explicit RecordingOutput(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  // The writer closes an output by destroying it, so each destruction counts as one close.
  ~RecordingOutput() override {
    std::lock_guard lk(r_->mu);
    ++r_->closes;
    r_->cv.notify_all();
  }
  // in_write is set and announced before the wait, so a test waiting for it knows the task is
  // already inside Write; each line must match LineFormat, and only the captured text is recorded.
  void Write(std::string_view lines) override {
    std::unique_lock lk(r_->mu);
    r_->in_write = true;
    r_->cv.notify_all();
    r_->cv.wait(lk, [&] { return !r_->hold_writes; });
    for (const auto& line : SplitLines(std::string(lines))) {
      std::string text;
      EXPECT_TRUE(RE2::FullMatch(line, LineFormat(), &text)) << line;
      r_->texts.push_back(text);
    }
    r_->in_write = false;
    r_->cv.notify_all();
  }

 private:
  std::shared_ptr<Recorder> r_;
};

// Each call counts an attempt; while fail_next_opens is above zero the call fails and decrements
// it, otherwise it counts an open and returns a fresh output sharing the same Recorder.
OutputOpener Opener(std::shared_ptr<Recorder> r) {
  return [r]() -> Result<std::unique_ptr<Output>> {
    std::lock_guard lk(r->mu);
    ++r->open_attempts;
    if (r->fail_next_opens > 0) {
      --r->fail_next_opens;
      return Fail(Error::Plain("cannot open"));
    }
    ++r->opens;
    return std::make_unique<RecordingOutput>(r);
  };
}

// Two handlers on the same path, one after the other, must append rather than truncate: the file
// ends with all three texts in order.
TEST(FileHandler, WritesStampedCrlfLinesAppendingToA0600File) {
  TempDir dir;
  const std::string path = dir.File("error.log");
  {
    auto h = NewFileHandler(path);
    ASSERT_TRUE(h) << h.error().String();
    // The check at creation already creates the file, with owner-only bits.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits, ignoring the file-type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    (*h)->Handle(Text("first line"));
    (*h)->Handle(Text("second [with] 1.2.3.4"));
    (*h)->Close();
  }
  {
    auto h = NewFileHandler(path);
    ASSERT_TRUE(h);
    (*h)->Handle(Text("third"));
    (*h)->Close();
  }
  std::string content = testing::ReadFile(path);
  // The final line must be complete; SplitLines would otherwise return an unterminated last piece.
  ASSERT_TRUE(content.ends_with("\r\n")) << content;
  std::vector<std::string> texts;
  for (const auto& line : SplitLines(content)) {
    std::string text;
    ASSERT_TRUE(RE2::FullMatch(line, LineFormat(), &text)) << line;
    texts.push_back(text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"first line", "second [with] 1.2.3.4", "third"}));
}

TEST(FileHandler, ReportsAFileThatCannotBeOpened) {
  TempDir dir;
  // The parent directory does not exist, so creation fails, and the error must name the path.
  const std::string path = dir.File("no-such-dir/access.log");
  auto h = NewFileHandler(path);
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().String().find(path), std::string::npos) << h.error().String();
}

TEST(FormatTimestamp, PadsEveryField) {
  using namespace std::chrono;
  // 1700000000 s plus 42 µs; the check fixes only the ".000042" fraction and the field widths, so
  // the local time zone does not matter.
  system_clock::time_point t{seconds(1700000000) + microseconds(42)};
  std::string s = FormatTimestamp(t);
  EXPECT_TRUE(RE2::FullMatch(s, R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.000042)")) << s;
}

TEST(BackgroundWriter, DropsWhenFullWithoutBlockingAndFormsTextOnItsOwnThread) {
  auto rec = std::make_shared<Recorder>();
  rec->hold_writes = true;
  BackgroundWriter w(Opener(rec));

  std::thread::id formed_on;
  w.Handle(Text("m0", &formed_on));
  {
    std::unique_lock lk(rec->mu);
    // Once the task is inside Write for m0, m0 has left the queue, so the queue is empty when the
    // loop starts.
    rec->cv.wait(lk, [&] { return rec->in_write; });
  }
  // The task is stuck in its output with an empty queue: these fill the
  // queue and the rest are dropped, and none of the calls may wait.
  for (int i = 1; i <= 200; ++i) w.Handle(Text("m" + std::to_string(i)));
  // Releasing under the mutex makes Write's wait see the change.
  rec->Locked([&] {
    rec->hold_writes = false;
    rec->cv.notify_all();
  });
  w.Close();

  std::vector<std::string> want{"m0"};
  // Expected output is m0 followed by m1 through m{kQueueLimit}; every later message was dropped,
  // which assumes kQueueLimit is at most 200.
  for (std::size_t i = 1; i <= BackgroundWriter::kQueueLimit; ++i) want.push_back("m" + std::to_string(i));
  EXPECT_EQ(rec->texts, want);
  // formed_on being set, and not to the test thread, shows String ran on the writer's task.
  EXPECT_NE(formed_on, std::thread::id());
  EXPECT_NE(formed_on, std::this_thread::get_id());
}

TEST(BackgroundWriter, IdleTaskClosesItsOutputAndTheNextMessageReopensIt) {
  auto rec = std::make_shared<Recorder>();
  // A 5 ms idle period lets the task end and close its output soon after the queue empties.
  BackgroundWriter w(Opener(rec), WriterOptions{.idle_period = std::chrono::milliseconds(5)});

  w.Handle(Text("before idle"));
  ASSERT_TRUE(WaitUntil([&] { return rec->Locked([&] { return rec->closes == 1; }); }));
  EXPECT_FALSE(w.TaskRunning());

  w.Handle(Text("after idle"));
  ASSERT_TRUE(WaitUntil([&] { return rec->Locked([&] { return rec->texts.size() == 2; }); }));
  w.Close();
  EXPECT_FALSE(w.TaskRunning());
  // One open and one close per task: the idle task and the one the second message started.
  EXPECT_EQ(rec->opens, 2);
  EXPECT_EQ(rec->closes, 2);
  EXPECT_EQ(rec->texts, (std::vector<std::string>{"before idle", "after idle"}));
}

TEST(BackgroundWriter, MessagesWaitForTheNextTaskWhenTheOutputCannotBeOpened) {
  auto rec = std::make_shared<Recorder>();
  // Only the first open fails; the next one succeeds.
  rec->fail_next_opens = 1;
  BackgroundWriter w(Opener(rec));

  w.Handle(Text("queued while broken"));
  // The failed open ends the task, but the message stays queued rather than being dropped.
  ASSERT_TRUE(WaitUntil([&] { return !w.TaskRunning(); }));
  EXPECT_EQ(rec->open_attempts, 1);
  EXPECT_TRUE(rec->texts.empty());

  // This message starts a new task whose open succeeds, and it writes the older message first.
  w.Handle(Text("next"));
  w.Close();
  EXPECT_EQ(rec->texts, (std::vector<std::string>{"queued while broken", "next"}));

  // Closed for good: nothing starts another task.
  w.Handle(Text("after close"));
  EXPECT_FALSE(w.TaskRunning());
  // Still two attempts: the message after Close started no task and opened nothing.
  EXPECT_EQ(rec->open_attempts, 2);
}

TEST(BackgroundWriter, ReopenReplacesTheOutputBeforeLaterLinesAndKeepsItWhenOpeningFails) {
  auto rec = std::make_shared<Recorder>();
  BackgroundWriter w(Opener(rec));
  // Nothing open yet: nothing to reopen.
  w.Reopen();
  // With no output open, Reopen does not call the opener.
  EXPECT_EQ(rec->Locked([&] { return rec->open_attempts; }), 0);

  w.Handle(Text("old file"));
  ASSERT_TRUE(WaitUntil([&] { return rec->Locked([&] { return rec->texts.size() == 1; }); }));
  w.Reopen();
  w.Handle(Text("new file"));
  ASSERT_TRUE(WaitUntil([&] { return rec->Locked([&] { return rec->texts.size() == 2; }); }));
  // Reopen opened a second output before "new file" was written and closed the first one.
  EXPECT_EQ(rec->Locked([&] { return rec->opens; }), 2);
  EXPECT_EQ(rec->Locked([&] { return rec->closes; }), 1);

  // A path that cannot be opened now: the lines keep their output.
  rec->Locked([&] { return rec->fail_next_opens = 1; });
  w.Reopen();
  // Waits for the third, failing open so that "kept file" is handled after the failed reopen.
  ASSERT_TRUE(WaitUntil([&] { return rec->Locked([&] { return rec->open_attempts == 3; }); }));
  w.Handle(Text("kept file"));
  w.Close();
  // opens stays at 2: the failed reopen kept the second output, and Close then closed it, giving
  // the second close.
  EXPECT_EQ(rec->opens, 2);
  EXPECT_EQ(rec->closes, 2);
  EXPECT_EQ(rec->texts, (std::vector<std::string>{"old file", "new file", "kept file"}));
}

TEST(NewHandler, ByLogType) {
  TempDir dir;
  auto none = NewHandler(LogType::None, {});
  ASSERT_TRUE(none);
  // None is a success that carries a null handler, not an error.
  EXPECT_EQ(*none, nullptr);

  auto event = NewHandler(LogType::Event, {});
  ASSERT_FALSE(event);
  // Event is refused with this exact message.
  EXPECT_EQ(event.error().String(), "common/log: unable to create log handler for Event");

  auto console = NewHandler(LogType::Console, {});
  ASSERT_TRUE(console);
  ASSERT_NE(*console, nullptr);
  (*console)->Close();

  auto file = NewHandler(LogType::File, {dir.File("a.log")});
  ASSERT_TRUE(file);
  ASSERT_NE(*file, nullptr);
  (*file)->Close();

  // A missing parent directory makes the file handler fail here as well.
  EXPECT_FALSE(NewHandler(LogType::File, {dir.File("missing/a.log")}));
}

}  // namespace
}  // namespace ze::log
