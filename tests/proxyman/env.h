// An instance with the features handlers need, and blocking client sockets
// for driving listeners from the test thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <google/protobuf/duration.pb.h>

#include "common/registry.h"
#include "common/serial/typed_message.h"
#include "core/instance.h"
#include "features/policy/policy.h"
#include "features/routing/dispatcher.h"
#include "routing/fakes.h"
#include "support/client_socket.h"

namespace ze::testing {

class FakePolicy final : public policy::Manager {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  policy::Session ForLevel(std::uint32_t) override { return policy::SessionDefault(); }
  policy::System ForSystem() override { return system; }
  policy::System system;
};

// Fails every request: handlers under test never get as far as routing
// unless a test says so.
class RefusingDispatcher final : public routing::Dispatcher {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  boost::asio::awaitable<Result<buf::Link>> Dispatch(Context, net::Destination) override {
    co_return Fail(Error::Plain("no routing in this test"));
  }
  boost::asio::awaitable<Status> DispatchLink(Context, net::Destination, buf::Link) override {
    co_return Fail(Error::Plain("no routing in this test"));
  }
};

// The features a test instance is to start with: its application list
// names one placeholder setting per feature, whose creator hands these out
// in order, so they come before the instance's defaults.
inline std::vector<std::shared_ptr<Feature>>& QueuedFeatures() {
  static std::vector<std::shared_ptr<Feature>> q;
  return q;
}

inline void RegisterQueuedFeatureCreator() {
  static const bool once = [] {
    MustRegisterConfig<google::protobuf::Duration>(
        [](const Context&, const google::protobuf::Duration&) -> Result<ObjectPtr> {
          auto& q = QueuedFeatures();
          if (q.empty()) return Fail(Error::Plain("no queued feature"));
          auto f = q.front();
          q.erase(q.begin());
          return ObjectPtr(f);
        });
    return true;
  }();
  (void)once;
}

struct TestInstance {
  std::shared_ptr<core::Instance> instance;
  std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
  std::shared_ptr<FakeStats> stats = std::make_shared<FakeStats>();

  explicit TestInstance(std::shared_ptr<routing::Dispatcher> dispatcher = std::make_shared<RefusingDispatcher>(),
                        std::shared_ptr<outbound::Manager> outbounds = nullptr) {
    RegisterQueuedFeatureCreator();
    auto& q = QueuedFeatures();
    q = {policy, stats, std::move(dispatcher)};
    if (outbounds) q.push_back(std::move(outbounds));
    ::zirn::core::Config c;
    for (std::size_t i = 0; i < q.size(); ++i) *c.add_app() = serial::ToTypedMessage(google::protobuf::Duration());
    auto i = core::Instance::NewWithContext(Context(), c);
    instance = *i;
  }
  Context ctx() const { return core::ToContext(instance->context(), instance); }
};

// Whether a TCP listener may bind the loopback port now.
inline bool CanBindTcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Polls until pred holds; false when it never does within the patience.
template <class Pred>
bool Eventually(Pred pred, std::chrono::seconds patience = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace ze::testing
