/*
 * Keeps the map from full message name to creator. RegisterConfig fills it; CreateObject and
 * IsConfigRegistered read it.
 */
#include "common/registry.h"

#include <google/protobuf/descriptor.h>
#include <unordered_map>

namespace ze {
namespace {
std::unordered_map<std::string, ConfigCreator>& Creators() {
  // The map is built on first call and never freed, so registrations made during static
  // initialisation find it ready, and it survives exit-time teardown.
  static auto* m = new std::unordered_map<std::string, ConfigCreator>;
  return *m;
}
}  // namespace

Status RegisterConfig(const std::string& full_name, ConfigCreator creator) {
  // try_emplace keeps the first creator on a duplicate name, so a second registration changes
  // nothing and only reports the error.
  auto [it, inserted] = Creators().try_emplace(full_name, std::move(creator));
  if (!inserted) return Fail(errors::New(full_name, " is already registered").AtError());
  return {};
}

Result<ObjectPtr> CreateObject(const Context& ctx, const google::protobuf::Message& config) {
  const std::string& name = config.GetDescriptor()->full_name();
  auto it = Creators().find(name);
  if (it == Creators().end()) return Fail(errors::New(name, " is not registered").AtError());
  return it->second(ctx, config);
}

bool IsConfigRegistered(const std::string& full_name) {
  return Creators().contains(full_name);
}

}  // namespace ze
