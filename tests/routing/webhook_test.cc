/*
 * Tests the webhook that posts routing events: the JSON it builds from a SessionContext, posts
 * over TCP and over a local socket path, per-user deduplication, logging of error statuses and
 * time-outs, firing from a router rule, and JSON built from invalid UTF-8. HookServer runs a
 * blocking accept loop on its own thread. It reads one request per connection, records it under a
 * mutex, and then answers with a fixed status or, for status 0, keeps the socket open without
 * answering. Event builds one fixed SessionContext that most tests post.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <mutex>
#include <thread>

#include "app/router/router.h"
#include "app/router/webhook.h"
#include "common/serial/typed_message.h"
#include "features/routing/session_context.h"
#include "routing/fakes.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace ze::router {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The parts of one received request that the tests check.
struct Received {
  std::string target;
  std::string content_type;
  std::string custom;
  std::string body;
};

// Answers every request with `status` and keeps what it received.
template <class Protocol>
class HookServer {
 public:
  // Status 0: read the request and never answer.
  HookServer(typename Protocol::endpoint ep, unsigned status) : acceptor_(io_, ep), status_(status) {
    // The thread starts in the constructor body, so every member, including mu_ and received_,
    // already exists when Serve runs.
    thread_ = std::thread([this] { Serve(); });
  }
  ~HookServer() {
    // stop_ is set before the wake-up connect, so that Serve returns once accept gives it that
    // connection.
    stop_ = true;
    // Wake the blocking accept.
    typename Protocol::socket s(io_);
    boost::system::error_code ec;
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::vector<Received> Requests() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until n requests arrived.
  std::vector<Received> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // Waits with no time limit, so a request that never arrives hangs the test.
    cv_.wait(lock, [&] { return received_.size() >= n; });
    return received_;
  }
  typename Protocol::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  // Handles one request per connection. A connection that fails to read is dropped, and the loop
  // accepts the next one.
  void Serve() {
    while (!stop_) {
      typename Protocol::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) continue;
      {
        std::lock_guard lock(mu_);
        received_.push_back({std::string(req.target()), std::string(req[http::field::content_type]),
                             std::string(req["X-Custom"]), req.body()});
      }
      // Wakes WaitFor after the lock is released.
      cv_.notify_all();
      if (status_ == 0) {
        // The socket is kept open without an answer until the server is destroyed, so the client
        // sees neither a response nor a close.
        silent_.push_back(std::move(s));
        continue;
      }
      // An HTTP/1.1 response with an empty body. prepare_payload sets its zero Content-Length.
      http::response<http::empty_body> res{static_cast<http::status>(status_), 11};
      res.prepare_payload();
      http::write(s, res, ec);
    }
  }
  asio::io_context io_;
  typename Protocol::acceptor acceptor_;
  unsigned status_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::vector<typename Protocol::socket> silent_;
};

// With an empty email no user is attached. The target is an IP, and the route target holds the
// domain.
std::shared_ptr<routing::SessionContext> Event(const std::string& email) {
  auto in = std::make_shared<session::Inbound>();
  in->tag = "socks-in";
  in->name = "socks";
  in->source = *net::ParseDestination("tcp:[2001:db8::1]:5000");
  in->local = *net::ParseDestination("tcp:127.0.0.1:1080");
  if (!email.empty()) {
    auto u = std::make_shared<protocol::MemoryUser>();
    u->email = email;
    u->level = 2;
    in->user = u;
  }
  auto out = std::make_shared<session::Outbound>();
  out->original_target = *net::ParseDestination("tcp:1.2.3.4:443");
  out->target = out->original_target;
  out->route_target = *net::ParseDestination("tcp:example.com:443");
  auto content = std::make_shared<session::Content>();
  content->protocol = "tls";
  return std::make_shared<routing::SessionContext>(in, out, content);
}

TEST(Webhook, EventCarriesTheRequestAsJSON) {
  // destination comes from the route target (example.com:443), while originalTarget keeps the IP.
  // The IPv6 source is bracketed, and ts is the value passed in.
  EXPECT_EQ(WebhookNotifier::EventJSON(*Event("u@x"), "direct", 1700000000),
            R"({"email":"u@x","level":2,"protocol":"tls","network":"tcp","source":"[2001:db8::1]:5000",)"
            R"("destination":"example.com:443","originalTarget":"tcp:1.2.3.4:443","routeTarget":"tcp:example.com:443",)"
            R"("inboundTag":"socks-in","inboundName":"socks","inboundLocal":"127.0.0.1:1080","outboundTag":"direct",)"
            R"("ts":1700000000})");
}

TEST(Webhook, PostsOverTCPAndDeduplicatesPerUser) {
  HookServer<asio::ip::tcp> server({asio::ip::make_address("127.0.0.1"), 0}, 200);
  ::zirn::app::router::WebhookConfig c;
  // The query string must reach the server unchanged as part of the request target.
  c.set_url("http://127.0.0.1:" + std::to_string(server.endpoint().port()) + "/hook?x=1");
  c.set_deduplication(3600);
  (*c.mutable_headers())["X-Custom"] = "yes";
  auto hook = WebhookNotifier::New(Context(), c);
  ASSERT_TRUE(hook) << hook.error().String();
  (*hook)->Fire(*Event("u@x"), "direct");
  (*hook)->Fire(*Event("u@x"), "direct");  // within the window: dropped
  (*hook)->Fire(*Event("v@x"), "direct");
  (*hook)->Fire(*Event(""), "direct");     // no user: never deduplicated
  (*hook)->Close();
  // Read right after Close without waiting, which relies on Close having finished the posts
  // already fired.
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].target, "/hook?x=1");
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(got[0].custom, "yes");
  int with_u = 0;
  // Only one of the two "u@x" events may arrive, because the second falls inside the deduplication
  // window.
  for (const auto& r : got) with_u += r.body.find(R"("email":"u@x")") != std::string::npos;
  EXPECT_EQ(with_u, 1);
  // Closed: nothing more is sent.
  (*hook)->Fire(*Event("w@x"), "direct");
  // A Fire after Close posts nothing.
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(Webhook, PostsToALocalSocketPathAndLogsErrorStatus) {
  testing::TempDir dir;
  std::string path = (dir.path() / "hook.sock").string();
  HookServer<asio::local::stream_protocol> server(asio::local::stream_protocol::endpoint(path), 500);
  ::zirn::app::router::WebhookConfig c;
  // A local socket path followed by ":" and a request path. The server expects to see "/events/in"
  // as the target.
  c.set_url(path + ":/events/in");
  auto hook = WebhookNotifier::New(Context(), c);
  ASSERT_TRUE(hook) << hook.error().String();
  testing::LogCapture logs;
  (*hook)->Fire(*Event("u@x"), "direct");
  (*hook)->Close();
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/events/in");
  // A 500 answer is logged as a warning.
  EXPECT_TRUE(logs.Contains("[Warning] app/router: webhook: POST returned status 500"));
}

// A receiver that never answers holds nobody up beyond the request
// time-out: Close returns and the failure is logged.
TEST(Webhook, SilentReceiverEndsAtTheTimeOut) {
  // Status 0: the server reads the request and never answers.
  HookServer<asio::ip::tcp> server({asio::ip::make_address("127.0.0.1"), 0}, 0);
  ::zirn::app::router::WebhookConfig c;
  c.set_url("http://127.0.0.1:" + std::to_string(server.endpoint().port()) + "/");
  auto hook = WebhookNotifier::New(Context(), c);
  ASSERT_TRUE(hook);
  testing::LogCapture logs;
  (*hook)->Fire(*Event("u@x"), "direct");
  // The request has surely arrived before Close, so only the request time-out can end the post.
  server.WaitFor(1);
  (*hook)->Close();
  EXPECT_TRUE(logs.Contains("webhook: POST failed: app/router: request timed out"));
}

// The router fires a rule's webhook with the outbound its balancer chose.
TEST(Webhook, RouterFiresWithTheChosenOutbound) {
  HookServer<asio::ip::tcp> server({asio::ip::make_address("127.0.0.1"), 0}, 200);
  auto ohm = std::make_shared<testing::FakeOutboundManager>();
  ohm->Add("proxy-b");
  pb::Config config;
  auto* b = config.add_balancing_rule();
  b->set_tag("lb");
  // "proxy-b" is the only outbound with this prefix, so the balancer can only choose it.
  b->add_outbound_selector("proxy-");
  auto* rule = config.add_rule();
  rule->set_balancing_tag("lb");
  rule->set_rule_tag("hooked");
  rule->add_networks(::zirn::common::net::TCP);
  rule->mutable_webhook()->set_url("http://127.0.0.1:" + std::to_string(server.endpoint().port()) + "/");
  auto router = Router::NewWith(Context(), config, std::make_shared<testing::FakeDNS>(), ohm);
  ASSERT_TRUE(router) << router.error().String();
  asio::io_context io;
  // Posting runs apart from PickRoute, so the test waits on the server for the body.
  auto route = testing::RunAsync(io, (*router)->PickRoute(Event("u@x")));
  ASSERT_TRUE(route);
  auto got = server.WaitFor(1);
  EXPECT_NE(got[0].body.find(R"("outboundTag":"proxy-b")"), std::string::npos) << got[0].body;
  ASSERT_TRUE((*router)->Close());
}

TEST(Webhook, InvalidUTF8InNamesStillGivesJSON) {
  auto ctx = Event("u@x");
  auto in = std::make_shared<session::Inbound>();
  auto out = std::make_shared<session::Outbound>();
  // A domain containing bytes that are not valid UTF-8.
  out->target = net::TCPDestination(net::DomainAddress("a\xff\xc3(b"), net::Port(443));
  // Content is null, so EventJSON must cope without it.
  routing::SessionContext odd(in, out, nullptr);
  std::string json = WebhookNotifier::EventJSON(odd, "x", 1);
  // The invalid bytes must not break the JSON: the destination is expected to keep "a", "(b" and
  // the port, with a fixed replacement sequence in place of the bad bytes.
  EXPECT_NE(json.find("\"destination\":\"a\xEF\xBF\xBD\xEF\xBF\xBD(b:443\""), std::string::npos) << json;
}

}  // namespace
}  // namespace ze::router
