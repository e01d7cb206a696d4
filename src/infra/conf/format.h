// Configuration file formats and the sources they are read from.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "infra/conf/config.h"

namespace ze::conf {

// What a format reads: the text of one document, or the names of sources to
// open, decode and merge in order.
using ConfigInput = std::variant<std::string, std::vector<std::string>>;
using ConfigLoader = std::function<Result<::zirn::core::Config>(const ConfigInput&)>;

struct ConfigFormat {
  std::string name;
  std::vector<std::string> extensions;
  ConfigLoader loader;
};

// Names and extensions are compared in lower case. A name registered twice
// fails with "<name> already registered.", an extension with "<ext> already
// registered to <format>"; nothing of a refused format is kept.
Status RegisterConfigLoader(ConfigFormat format);
// nullptr when unknown.
const ConfigFormat* FindConfigFormat(std::string_view name);
// "json" or ".json"; nullptr when unknown.
const ConfigFormat* FindConfigFormatByExtension(std::string_view extension);
// The typed configuration from `input` read in the named format.
Result<::zirn::core::Config> LoadConfig(std::string_view format_name, const ConfigInput& input);

// JSON text of a YAML document; plain scalars resolve by the YAML 1.2 core
// schema (null, booleans, integers, floats), quoted ones stay texts.
Result<std::string> YAMLToJSON(std::string_view yaml);
// JSON text of a TOML document; dates and times become RFC 3339 texts.
Result<std::string> TOMLToJSON(std::string_view toml);

// A JSON-family document converter: JSON itself, YAML or TOML.
using ToJSONFn = Result<std::string> (*)(std::string_view);

// Opens, converts and decodes each source (logging "Reading config: ") and
// merges each into the first, by Config::Override.
Result<Config> LoadDocuments(const std::vector<std::string>& sources, ToJSONFn to_json);

// The bytes of a source: "stdin:", an http or https URL (GET, 30-second
// limit, status 200 only), "http+unix:///path/to/socket.sock/request/path",
// or else a file path.
Result<std::string> ReadSource(std::string_view name);

// Registers the built-in formats: Protobuf, JSON, YAML, TOML.
void Register();

}  // namespace ze::conf
