/*
 * Registers the "tls" stream settings builder through the config layer.
 */
#include "transport/internet/tls/tls.h"

#include "transport/internet/tls/config.h"

namespace ze::internet::tls {

void Register() { conf::RegisterTLS(); }

}  // namespace ze::internet::tls
