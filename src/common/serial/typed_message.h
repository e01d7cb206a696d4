// Messages carried inside other messages by full name and wire bytes.
#pragma once

#include <memory>
#include <optional>

#include <google/protobuf/message.h>

#include "common/errors/errors.h"
#include "zirn/common/serial/typed_message.pb.h"

namespace ze::serial {

using TypedMessage = ::zirn::common::serial::TypedMessage;

// Nothing for nothing; otherwise the full name and the encoding (an empty
// encoding is an empty, not an absent, value).
std::optional<TypedMessage> ToTypedMessage(const google::protobuf::Message* message);
TypedMessage ToTypedMessage(const google::protobuf::Message& message);

// A fresh message of the named type decoded from the value.
Result<std::unique_ptr<google::protobuf::Message>> GetInstance(const TypedMessage& tm);

// The decoded message as type M, or an error naming both types.
template <class M>
Result<std::unique_ptr<M>> GetInstanceAs(const TypedMessage& tm) {
  auto m = GetInstance(tm);
  if (!m) return Fail(std::move(m.error()));
  if ((*m)->GetDescriptor() != M::descriptor()) {
    return Fail(errors::New("unexpected message type ", tm.type(), ", want ",
                            M::descriptor()->full_name())
                    .AtError());
  }
  return std::unique_ptr<M>(static_cast<M*>(m->release()));
}

}  // namespace ze::serial
