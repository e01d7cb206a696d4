// Our own engine behind the TLS layer: the same connection semantics as
// the OpenSSL one (pull-based decryption, one-record mode, buffered
// plaintext and unread ciphertext, joined writes, a bounded close alert).
#pragma once

#include <memory>

#include "common/context/context.h"
#include "common/net/connection.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/engine/client.h"

namespace ze::internet::tls::engine {

class EngineConn : public Conn {
 public:
  using Conn::Conn;
  // Sends a KeyUpdate now; `request_peer` asks the server to update too.
  virtual void UpdateKeys(bool request_peer) = 0;
  virtual const ClientSession& session() const = 0;
};

// `owner` keeps whatever the settings' callbacks point to alive.
std::shared_ptr<EngineConn> NewClientConn(const Context& ctx, std::shared_ptr<net::Connection> raw,
                                          ClientSettings settings, std::shared_ptr<const void> owner);

// Our engine's connection under counting wrappers, or nullptr.
EngineConn* FindEngineConn(net::Connection* conn);

}  // namespace ze::internet::tls::engine
