/*
 * Drives HandleRoute directly against a core built from StartupDocument. /start must install an
 * inbound, an outbound and a rule under their tags, /over must remove them, and any failure must
 * remove whatever that request had already added. Two test-only inbound protocols are registered
 * once: "null-in" closes every connection, and "forward-in" dispatches each connection to a fixed
 * local port. That lets EchoListener check traffic through an installed path. TearDown closes the
 * instance and clears the core with SetCore(nullptr).
 */
#include <gtest/gtest.h>

#include <google/protobuf/wrappers.pb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/core.h"
#include "agent/routes.h"
#include "common/registry.h"
#include "features/inbound/inbound.h"
#include "features/outbound/outbound.h"
#include "features/routing/router.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"
#include "proxy/proxy.h"
#include "proxy/blackhole/blackhole.h"
#include "common/buf/io.h"
#include "common/task/spawn.h"
#include "proxyman/env.h"
#include "transport/internet/forbidden.h"
#include "tcp/support.h"

namespace agent {
namespace {

namespace asio = boost::asio;

// An inbound protocol for these tests only: it closes every connection.
class NullInbound final : public ze::proxy::Inbound {
 public:
  std::vector<ze::net::Network> Network() const override { return {ze::net::Network::TCP}; }
  // Returns success right after closing, so a client sees an immediate close with no data.
  asio::awaitable<ze::Status> Process(ze::Context, ze::net::Network, std::shared_ptr<ze::net::Connection> conn,
                                      std::shared_ptr<ze::routing::Dispatcher>) override {
    (void)conn->Close();
    co_return ze::Status{};
  }
};

// Forwards every connection to 127.0.0.1 at the port its settings name,
// through the dispatcher: a path installed over the API carries it.
class ForwardInbound final : public ze::proxy::Inbound {
 public:
  explicit ForwardInbound(std::uint16_t port) : port_(port) {}
  std::vector<ze::net::Network> Network() const override { return {ze::net::Network::TCP}; }
  asio::awaitable<ze::Status> Process(ze::Context ctx, ze::net::Network, std::shared_ptr<ze::net::Connection> conn,
                                      std::shared_ptr<ze::routing::Dispatcher> dispatcher) override {
    auto dest = ze::net::TCPDestination(ze::net::LocalHostIP(), ze::net::Port(port_));
    auto link = co_await dispatcher->Dispatch(ctx, dest);
    if (!link) co_return ze::Fail(std::move(link.error()));
    auto ex = co_await asio::this_coro::executor;
    // The uplink copy runs as its own task, so both directions flow at once. This coroutine
    // carries the downlink from the link's reader to the client.
    ze::task::Spawn(ex, Up(ze::buf::NewReader(conn), link->writer), "test forward uplink");
    auto w = ze::buf::NewWriter(conn);
    (void)co_await ze::buf::Copy(*link->reader, *w);
    (void)conn->Close();
    co_return ze::Status{};
  }

 private:
  // Closing the link's writer after the client's data ends tells the outbound side that input is
  // over.
  static asio::awaitable<void> Up(std::shared_ptr<ze::buf::Reader> r, std::shared_ptr<ze::buf::Writer> w) {
    (void)co_await ze::buf::Copy(*r, *w);
    (void)w->Close();
  }
  std::uint16_t port_;
};

class ForwardInboundJSON final : public ze::conf::Buildable {
 public:
  // Only "port" is read. It must be present and convert to an unsigned 32-bit number, or decoding
  // fails.
  ze::Status DecodeJSON(const ze::conf::json::Value& v) override {
    const auto* p = v.Find("port");
    if (p == nullptr) return ze::Fail(ze::errors::New("port required"));
    auto n = p->ToUint32();
    if (!n) return ze::Fail(std::move(n.error()));
    port_ = *n;
    return {};
  }
  ze::Result<std::unique_ptr<google::protobuf::Message>> Build() const override {
    // The message type selects the factory: UInt64Value is registered below to build a
    // ForwardInbound from the value.
    auto m = std::make_unique<google::protobuf::UInt64Value>();
    m->set_value(port_);
    return m;
  }

