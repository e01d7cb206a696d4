// The OpenSSL engine behind the TLS layer: its connection over two buffers
// of our own instead of socket descriptors, and what the contexts pass to
// it through the SSL object.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "transport/internet/tls/conn.h"

typedef struct ssl_st SSL;

namespace ze::internet::tls {

// What the library's callbacks learn during one handshake and the
// connection reports when it fails: their own error text replaces the
// library's generic one.
struct HandshakeNotes {
  std::optional<Error> error;
  // Client: the name verified when no name list applies, and the list
  // that replaces the configured one for this connection.
  std::string verify_host;
  std::optional<std::vector<std::string>> verify_names;
  // Client: where a session the server hands out is kept ("" keeps none).
  std::string session_key;
  // Server: the OCSP response to staple for the chosen certificate.
  std::shared_ptr<const std::string> ocsp_staple;
};

// The notes of a connection, stored in its SSL object; nullptr when none.
HandshakeNotes* NotesOf(SSL* ssl);

struct OpenSSLConnOptions {
  bool server = false;
  // Keeps whatever the SSL object's callbacks point to alive.
  std::shared_ptr<const void> owner;
  std::chrono::steady_clock::duration handshake_timeout{};
  HandshakeNotes notes;
};

// Takes ownership of `ssl`, which is configured but has no BIO yet.
std::shared_ptr<Conn> NewOpenSSLConn(const Context& ctx, std::shared_ptr<net::Connection> raw, SSL* ssl,
                                     OpenSSLConnOptions options);

// The library's error queue as text ("" when empty); clears the queue.
std::string TakeOpenSSLErrors();

}  // namespace ze::internet::tls
