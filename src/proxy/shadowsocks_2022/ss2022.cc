/*
 * Registers the factories that turn this protocol's config messages into objects: account messages
 * become Account values compared by key, the three server configs become single-user, multi-user
 * or relay inbounds, and the client config becomes an outbound. Each factory unwraps its builder's
 * Result, passing a failure on unchanged and otherwise upcasting the shared pointer to ObjectPtr.
 */
#include "core/instance.h"
#include "proxy/shadowsocks_2022/ss2022.h"

namespace ze::ss2022 {

bool Account::Equals(const protocol::Account& other) const {
  const auto* o = dynamic_cast<const Account*>(&other);
  // An account of any other type fails the cast and is unequal; two of this type are equal only
  // when their configured key strings match exactly.
  return o != nullptr && o->key == key;
}

std::unique_ptr<google::protobuf::Message> Account::ToProto() const {
  // Only the key is carried into the message, since it is the account's only field.
  auto m = std::make_unique<pb::Account>();
  m->set_key(key);
  return m;
}

// The JSON settings are the "shadowsocks" ones, registered with the AEAD
// methods; the method picks these messages.
void Register() {
  protocol::MustRegisterAccount<pb::Account>([](const pb::Account& a) -> Result<std::shared_ptr<protocol::Account>> {
    return std::make_shared<Account>(a.key());
  });
  MustRegisterConfig<pb::ServerConfig>([](const Context& ctx, const pb::ServerConfig& config) -> Result<ObjectPtr> {
    auto in = Inbound::NewSingle(ctx, config);
    if (!in) return Fail(std::move(in.error()));
    return ObjectPtr(std::move(*in));
  });
  MustRegisterConfig<pb::MultiUserServerConfig>(
      [](const Context& ctx, const pb::MultiUserServerConfig& config) -> Result<ObjectPtr> {
        auto in = Inbound::NewMulti(ctx, config);
        if (!in) return Fail(std::move(in.error()));
        return ObjectPtr(std::move(*in));
      });
  MustRegisterConfig<pb::RelayServerConfig>(
      [](const Context& ctx, const pb::RelayServerConfig& config) -> Result<ObjectPtr> {
        auto in = Inbound::NewRelay(ctx, config);
        if (!in) return Fail(std::move(in.error()));
        return ObjectPtr(std::move(*in));
      });
  MustRegisterConfig<pb::ClientConfig>([](const Context& ctx, const pb::ClientConfig& config) -> Result<ObjectPtr> {
    auto out = Outbound::New(ctx, config);
    if (!out) return Fail(std::move(out.error()));
    return ObjectPtr(std::move(*out));
  });
}

}  // namespace ze::ss2022
