/*
 * Turns a webhook configuration into a POST request template, then posts a JSON copy of each
 * routing event that passes the per-user window and the in-flight cap from a worker loop. Fire
 * raises running_ and in_flight_ under mu_; the end of the HTTP request lowers in_flight_, and the
 * end of the posting task lowers running_ through Finished. Close sets closed_ so Fire stops
 * posting and, unless called on a worker, waits for running_ to reach zero. The time-out bounds
 * the wait for a response, not the request.
 */
#include "app/router/webhook.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/runtime/worker_pool.h"
#include "common/task/spawn.h"
#include "common/task/tokens.h"
#include "common/text/text.h"
#include "features/routing/dns_context.h"
#include "features/routing/session_context.h"
#include "infra/conf/json.h"

namespace ze::router {
namespace {

namespace asio = boost::asio;

// "host:port", bracketing hosts that contain ":".
std::string JoinHostPort(const std::string& host, net::Port port) {
  // An IPv6 literal such as 2001:db8::1 with port 443 becomes [2001:db8::1]:443; a host already
  // starting with '[' is kept as is so it is not bracketed twice.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) {
    return "[" + host + "]:" + port.String();
  }
  return host + ":" + port.String();
}

// out always starts with the opening brace, so a size above one means some member precedes this
// one and needs a comma; empty values are left out of the event altogether.
void AddText(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out += out.size() > 1 ? "," : "";
  conf::json::AppendQuoted(out, key);
  out += ':';
  // Names come from sniffed bytes and may be anything; receivers expect JSON.
  conf::json::AppendQuoted(out, text::ToValidUTF8(value));
}

// The request runs on by itself; only the wait for it ends at the time-out.
// Waiting for the request instead would wait out a stuck name lookup, which
// does not give way to cancellation. `on_request_end` runs when the request
// itself ends.
asio::awaitable<Result<net::http::Response>> TimedPost(net::http::Request req, std::function<void()> on_request_end) {
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex, WebhookNotifier::kTimeout) {}
    asio::steady_timer timer;
    std::optional<Result<net::http::Response>> result;
  };
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  // Both completions run on this one-threaded loop: no lock needed.
  asio::co_spawn(ex, net::http::Do(std::move(req)),
                 [state, done = std::move(on_request_end)](std::exception_ptr e, Result<net::http::Response> r) {
                   if (e) {
                     state->result = Fail(errors::New("request failed unexpectedly"));
                   } else {
                     state->result = std::move(r);
                   }
                   // The result is stored before the cancel, so the waiter finds it set once
                   // woken.
                   state->timer.cancel();
                   done();
                 });
  co_await state->timer.async_wait(kTuple);
  // Whether the result was stored, not the wait's outcome, tells completion from time-out; a
  // request that ends later still writes into state and still calls on_request_end.
  if (!state->result) co_return Fail(errors::New("request timed out"));
  co_return std::move(*state->result);
}

}  // namespace

Result<std::shared_ptr<WebhookNotifier>> WebhookNotifier::New(const Context& ctx,
                                                              const ::zirn::app::router::WebhookConfig& c) {
  // The constructor is private, so make_shared cannot reach it; the object must live in a
  // shared_ptr because Post takes shared_from_this.
  auto n = std::shared_ptr<WebhookNotifier>(new WebhookNotifier());
  n->ctx_ = ctx;
  n->dedup_ = std::chrono::seconds(c.deduplication());
  net::http::Request& req = n->base_;
  req.method = "POST";
  req.body_limit = 1 << 20;
  const std::string& url = c.url();
  // A filesystem path or an abstract socket ("@name") names a local
  // socket; what follows the first ":/" is the request path.
  bool local = url.starts_with('/') || url.starts_with('\\') || url.starts_with('@') ||
               (url.size() >= 2 && url[1] == ':' && std::isalpha(static_cast<unsigned char>(url[0])));
  if (local) {
    std::size_t sep = url.find(":/");
    // A drive letter ("C:/...") is part of the socket path, not the separator.
    if (sep == 1) sep = url.find(":/", 2);
    req.unix_socket = sep == std::string::npos ? url : url.substr(0, sep);
    req.target = sep == std::string::npos ? "/" : "/" + url.substr(sep + 2);
    // A leading NUL byte in place of '@' is how Linux names an abstract socket.
    if (req.unix_socket.starts_with('@')) req.unix_socket[0] = '\0';
    req.authority = "localhost";
  } else {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return Fail(errors::New("invalid webhook URL ", url, ": ", parsed.error().message()));
    boost::urls::url u(*parsed);
    req.tls = text::EqualFold(u.scheme(), "https");
    if (!req.tls && !text::EqualFold(u.scheme(), "http")) {
      return Fail(errors::New("unsupported webhook URL scheme: ", url));
    }
    req.host = u.host_address();
    if (req.host.empty()) return Fail(errors::New("webhook URL without a host: ", url));
    req.port = u.has_port() ? std::string(u.port()) : (req.tls ? "443" : "80");
    req.authority = u.encoded_host_and_port();
    req.target = u.encoded_target();
    if (req.target.empty()) req.target = "/";
  }
  // Configured headers are appended after this one, so a configured Content-Type adds a second
  // entry rather than replacing it.
  req.headers.emplace_back("Content-Type", "application/json");
  for (const auto& [k, v] : c.headers()) req.headers.emplace_back(k, v);
  return n;
}

