#include "proxy/http/server.h"

namespace ze::proxy::http {

namespace asio = boost::asio;

Server::Server(pb::ServerConfig config, std::shared_ptr<policy::Manager> policy_manager)
    : config_(std::move(config)), policy_manager_(std::move(policy_manager)) {}

Result<std::shared_ptr<Server>> Server::New(const Context&, const pb::ServerConfig& config) {
  return std::make_shared<Server>(config, policy::NewDefaultManager());
}

std::vector<net::Network> Server::Network() const { return {net::Network::TCP, net::Network::UNIX}; }

asio::awaitable<Status> Server::Process(Context ctx, net::Network network, std::shared_ptr<net::Connection> conn,
                                        std::shared_ptr<routing::Dispatcher> dispatcher) {
  return ProcessWithFirstbyte(std::move(ctx), network, std::move(conn), std::move(dispatcher), std::string());
}

asio::awaitable<Status> Server::ProcessWithFirstbyte(Context, net::Network, std::shared_ptr<net::Connection>,
                                                     std::shared_ptr<routing::Dispatcher>, std::string) {
  co_return Fail(errors::New("http inbound not implemented yet"));
}

policy::Session Server::PolicyFor() const { return policy_manager_->ForLevel(config_.user_level()); }

void Register() {}

}  // namespace ze::proxy::http
