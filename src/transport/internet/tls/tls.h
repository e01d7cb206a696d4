// The "tls" security of stream settings.
#pragma once

namespace ze::internet::tls {

// Files the JSON builder; once, at start-up. The connection layer and its
// use by the transports are not built yet: a stream that names TLS is
// refused when it dials or listens.
void Register();

}  // namespace ze::internet::tls
