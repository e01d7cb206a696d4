// Stand-ins for the features the router and the dispatcher work with.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "features/dns/dns.h"
#include "features/outbound/outbound.h"
#include "features/stats/stats.h"

namespace ze::testing {

// Answers from the answers map, keyed by exact domain. lookups counts every call, found or not,
// and is atomic so tests can read it from another thread.
class FakeDNS final : public dns::Client {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  // Answers only the families the option asks for (all when it names none).
  boost::asio::awaitable<Result<dns::LookupResult>> LookupIP(std::string domain, dns::IPOption opt) override {
    ++lookups;
    auto it = answers.find(domain);
    if (it == answers.end()) co_return Fail(Error::Plain("no such host"));
    const bool any = !opt.IPv4Enable && !opt.IPv6Enable;
    dns::LookupResult r;
    for (const auto& text : it->second) {
      // make_address throws on text that is not an IP address, so entries must be literal
      // addresses.
      auto ip = boost::asio::ip::make_address(text);
      if (any || (ip.is_v4() ? opt.IPv4Enable : opt.IPv6Enable)) r.ips.push_back(ip);
    }
    // An entry whose addresses are all filtered out fails, rather than returning an empty list.
    if (r.ips.empty()) co_return Fail(Error::Plain("no record of that family"));
    co_return r;
  }
  std::map<std::string, std::vector<std::string>> answers;
  std::atomic<int> lookups{0};
};

// An outbound handler that records what it was asked to serve.
class RecordingHandler final : public outbound::Handler {
 public:
  explicit RecordingHandler(std::string tag) : tag_(std::move(tag)) {}
  std::string Tag() const override { return tag_; }
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  // The call is recorded under mu before serve runs, so contexts.size() already counts a dispatch
  // whose hook is still running. With no hook set, the link is left alone.
  boost::asio::awaitable<void> Dispatch(Context ctx, buf::Link link) override {
    {
      std::lock_guard lock(mu);
      contexts.push_back(ctx);
      links.push_back(link);
    }
    if (serve) co_await serve(ctx, link);
  }
  // Read without the lock, so set it before any dispatch.
  std::function<boost::asio::awaitable<void>(Context, buf::Link)> serve;
  std::mutex mu;
  std::vector<Context> contexts;
  std::vector<buf::Link> links;

 private:
  std::string tag_;
};

// Handlers are kept in insertion order and the first one added is the default. GetHandler returns
// the first handler with a matching tag, so a duplicate tag is never reached.
class FakeOutboundManager final : public outbound::Manager, public outbound::HandlerSelector {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  std::shared_ptr<outbound::Handler> GetHandler(const std::string& tag) override {
    std::lock_guard lock(mu_);
    for (auto& h : handlers_) {
      if (h->Tag() == tag) return h;
    }
    return nullptr;
  }
  std::shared_ptr<outbound::Handler> GetDefaultHandler() override {
    std::lock_guard lock(mu_);
    return handlers_.empty() ? nullptr : handlers_.front();
  }
  Status AddHandler(const Context&, std::shared_ptr<outbound::Handler> h) override {
    std::lock_guard lock(mu_);
    handlers_.push_back(std::move(h));
    return {};
  }
  // Removal reports success but changes nothing.
  Status RemoveHandler(const Context&, const std::string&) override { return {}; }
  std::vector<std::shared_ptr<outbound::Handler>> ListHandlers(const Context&) override { return handlers_; }
  // A handler is picked when its tag starts with any selector, at most once, and the result is
  // sorted; for example, selector "a" over tags b, ab, aa gives {aa, ab}.
  std::vector<std::string> Select(const std::vector<std::string>& selectors) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& h : handlers_) {
      for (const auto& s : selectors) {
        if (h->Tag().starts_with(s)) {
          out.push_back(h->Tag());
          break;
        }
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Registers through AddHandler and returns the concrete type, so tests can set serve and read
  // what was recorded.
  std::shared_ptr<RecordingHandler> Add(std::string tag) {
    auto h = std::make_shared<RecordingHandler>(std::move(tag));
    (void)AddHandler(Context(), h);
    return h;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<outbound::Handler>> handlers_;
};

class FakeCounter final : public stats::Counter {
 public:
  std::int64_t Value() const override { return v; }
  // Returns the previous value, while Add returns the new one.
  std::int64_t Set(std::int64_t n) override { return v.exchange(n); }
  std::int64_t Add(std::int64_t d) override { return v += d; }
  std::atomic<std::int64_t> v{0};
};

// Keeps one entry per AddIP call, so an IP added twice counts twice, and RemoveIP removes every
// copy at once.
class FakeOnlineMap final : public stats::OnlineMap {
 public:
  int Count() const override {
    std::lock_guard lock(mu);
    return static_cast<int>(ips.size());
  }
  void AddIP(const std::string& ip) override {
    std::lock_guard lock(mu);
    ips.push_back(ip);
  }
  void RemoveIP(const std::string& ip) override {
    std::lock_guard lock(mu);
    std::erase(ips, ip);
  }
  std::vector<std::string> List() const override {
    std::lock_guard lock(mu);
    return ips;
  }
  mutable std::mutex mu;
  std::vector<std::string> ips;
};

// Registering a name again replaces the earlier counter or map with a fresh, zeroed one.
// Unregistering does nothing, so registered objects stay readable after a connection ends.
class FakeStats final : public stats::Manager {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  Result<std::shared_ptr<stats::Counter>> RegisterCounter(const std::string& name) override {
    std::lock_guard lock(mu);
    auto c = std::make_shared<FakeCounter>();
    counters[name] = c;
    return c;
  }
  Status UnregisterCounter(const std::string&) override { return {}; }
  std::shared_ptr<stats::Counter> GetCounter(const std::string& name) override {
    std::lock_guard lock(mu);
    auto it = counters.find(name);
    return it == counters.end() ? nullptr : it->second;
  }
  Result<std::shared_ptr<stats::OnlineMap>> RegisterOnlineMap(const std::string& name) override {
    std::lock_guard lock(mu);
    auto m = std::make_shared<FakeOnlineMap>();
    maps[name] = m;
    return m;
  }
  Status UnregisterOnlineMap(const std::string&) override { return {}; }
  std::shared_ptr<stats::OnlineMap> GetOnlineMap(const std::string& name) override {
    std::lock_guard lock(mu);
    auto it = maps.find(name);
    return it == maps.end() ? nullptr : it->second;
  }
  Result<std::shared_ptr<stats::Channel>> RegisterChannel(const std::string&) override {
    return Fail(Error::Plain("not implemented"));
  }
  Status UnregisterChannel(const std::string&) override { return {}; }
  std::shared_ptr<stats::Channel> GetChannel(const std::string&) override { return nullptr; }
  std::vector<std::string> GetAllOnlineUsers() override { return {}; }

  // Returns the concrete FakeCounter for a registered name, or null if it was never registered.
  std::shared_ptr<FakeCounter> Counter(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = counters.find(name);
    return it == counters.end() ? nullptr : std::static_pointer_cast<FakeCounter>(it->second);
  }
  std::mutex mu;
  std::map<std::string, std::shared_ptr<stats::Counter>> counters;
  std::map<std::string, std::shared_ptr<stats::OnlineMap>> maps;
};

}  // namespace ze::testing
