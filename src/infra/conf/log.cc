/*
 * Turns the "log" section's JSON into the log configuration message. DecodeJSON fills the record
 * through its field table; Build maps the two texts to log types and paths and the level text to a
 * level; DefaultLogConfig gives the message used when the section is absent.
 */
#include "infra/conf/log.h"

namespace ze::conf {

namespace pb = ::zirn::app::log;
namespace pblog = ::zirn::common::log;

Status LogConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<LogConfig> kFields[] = {
      Bind<&LogConfig::access>("access"),
      Bind<&LogConfig::error>("error"),
      Bind<&LogConfig::loglevel>("loglevel"),
      Bind<&LogConfig::dns_log>("dnsLog"),
      Bind<&LogConfig::mask_address>("maskAddress"),
  };
  return DecodeRecord(*this, v, kFields);
}

pb::Config LogConfig::Build() const {
  pb::Config c;
  // Both logs start on the console: an empty text keeps that, "none" switches the log off, and any
  // other text is taken as a file path, e.g. access "a.log" gives File with path "a.log".
  c.set_error_log_type(pb::Console);
  c.set_access_log_type(pb::Console);
  c.set_enable_dns_log(dns_log);
  c.set_mask_address(mask_address);

  if (access == "none") {
    c.set_access_log_type(pb::None);
  } else if (!access.empty()) {
    c.set_access_log_type(pb::File);
    c.set_access_log_path(access);
  }
  if (error == "none") {
    c.set_error_log_type(pb::None);
  } else if (!error.empty()) {
    c.set_error_log_type(pb::File);
    c.set_error_log_path(error);
  }

  // Compared case-blind, so "DEBUG" gives Debug. "none" switches both logs off and leaves the
  // level unset, overriding any paths above; any other text, empty included, falls to Warning.
  std::string level = text::ToLower(loglevel);
  if (level == "debug") {
    c.set_error_log_level(pblog::Debug);
  } else if (level == "info") {
    c.set_error_log_level(pblog::Info);
  } else if (level == "error") {
    c.set_error_log_level(pblog::Error);
  } else if (level == "none") {
    c.set_error_log_type(pb::None);
    c.set_access_log_type(pb::None);
  } else {
    c.set_error_log_level(pblog::Warning);
  }
  return c;
}

pb::Config DefaultLogConfig() {
  pb::Config c;
  c.set_error_log_type(pb::Console);
  c.set_error_log_level(pblog::Warning);
  c.set_access_log_type(pb::None);
  return c;
}

}  // namespace ze::conf
