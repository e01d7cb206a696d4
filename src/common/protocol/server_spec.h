// A remote server an outbound talks to, with the user it logs in as.
#pragma once

#include <memory>

#include "common/errors/errors.h"
#include "common/net/destination.h"
#include "common/protocol/user.h"
#include "zirn/common/protocol/server_spec.pb.h"

namespace ze::protocol {

struct ServerSpec {
  net::Destination destination;
  // Null when the server takes no user.
  std::shared_ptr<const MemoryUser> user;
};

inline ServerSpec NewServerSpec(net::Destination destination, std::shared_ptr<const MemoryUser> user) {
  return {std::move(destination), std::move(user)};
}

// A TCP destination from the endpoint's address and port; its user, when
// present, converted with ToMemoryUser (whose error is returned as is).
Result<ServerSpec> NewServerSpecFromPB(const pb::ServerEndpoint& endpoint);

}  // namespace ze::protocol
