/*
 * Registers the Trojan pieces with the rest of the program: the JSON configuration, a factory that
 * turns a stored account message into an Account built from its password, and factories that build
 * a Server or Client from their config messages, passing any build error on unchanged.
 */
#include "proxy/trojan/trojan.h"

#include "core/instance.h"
#include "proxy/trojan/config.h"

namespace ze::trojan {

void Register() {
  conf::RegisterTrojan();
  protocol::MustRegisterAccount<pb::Account>([](const pb::Account& a) -> Result<std::shared_ptr<protocol::Account>> {
    return std::make_shared<Account>(a.password());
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

}  // namespace ze::trojan
