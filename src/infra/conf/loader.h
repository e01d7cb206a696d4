// Name-keyed loaders: a protocol (or header type, strategy, mask) name plus
// a JSON object become that name's settings record.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "infra/conf/json.h"

namespace ze::conf {

// A JSON settings record that builds into a typed configuration message.
class Buildable {
 public:
  virtual ~Buildable() = default;
  // Fills the record from `v` by the usual record rules (decode.h).
  virtual Status DecodeJSON(const json::Value& v) = 0;
  virtual Result<std::unique_ptr<google::protobuf::Message>> Build() const = 0;
};

class JSONConfigLoader {
 public:
  using Factory = std::function<std::unique_ptr<Buildable>()>;

  JSONConfigLoader(std::string id_key, std::string settings_key);

  // Names are stored in lower case; a name registered twice fails with
  // "<name> is already registered". Registration happens at start-up only:
  // the table is read without a lock afterwards.
  Status Register(std::string_view name, Factory factory);
  template <class R>
  Status Register(std::string_view name) {
    return Register(name, [] { return std::unique_ptr<Buildable>(std::make_unique<R>()); });
  }
  bool Has(std::string_view name) const;

  // A fresh record for `name` (compared in lower case) filled from `raw`;
  // "unknown config id: <name>" when the name has no record.
  Result<std::unique_ptr<Buildable>> LoadWithID(const json::Value& raw,
                                                std::string_view name) const;
  Result<std::unique_ptr<Buildable>> LoadWithID(std::string raw_json,
                                                std::string_view name) const;

  struct Loaded {
    std::unique_ptr<Buildable> record;
    std::string name;
  };
  // Reads the name under the id key (a text, required) and the settings
  // under the settings key ("{}" when absent; the whole object when the
  // settings key is empty), then LoadWithID.
  Result<Loaded> Load(const json::Value& raw) const;
  Result<Loaded> Load(std::string raw_json) const;

  const std::string& id_key() const { return id_key_; }
  const std::string& settings_key() const { return settings_key_; }

 private:
  std::string id_key_;
  std::string settings_key_;
  std::map<std::string, Factory, std::less<>> factories_;
};

// The handler envelopes' protocol loaders: id key "protocol", settings key
// "settings".
JSONConfigLoader& InboundConfigLoader();
JSONConfigLoader& OutboundConfigLoader();

}  // namespace ze::conf
