/*
 * Resolves domains with the operating system's resolver for the engine's DNS client feature. It
 * sorts the answers into IPv4 and IPv6 lists, removes duplicates and keeps the families the caller
 * enabled, with a fixed TTL.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "features/dns/dns.h"
#include "common/task/tokens.h"

namespace asio = boost::asio;

namespace ze::dns {
namespace {

class LocalClient final : public Client {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }

  // FakeEnable is ignored; only IPv4Enable and IPv6Enable pick the families. With neither set, the
  // result is always the empty-response error.
  asio::awaitable<Result<LookupResult>> LookupIP(std::string domain, IPOption option) override {
    // Asio runs getaddrinfo on its own thread, so the worker is not blocked.
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] =
        co_await resolver.async_resolve(domain, "", kTuple);
    // A resolver error such as an unknown host is passed on as the failure, before any filtering.
    if (ec) co_return Fail(Error::FromCode(ec));
    std::vector<asio::ip::address> v4, v6;
    for (const auto& entry : results) {
      auto a = entry.endpoint().address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        v4.push_back(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
      } else if (a.is_v4()) {
        v4.push_back(a);
      } else {
        v6.push_back(a);
      }
    }
    // getaddrinfo lists an address once per socket type; keep each once.
    auto dedup = [](std::vector<asio::ip::address>& v) {
      // Keeps the first occurrence of each address in resolver order. The search is quadratic,
      // which suits the few entries a lookup returns.
      std::vector<asio::ip::address> out;
      for (auto& a : v) {
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
      }
      v.swap(out);
    };
    dedup(v4);
    dedup(v6);
    LookupResult r;
    r.ttl = 300;
    // With both families enabled, the IPv4 addresses come first, then the IPv6 ones.
    if (option.IPv4Enable && option.IPv6Enable) {
      r.ips = std::move(v4);
      r.ips.insert(r.ips.end(), v6.begin(), v6.end());
    } else if (option.IPv4Enable) {
      r.ips = std::move(v4);
    } else if (option.IPv6Enable) {
      r.ips = std::move(v6);
    }
    // A successful lookup whose enabled families have no address fails here, so callers never get
    // an empty list.
    if (r.ips.empty()) co_return Fail(EmptyResponse());
    co_return r;
  }
};

}  // namespace

Error EmptyResponse() { return errors::New("empty response"); }

std::shared_ptr<Client> NewLocalClient() { return std::make_shared<LocalClient>(); }

}  // namespace ze::dns
