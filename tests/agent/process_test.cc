/*
 * Runs the built client as a child process through ClientProcess, in a temporary working
 * directory. It checks the command line, the startup output, configuration precedence, failure
 * exit codes and the control API's answers over HTTP. Tests wait for "Starting server" before
 * talking to the API and end a running process with Stop, expecting status 0. Processes meant to
 * exit by themselves are collected with Wait.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/client_process.h"
#include "agent/http_client.h"
#include "support/temp_dir.h"
#include "tcp/support.h"

namespace agent {
namespace {

using testing::ClientProcess;
using testing::HttpRequest;

// Shorthand for the decimal text of a port, used both in flags and in expected output.
std::string Port(int p) { return std::to_string(p); }

// Version and help exit with 0, while an unknown flag or a non-numeric port exits with 1.
TEST(ClientProcess, VersionHelpAndBadFlags) {
  ze::testing::TempDir dir;
  {
    ClientProcess p({"--version"}, {}, dir.path().string());
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.Stdout(), "client version 2.0.0\n");
  }
  {
    ClientProcess p({"-h"}, {}, dir.path().string());
    EXPECT_EQ(p.Wait(), 0);
    auto out = p.Stdout();
    EXPECT_NE(out.find("Start the client tools server"), std::string::npos) << out;
    for (const char* flag : {"--config", "--debug", "--host", "--port", "--accessLog", "--errorLog", "--logLevel"}) {
      EXPECT_NE(out.find(flag), std::string::npos) << flag;
    }
  }
  {
    ClientProcess p({"--no-such-flag"}, {}, dir.path().string());
    EXPECT_EQ(p.Wait(), 1);
    // The error text may go to either stream, so both are searched for the flag's name.
    EXPECT_NE((p.Stdout() + p.Stderr()).find("no-such-flag"), std::string::npos);
  }
  {
    ClientProcess p({"--port", "not-a-number"}, {}, dir.path().string());
    EXPECT_EQ(p.Wait(), 1);
  }
}

TEST(ClientProcess, StartsWithFlagsAloneAndStopsCleanly) {
  ze::testing::TempDir dir;
  const int port = ze::testing::FreePort();
  // The trailing "extra" is a positional argument that must not stop the start. The log paths are
  // relative, so they resolve inside the temp dir.
  ClientProcess p({"--port", Port(port), "--accessLog", "logs/a.log", "--errorLog", "errs/e.log", "extra"}, {},
                  dir.path().string());
  const std::string starting = "Starting server at 127.0.0.1:" + Port(port) + "...\n";
  ASSERT_TRUE(p.WaitForOutput(starting)) << p.Stdout() << p.Stderr();
  auto out = p.Stdout();
  // No config file is named and none exists in the working directory, so no file line is printed.
  EXPECT_EQ(out.find("Using config file:"), std::string::npos);
  // The banner comes first, after an empty line.
  EXPECT_EQ(out.rfind("\n", 0), 0u);
  // The banner text must come before the start line.
  EXPECT_LT(out.find("client tools server"), out.find(starting));
  // The parent directories of both log files are created at start.
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("logs")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("errs")));

  auto status = HttpRequest(port, "GET", "/status");
  EXPECT_EQ(status.status, 200);
  // The body is compared exactly, field order included.
  EXPECT_EQ(status.body, R"({"code":0,"msg":"OK","data":{"version":"2.0.0"}})");
  EXPECT_NE(status.headers.find("application/json"), std::string::npos);
  EXPECT_EQ(p.Stop(), 0);
}

// Shows the precedence order: the found file's value beats the flag, and the environment beats the
// file. If the file lacks the key, the flag decides.
TEST(ClientProcess, ConfigFileAndEnvironment) {
  ze::testing::TempDir dir;
  const int file_port = ze::testing::FreePort();
  const int env_port = ze::testing::FreePort();
  const int flag_port = ze::testing::FreePort();
  // client.yaml in the working directory is picked up without -c.
  std::ofstream(dir.File("client.yaml")) << "api:\n  port: " << file_port << "\n";

  {
    ClientProcess p({"--port", Port(flag_port)}, {}, dir.path().string());
    // The flag's port loses to the api.port that client.yaml sets.
    ASSERT_TRUE(p.WaitForOutput("Starting server at 127.0.0.1:" + Port(file_port)));
    EXPECT_NE(p.Stdout().find("Using config file: client.yaml\n"), std::string::npos);
    EXPECT_EQ(HttpRequest(file_port, "GET", "/status").status, 200);
    EXPECT_EQ(p.Stop(), 0);
  }
  {
    // ZT_API_PORT overrides the file's api.port value.
    ClientProcess p({"--port", Port(flag_port)}, {{"ZT_API_PORT", Port(env_port)}}, dir.path().string());
    ASSERT_TRUE(p.WaitForOutput("Starting server at 127.0.0.1:" + Port(env_port)));
    EXPECT_EQ(p.Stop(), 0);
  }
  // The environment cannot add a key the file does not set.
  std::ofstream(dir.File("other.yaml")) << "zirn:\n  logLevel: info\n";
  {
    // other.yaml has no api.port key, so ZT_API_PORT is not applied and -p decides the port.
    ClientProcess p({"-c", "other.yaml", "-p", Port(flag_port)}, {{"ZT_API_PORT", Port(env_port)}},
                    dir.path().string());
    ASSERT_TRUE(p.WaitForOutput("Starting server at 127.0.0.1:" + Port(flag_port)));
    EXPECT_NE(p.Stdout().find("Using config file: other.yaml\n"), std::string::npos);
    EXPECT_EQ(p.Stop(), 0);
  }
}

// A file that does not parse is reported on stderr and skipped, and the flags still apply. A file
// with a wrongly typed value exits with 255, and so does a log directory that cannot be made.
TEST(ClientProcess, BrokenAndUndecodableFiles) {
  ze::testing::TempDir dir;
  const int port = ze::testing::FreePort();
  std::ofstream(dir.File("bad.yaml")) << "api: [unclosed\n";
  {
    ClientProcess p({"-c", "bad.yaml", "-p", Port(port)}, {}, dir.path().string());
    ASSERT_TRUE(p.WaitForOutput("Starting server at 127.0.0.1:" + Port(port)));
    // The line is absent because the broken file was not used.
    EXPECT_EQ(p.Stdout().find("Using config file:"), std::string::npos);
    EXPECT_NE(p.Stderr().find("bad.yaml"), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stop(), 0);
  }
  std::ofstream(dir.File("wrong.yaml")) << "api:\n  port: thirty\n";
  {
    ClientProcess p({"-c", "wrong.yaml"}, {}, dir.path().string());
    // Configuration and start failures exit with 255, while flag and listen failures below exit
    // with 1.
    EXPECT_EQ(p.Wait(), 255);
    EXPECT_NE(p.Stdout().find("Failed to unmarshal config:"), std::string::npos) << p.Stdout();
  }
  {
    // A log directory that cannot be made stops the start.
    std::ofstream(dir.File("plain-file")) << "x";
    // plain-file is a regular file, so the directory plain-file/sub cannot be created under it.
    ClientProcess p({"-p", Port(port), "--errorLog", "plain-file/sub/e.log"}, {}, dir.path().string());
    EXPECT_EQ(p.Wait(), 255);
    EXPECT_NE(p.Stdout().find("Failed to start:"), std::string::npos) << p.Stdout();
  }
}

TEST(ClientProcess, BusyPortIsAnErrorNotASilentExit) {
  ze::testing::TempDir dir;
  const int port = ze::testing::FreePort();
  ClientProcess first({"-p", Port(port)}, {}, dir.path().string());
  ASSERT_TRUE(first.WaitForOutput("Starting server"));
  ASSERT_EQ(HttpRequest(port, "GET", "/status").status, 200);

  ze::testing::TempDir dir2;
  ClientProcess second({"-p", Port(port)}, {}, dir2.path().string());
  // The second process prints its start line before it tries to listen, then exits with 1,
  // reporting "already in use".
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stdout().find("Starting server at 127.0.0.1:" + Port(port)), std::string::npos);
  EXPECT_NE(second.Stderr().find("already in use"), std::string::npos) << second.Stderr();

  // A host that cannot be listened on fails the same way.
  ClientProcess third({"--host", "::1:2", "-p", Port(port)}, {}, dir2.path().string());
  EXPECT_EQ(third.Wait(), 1);
  EXPECT_NE(third.Stderr().find("Failed to serve"), std::string::npos) << third.Stderr();
  EXPECT_EQ(first.Stop(), 0);
}

// With ZT_API_TOKEN set, every request needs the matching Bearer token. A missing or wrong token
// gets 401 and the unauthorized body.
TEST(ClientProcess, ApiAnswersAndToken) {
  ze::testing::TempDir dir;
  const int port = ze::testing::FreePort();
  ClientProcess p({"-p", Port(port)}, {{"ZT_API_TOKEN", "s3cret"}}, dir.path().string());
  ASSERT_TRUE(p.WaitForOutput("Starting server"));
  // The token must not be echoed in the startup output.
  EXPECT_EQ(p.Stdout().find("s3cret"), std::string::npos);

  auto a = HttpRequest(port, "GET", "/status");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, R"({"code":-1,"msg":"unauthorized"})");
  EXPECT_EQ(HttpRequest(port, "GET", "/status", "", "Authorization: Bearer wrong\r\n").status, 401);
  const std::string auth = "Authorization: Bearer s3cret\r\n";
  EXPECT_EQ(HttpRequest(port, "GET", "/status", "", auth).status, 200);

  struct Case {
    std::string method, path, body;
    int status;
    std::string body_starts;
  };
  // Malformed or wrongly typed bodies give 400 with an error object, and an unknown method or path
  // gives 404. /over with no tags or unknown tags still succeeds. A well-formed /start naming an
  // unknown protocol answers 200, with code -1 and the loader's message.
  const Case cases[] = {
      {"POST", "/start", "", 400, R"({"error":)"},
      {"POST", "/start", "not json", 400, R"({"error":)"},
      {"POST", "/start", R"({"inboundConfig":"text"})", 400, R"({"error":)"},
      {"POST", "/over", R"({"inboundTag":5})", 400, R"({"error":)"},
      {"GET", "/start", "", 404, "404 page not found"},
      {"POST", "/status", "{}", 404, "404 page not found"},
      {"GET", "/nowhere", "", 404, "404 page not found"},
      {"POST", "/over", "{}", 200, R"({"code":0,"msg":"OK"})"},
      {"POST", "/over", R"({"inboundTag":"none","outboundTag":"none","routeTag":"none","forwardTag":"none"})", 200,
       R"({"code":0,"msg":"OK"})"},
      {"POST", "/start", R"({"inboundConfig":{"tag":"in","port":1234,"protocol":"no-such"}})", 200,
       R"({"code":-1,"msg":"infra/conf: failed to load inbound detour config for protocol no-such > )"},
  };
  for (const auto& c : cases) {
    auto r = HttpRequest(port, c.method, c.path, c.body, auth);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    // Only the start of the body is compared, since error texts continue past it.
    EXPECT_EQ(r.body.substr(0, c.body_starts.size()), c.body_starts) << c.method << " " << c.path << " " << r.body;
  }
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace agent
