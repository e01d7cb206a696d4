// TLS settings made ready for the library: one client context per stream
// settings (built on first dial, shared by every later one) and one server
// context per listener. Building loads roots, certificates and keys; a
// handshake only reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/connection.h"
#include "transport/internet/internet.h"
#include "transport/internet/tls/conn.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace zirn::transport::internet::tls {
class Config;
}

namespace ze::internet::tls {

namespace tpb = ::zirn::transport::internet::tls;

// The stream's security settings when they are TLS settings.
const tpb::Config* ConfigFromStreamSettings(const StreamSettings& settings);

class ClientContext;
class ServerContext;

// What one dial decides on top of the shared client context.
struct ClientOptions {
  // Sent as SNI (unless it is an IP address) and verified.
  std::string server_name;
  // Replaces the context's list when not empty.
  std::vector<std::string> alpn;
  // Replaces "verifyPeerCertByName" when set.
  std::optional<std::vector<std::string>> verify_names;
};

// The client context of these settings, built on first use and kept for
// as long as the settings live.
Result<std::shared_ptr<ClientContext>> ClientContextFor(const Context& ctx, const StreamSettings& settings);
Result<std::shared_ptr<ClientContext>> NewClientContext(const Context& ctx, const tpb::Config& config);
// A listener's context; its background certificate work stops when the
// last reference goes.
Result<std::shared_ptr<ServerContext>> NewServerContext(const Context& ctx, const tpb::Config& config);

// The layer over a raw connection; the handshake runs on first use.
std::shared_ptr<Conn> Client(const Context& ctx, std::shared_ptr<net::Connection> raw,
                             std::shared_ptr<ClientContext> context, ClientOptions options);
// `handshake_timeout` bounds the whole handshake (zero: none).
std::shared_ptr<Conn> Server(const Context& ctx, std::shared_ptr<net::Connection> raw,
                             std::shared_ptr<ServerContext> context,
                             std::chrono::steady_clock::duration handshake_timeout);

// The client steps of a dial over a connected raw connection: the server
// name and ALPN from the settings, the destination and the session; the
// handshake; the checks that follow it. Closes `raw` on failure.
boost::asio::awaitable<Result<std::shared_ptr<net::Connection>>> DialClient(Context ctx,
                                                                            std::shared_ptr<net::Connection> raw,
                                                                            net::Destination dest,
                                                                            StreamSettings settings);

namespace engine {
struct HelloTemplate;
}

// The checks the client's verification callback makes, for certificates
// that came some other way (our own engine): DER, leaf first; `host` is
// the name verified when no name list applies, `names` replaces the
// context's list when set. Fails with the same texts.
Status VerifyServerCertificates(const ClientContext& context, const std::vector<std::string>& der_chain,
                                const std::string& host, const std::optional<std::vector<std::string>>& names);

// The layer over a raw connection through our own engine with this hello;
// the handshake runs on first use.
std::shared_ptr<Conn> EngineClient(const Context& ctx, std::shared_ptr<net::Connection> raw,
                                   std::shared_ptr<ClientContext> context, ClientOptions options,
                                   const engine::HelloTemplate& hello);

// Layers a stream transport cannot put on the wire yet are refused rather
// than served in the clear: other security than TLS, stream masks, and
// encrypted client hellos (a hello without one would show the name the
// user meant to hide). `by` names the transport in the refusal when the
// security is supported by others. The refusal names the calling
// transport's component, as if it had made it.
Status CheckStreamLayers(const StreamSettings& settings, std::string_view by = {},
                         std::source_location loc = std::source_location::current());

// Whether fingerprints our own engine has a hello for dial through it.
// Off until the engine speaks everything a browser-like hello offers
// (TLS 1.2, compressed certificates, application settings): until then a
// real site may pick what the engine cannot finish, which OpenSSL can.
void SetEngineForFingerprints(bool on);
bool EngineForFingerprints();

// How many certificates a server context has issued and keeps (tests).
std::size_t IssuedCertificateCount(const ServerContext& context);

// How many sessions the process-wide client cache holds now (tests).
std::size_t ClientSessionCacheSize();

}  // namespace ze::internet::tls
