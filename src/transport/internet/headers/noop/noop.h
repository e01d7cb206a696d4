// The "none" header: connections and datagrams go out as they are.
#pragma once

#include "common/registry.h"
#include "transport/internet/headers/header.h"

namespace ze::internet::noop {

class NoOpConnectionHeader final : public Object, public ConnectionAuthenticator {
 public:
  std::shared_ptr<net::Connection> Client(std::shared_ptr<net::Connection> conn) override { return conn; }
  std::shared_ptr<net::Connection> Server(std::shared_ptr<net::Connection> conn) override { return conn; }
};

class NoOpHeader final : public Object, public PacketHeader {
 public:
  std::int32_t Size() const override { return 0; }
  void Serialize(std::span<std::uint8_t>) override {}
};

// Registers the creators of Config and ConnectionConfig.
void Register();

}  // namespace ze::internet::noop