WebhookNotifier::~WebhookNotifier() = default;

std::string WebhookNotifier::EventJSON(const routing::RoutingContext& ctx, const std::string& outbound_tag,
                                       std::int64_t unix_seconds) {
  std::string out = "{";
  AddText(out, "email", ctx.GetUser());
  const routing::RoutingContext* base = &ctx;
  if (auto* r = dynamic_cast<const routing::ResolvableContext*>(base)) base = &r->inner();
  const auto* session = dynamic_cast<const routing::SessionContext*>(base);
  if (session && session->inbound() && session->inbound()->user) {
    out += out.size() > 1 ? "," : "";
    out += "\"level\":" + std::to_string(session->inbound()->user->level);
  }
  AddText(out, "protocol", ctx.GetProtocol());
  AddText(out, "network", net::SystemString(ctx.GetNetwork()));
  auto source_ips = ctx.GetSourceIPs();
  if (!source_ips.empty()) AddText(out, "source", JoinHostPort(source_ips.front().String(), ctx.GetSourcePort()));
  std::string domain = ctx.GetTargetDomain();
  if (!domain.empty()) {
    AddText(out, "destination", JoinHostPort(domain, ctx.GetTargetPort()));
  } else if (auto ips = ctx.GetTargetIPs(); !ips.empty()) {
    AddText(out, "destination", JoinHostPort(ips.front().String(), ctx.GetTargetPort()));
  }
  if (session && session->outbound()) {
    if (session->outbound()->original_target.IsValid()) {
      AddText(out, "originalTarget", session->outbound()->original_target.String());
    }
    if (session->outbound()->route_target.IsValid()) {
      AddText(out, "routeTarget", session->outbound()->route_target.String());
    }
  }
  AddText(out, "inboundTag", ctx.GetInboundTag());
  if (session && session->inbound()) AddText(out, "inboundName", session->inbound()->name);
  auto local_ips = ctx.GetLocalIPs();
  if (!local_ips.empty()) AddText(out, "inboundLocal", JoinHostPort(local_ips.front().String(), ctx.GetLocalPort()));
  AddText(out, "outboundTag", outbound_tag);
  // ts always closes the object, so an event with nothing else known is {"ts":N}, with no comma
  // because out is then just the brace.
  out += out.size() > 1 ? "," : "";
  out += "\"ts\":" + std::to_string(unix_seconds) + "}";
  return out;
}

void WebhookNotifier::Fire(const routing::RoutingContext& ctx, const std::string& outbound_tag) {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    std::string email = ctx.GetUser();
    if (dedup_.count() > 0 && !email.empty()) {
      // Forgetting old entries here, at most once per window, keeps the map
      // bounded without a timer of its own.
      if (now - last_sweep_ >= dedup_) {
        // Entries already outside the window are dropped here, so the map only holds users seen in
        // recent windows.
        std::erase_if(seen_, [&](const auto& e) { return now - e.second >= dedup_; });
        last_sweep_ = now;
      }
      auto it = seen_.find(email);
      // With a 60-second window, an event at t=0 is posted and recorded, the same user at t=30 is
      // dropped, and at t=61 posted again with a new stamp.
      if (it != seen_.end() && now - it->second < dedup_) return;
      // The user is recorded before the in-flight check, so an event dropped at the cap still
      // opens the window.
      seen_[email] = now;
    }
    if (in_flight_ >= kMaxInFlight) {
      errors::LogDebug(ctx_, "webhook: too many requests in flight, event dropped");
      return;
    }
    ++running_;
    ++in_flight_;
  }
  auto ts = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  Post(EventJSON(ctx, outbound_tag, ts.count()));
}

void WebhookNotifier::Finished() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void WebhookNotifier::Post(std::string body) {
  net::http::Request req = base_;
  req.body = std::move(body);
  auto self = shared_from_this();
  // A lambda without captures: self and req are parameters, which a coroutine copies into its
  // frame, keeping the notifier alive for the whole post where captures would not be.
  auto run = [](std::shared_ptr<WebhookNotifier> self, net::http::Request req) -> asio::awaitable<void> {
    // Runs when the HTTP request itself ends, possibly after this coroutine has returned on
    // time-out, freeing the in-flight slot only then.
    std::function<void()> request_end = [self] {
      std::lock_guard lock(self->mu_);
      --self->in_flight_;
    };
    auto post = TimedPost(std::move(req), std::move(request_end));
    auto r = co_await std::move(post);
    if (!r) {
      errors::LogInfo(self->ctx_, "webhook: POST failed: ", r.error().String());
    } else if (r->status >= 400) {
      errors::LogWarning(self->ctx_, "webhook: POST returned status ", r->status);
    }
  };
  // Finished, given to Spawn as the end callback, lowers running_ once the posting task is over.
  task::Spawn(runtime::Workers().Next().get_executor(), run(self, std::move(req)), "webhook", [self] { self->Finished(); });
}

void WebhookNotifier::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  // A worker must not block on posts that may be queued on its own loop;
  // they end by themselves within the request time-out.
  if (runtime::Workers().InWorker()) return;
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace ze::router
