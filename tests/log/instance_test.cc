/*
 * Tests the log Instance built from pb::Config through CreateObject. Creating an instance makes it
 * the process-wide handler. It writes general messages at or above the configured level to the
 * error file, and access messages, plus DNS messages when enabled, to the access file, with
 * addresses optionally masked. Closing stops all writing and turns off the level gate used by
 * errors::LogEnabled. The fixture saves the handler in SetUp and restores it in TearDown, so the
 * instance a test installs never leaks into the next test.
 */
#include "app/log/log.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/context/context.h"
#include "common/registry.h"
#include "log/temp_dir.h"

namespace ze::app::log {
namespace {

namespace zlog = ::ze::log;
using zlog::testing::TempDir;

// Each test installs its own instance as the process-wide handler; the one
// from before comes back afterwards.
class LogInstance : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = zlog::CurrentHandler(); }
  void TearDown() override { zlog::RegisterHandler(saved_); }

  // CreateObject returns a generic object; on error this records a non-fatal failure and returns
  // nullptr, so callers must check before use.
  std::shared_ptr<Instance> Create(const pb::Config& config) {
    auto obj = CreateObject(Context{}, config);
    if (!obj) {
      ADD_FAILURE() << obj.error().String();
      return nullptr;
    }
    auto inst = std::dynamic_pointer_cast<Instance>(*obj);
    EXPECT_NE(inst, nullptr);
    return inst;
  }

  // Both logs go to files inside the test's temporary directory; the level applies only to the
  // error log.
  pb::Config FileConfig(::zirn::common::log::Severity level) const {
    pb::Config c;
    c.set_error_log_type(pb::File);
    c.set_error_log_path(error_path);
    c.set_error_log_level(level);
    c.set_access_log_type(pb::File);
    c.set_access_log_path(access_path);
    return c;
  }

  static zlog::MessagePtr General(Severity s, const std::string& text) {
    return std::make_unique<zlog::GeneralMessage>(s, Error::Plain(text));
  }
  static zlog::MessagePtr Access(const std::string& from) {
    auto m = std::make_unique<zlog::AccessMessage>();
    m->from = from;
    m->to = "tcp:example.com:443";
    m->status = "accepted";
    return m;
  }
  static zlog::MessagePtr Dns(const std::string& server) {
    auto m = std::make_unique<zlog::DNSLog>();
    m->server = server;
    m->domain = "example.com";
    m->status = "got answer:";
    return m;
  }

  // Every written line's text without the time stamp.
  static std::vector<std::string> Texts(const std::string& path) {
    std::vector<std::string> out;
    for (auto line : zlog::testing::SplitLines(zlog::testing::ReadFile(path))) {
      // Drops a trailing carriage return so lines ending in CRLF compare equal, then cuts the
      // 27-character time stamp; shorter lines are kept whole.
      if (line.ends_with('\r')) line.pop_back();
      out.push_back(line.size() > 27 ? line.substr(27) : line);
    }
    return out;
  }

  TempDir dir_;
  const std::string error_path = dir_.File("error.log");
  const std::string access_path = dir_.File("access.log");

 private:
  std::shared_ptr<zlog::Handler> saved_;
};

TEST_F(LogInstance, ErrorLogTakesMessagesUpToItsLevel) {
  auto inst = Create(FileConfig(::zirn::common::log::Warning));
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(zlog::CurrentHandler(), inst);
  // The threshold is the Severity value as an int; it becomes -1 once the instance is closed.
  EXPECT_EQ(inst->GeneralThreshold(), static_cast<int>(Severity::Warning));
  // Log calls below the level are not even formed.
  EXPECT_TRUE(errors::LogEnabled(Severity::Warning));
  EXPECT_FALSE(errors::LogEnabled(Severity::Info));

  inst->Handle(General(Severity::Error, "an error"));
  inst->Handle(General(Severity::Warning, "a warning"));
  inst->Handle(General(Severity::Info, "some info"));
  inst->Handle(General(Severity::Debug, "a detail"));
  // Unknown passes a Warning threshold, like Error and Warning, while Info and Debug are dropped.
  inst->Handle(General(Severity::Unknown, "unranked"));
  // Goes through the errors API instead of calling Handle directly, and still lands in the same
  // file.
  errors::LogError(Context{}, "through ", "the log call");
  ASSERT_TRUE(inst->Close());

  EXPECT_EQ(Texts(error_path),
            (std::vector<std::string>{"[Error] an error", "[Warning] a warning",
                                      "[Unknown] unranked", "[Error] through the log call"}));
  EXPECT_TRUE(Texts(access_path).empty());
  EXPECT_EQ(inst->GeneralThreshold(), -1);
  EXPECT_FALSE(errors::LogEnabled(Severity::Error));

  // Still registered after closing, but nothing is written any more.
  EXPECT_EQ(zlog::CurrentHandler(), inst);
  inst->Handle(General(Severity::Error, "too late"));
  // Still four lines: the late message was dropped.
  EXPECT_EQ(Texts(error_path).size(), 4u);
}

