/*
 * Exercises the outbound and inbound proxy managers through small handler doubles that count their
 * lifecycle calls. The outbound tests cover which handler is the default, how duplicate and empty
 * tags are treated, that a running manager starts what it is given and closes everything, and that
 * prefix selection follows adds and removals. The inbound tests use a handler that really binds a
 * loopback port. A port that can be bound again afterwards therefore shows the handler was closed.
 * Each test builds its own manager, so no state carries between them.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/proxyman/inbound/manager.h"
#include "app/proxyman/outbound/manager.h"
#include "common/protocol/sniff.h"

namespace ze::app {
namespace {

namespace asio = boost::asio;

// Records how often the manager starts, closes or retires it. Dispatch does nothing, so these
// tests never move data through a handler.
class FakeOutbound final : public ze::outbound::Handler {
 public:
  explicit FakeOutbound(std::string tag) : tag_(std::move(tag)) {}
  std::string Tag() const override { return tag_; }
  Status Start() override {
    ++starts;
    return {};
  }
  Status Close() override {
    ++closes;
    return {};
  }
  boost::asio::awaitable<void> Dispatch(Context, buf::Link) override { co_return; }
  // Only counts. The expectation after RemoveHandler shows that removal retires a handler through
  // this call rather than through Close.
  void CloseWhenIdle() override { ++retired; }
  int starts = 0, closes = 0, retired = 0;

 private:
  std::string tag_;
};

std::vector<std::string> Tags(const std::vector<std::shared_ptr<ze::outbound::Handler>>& hs) {
  std::vector<std::string> out;
  for (const auto& h : hs) out.push_back(h->Tag());
  return out;
}

TEST(OutboundManager, DefaultHandlerFollowsAddsAndRemovals) {
  outbound::Manager m;
  auto a = std::make_shared<FakeOutbound>("a");
  auto b = std::make_shared<FakeOutbound>("b");
  // An empty manager has no default. The first handler added becomes the default, and adding b
  // afterwards leaves a in place.
  EXPECT_EQ(m.GetDefaultHandler(), nullptr);
  ASSERT_TRUE(m.AddHandler(Context(), a));
  ASSERT_TRUE(m.AddHandler(Context(), b));
  EXPECT_EQ(m.GetDefaultHandler(), a);
  EXPECT_EQ(m.GetHandler("b"), b);
  EXPECT_EQ(m.GetHandler("nope"), nullptr);

  ASSERT_TRUE(m.RemoveHandler(Context(), "a"));
  // Removing the default does not promote b. The default stays empty until another handler is
  // accepted, and a refused duplicate does not count.
  EXPECT_EQ(m.GetDefaultHandler(), nullptr);
  // The removed handler closes once its requests have ended.
  EXPECT_EQ(a->retired, 1);
  // A refused handler does not become the default.
  auto dup = std::make_shared<FakeOutbound>("b");
  auto st = m.AddHandler(Context(), dup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "existing tag found: b");
  EXPECT_EQ(m.GetDefaultHandler(), nullptr);
  auto c = std::make_shared<FakeOutbound>("c");
  ASSERT_TRUE(m.AddHandler(Context(), c));
  EXPECT_EQ(m.GetDefaultHandler(), c);

  // Removing an unknown tag succeeds, but an empty tag is refused with a no-clue error. A handler
  // whose own tag is empty can still be added.
  ASSERT_TRUE(m.RemoveHandler(Context(), "unknown"));
  EXPECT_TRUE(protocol::IsNoClue(m.RemoveHandler(Context(), "").error()));
  auto untagged = std::make_shared<FakeOutbound>("");
  ASSERT_TRUE(m.AddHandler(Context(), untagged));
  // The expected list is in tag order, not in the order of adding, which was b, c, then the
  // untagged one.
  EXPECT_EQ(Tags(m.ListHandlers(Context())), (std::vector<std::string>{"", "b", "c"}));
}

TEST(OutboundManager, RunningManagerStartsWhatIsAddedAndClosesAll) {
  outbound::Manager m;
  auto a = std::make_shared<FakeOutbound>("a");
  ASSERT_TRUE(m.AddHandler(Context(), a));
  // Adding to a manager that has not started does not start the handler. Start then starts it
  // once, and an add while running starts b at once.
  EXPECT_EQ(a->starts, 0);
  ASSERT_TRUE(m.Start());
  EXPECT_EQ(a->starts, 1);
  auto b = std::make_shared<FakeOutbound>("b");
  ASSERT_TRUE(m.AddHandler(Context(), b));
  EXPECT_EQ(b->starts, 1);
  ASSERT_TRUE(m.Close());
  EXPECT_EQ(a->closes + b->closes, 2);
}

TEST(OutboundManager, SelectMatchesPrefixesAndForgetsOnChange) {
  outbound::Manager m;
  for (const char* t : {"abc", "a1", "b"}) ASSERT_TRUE(m.AddHandler(Context(), std::make_shared<FakeOutbound>(t)));
  // Both prefixes match abc, yet it appears once, and the answer is sorted. The repeated call must
  // give the same answer. Adding a0 and removing a1 must each show up in the next answer.
  EXPECT_EQ(m.Select({"a", "ab"}), (std::vector<std::string>{"a1", "abc"}));
  EXPECT_EQ(m.Select({"a", "ab"}), (std::vector<std::string>{"a1", "abc"}));
  ASSERT_TRUE(m.AddHandler(Context(), std::make_shared<FakeOutbound>("a0")));
  EXPECT_EQ(m.Select({"a", "ab"}), (std::vector<std::string>{"a0", "a1", "abc"}));
  ASSERT_TRUE(m.RemoveHandler(Context(), "a1"));
  EXPECT_EQ(m.Select({"a", "ab"}), (std::vector<std::string>{"a0", "abc"}));
  EXPECT_TRUE(m.Select({"zzz"}).empty());
}

// An inbound handler that opens a real listener and then fails, as a
// handler with two listeners whose second port is taken would.
class HalfStartingInbound final : public ze::inbound::Handler {
 public:
  // Start binds an ephemeral loopback port and records it before deciding whether to fail. A
  // failing start therefore leaves a listener open that only Close releases.
  HalfStartingInbound(std::string tag, bool fail) : tag_(std::move(tag)), fail_(fail) {}
  std::string Tag() const override { return tag_; }
  Status Start() override {
    acceptor_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor_->local_endpoint().port();
    if (fail_) return Fail(Error::Plain("second listener failed"));
    return {};
  }
  Status Close() override {
    ++closes;
    acceptor_.reset();
    return {};
  }
  std::uint16_t port = 0;
  int closes = 0;

 private:
  std::string tag_;
  bool fail_;
  asio::io_context io_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
};

// True when the loopback port can be bound right now, that is, when nothing holds it. With port 0
// this binds any free ephemeral port, so it is true whenever one is free.
bool CanBind(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(asio::ip::tcp::v4(), ec);
  a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

TEST(InboundManager, FailedStartLeavesNothingListeningOrFiled) {
  inbound::Manager m;
  ASSERT_TRUE(m.Start());
  // Runs once with a tagged and once with an untagged handler. The running manager starts each on
  // add, and on failure it must close it (closes is 1 and the port is free again) and keep no
  // entry for it.
  for (const std::string tag : {"in", ""}) {
    SCOPED_TRACE(tag);
    auto h = std::make_shared<HalfStartingInbound>(tag, true);
    auto st = m.AddHandler(Context(), h);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "second listener failed");
    EXPECT_EQ(h->closes, 1);
    EXPECT_TRUE(CanBind(h->port));
    EXPECT_TRUE(m.ListHandlers(Context()).empty());
  }
  EXPECT_EQ(m.GetHandler(Context(), "in").error().Message(), "handler not found: in");
}

TEST(InboundManager, AddGetRemove) {
  inbound::Manager m;
  auto a = std::make_shared<HalfStartingInbound>("a", false);
  ASSERT_TRUE(m.AddHandler(Context(), a));
  // The port stays 0 because the manager is not running. The duplicate tag is refused even so.
  EXPECT_EQ(a->port, 0);  // not started: the manager is not running
  EXPECT_EQ(m.AddHandler(Context(), std::make_shared<HalfStartingInbound>("a", false)).error().Message(),
            "existing tag found: a");
  ASSERT_TRUE(m.Start());
  EXPECT_NE(a->port, 0);
  EXPECT_EQ(*m.GetHandler(Context(), "a"), a);
  EXPECT_TRUE(protocol::IsNoClue(m.RemoveHandler(Context(), "zzz").error()));
  EXPECT_TRUE(protocol::IsNoClue(m.RemoveHandler(Context(), "").error()));
  ASSERT_TRUE(m.RemoveHandler(Context(), "a"));
  EXPECT_EQ(a->closes, 1);
  // Removal closes the handler, which releases its listener and frees the port.
  EXPECT_TRUE(CanBind(a->port));
  EXPECT_FALSE(m.GetHandler(Context(), "a"));
  ASSERT_TRUE(m.Close());
}

}  // namespace
}  // namespace ze::app
