// Names of the client-hello fingerprints a TLS client may be asked for.
#pragma once

#include <string_view>

namespace ze::internet::tls {

// The preset, modern and other tables, by lower-case name.
bool IsKnownFingerprint(std::string_view lower_name);

}  // namespace ze::internet::tls