 private:
  std::uint32_t port_ = 0;
};

class NullInboundJSON final : public ze::conf::Buildable {
 public:
  ze::Status DecodeJSON(const ze::conf::json::Value&) override { return {}; }
  ze::Result<std::unique_ptr<google::protobuf::Message>> Build() const override {
    // An empty FloatValue is the message that the registration below maps to NullInbound.
    return std::make_unique<google::protobuf::FloatValue>();
  }
};

void RegisterNullInbound() {
  // The static initializer runs the registrations once per process, however many fixtures call
  // this function.
  static const bool once = [] {
    ze::MustRegisterConfig<google::protobuf::FloatValue>(
        [](const ze::Context&, const google::protobuf::FloatValue&) -> ze::Result<ze::ObjectPtr> {
          return std::make_shared<NullInbound>();
        });
    (void)ze::conf::InboundConfigLoader().Register<NullInboundJSON>("null-in");
    ze::MustRegisterConfig<google::protobuf::UInt64Value>(
        [](const ze::Context&, const google::protobuf::UInt64Value& m) -> ze::Result<ze::ObjectPtr> {
          return std::make_shared<ForwardInbound>(static_cast<std::uint16_t>(m.value()));
        });
    (void)ze::conf::InboundConfigLoader().Register<ForwardInboundJSON>("forward-in");
    return true;
  }();
  (void)once;
}

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterNullInbound();
    // The tests expect this core to list no inbound or outbound handlers before a path is
    // installed.
    auto doc = ze::conf::DecodeJSONConfig(StartupDocument("", "", "none"));
    ASSERT_TRUE(doc);
    auto inst = NewCore(ze::Context(), *doc);
    ASSERT_TRUE(inst) << inst.error().String();
    instance = *inst;
    ASSERT_TRUE(instance->Start());
  }
  void TearDown() override {
    (void)instance->Close();
    SetCore(nullptr);
  }

  std::vector<std::string> InboundTags() {
    std::vector<std::string> out;
    // Tags come back in the manager's order, and the tests compare them as exact vectors.
    for (auto& h : instance->GetFeature<ze::inbound::Manager>()->ListHandlers(ze::Context())) out.push_back(h->Tag());
    return out;
  }
  std::vector<std::string> OutboundTags() {
    std::vector<std::string> out;
    for (auto& h : instance->GetFeature<ze::outbound::Manager>()->ListHandlers(ze::Context())) {
      out.push_back(h->Tag());
    }
    return out;
  }
  bool RuleExists(const std::string& tag) { return instance->GetFeature<ze::routing::Router>()->RuleExists(tag); }

  // Builds a /start body with: a null-in inbound "in"; the given outbound, freedom "out" by
  // default; a forwardConfig that is JSON null unless given; and rule "r" from "in" to "out".
  static std::string Path(int in_port, const std::string& outbound = R"({"tag":"out","protocol":"freedom"})",
                          const std::string& forward = "null") {
    return R"({"inboundConfig":{"tag":"in","listen":"127.0.0.1","port":)" + std::to_string(in_port) +
           R"(,"protocol":"null-in"},"outboundConfig":)" + outbound + R"(,"forwardConfig":)" + forward +
           R"(,"routeConfig":{"ruleTag":"r","inboundTag":["in"],"outboundTag":"out"}})";
  }

  std::shared_ptr<ze::core::Instance> instance;
};

