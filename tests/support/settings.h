// Protocol settings in tests: JSON loaded under a protocol name the way the
// handler envelopes load it and built, and expected messages in text form.
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "infra/conf/loader.h"

namespace ze::testing {

inline Result<std::unique_ptr<google::protobuf::Message>> BuildSettings(const conf::JSONConfigLoader& loader,
                                                                         const std::string& protocol,
                                                                         const std::string& json) {
  auto record = loader.LoadWithID(json, protocol);
  if (!record) return Fail(std::move(record.error()));
  return (*record)->Build();
}

// The built settings as their message type.
template <class M>
Result<M> BuildSettingsAs(const conf::JSONConfigLoader& loader, const std::string& protocol, const std::string& json) {
  auto built = BuildSettings(loader, protocol, json);
  if (!built) return Fail(std::move(built.error()));
  auto* m = dynamic_cast<M*>(built->get());
  if (!m) return Fail(Error::Plain("settings of " + protocol + " built into another message type"));
  return *m;
}

template <class M>
M FromText(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

}  // namespace ze::testing
