/*
 * Keeps one process-wide registry of configuration formats and loads configuration through it.
 * RegisterConfigLoader files each format under its lower-case name and extensions, and the lookups
 * return pointers to the owned entries under the same mutex. Register installs Protobuf, which
 * parses the raw bytes of one source, and JSON, YAML and TOML, which share LoadJSONFamily and
 * differ only in their text-to-JSON converter. Several sources are decoded one by one, merged with
 * Config::Override, and only the merged result goes through Build.
 */
#include "infra/conf/format.h"

#include <map>
#include <memory>
#include <mutex>

#include "common/context/context.h"

namespace ze::conf {

namespace pbcore = ::zirn::core;

namespace {


struct FormatRegistry {
  std::mutex mu;
  // Formats never move once registered, so lookups can hand out pointers.
  std::vector<std::unique_ptr<ConfigFormat>> formats;
  std::map<std::string, const ConfigFormat*, std::less<>> by_name;
  std::map<std::string, const ConfigFormat*, std::less<>> by_extension;
};

FormatRegistry& Formats() {
  // A function-local static is built on first use, so registration from any start-up code finds it
  // ready.
  static FormatRegistry r;
  return r;
}

}  // namespace

Status RegisterConfigLoader(ConfigFormat format) {
  FormatRegistry& r = Formats();
  std::lock_guard lock(r.mu);
  std::string name = text::ToLower(format.name);
  // Every check runs before anything is inserted, so a refused format leaves the registry
  // unchanged.
  if (r.by_name.contains(name)) return Fail(errors::New(format.name, " already registered."));
  for (const auto& ext : format.extensions) {
    auto it = r.by_extension.find(text::ToLower(ext));
    if (it != r.by_extension.end()) {
      return Fail(errors::New(ext, " already registered to ", it->second->name));
    }
  }
  // Each format lives on the heap, so the pointers kept in the maps and handed to callers stay
  // valid as the vector grows.
  auto& f = r.formats.emplace_back(std::make_unique<ConfigFormat>(std::move(format)));
  r.by_name.emplace(std::move(name), f.get());
  for (const auto& ext : f->extensions) r.by_extension.emplace(text::ToLower(ext), f.get());
  return {};
}

const ConfigFormat* FindConfigFormat(std::string_view name) {
  FormatRegistry& r = Formats();
  std::lock_guard lock(r.mu);
  auto it = r.by_name.find(text::ToLower(name));
  return it == r.by_name.end() ? nullptr : it->second;
}

const ConfigFormat* FindConfigFormatByExtension(std::string_view extension) {
  // One leading dot is dropped, so ".JSON" and "json" find the same entry.
  if (extension.starts_with('.')) extension.remove_prefix(1);
  FormatRegistry& r = Formats();
  std::lock_guard lock(r.mu);
  auto it = r.by_extension.find(text::ToLower(extension));
  return it == r.by_extension.end() ? nullptr : it->second;
}

Result<pbcore::Config> LoadConfig(std::string_view format_name, const ConfigInput& input) {
  const ConfigFormat* f = FindConfigFormat(format_name);
  if (f == nullptr) return Fail(errors::New("unknown config format: ", format_name));
  return f->loader(input);
}

// An empty source list yields a default Config. The first document is taken whole, and each later
// one is passed to Override together with its source name.
Result<Config> LoadDocuments(const std::vector<std::string>& sources, ToJSONFn to_json) {
  const Context ctx;
  Config merged;
  bool first = true;
  for (const std::string& source : sources) {
    errors::LogInfo(ctx, "Reading config: ", source);
    auto text = ReadSource(source);
    if (!text) return Fail(errors::New("failed to read config: ", source).Base(text.error()));
    // Conversion and decoding errors both end up under the one "failed to decode config" prefix
    // that names the source.
    Result<Config> doc = [&]() -> Result<Config> {
      auto j = to_json(*text);
      if (!j) return Fail(std::move(j.error()));
      return DecodeJSONConfig(*j);
    }();
    if (!doc) return Fail(errors::New("failed to decode config: ", source).Base(doc.error()));
    if (first) {
      merged = std::move(*doc);
      first = false;
    } else {
      merged.Override(std::move(*doc), source);
    }
  }
  return merged;
}

namespace {

Result<std::string> JSONAsIs(std::string_view text) { return std::string(text); }

// A text input is one document, decoded with no reading or logging; a list goes through
// LoadDocuments. Either way, Build turns the result into the protobuf config.
Result<pbcore::Config> LoadJSONFamily(const ConfigInput& input, ToJSONFn to_json) {
  Result<Config> doc;
  if (const auto* text = std::get_if<std::string>(&input)) {
    auto j = to_json(*text);
    if (!j) return Fail(std::move(j.error()));
    doc = DecodeJSONConfig(*j);
  } else {
    doc = LoadDocuments(std::get<std::vector<std::string>>(input), to_json);
  }
  if (!doc) return Fail(std::move(doc.error()));
  auto built = doc->Build();
  if (!built) return Fail(errors::New("failed to parse json config").Base(built.error()));
  return built;
}

// The bytes are parsed as a serialized Config, and from a list of sources only the first one is
// read.
Result<pbcore::Config> LoadProtobuf(const ConfigInput& input) {
  std::string data;
  if (const auto* text = std::get_if<std::string>(&input)) {
    data = *text;
  } else {
    const auto& sources = std::get<std::vector<std::string>>(input);
    if (sources.empty()) return Fail(errors::New("no config source given"));
    errors::LogInfo(Context(), "Reading config: ", sources.front());
    auto read = ReadSource(sources.front());
    if (!read) {
      return Fail(errors::New("failed to read config: ", sources.front()).Base(read.error()));
    }
    data = std::move(*read);
  }
  pbcore::Config c;
  if (!c.ParseFromString(data)) return Fail(errors::New("failed to decode protobuf config"));
  return c;
}

}  // namespace

void Register() {
  // A refused registration ends the process; for example, a second call to Register stops at
  // "Protobuf already registered.".
  auto must = [](ConfigFormat f) {
    if (auto st = RegisterConfigLoader(std::move(f)); !st) Fatal(st.error().String());
  };
  must({"Protobuf", {"pb"}, &LoadProtobuf});
  must({"JSON", {"json"}, [](const ConfigInput& in) { return LoadJSONFamily(in, &JSONAsIs); }});
  must({"YAML", {"yaml", "yml"},
        [](const ConfigInput& in) { return LoadJSONFamily(in, &YAMLToJSON); }});
  must({"TOML", {"toml"}, [](const ConfigInput& in) { return LoadJSONFamily(in, &TOMLToJSON); }});
}

}  // namespace ze::conf
