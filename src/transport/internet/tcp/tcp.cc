/*
 * Implements the dial and listen paths of the "tcp" transport. Dial opens a system socket, wraps
 * it in TLS when the stream settings carry a TLS config, and then wraps that in the optional
 * connection header. ListenTCP builds the header and the TLS server context first, then gives the
 * system listener a per-connection callback that adds the same layers in the server role.
 * MakeHeader serves both directions and differs only in its error texts. Register files the config
 * record, the protocol config creator, the dialer and the listener under the one name.
 */
#include "transport/internet/tcp/tcp.h"

#include "common/registry.h"
#include "common/serial/typed_message.h"
#include "common/task/spawn.h"
#include "features/policy/policy.h"
#include "transport/internet/headers/header.h"
#include "transport/internet/system_dialer.h"
#include "transport/internet/system_listener.h"
#include "transport/internet/tcp/config.h"
#include "transport/internet/tls/context.h"
#include "zirn/transport/internet/tls/config.pb.h"

namespace ze::internet::tcp {

namespace {

// Null both for absent settings and for protocol settings that hold another transport's message,
// so callers treat both as "no tcp config".
const pb::Config* TransportConfig(const StreamSettings& settings) {
  if (!settings) return nullptr;
  return dynamic_cast<const pb::Config*>(settings->protocol_settings.get());
}

// Dialing and listening report header failures with different wording; this pair lets one builder
// serve both.
struct HeaderError {
  const char* no_instance;
  const char* no_object;
};

// The connection header named by the settings, or null when there is none.
Result<std::shared_ptr<ConnectionAuthenticator>> MakeHeader(const Context& ctx, const pb::Config* config,
                                                            HeaderError texts) {
  // Missing config or missing header_settings gives a null pointer, not an error, and the caller
  // then leaves the connection unwrapped.
  if (config == nullptr || !config->has_header_settings()) return nullptr;
  auto msg = serial::GetInstance(config->header_settings());
  if (!msg) return Fail(errors::New(texts.no_instance).Base(std::move(msg.error())).AtError());
  // The typed message becomes an object through the registry; an object that is not a
  // ConnectionAuthenticator is refused, not ignored.
  auto obj = CreateObject(ctx, **msg);
  if (!obj) return Fail(errors::New(texts.no_object).Base(std::move(obj.error())).AtError());
  auto header = std::dynamic_pointer_cast<ConnectionAuthenticator>(*obj);
  if (!header)
    return Fail(errors::New(texts.no_object).Base(errors::New("not a ConnectionAuthenticator")).AtError());
  return header;
}

// Forwards Close and Addr to the system listener, which it owns through the shared pointer.
class TcpListener final : public Listener {
 public:
  explicit TcpListener(std::shared_ptr<Listener> inner) : inner_(std::move(inner)) {}
  Status Close() override { return inner_->Close(); }
  net::Destination Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<Listener> inner_;
};

// Runs in a task of its own for each accepted TLS connection. A failed handshake closes the
// connection, and the handler never sees it; the remote address is only formatted when info
// logging is on.
boost::asio::awaitable<void> ServeTLS(Context ctx, std::shared_ptr<tls::Conn> conn,
                                      std::shared_ptr<ConnectionAuthenticator> header,
                                      std::shared_ptr<ConnHandler> handler) {
  Status st = co_await conn->Handshake();
  if (!st) {
    if (errors::LogEnabled(Severity::Info)) {
      auto remote = conn->RemoteEndpoint();
      errors::LogInfoInner(ctx, st.error(), "TLS handshake with ",
                           remote ? remote->address().to_string() + ":" + std::to_string(remote->port()) : "a client",
                           " failed");
    }
    (void)conn->Close();
    co_return;
  }
  // The header wraps above TLS, so its bytes travel encrypted, the same order Dial uses on the
  // client side.
  ConnPtr c = std::move(conn);
  if (header) c = header->Server(std::move(c));
  (*handler)(std::move(c));
}

}  // namespace

boost::asio::awaitable<Result<ConnPtr>> Dial(Context ctx, net::Destination dest, StreamSettings settings) {
  // Unsupported security types, ECH and stream masks are refused before any socket is opened.
  if (auto st = tls::CheckStreamLayers(settings); !st) co_return Fail(std::move(st.error()));
  errors::LogInfo(ctx, "dialing TCP to ", dest);
  // Null when there are no settings; DialSystem then uses its defaults.
  const internet::pb::SocketConfig* sockopt = settings ? settings->sockopt() : nullptr;
  auto dialed = co_await DialSystem(ctx, dest, sockopt);
  if (!dialed) co_return Fail(std::move(dialed.error()));
  ConnPtr conn = std::move(*dialed);

  // Stream masks (once they exist), then TLS, wrap the connection below
  // the header.
  if (tls::ConfigFromStreamSettings(settings) != nullptr) {
    // DialClient closes the raw connection itself on each of its failure paths, so nothing is
    // closed here.
    auto secured = co_await tls::DialClient(ctx, std::move(conn), dest, settings);
    if (!secured) co_return Fail(std::move(secured.error()));
    conn = std::move(*secured);
  }

  auto header = MakeHeader(ctx, TransportConfig(settings),
                           {"failed to get header settings", "failed to create header authenticator"});
  // The socket is already connected at this point, so it is closed before the header error is
  // returned.
  if (!header) {
    (void)conn->Close();
    co_return Fail(std::move(header.error()));
  }
  // A null header means no wrapping, and the TLS or plain connection is returned as is.
  if (*header) conn = (*header)->Client(std::move(conn));
  co_return conn;
}

Result<std::shared_ptr<Listener>> ListenTCP(Context ctx, net::Address address, net::Port port,
                                            StreamSettings settings, ConnHandler handler) {
  // The same layer check as Dial, so an unsupported layer fails the listen rather than each
  // connection.
  if (auto st = tls::CheckStreamLayers(settings); !st) return Fail(std::move(st.error()));
  const pb::Config* config = TransportConfig(settings);
  // A copy, not a pointer, so accept_proxy_protocol can be switched on without touching the shared
  // settings.
  std::optional<internet::pb::SocketConfig> sockopt;
  if (settings && settings->socket_settings) sockopt = settings->socket_settings;
  if (config != nullptr) {
    // Any tcp config makes a sockopt exist, even an empty one, so ListenSystem gets a pointer
    // whenever the transport is configured.
    if (!sockopt) sockopt.emplace();
    if (config->accept_proxy_protocol()) sockopt->set_accept_proxy_protocol(true);
  }

  net::Destination dest;
  // Port 0 selects a Unix-domain socket, whose path must come as a domain address; an IP address
  // with port 0 is refused.
  bool unix_socket = port.Value() == 0;
  if (!unix_socket) {
    dest = net::TCPDestination(address, port);
  } else {
    if (!address.IsDomain()) return Fail(errors::New("invalid unix listen: ", address.String()).AtError());
    dest = net::UnixDestination(address);
  }

  // Made before listening, so that a bad header never leaves a socket open.
  auto header = MakeHeader(ctx, config, {"invalid header settings", "invalid header settings."});
  if (!header) return Fail(std::move(header.error()));

  // Built before listening as well, so a certificate that cannot be set up fails the listen
  // instead of the first client.
  std::shared_ptr<tls::ServerContext> tls_context;
  if (const auto* tls_config = tls::ConfigFromStreamSettings(settings)) {
    auto built = tls::NewServerContext(ctx, *tls_config);
    if (!built) return Fail(std::move(built.error()));
    tls_context = std::move(*built);
  }

  ConnHandler on_conn;
  if (tls_context) {
    // Each handshake runs in a task of its own, so that a slow client
    // never holds up the others, and is bounded by the handshake time-out.
    auto timeout = policy::HandshakeTimeoutFromContext(ctx);
    // Shared so that each spawned ServeTLS task can call the one handler after the accept callback
    // has returned.
    auto shared_handler = std::make_shared<ConnHandler>(std::move(handler));
    on_conn = [ctx, header = *header, shared_handler, tls_context, timeout](ConnPtr conn) {
      // tls::Server only prepares the connection; the handshake itself runs inside ServeTLS,
      // bounded by timeout.
      auto secured = tls::Server(ctx, conn, tls_context, timeout);
      auto ex = conn->get_executor();
      // Spawned on the connection's own executor, so the handshake runs where the socket's I/O
      // runs.
      task::Spawn(ex, ServeTLS(ctx, std::move(secured), header, shared_handler), "tls handshake");
    };
  } else {
    // Without TLS the header wraps the raw connection directly and the handler runs inline in the
    // accept callback.
    on_conn = [header = *header, handler = std::move(handler)](ConnPtr conn) {
      if (header) conn = header->Server(std::move(conn));
      handler(std::move(conn));
    };
  }

  auto listened = ListenSystem(ctx, dest, sockopt ? &*sockopt : nullptr, std::move(on_conn));
  // The error names the path for a Unix socket and address:port for TCP.
  if (!listened) {
    if (unix_socket) {
      return Fail(
          errors::New("failed to listen Unix Domain Socket on ", address).Base(std::move(listened.error())));
    }
    return Fail(
        errors::New("failed to listen TCP on ", address, ":", port).Base(std::move(listened.error())));
  }
  if (unix_socket) {
    errors::LogInfo(ctx, "listening Unix Domain Socket on ", address);
  } else {
    errors::LogInfo(ctx, "listening TCP on ", address, ":", port);
  }
  // Warned because with the PROXY protocol a peer's header states the source address the server
  // will see.
  if (sockopt && sockopt->accept_proxy_protocol()) errors::LogWarning(ctx, "accepting PROXY protocol");
  return std::shared_ptr<Listener>(std::make_shared<TcpListener>(std::move(*listened)));
}

// Ties the config record, an empty pb::Config factory, Dial and ListenTCP to the name "tcp".
void Register() {
  conf::RegisterTCP();
  RegisterProtocolConfigCreator(
      "tcp", []() -> std::unique_ptr<google::protobuf::Message> { return std::make_unique<pb::Config>(); });
  RegisterTransportDialer("tcp", &Dial);
  RegisterTransportListener("tcp", &ListenTCP);
}

}  // namespace ze::internet::tcp