TEST_F(LogInstance, DebugLevelWritesTheInstancesOwnDebugLines) {
  auto inst = Create(FileConfig(::zirn::common::log::Debug));
  ASSERT_NE(inst, nullptr);
  ASSERT_TRUE(inst->Close());
  auto texts = Texts(error_path);
  ASSERT_EQ(texts.size(), 2u);
  // At Debug level the instance also logs its own start and its close.
  EXPECT_EQ(texts[0], "[Debug] app/log: Logger started");
  EXPECT_EQ(texts[1], "[Debug] app/log: Logger closing");
}

TEST_F(LogInstance, AccessLogTakesAccessAndOptionallyDnsMessages) {
  for (bool dns : {false, true}) {
    SCOPED_TRACE(dns ? "dns log on" : "dns log off");
    // Each pass starts from an empty access file, so it reads only the lines it wrote.
    std::filesystem::remove(access_path);
    auto config = FileConfig(::zirn::common::log::Warning);
    config.set_enable_dns_log(dns);
    auto inst = Create(config);
    ASSERT_NE(inst, nullptr);
    inst->Handle(Access("1.1.1.1:1000"));
    inst->Handle(Dns("localhost"));
    ASSERT_TRUE(inst->Close());

    std::vector<std::string> want{"from 1.1.1.1:1000 accepted tcp:example.com:443"};
    if (dns) want.push_back("localhost got answer: example.com -> []");
    EXPECT_EQ(Texts(access_path), want);
  }
}

TEST_F(LogInstance, NoneOpensNothingAndSilencesGeneralMessages) {
  pb::Config c;
  // None opens no file and leaves the threshold at -1, so every general message is gated off.
  c.set_error_log_type(pb::None);
  c.set_access_log_type(pb::None);
  // A path alone does not make a file log.
  c.set_access_log_path(access_path);
  c.set_error_log_level(::zirn::common::log::Debug);
  auto inst = Create(c);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->GeneralThreshold(), -1);
  EXPECT_FALSE(errors::LogEnabled(Severity::Error));
  inst->Handle(Access("1.1.1.1:1000"));
  ASSERT_TRUE(inst->Close());
  EXPECT_FALSE(std::filesystem::exists(access_path));
}

TEST_F(LogInstance, MasksAddressesInWrittenLines) {
  auto config = FileConfig(::zirn::common::log::Warning);
  config.set_mask_address("half");
  auto inst = Create(config);
  ASSERT_NE(inst, nullptr);
  inst->Handle(Access("10.1.2.3:5000"));
  inst->Handle(General(Severity::Error, "dial 2001:db8:1:2::5 failed"));
  ASSERT_TRUE(inst->Close());
  EXPECT_EQ(Texts(access_path),
            (std::vector<std::string>{"from 10.1.*.*:5000 accepted tcp:example.com:443"}));
  EXPECT_EQ(Texts(error_path), (std::vector<std::string>{"[Error] dial 2001:db8::/32 failed"}));
}

// Each case records whether the process handler had already been replaced when creation failed: a
// bad mask fails before that, while the logger failures fail after it and carry Warning severity.
// The handler from before is restored after each case.
TEST_F(LogInstance, CreationFailures) {
  struct Case {
    const char* name;
    pb::Config config;
    std::string error;
    bool replaces_handler;
  };
  auto bad_mask = FileConfig(::zirn::common::log::Warning);
  bad_mask.set_mask_address("/12");
  auto event = FileConfig(::zirn::common::log::Warning);
  event.set_error_log_type(pb::Event);
  auto bad_path = FileConfig(::zirn::common::log::Warning);
  // The parent directory does not exist, so opening the access file fails.
  bad_path.set_access_log_path(dir_.File("missing/access.log"));
  const Case cases[] = {
      {"mask", bad_mask, "Log Mask: ipv4 mask must be divisible by 8 and between 0-32", false},
      {"event", event,
       "app/log: failed to initialize error logger > common/log: unable to create log handler "
       "for Event",
       true},
      {"path", bad_path, "app/log: failed to initialize access logger > common/log: failed to open log file " +
                             dir_.File("missing/access.log"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = zlog::CurrentHandler();
    auto obj = CreateObject(Context{}, c.config);
    ASSERT_FALSE(obj);
    EXPECT_TRUE(obj.error().String().starts_with(c.error)) << obj.error().String();
    EXPECT_EQ(zlog::CurrentHandler() != before, c.replaces_handler);
    if (c.replaces_handler) {
      EXPECT_EQ(obj.error().severity(), Severity::Warning);
    }
    zlog::RegisterHandler(before);
  }
}

}  // namespace
}  // namespace ze::app::log
