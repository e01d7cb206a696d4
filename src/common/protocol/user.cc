/*
 * Turns user and server-endpoint configuration messages into in-memory users and server specs, and
 * turns users back into messages. GetTypedAccount decodes the account's TypedMessage, checks the
 * object registry and builds an Account there. ToMemoryUser and NewServerSpecFromPB both build on
 * it, while ToProtoUser goes the other way through Account::ToProto.
 */
#include "common/protocol/user.h"

#include "common/protocol/server_spec.h"
#include "common/serial/typed_message.h"

namespace ze::protocol {

bool MemoryUser::operator==(const MemoryUser& o) const {
  if (email != o.email || level != o.level) return false;
  // Two null accounts are equal and a null one never equals a set one, so Equals is only called
  // when both are present.
  if (account == nullptr || o.account == nullptr) return account == o.account;
  return account->Equals(*o.account);
}

Result<std::shared_ptr<const Account>> GetTypedAccount(const pb::User& user) {
  if (!user.has_account()) return Fail(errors::New("Account is missing").AtWarning());
  auto message = serial::GetInstance(user.account());
  if (!message) return Fail(std::move(message.error()));
  // This check runs after decoding, so a type protobuf does not know fails with the decoder's
  // error, and a known but unregistered type fails with this text.
  if (!IsConfigRegistered(user.account().type())) {
    return Fail(errors::New("Unknown account type: ", user.account().type()));
  }
  auto object = CreateObject(Context(), **message);
  if (!object) return Fail(std::move(object.error()));
  auto account = std::dynamic_pointer_cast<const Account>(*object);
  // A registered creator whose object is not an Account ends here, with the same text as an
  // unregistered type.
  if (account == nullptr) return Fail(errors::New("Unknown account type: ", user.account().type()));
  return account;
}

Result<MemoryUser> ToMemoryUser(const pb::User& user) {
  auto account = GetTypedAccount(user);
  if (!account) return Fail(std::move(account.error()));
  return MemoryUser{std::move(*account), user.email(), user.level()};
}

std::optional<pb::User> ToProtoUser(const MemoryUser* user) {
  if (user == nullptr) return std::nullopt;
  pb::User out;
  out.set_level(user->level);
  out.set_email(user->email);
  if (user->account != nullptr) {
    if (auto message = user->account->ToProto()) *out.mutable_account() = serial::ToTypedMessage(*message);
  }
  return out;
}

Result<ServerSpec> NewServerSpecFromPB(const pb::ServerEndpoint& endpoint) {
  ServerSpec spec;
  net::Address address;
  if (endpoint.has_address()) {
    auto a = net::AsAddress(&endpoint.address());
    if (!a) return Fail(std::move(a.error()));
    address = std::move(*a);
  }
  spec.destination =
      net::TCPDestination(std::move(address), net::Port(static_cast<std::uint16_t>(endpoint.port())));
  if (endpoint.has_user()) {
    auto user = ToMemoryUser(endpoint.user());
    if (!user) return Fail(std::move(user.error()));
    spec.user = std::make_shared<const MemoryUser>(std::move(*user));
  }
  return spec;
}

}  // namespace ze::protocol
