/*
 * Picks and serves a fallback for a connection its protocol did not accept. Fallbacks builds a
 * three-level table keyed by server name, ALPN and path. Select walks that table, falling back to
 * the "" key at each level. Open dials the chosen entry, optionally writes a PROXY header and
 * assembles the relay ends. ServeFallback runs Open, then Relay, so the bytes the client sent,
 * still held in `reader`, reach the fallback server. Open lower-cases the TLS name and ALPN before
 * Select compares them with the table's keys as written.
 */
#include "proxy/fallback.h"

#include "common/net/destination.h"
#include "common/net/system.h"
#include "common/retry/retry.h"
#include "common/text/text.h"
#include "proxy/relay.h"
#include "transport/internet/proxy_protocol.h"
#include "transport/internet/system_dialer.h"
#include "transport/internet/tls/conn.h"

namespace ze::proxy {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;

namespace {

// Attempt count and retry step handed to retry::Timed when dialing the fallback.
constexpr int kDialAttempts = 5;
constexpr std::chrono::milliseconds kDialRetryStep{100};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Fallbacks::Fallbacks(const std::vector<FallbackEntry>& entries) {
  // Nested operator[] creates missing levels; a repeated name/ALPN/path triple overwrites the
  // earlier entry.
  for (const auto& e : entries) table_[e.name][e.alpn][e.path] = e;
}

// E.g. "GET /a/b?x=1 HTTP/1.1": at i=4 the byte is '/' after a space, and the scan from 5 stops at
// '?' (j=8), giving "/a/b". Offset 4 may not be '*', so "PRI * HTTP/2.0" gives empty.
std::string Fallbacks::RequestPath(std::span<const std::uint8_t> first) {
  if (first.size() < 18 || first[4] == '*') return {};
  for (std::size_t i = 4; i <= 8; ++i) {
    if (first[i] != '/' || first[i - 1] != ' ') continue;
    const std::size_t end = std::min<std::size_t>(first.size(), 64);
    for (std::size_t j = i + 1; j < end; ++j) {
      const std::uint8_t c = first[j];
      if (c == '\r' || c == '\n') break;
      if (c == ' ' || c == '?') return std::string(reinterpret_cast<const char*>(first.data()) + i, j - i);
    }
    // Only the first slash preceded by a space is tried. Reaching a line end or byte 64 without a
    // space or '?' gives empty.
    break;
  }
  return {};
}

Result<const FallbackEntry*> Fallbacks::Select(const Context& ctx, std::string server_name, std::string alpn,
                                               std::span<const std::uint8_t> first) const {
  // A name search runs only when the table has a non-empty name and the asked name has no exact
  // entry. A configured name anywhere inside the asked one counts, and the longest wins. If none
  // matches, best stays empty and the default applies.
  if ((table_.size() > 1 || !table_.contains("")) && !server_name.empty() && !table_.contains(server_name)) {
    // The longest configured name within the one asked for: "x.y" serves
    // "w.x.y".
    std::string best;
    for (const auto& [name, unused] : table_) {
      if (!name.empty() && name.size() > best.size() && server_name.find(name) != std::string::npos) best = name;
    }
    server_name = best;
  }
  auto by_name = table_.find(server_name);
  // An unknown name, empty included, uses the "" entry.
  if (by_name == table_.end()) by_name = table_.find("");
  if (by_name == table_.end()) return Fail(errors::New("failed to find the default \"name\" config").AtWarning());

  const AlpnTable& alpns = by_name->second;
  auto by_alpn = alpns.find(alpn);
  if (by_alpn == alpns.end()) by_alpn = alpns.find("");
  if (by_alpn == alpns.end()) return Fail(errors::New("failed to find the default \"alpn\" config").AtWarning());

  const PathTable& paths = by_alpn->second;
  std::string path;
  // The request is parsed only when this ALPN level has some non-empty path key; otherwise "" is
  // looked up directly.
  if (paths.size() > 1 || !paths.contains("")) {
    path = RequestPath(first);
    if (!path.empty()) errors::LogInfo(ctx, "realPath = ", path);
  }
  auto by_path = paths.find(path);
  if (by_path == paths.end()) by_path = paths.find("");
  if (by_path == paths.end()) return Fail(errors::New("failed to find the default \"path\" config").AtWarning());
  // Points into table_ and is valid while this Fallbacks lives; Open copies the entry right away.
  return &by_path->second;
}

namespace {

Result<net::Destination> FallbackDestination(const FallbackEntry& e) {
  if (e.type == "unix") {
    std::string path = e.dest;
    // "@name" names a socket in the abstract namespace.
    if (!path.empty() && path[0] == '@') path[0] = '\0';
    return net::UnixDestination(net::DomainAddress(path));
  }
  auto dest = net::ParseDestination("tcp:" + e.dest);
  if (!dest) return Fail(std::move(dest.error()));
  return *dest;
}

// The PROXY header for the accepted connection; addresses that cannot be
// told (a Unix socket) give the forms without addresses.
Result<std::string> ProxyHeader(int version, net::Connection& conn) {
  // An endpoint the connection lacks stays default-constructed, and Encode picks the form for it.
  net::Destination src;
  net::Destination dst;
  if (auto ep = conn.RemoteEndpoint()) src = net::DestinationFromAddr(*ep);
  if (auto ep = conn.LocalEndpoint()) dst = net::DestinationFromAddr(*ep);
  return internet::proxy_protocol::Encode(version, src, dst);
}

asio::awaitable<Result<RelayEnds>> Open(Context ctx, std::shared_ptr<const Fallbacks> fallbacks, ConnPtr conn,
                                        std::shared_ptr<buf::BufferedReader> reader, std::string first,
                                        policy::Session plcy, Error cause) {
  // Clears any read deadline, so the relay is bounded only by the policy's timeouts.
  conn->SetReadDeadline(net::Connection::Clock::time_point::max());
  errors::LogInfoInner(ctx, cause, "fallback starts");
  std::string name;
  std::string alpn;
  // Name and ALPN count only after a completed TLS handshake; otherwise both stay empty and select
  // the defaults.
  if (internet::tls::Conn* tls = internet::tls::FindConn(conn.get()); tls != nullptr && tls->HandshakeComplete()) {
    name = Lower(tls->ServerName());
    alpn = Lower(tls->NegotiatedProtocol());
    errors::LogInfo(ctx, "realName = ", name);
    errors::LogInfo(ctx, "realAlpn = ", alpn);
  }
  std::span<const std::uint8_t> first_bytes(reinterpret_cast<const std::uint8_t*>(first.data()), first.size());
  auto picked = fallbacks->Select(ctx, std::move(name), std::move(alpn), first_bytes);
  if (!picked) co_return Fail(std::move(picked.error()));
  // Copied, so later steps do not depend on the table's storage.
  const FallbackEntry entry = **picked;

  auto dest = FallbackDestination(entry);
  if (!dest) co_return Fail(errors::New("failed to dial to ", entry.dest).Base(std::move(dest.error())).AtWarning());
  const net::Destination target = *dest;
  // Captures ctx and target by reference; both live in this frame until the awaited retry
  // finishes.
  retry::Attempt<ConnPtr> attempt = [&ctx, &target]() { return internet::DialSystem(ctx, target, nullptr); };
  auto dialing = retry::Timed<ConnPtr>(ctx, kDialAttempts, kDialRetryStep, std::move(attempt));
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return Fail(errors::New("failed to dial to ", entry.dest).Base(std::move(dialed.error())).AtWarning());
  ConnPtr server = std::move(*dialed);

  // Other xver values send no header; BuildFallback refuses values above 2.
  if (entry.xver == 1 || entry.xver == 2) {
    auto header = ProxyHeader(static_cast<int>(entry.xver), *conn);
    Status st = header ? Status{} : Status(Fail(std::move(header.error())));
    if (st) {
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(header->data()), header->size());
      st = co_await buf::WriteAllBytes(*server, bytes);
    }
    // On a header failure the dialed server is closed here, since no relay will own it.
    if (!st) {
      (void)server->Close();
      co_return Fail(errors::New("failed to set PROXY protocol v", entry.xver).Base(std::move(st.error())).AtWarning());
    }
  }

  RelayEnds ends;
  // The client side reads through `reader`, so bytes already buffered reach the server before any
  // new ones.
  ends.client = {std::move(reader), buf::NewWriter(conn)};
  ends.server = server;
  ends.server_reader = buf::NewReader(server);
  ends.server_writer = buf::NewWriter(server);
  ends.timeouts = plcy.Timeouts;
  co_return ends;
}

}  // namespace

asio::awaitable<Status> ServeFallback(Context ctx, std::shared_ptr<const Fallbacks> fallbacks, ConnPtr conn,
                                      std::shared_ptr<buf::BufferedReader> reader, std::string first,
                                      policy::Session plcy, Error cause) {
  auto opened = co_await Open(ctx, std::move(fallbacks), std::move(conn), std::move(reader), std::move(first), plcy,
                               std::move(cause));
  if (!opened) co_return Fail(std::move(opened.error()));
  // Only the copy's failures are the fallback's end; not finding or
  // reaching the fallback is reported as it is.
  Status st = co_await Relay(ctx, std::move(*opened));
  // Only Relay failures get the "fallback ends" wrapping.
  if (!st) co_return Fail(errors::New("fallback ends").Base(std::move(st.error())));
  co_return st;
}

}  // namespace ze::proxy