// A listener that accepts one connection on a thread and echoes it.
class EchoListener {
 public:
  // port_ is declared before fd_, so its initializer has already run when it is passed to
  // ListenLoopback.
  EchoListener() : fd_(ze::testing::ListenLoopback(port_, 4)) {
    thread_ = std::thread([this] {
      // Only one connection is accepted. Later ones wait unserved in the backlog.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // accepted_ is atomic because the test thread reads it while this thread may write it.
      ++accepted_;
      char buf[1024];
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      ::close(c);
    });
  }
  // The shutdown wakes a blocked accept, so the thread can end before join.
  ~EchoListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::uint16_t port_ = 0;
  int fd_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(RoutesTest, InstallReplaceAndRemove) {
  const int port = ze::testing::FreePort();
  auto r = HandleRoute("POST", "/start", Path(port));
  ASSERT_EQ(r.status, 200u);
  ASSERT_EQ(r.body, R"({"code":0,"msg":"OK"})");
  EXPECT_EQ(InboundTags(), std::vector<std::string>{"in"});
  EXPECT_EQ(OutboundTags(), std::vector<std::string>{"out"});
  EXPECT_TRUE(RuleExists("r"));
  // Installing the outbound also makes it the default handler, and after removal there is none.
  EXPECT_EQ(instance->GetFeature<ze::outbound::Manager>()->GetDefaultHandler()->Tag(), "out");

  // Posting the same path again replaces it rather than failing on tags.
  r = HandleRoute("POST", "/start", Path(port));
  EXPECT_EQ(r.body, R"({"code":0,"msg":"OK"})");
  EXPECT_EQ(InboundTags().size(), 1u);
  EXPECT_EQ(instance->GetFeature<ze::routing::Router>()->ListRule().size(), 1u);

  // /over takes the three tags separately and removes each one.
  r = HandleRoute("POST", "/over", R"({"inboundTag":"in","outboundTag":"out","routeTag":"r"})");
  EXPECT_EQ(r.body, R"({"code":0,"msg":"OK"})");
  EXPECT_TRUE(InboundTags().empty());
  EXPECT_TRUE(OutboundTags().empty());
  EXPECT_FALSE(RuleExists("r"));
  EXPECT_EQ(instance->GetFeature<ze::outbound::Manager>()->GetDefaultHandler(), nullptr);
  EXPECT_TRUE(ze::testing::FreePort() != 0);
}

// Each of three failures (listen, outbound load, rule) must roll back everything that request
// added before it.
TEST_F(RoutesTest, FailedRequestsLeaveNothingBehind) {
  // The inbound's port is taken.
  const int busy = ze::testing::FreePort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(busy));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The listening socket stays open until HandleRoute returns, so the inbound's listen fails.
  auto r = HandleRoute("POST", "/start", Path(busy));
  ::close(fd);
  // A failed install still answers HTTP 200, and the failure shows as code -1 in the body.
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find(R"("code":-1)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("failed to listen TCP on " + std::to_string(busy)), std::string::npos) << r.body;
  EXPECT_TRUE(InboundTags().empty());
  EXPECT_TRUE(OutboundTags().empty());
  EXPECT_FALSE(RuleExists("r"));

  // The main outbound fails after the forward outbound was added.
  const int port = ze::testing::FreePort();
  // The forward outbound "fwd" loads before the main outbound fails, and it must be removed again.
  r = HandleRoute("POST", "/start",
                  Path(port, R"({"tag":"out","protocol":"no-such"})", R"({"tag":"fwd","protocol":"freedom"})"));
  EXPECT_NE(r.body.find("failed to load outbound detour config for protocol no-such"), std::string::npos) << r.body;
  EXPECT_TRUE(InboundTags().empty());
  EXPECT_TRUE(OutboundTags().empty());
  EXPECT_FALSE(RuleExists("r"));

  // The rule fails last: everything before it is removed again.
  std::string bad_rule = Path(port);
  // Replaces "outboundTag":"out"} (20 characters) so the rule gains an invalid ip entry, making
  // the rule the step that fails.
  bad_rule.replace(bad_rule.find(R"("outboundTag":"out"})"), 20, R"("outboundTag":"out","ip":["bad"]})");
  r = HandleRoute("POST", "/start", bad_rule);
  EXPECT_NE(r.body.find(R"("code":-1)"), std::string::npos) << r.body;
  EXPECT_TRUE(InboundTags().empty());
  EXPECT_TRUE(OutboundTags().empty());
}

// Cleanup must match keys without regard to case, as decoding does. "InboundConfig", "TAG",
// "outboundconfig", "Tag" and "RuleTag" still name what was installed.
TEST_F(RoutesTest, CleanUpFindsTagsAsTheConfigurationLanguageDoes) {
  const int port = ze::testing::FreePort();
  // Keys in another case still name the tags: a failure must remove them.
  const std::string body = R"({"InboundConfig":{"TAG":"in","listen":"127.0.0.1","port":)" + std::to_string(port) +
                           R"(,"protocol":"null-in"},"outboundconfig":{"Tag":"out","protocol":"freedom"},)"
                           R"("routeConfig":{"RuleTag":"r","inboundTag":["in"],"outboundTag":"out","ip":["bad"]}})";
  auto r = HandleRoute("POST", "/start", body);
  EXPECT_NE(r.body.find(R"("code":-1)"), std::string::npos) << r.body;
  EXPECT_TRUE(InboundTags().empty());
  EXPECT_TRUE(OutboundTags().empty());
}

TEST_F(RoutesTest, InstalledPathCarriesTraffic) {
  // An echo server plays the destination; the direct outbound reaches it.
  EchoListener echo;
  const int echo_port = echo.port();

  const int port = ze::testing::FreePort();
  const std::string body = R"({"inboundConfig":{"tag":"in","listen":"127.0.0.1","port":)" + std::to_string(port) +
                           R"(,"protocol":"forward-in","settings":{"port":)" + std::to_string(echo_port) +
                           R"(}},"outboundConfig":{"tag":"out","protocol":"freedom"},)"
                           R"("routeConfig":{"ruleTag":"r","inboundTag":["in"],"outboundTag":"out"}})";
  auto r = HandleRoute("POST", "/start", body);
  ASSERT_EQ(r.body, R"({"code":0,"msg":"OK"})");
  {
    ze::testing::ClientSocket c(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(c.ConnectLoopback(static_cast<std::uint16_t>(port)));
    ASSERT_TRUE(c.Send("over the installed path"));
    // 23 is the message's length. Getting the same bytes back shows the path forward-in, then
    // freedom, then the echo server.
    EXPECT_EQ(c.Receive(23), "over the installed path");
  }
  // Removes the path, so the fixture's teardown finds no test inbound left.
  HandleRoute("POST", "/over", R"({"inboundTag":"in","outboundTag":"out","routeTag":"r"})");
  EXPECT_TRUE(InboundTags().empty());
}

std::string ForwardPath(int in_port, int target_port, const std::string& outbound) {
  return R"({"inboundConfig":{"tag":"in","listen":"127.0.0.1","port":)" + std::to_string(in_port) +
         R"(,"protocol":"forward-in","settings":{"port":)" + std::to_string(target_port) +
         R"(}},"outboundConfig":)" + outbound +
         R"(,"routeConfig":{"ruleTag":"r","inboundTag":["in"],"outboundTag":"out"}})";
}

// forward-in targets port 9, but the blackhole outbound answers by itself with its fixed HTTP
// response.
TEST_F(RoutesTest, BlackholeAnswersWithItsExactResponse) {
  const int port = ze::testing::FreePort();
  auto r = HandleRoute("POST", "/start",
                       ForwardPath(port, 9, R"({"tag":"out","protocol":"blackhole","settings":{"response":{"type":"http"}}})"));
  ASSERT_EQ(r.body, R"({"code":0,"msg":"OK"})");
  ze::testing::ClientSocket c(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(c.ConnectLoopback(static_cast<std::uint16_t>(port)));
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string got = c.Receive(4096);
  // The response is checked both by its size and by equality with kHTTPResponse.
  EXPECT_EQ(got.size(), 97u);
  EXPECT_EQ(got, ze::blackhole::kHTTPResponse);
}

TEST_F(RoutesTest, OutboundsNeverReachTheControlApi) {
  EchoListener api;
  // Marks the listener's address as the API's, so outbound connections to it are refused.
  ForbidApiAddress("127.0.0.1", api.port());
  const int port = ze::testing::FreePort();
  auto r = HandleRoute("POST", "/start", ForwardPath(port, api.port(), R"({"tag":"out","protocol":"freedom"})"));
  ASSERT_EQ(r.body, R"({"code":0,"msg":"OK"})");
  {
    ze::testing::ClientSocket c(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(c.ConnectLoopback(static_cast<std::uint16_t>(port)));
    ASSERT_TRUE(c.Send("POST /start"));
    // The connection ends without data, so Receive returns an empty string.
    EXPECT_EQ(c.Receive(11), "");
  }
  // Zero accepts show that the freedom outbound never opened a connection to the forbidden
  // address.
  EXPECT_EQ(api.accepted(), 0);
  // Clears the forbidden list so later tests can reach the address.
  ze::internet::SetForbiddenDestinations({});
}

}  // namespace
}  // namespace agent
