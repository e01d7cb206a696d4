// The "log" section.
#pragma once

#include <string>

#include "infra/conf/decode.h"
#include "zirn/app/log/config.pb.h"

namespace ze::conf {

struct LogConfig {
  std::string access;
  std::string error;
  std::string loglevel;
  bool dns_log = false;
  std::string mask_address;

  Status DecodeJSON(const json::Value& v);
  ::zirn::app::log::Config Build() const;
};

// What the engine logs when the document has no "log" section: errors of
// Warning and above to the console, no access log.
::zirn::app::log::Config DefaultLogConfig();

}  // namespace ze::conf
