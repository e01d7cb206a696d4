/*
 * Maps protocol names to factories of configuration records and loads records from JSON with them.
 * Load reads the id from id_key_ and the settings from settings_key_. LoadWithID then builds a
 * fresh record from the matching factory and has it decode those settings. The inbound and
 * outbound loaders are separate instances, so one name can be registered in each.
 */
#include "infra/conf/loader.h"

namespace ze::conf {

namespace {
}  // namespace

JSONConfigLoader::JSONConfigLoader(std::string id_key, std::string settings_key)
    : id_key_(std::move(id_key)), settings_key_(std::move(settings_key)) {}

Status JSONConfigLoader::Register(std::string_view name, Factory factory) {
  std::string key = text::ToLower(name);
  // Names that differ only in case collide: once "HTTP" is registered, registering "http" fails.
  if (factories_.contains(key)) return Fail(errors::New(key, " is already registered").AtError());
  factories_.emplace(std::move(key), std::move(factory));
  return {};
}

bool JSONConfigLoader::Has(std::string_view name) const {
  return factories_.contains(text::ToLower(name));
}

Result<std::unique_ptr<Buildable>> JSONConfigLoader::LoadWithID(const json::Value& raw,
                                                                std::string_view name) const {
  std::string id = text::ToLower(name);
  auto it = factories_.find(id);
  if (it == factories_.end()) return Fail(errors::New("unknown config id: ", id));
  std::unique_ptr<Buildable> record = it->second();
  if (auto st = record->DecodeJSON(raw); !st) return Fail(std::move(st.error()));
  return record;
}

Result<std::unique_ptr<Buildable>> JSONConfigLoader::LoadWithID(std::string raw_json,
                                                                std::string_view name) const {
  std::string id = text::ToLower(name);
  // Checked before parsing, so an unknown id fails without the JSON text being read.
  if (!factories_.contains(id)) return Fail(errors::New("unknown config id: ", id));
  auto v = json::Parse(std::move(raw_json));
  if (!v) return Fail(std::move(v.error()));
  return LoadWithID(*v, id);
}

Result<JSONConfigLoader::Loaded> JSONConfigLoader::Load(const json::Value& raw) const {
  // A null document is let through and then fails below with id_key_ not found, since it has no
  // members.
  if (!raw.is_null() && !raw.is_object()) return Fail(raw.Mismatch("object"));
  const json::Value* id = raw.Get(id_key_);
  if (id == nullptr || id->is_null()) {
    return Fail(errors::New(id_key_, " not found in JSON context").AtError());
  }
  if (!id->is_string()) return Fail(id->Mismatch("string"));
  // An absent settings member is decoded as {}, which leaves the record's fields as DecodeRecord
  // handles an empty object. An empty settings_key_ hands the whole object, id included, to the
  // record.
  static const json::Value kEmptyObject = json::Value::Object({});
  const json::Value* settings = settings_key_.empty() ? &raw : raw.Get(settings_key_);
  auto record = LoadWithID(settings != nullptr ? *settings : kEmptyObject, id->text());
  if (!record) return Fail(std::move(record.error()));
  // The id is returned as written, not lower-cased.
  return Loaded{std::move(*record), id->text()};
}

Result<JSONConfigLoader::Loaded> JSONConfigLoader::Load(std::string raw_json) const {
  auto v = json::Parse(std::move(raw_json));
  if (!v) return Fail(std::move(v.error()));
  return Load(*v);
}

JSONConfigLoader& InboundConfigLoader() {
  static JSONConfigLoader loader("protocol", "settings");
  return loader;
}

JSONConfigLoader& OutboundConfigLoader() {
  static JSONConfigLoader loader("protocol", "settings");
  return loader;
}

}  // namespace ze::conf
