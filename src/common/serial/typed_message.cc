/*
 * Converts between protobuf messages and TypedMessage pairs of full type name and serialized
 * bytes. Decoding looks the name up among the message types compiled into the binary, then parses
 * the bytes into a new instance.
 */
#include "common/serial/typed_message.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>

namespace ze::serial {

std::optional<TypedMessage> ToTypedMessage(const google::protobuf::Message* message) {
  if (message == nullptr) return std::nullopt;
  return ToTypedMessage(*message);
}

TypedMessage ToTypedMessage(const google::protobuf::Message& message) {
  TypedMessage tm;
  tm.set_type(message.GetDescriptor()->full_name());
  message.SerializeToString(tm.mutable_value());
  return tm;
}

Result<std::unique_ptr<google::protobuf::Message>> GetInstance(const TypedMessage& tm) {
  // Only types in the generated pool are found, that is, types linked into the binary; any other
  // name fails here.
  const auto* desc =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(tm.type());
  if (desc == nullptr) {
    return Fail(errors::New("message type not found: ", tm.type()).AtError());
  }
  const auto* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc);
  // A fresh, empty instance made from the type's prototype, owned by the caller.
  std::unique_ptr<google::protobuf::Message> m(proto->New());
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(tm.value().data()),
                                            static_cast<int>(tm.value().size()));
  in.SetRecursionLimit(10000);
  // Decoding fails on malformed wire data, and also when the parser stops before it has read all
  // the bytes.
  if (!m->MergeFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    return Fail(errors::New("failed to decode ", tm.type(), ": invalid wire data").AtError());
  }
  return m;
}

}  // namespace ze::serial
