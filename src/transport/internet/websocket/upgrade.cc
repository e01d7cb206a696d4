/*
 * Holds the pieces the two HTTP-upgrade transports share that need no HTTP parser: unpadded
 * URL-safe Base64 for early data, canonical header-name spelling, the Host and TLS options a
 * client presents, and the listener. Listen builds an optional TLS server context once. It then
 * hands each accepted connection either straight to the caller's handler or to a spawned task that
 * finishes the TLS handshake first. The returned listener only forwards Close and Addr to the
 * system listener beneath it.
 */
#include "transport/internet/websocket/upgrade.h"

#include "common/task/spawn.h"
#include "common/text/text.h"
#include "features/policy/policy.h"
#include "transport/internet/system_listener.h"
#include "transport/internet/tls/context.h"
#include "zirn/transport/internet/tls/config.pb.h"

namespace ze::internet::upgrade {

namespace asio = boost::asio;

std::string EncodeBase64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Exact output size: 4 characters per 3 bytes, plus 2 for one leftover byte and 3 for two; e.g.
  // 5 bytes give (20+2)/3 = 7 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become one 24-bit value cut into four 6-bit indexes.
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte fills 8 of 12 bits, so two characters; two bytes fill 16 of 18, so three; no
  // '=' is added.
  if (bytes.size() - i == 1) {
    unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

namespace {

// HTTP token characters; any other byte, such as a space or ':', makes CanonicalHeaderKey keep the
// name.
bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // One non-token byte keeps the whole name unchanged, e.g. "x forwarded" stays as is.
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // The first letter and each letter after '-' become upper case and all others lower, so
  // "sec-WEBSOCKET-key" gives "Sec-Websocket-Key".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool UsesTLS(const StreamSettings& settings) { return tls::ConfigFromStreamSettings(settings) != nullptr; }

std::string RequestHost(const std::string& configured, const StreamSettings& settings,
                        const net::Destination& dest) {
  if (!configured.empty()) return configured;
  if (const auto* config = tls::ConfigFromStreamSettings(settings)) {
    // A server name equal to "fromMitm" under EqualFold is not presented as Host; the
    // destination's address text is used instead.
    if (!config->server_name().empty() && !text::EqualFold(config->server_name(), "fromMitm")) {
      return config->server_name();
    }
  }
  return dest.address.String();
}

asio::awaitable<Result<ConnPtr>> SecureClient(Context ctx, ConnPtr raw, net::Destination dest,
                                              StreamSettings settings) {
  // config is dereferenced without a check, so this must only be called when UsesTLS(settings)
  // holds.
  const auto* config = tls::ConfigFromStreamSettings(settings);
  auto context = tls::ClientContextFor(ctx, settings);
  if (!context) {
    (void)raw->Close();
    co_return Fail(std::move(context.error()));
  }
  tls::ClientOptions options;
  if (!config->server_name().empty() && !text::EqualFold(config->server_name(), "fromMitm")) {
    options.server_name = config->server_name();
  } else {
    options.server_name = dest.address.String();
  }
  // With any ALPN configured, options.alpn stays unset here.
  if (config->next_protocol_size() == 0) options.alpn = {"http/1.1"};
  auto conn = tls::Client(ctx, raw, *context, std::move(options));
  Status st = co_await conn->Handshake();
  if (!st) {
    (void)raw->Close();
    co_return Fail(std::move(st.error()));
  }
  co_return ConnPtr(std::move(conn));
}

namespace {

// Wraps the system listener so callers get a Listener that exposes only its Close and Addr.
class UpgradeListener final : public Listener {
 public:
  explicit UpgradeListener(std::shared_ptr<Listener> inner) : inner_(std::move(inner)) {}
  Status Close() override { return inner_->Close(); }
  net::Destination Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<Listener> inner_;
};

asio::awaitable<void> HandshakeThenServe(Context ctx, std::shared_ptr<tls::Conn> conn,
                                         std::shared_ptr<ConnHandler> serve) {
  // Runs as its own task, so a slow handshake does not hold up the accept path.
  Status st = co_await conn->Handshake();
  if (!st) {
    // The peer's address text is built only when Info logging is on.
    if (errors::LogEnabled(Severity::Info)) {
      auto remote = conn->RemoteEndpoint();
      errors::LogInfoInner(ctx, st.error(), "TLS handshake with ",
                           remote ? remote->address().to_string() + ":" + std::to_string(remote->port()) : "a client",
                           " failed");
    }
    (void)conn->Close();
    co_return;
  }
  (*serve)(std::move(conn));
}

}  // namespace

Result<std::shared_ptr<Listener>> Listen(Context ctx, net::Address address, net::Port port,
                                         StreamSettings settings, bool accept_proxy_protocol,
                                         std::string_view what, ConnHandler serve) {
  // Layer checks run before any socket is opened, so a bad setting fails Listen with nothing to
  // clean up.
  if (auto st = tls::CheckStreamLayers(settings); !st) return Fail(std::move(st.error()));
  std::optional<internet::pb::SocketConfig> sockopt;
  // sockopt is a copy: setting the PROXY flag on it leaves the caller's settings unchanged.
  if (settings && settings->socket_settings) sockopt = settings->socket_settings;
  if (accept_proxy_protocol) {
    if (!sockopt) sockopt.emplace();
    sockopt->set_accept_proxy_protocol(true);
  }

  const std::string label(what);
  net::Destination dest;
  // Port 0 selects a Unix socket whose path is the domain-form address; an IP address there is
  // refused.
  const bool unix_socket = port.Value() == 0;
  if (!unix_socket) {
    dest = net::TCPDestination(address, port);
  } else {
    if (!address.IsDomain()) {
      return Fail(errors::New("failed to listen unix domain socket(for ", label, ") on ", address)
                      .Base(errors::New("not a path: ", address.String())));
    }
    dest = net::UnixDestination(address);
  }

  std::shared_ptr<tls::ServerContext> tls_context;
  // The TLS context is built once per listener and shared by every connection's handshake.
  if (const auto* tls_config = tls::ConfigFromStreamSettings(settings)) {
    auto built = tls::NewServerContext(ctx, *tls_config);
    if (!built) return Fail(std::move(built.error()));
    tls_context = std::move(*built);
  }

  ConnHandler on_conn;
  if (tls_context) {
    auto timeout = policy::HandshakeTimeoutFromContext(ctx);
    // The handler moves into a shared_ptr, so every accepted connection's task calls the same one
    // without copying it.
    auto shared_serve = std::make_shared<ConnHandler>(std::move(serve));
    on_conn = [ctx, shared_serve, tls_context, timeout](ConnPtr conn) {
      auto secured = tls::Server(ctx, conn, tls_context, timeout);
      auto ex = conn->get_executor();
      // The handshake is spawned on the connection's own executor, so on_conn returns at once.
      task::Spawn(ex, HandshakeThenServe(ctx, std::move(secured), shared_serve), "tls handshake");
    };
  } else {
    on_conn = std::move(serve);
  }

  // sockopt is passed as a pointer, null when neither the settings nor the PROXY flag supplied
  // one.
  auto listened = ListenSystem(ctx, dest, sockopt ? &*sockopt : nullptr, std::move(on_conn));
  if (!listened) {
    if (unix_socket) {
      return Fail(errors::New("failed to listen unix domain socket(for ", label, ") on ", address)
                      .Base(std::move(listened.error())));
    }
    return Fail(errors::New("failed to listen TCP(for ", label, ") on ", address, ":", port)
                    .Base(std::move(listened.error())));
  }
  if (unix_socket) {
    errors::LogInfo(ctx, "listening unix domain socket(for ", label, ") on ", address);
  } else {
    errors::LogInfo(ctx, "listening TCP(for ", label, ") on ", address, ":", port);
  }
  // The warning follows both the listener's flag and a socket setting that already asked for
  // PROXY.
  if (sockopt && sockopt->accept_proxy_protocol()) errors::LogWarning(ctx, "accepting PROXY protocol");
  return std::shared_ptr<Listener>(std::make_shared<UpgradeListener>(std::move(*listened)));
}

}  // namespace ze::internet::upgrade
