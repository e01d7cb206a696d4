/*
 * Registers the Shadowsocks pieces with the core: the config converters, an account factory that
 * turns a pb::Account into an Account, and factories that build a Server from a ServerConfig and a
 * Client from a ClientConfig. Each factory hands the builder's error back unchanged.
 */
#include "proxy/shadowsocks/shadowsocks.h"

#include "core/instance.h"
#include "proxy/shadowsocks/config.h"

namespace ze::shadowsocks {

void Register() {
  conf::RegisterShadowsocks();
  protocol::MustRegisterAccount<pb::Account>([](const pb::Account& a) -> Result<std::shared_ptr<protocol::Account>> {
    auto account = Account::FromProto(a);
    if (!account) return Fail(std::move(account.error()));
    return std::shared_ptr<protocol::Account>(std::move(*account));
  });
  MustRegisterConfig<pb::ServerConfig>([](const Context& ctx, const pb::ServerConfig& config) -> Result<ObjectPtr> {
    auto server = Server::New(ctx, config);
    if (!server) return Fail(std::move(server.error()));
    return ObjectPtr(std::move(*server));
  });
  MustRegisterConfig<pb::ClientConfig>([](const Context& ctx, const pb::ClientConfig& config) -> Result<ObjectPtr> {
    auto client = Client::New(ctx, config);
    if (!client) return Fail(std::move(client.error()));
    return ObjectPtr(std::move(*client));
  });
}

}  // namespace ze::shadowsocks
