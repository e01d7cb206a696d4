// Users and their protocol-specific accounts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/message.h>

#include "common/errors/errors.h"
#include "common/registry.h"
#include "zirn/common/protocol/user.pb.h"

namespace ze::protocol {

namespace pb = ::zirn::common::protocol;

// The credentials of one user of one protocol, made from its account
// configuration message.
class Account : public Object {
 public:
  virtual bool Equals(const Account& other) const = 0;
  // The configuration message this account was made from.
  virtual std::unique_ptr<google::protobuf::Message> ToProto() const = 0;
};

// Account messages become Accounts through the object registry: a protocol
// registers its account message type here at start-up.
template <class M, class Fn>
void MustRegisterAccount(Fn fn) {
  MustRegisterConfig<M>([fn = std::move(fn)](const Context&, const M& m) -> Result<ObjectPtr> {
    Result<std::shared_ptr<Account>> account = fn(m);
    if (!account) return Fail(std::move(account.error()));
    return ObjectPtr(std::move(*account));
  });
}

// An authenticated user; shared read-only between the connections of that
// user.
struct MemoryUser {
  std::shared_ptr<const Account> account;
  // The user's name in logs, statistics counters and routing rules.
  std::string email;
  // The policy level.
  std::uint32_t level = 0;

  // Equal fields, the accounts compared with Account::Equals.
  bool operator==(const MemoryUser& o) const;
};

// Fails with "Account is missing" (warning) without an account message,
// with the instantiation's error, or with "Unknown account type: <type>"
// when no Account is registered for the message type.
Result<std::shared_ptr<const Account>> GetTypedAccount(const pb::User& user);
Result<MemoryUser> ToMemoryUser(const pb::User& user);
// Nothing for nothing; the account, when present, as a TypedMessage.
std::optional<pb::User> ToProtoUser(const MemoryUser* user);

}  // namespace ze::protocol
