/*
 * Registers VMess with the core: the config converters, an account factory that builds an Account
 * from pb::Account through FromProto, and constructors for inbound and outbound configs that wrap
 * the handlers made by Inbound::New and Outbound::New. Errors from these constructors pass through
 * unchanged.
 */
#include "core/instance.h"
#include "proxy/vmess/config.h"
#include "proxy/vmess/vmess.h"

namespace ze::vmess {

void Register() {
  conf::RegisterVMess();
  protocol::MustRegisterAccount<pb::Account>([](const pb::Account& a) -> Result<std::shared_ptr<protocol::Account>> {
    auto account = Account::FromProto(a);
    if (!account) return Fail(std::move(account.error()));
    return std::shared_ptr<protocol::Account>(std::move(*account));
  });
  MustRegisterConfig<pb::inbound::Config>(
      [](const Context& ctx, const pb::inbound::Config& config) -> Result<ObjectPtr> {
        auto in = Inbound::New(ctx, config);
        if (!in) return Fail(std::move(in.error()));
        return ObjectPtr(std::move(*in));
      });
  MustRegisterConfig<pb::outbound::Config>(
      [](const Context& ctx, const pb::outbound::Config& config) -> Result<ObjectPtr> {
        auto out = Outbound::New(ctx, config);
        if (!out) return Fail(std::move(out.error()));
        return ObjectPtr(std::move(*out));
      });
}

}  // namespace ze::vmess
