// The HTTP proxy inbound: CONNECT tunnels handed to the dispatcher as raw
// byte streams, and plain proxied requests rewritten to origin form and
// answered with the upstream's response, with keep-alive between them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "features/policy/policy.h"
#include "proxy/proxy.h"
#include "zirn/proxy/http/config.pb.h"

namespace ze::proxy::http {

namespace pb = ::zirn::proxy::http;

// The refusal of missing or wrong credentials, byte for byte.
inline constexpr std::string_view kAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
    "\r\n";
// The acceptance of a CONNECT request, byte for byte.
inline constexpr std::string_view kConnectionEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

struct BasicAuth {
  std::string user;
  std::string password;
};
// "Basic " (exact case) and the standard Base64 of "user:password"; only
// the first ':' separates, so the password may hold more.
std::optional<BasicAuth> ParseBasicAuth(std::string_view text);

// The user name is present and its password equals `password` byte for byte.
bool HasAccount(const pb::ServerConfig& config, std::string_view user, std::string_view password);

class Server final : public proxy::Inbound {
 public:
  static Result<std::shared_ptr<Server>> New(const Context& ctx, const pb::ServerConfig& config);
  Server(pb::ServerConfig config, std::shared_ptr<policy::Manager> policy_manager);

  // TCP and Unix sockets.
  std::vector<net::Network> Network() const override;
  boost::asio::awaitable<Status> Process(Context ctx, net::Network network, std::shared_ptr<net::Connection> conn,
                                         std::shared_ptr<routing::Dispatcher> dispatcher) override;
  // Serves a connection whose first bytes were already read by the caller
  // (the mixed SOCKS port): `first` is read before anything from `conn`.
  boost::asio::awaitable<Status> ProcessWithFirstbyte(Context ctx, net::Network network,
                                                      std::shared_ptr<net::Connection> conn,
                                                      std::shared_ptr<routing::Dispatcher> dispatcher,
                                                      std::string first);

  const pb::ServerConfig& config() const { return config_; }

 private:
  policy::Session PolicyFor() const;

  pb::ServerConfig config_;
  std::shared_ptr<policy::Manager> policy_manager_;
};

// Registers the typed configurations' creators (server, client, account);
// once, at start-up.
void Register();

}  // namespace ze::proxy::http
