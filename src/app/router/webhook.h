// Rule webhooks: an HTTP POST of a JSON routing event whenever the rule is
// chosen, optionally at most once per user within a window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/http_client.h"
#include "features/routing/context.h"
#include "zirn/app/router/config.pb.h"

namespace ze::router {

class WebhookNotifier : public std::enable_shared_from_this<WebhookNotifier> {
 public:
  static Result<std::shared_ptr<WebhookNotifier>> New(const Context& ctx, const ::zirn::app::router::WebhookConfig& c);
  ~WebhookNotifier();

  // Builds the event now and posts it in a task of its own.
  void Fire(const routing::RoutingContext& ctx, const std::string& outbound_tag);
  // Stops new posts and waits for running ones (each bounded by the
  // request time-out).
  void Close();

  // The JSON body for a request; exposed for tests.
  static std::string EventJSON(const routing::RoutingContext& ctx, const std::string& outbound_tag,
                               std::int64_t unix_seconds);

  static constexpr auto kTimeout = std::chrono::seconds(5);
  // Requests that may run at once; events beyond are dropped, so a slow
  // receiver cannot make us hold sockets without bound.
  static constexpr int kMaxInFlight = 64;

 private:
  WebhookNotifier() = default;
  void Post(std::string body);
  void Finished();

  Context ctx_;
  net::http::Request base_;
  std::chrono::seconds dedup_{0};

  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  // Posting tasks (each ends within kTimeout), and requests still running.
  int running_ = 0;
  int in_flight_ = 0;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> seen_;
  std::chrono::steady_clock::time_point last_sweep_{};
};

}  // namespace ze::router
