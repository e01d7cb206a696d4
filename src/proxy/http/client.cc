/*
 * Implements the HTTP CONNECT outbound. Open waits briefly for the client's first bytes and fills
 * the header templates. Through retry::Timed it then runs OpenTunnel, which reuses a cached HTTP/2
 * session or dials the upstream. Depending on the negotiated ALPN, it then opens a CONNECT stream
 * or writes an HTTP/1.1 CONNECT request and reads the answer's head. The first payload rides with
 * the HTTP/2 request or is written after the 200 answer. Bytes the upstream sent right behind its
 * head reach the relay as ahead data, and a mutex-guarded process-wide map keeps HTTP/2 sessions
 * per upstream and dialer.
 */
#include "proxy/http/client.h"

#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/read.hpp>

#include "common/buf/io.h"
#include "common/retry/retry.h"
#include "common/session/session.h"
#include "core/instance.h"
#include "proxy/http/wire.h"
#include "proxy/relay.h"
#include "transport/internet/h2/client.h"
#include "transport/internet/tls/conn.h"

namespace ze::proxy::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using ConnPtr = std::shared_ptr<net::Connection>;

namespace {

// Makes awaits return errors in a tuple instead of throwing, so each call site checks ec itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Handed to retry::Timed in Open; how the step spaces attempts is decided there.
constexpr int kTunnelAttempts = 5;
constexpr std::chrono::milliseconds kTunnelRetryStep{100};

Error TemplateError(std::string_view name, std::string_view what) {
  return errors::New("template: ", name, ": ", what);
}

// The text of one field path (".Target.Port") of the template's record.
Result<std::string> FieldText(std::string_view name, std::string_view path, const net::Destination& source,
                              const net::Destination& target) {
  // Builds the message from the template name and the full path, as in: executing "X-T" at
  // <.Target.Port>: ...
  auto fail = [&](std::string_view why) {
    return Fail(TemplateError(name, std::string("executing \"") + std::string(name) + "\" at <" + std::string(path) +
                                        ">: " + std::string(why)));
  };
  // Drops the leading dot and splits the rest. For example, ".Target.Port" gives root "Target" and
  // rest "Port", while ".Source" gives root "Source" and an empty rest.
  std::string_view rest = path.substr(1);
  std::string_view root = rest.substr(0, rest.find('.'));
  rest = root.size() < rest.size() ? rest.substr(root.size() + 1) : std::string_view();
  const net::Destination* d = nullptr;
  if (root == "Source") {
    d = &source;
  } else if (root == "Target") {
    d = &target;
  } else {
    return fail("can't evaluate field " + std::string(root));
  }
  // A bare root prints the whole destination.
  if (rest.empty()) return d->String();
  if (rest == "Address") return d->address.String();
  if (rest == "Port") return std::to_string(d->port.Value());
  if (rest == "Network") return std::string(net::NetworkName(d->network));
  // Deeper paths such as ".Target.Address.Foo" arrive here as "Address.Foo" and fail.
  return fail("can't evaluate field " + std::string(rest) + " in type net.Destination");
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Accepts the characters HTTP allows in a token, which is what header names must be.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool HasLineBreak(std::string_view s) {
  // The explicit length 3 keeps the NUL byte, which the literal alone would end at.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// What the TLS layer under the connection negotiated with the upstream
// ("" without TLS); the handshake has run by the time a dial returns.
asio::awaitable<std::string> NegotiatedProtocol(ConnPtr conn) {
  // A failed handshake is reported as no protocol, which sends the caller down the HTTP/1.1 path.
  internet::tls::Conn* secured = internet::tls::FindConn(conn.get());
  if (secured == nullptr) co_return std::string();
  Status st = co_await secured->Handshake();
  if (!st) co_return std::string();
  co_return secured->NegotiatedProtocol();
}

// The process-wide HTTP/2 upstream connections. An entry serves only the
// outbound that made it: another outbound may verify its upstream under
// other TLS settings, and must not ride a connection it did not check.
struct H2Entry {
  // A weak pointer, so the map never keeps an outbound's dialer alive; StoreH2 drops entries whose
  // dialer has expired.
  std::weak_ptr<internet::Dialer> dialer;
  std::shared_ptr<internet::h2::ClientSession> session;
};
std::mutex g_h2_mu;
std::map<std::string, H2Entry> g_h2;

// The dialer's address, after a NUL separator, joins the key, so two outbounds to the same
// upstream get separate entries.
std::string H2Key(const net::Destination& upstream, const internet::Dialer* dialer) {
  return upstream.String() + '\0' + std::to_string(reinterpret_cast<std::uintptr_t>(dialer));
}

std::shared_ptr<internet::h2::ClientSession> CachedH2(const net::Destination& upstream,
                                                      const std::shared_ptr<internet::Dialer>& dialer) {
  std::lock_guard lock(g_h2_mu);
  auto it = g_h2.find(H2Key(upstream, dialer.get()));
  // A hit also needs the stored dialer to be this very one and the session to accept another
  // request. A new dialer at a dead one's address therefore does not match.
  if (it == g_h2.end() || it->second.dialer.lock() != dialer || !it->second.session->CanTakeRequest()) return nullptr;
  return it->second.session;
}

void StoreH2(const net::Destination& upstream, const std::shared_ptr<internet::Dialer>& dialer,
             std::shared_ptr<internet::h2::ClientSession> session) {
  // Expired sessions are gathered under the lock and closed after it is released, so Close never
  // runs while g_h2_mu is held.
  std::vector<std::shared_ptr<internet::h2::ClientSession>> orphans;
  {
    std::lock_guard lock(g_h2_mu);
    // Connections of outbounds that are gone go with them.
    for (auto it = g_h2.begin(); it != g_h2.end();) {
      if (it->second.dialer.expired()) {
        orphans.push_back(std::move(it->second.session));
        it = g_h2.erase(it);
      } else {
        ++it;
      }
    }
    // Replaces any entry with the same key.
    g_h2[H2Key(upstream, dialer.get())] = H2Entry{dialer, std::move(session)};
  }
  for (auto& s : orphans) s->Close();
}

struct Tunnel {
  ConnPtr conn;
  // An HTTP/2 stream took the first payload with its request.
  bool payload_sent = false;
  // What the upstream sent right behind its 200 head: the target's first
  // bytes when it speaks first.
  std::string ahead;
};

struct TunnelParams {
  net::Destination upstream;
  std::string target;
  std::shared_ptr<const protocol::MemoryUser> user;
  std::shared_ptr<internet::Dialer> dialer;
  HeaderList headers;
  // Bounds both the HTTP/2 stream opening and the HTTP/1.1 head read.
  std::chrono::seconds handshake{0};
};

Error NonOKStatus(unsigned status, std::string_view reason) {
  return errors::New("Proxy responded with non 200 code: ", status, " ", std::string(reason));
}

// The tunnel as a stream of an HTTP/2 connection; the first payload goes
// with the request.
asio::awaitable<Result<Tunnel>> OpenH2Tunnel(std::shared_ptr<internet::h2::ClientSession> session,
                                             const TunnelParams& p, std::string payload) {
  // The HTTP/2 CONNECT names the target in :authority; the HTTP/1.1 Host and Proxy-Connection
  // lines are not sent here.
  internet::h2::HeaderList headers = {{":method", "CONNECT"}, {":authority", p.target}};
  for (auto& h : TunnelHeaders(p.user.get(), p.headers)) headers.push_back(std::move(h));
  auto handshake = p.handshake;
  auto opened = co_await session->Open(std::move(headers), std::move(payload), handshake);
  if (!opened) {
    // A failure to open closes the whole session, not only this stream.
    session->Close();
    co_return Fail(std::move(opened.error()));
  }
  if (opened->status != 200) {
    // Only this stream is refused: the connection carries other tunnels.
    const auto code = static_cast<unsigned>(opened->status);
    // The reason text comes from the status code, since HTTP/2 answers carry none.
    co_return Fail(NonOKStatus(code, bhttp::obsolete_reason(bhttp::int_to_status(code))));
  }
  Tunnel t;
  t.conn = std::move(opened->stream);
  t.payload_sent = true;
  co_return t;
}

asio::awaitable<Result<Tunnel>> SetUpHTTPTunnel(Context ctx, TunnelParams p, std::string payload) {
  // A cached session skips the dial. Its result, good or bad, is returned as is, and a failure
  // leaves the next attempt to retry::Timed.
  if (auto cached = CachedH2(p.upstream, p.dialer)) {
    auto r = co_await OpenH2Tunnel(std::move(cached), p, std::move(payload));
    co_return r;
  }
  auto dialed = co_await p.dialer->Dial(ctx, p.upstream);
  if (!dialed) co_return Fail(std::move(dialed.error()));
  ConnPtr conn = std::move(*dialed);
  const std::string alpn = co_await NegotiatedProtocol(conn);
  // The new session is stored only after its first stream opened with 200, so a failed first
  // tunnel leaves nothing cached.
  if (alpn == "h2") {
    auto session = internet::h2::StartClientSession(conn);
    if (!session) {
      (void)conn->Close();
      co_return Fail(errors::New("failed to start an HTTP/2 client connection"));
    }
    auto r = co_await OpenH2Tunnel(session, p, std::move(payload));
    if (!r) co_return r;
    StoreH2(p.upstream, p.dialer, std::move(session));
    co_return r;
  }
  // An empty ALPN, meaning no TLS or nothing negotiated, or http/1.1 continues below as HTTP/1.1.
  if (!alpn.empty() && alpn != "http/1.1") {
    (void)conn->Close();
    co_return Fail(errors::New("negotiated unsupported application layer protocol: ", alpn));
  }

  HeaderList headers = p.headers;
  // Added last, so TunnelHeaders makes it replace any configured Proxy-Connection value.
  headers.emplace_back("Proxy-Connection", "Keep-Alive");
  const std::string request = ConnectRequest(p.target, p.user.get(), headers);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  auto st = co_await buf::WriteAllBytes(*conn, bytes);
  if (!st) {
    (void)conn->Close();
    co_return Fail(std::move(st.error()));
  }

  // An upstream that never answers must not hold the session forever.
  conn->SetReadDeadline(net::Connection::Clock::now() + p.handshake);
  // The limit bounds the head plus any read-ahead bytes that arrive with it.
  beast::flat_buffer buffer(kMaxReadAhead);
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(kMaxHead);
  // A CONNECT answer has no body: what follows the head is the tunnel.
  parser.skip(true);
  // The read may run past the head; any extra bytes stay in buffer.
  auto [ec, n] = co_await bhttp::async_read_header(*conn, buffer, parser, kTuple);
  (void)n;
  // The deadline is lifted before the error check, so every path leaves the connection without a
  // read limit.
  conn->SetReadDeadline(net::Connection::Clock::time_point::max());
  if (ec) {
    (void)conn->Close();
    // A close before the head is complete is reported as Eof.
    co_return Fail(ec == bhttp::error::end_of_stream ? errors::Eof() : buf::FromAsio(ec));
  }
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    (void)conn->Close();
    co_return Fail(NonOKStatus(res.result_int(), res.reason()));
  }
  Tunnel t;
  t.conn = std::move(conn);
  // The parser consumed the head, so what remains in buffer is the target's first data.
  auto data = buffer.data();
  t.ahead.assign(static_cast<const char*>(data.data()), data.size());
  co_return t;
}

asio::awaitable<Result<Tunnel>> OpenTunnel(Context ctx, TunnelParams p, std::string payload) {
  // Passes a copy of payload, keeping this one for the write below when the tunnel did not take
  // it.
  auto opened = co_await SetUpHTTPTunnel(ctx, std::move(p), payload);
  if (!opened) co_return opened;
  if (opened->payload_sent) co_return opened;
  // Written right after the 200 head and before relaying starts.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  auto st = co_await buf::WriteAllBytes(*opened->conn, bytes);
  if (!st) {
    (void)opened->conn->Close();
    co_return Fail(std::move(st.error()));
  }
  co_return opened;
}

}  // namespace

bool Account::Equals(const protocol::Account& other) const {
  const auto* o = dynamic_cast<const Account*>(&other);
  // Accounts compare by username only; passwords are not compared.
  return o != nullptr && o->account_.username() == account_.username();
}

std::unique_ptr<google::protobuf::Message> Account::ToProto() const { return std::make_unique<pb::Account>(account_); }

void RegisterAccount() {
  protocol::MustRegisterAccount<pb::Account>([](const pb::Account& a) -> Result<std::shared_ptr<protocol::Account>> {
    return std::make_shared<Account>(a);
  });
}

// Copies text outside {{ }} as is and replaces each action with its value. "{{- " trims whitespace
// before the action and " -}}" trims after it. For example, "a {{- .Target.Port -}} b" with port
// 443 gives "a443b".
Result<std::string> EvaluateHeaderTemplate(std::string_view name, std::string_view text,
                                           const net::Destination& source, const net::Destination& target) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return Fail(TemplateError(name, "1: unclosed action"));
    std::string_view action = text.substr(open + 2, close - open - 2);
    pos = close + 2;
    if (action.size() >= 2 && action[0] == '-' && IsSpace(action[1])) {
      while (!out.empty() && IsSpace(out.back())) out.pop_back();
      action.remove_prefix(1);
    }
    bool trim_after = false;
    if (action.size() >= 2 && action.back() == '-' && IsSpace(action[action.size() - 2])) {
      trim_after = true;
      action.remove_suffix(1);
    }
    while (!action.empty() && IsSpace(action.front())) action.remove_prefix(1);
    while (!action.empty() && IsSpace(action.back())) action.remove_suffix(1);
    if (action.starts_with("/*")) {
      if (!action.ends_with("*/") || action.size() < 4) return Fail(TemplateError(name, "1: unclosed comment"));
    } else if (action.starts_with(".") && action.size() > 1) {
      auto field = FieldText(name, action, source, target);
      if (!field) return Fail(std::move(field.error()));
      out += *field;
    } else if (action.empty()) {
      return Fail(TemplateError(name, "1: missing value for command"));
    } else {
      return Fail(TemplateError(name, "1: unsupported action: " + std::string(action)));
    }
    if (trim_after) {
      while (pos < text.size() && IsSpace(text[pos])) ++pos;
    }
  }
  return out;
}

Result<HeaderList> FillRequestHeader(const Context& ctx, const std::vector<pb::Header>& headers) {
  HeaderList out;
  // With no templates, no session metadata is needed.
  if (headers.empty()) return out;
  auto inbound = session::InboundFromContext(ctx);
  auto outbounds = session::OutboundsFromContext(ctx);
  if (!inbound || outbounds.empty()) return Fail(errors::New("missing inbound or outbound metadata from context"));
  for (const auto& h : headers) {
    // Uses the inbound's source and the last outbound's target. The value is evaluated before the
    // name is checked, so a template error is reported ahead of a bad name.
    auto value = EvaluateHeaderTemplate(h.key(), h.value(), inbound->source, outbounds.back()->target);
    if (!value) return Fail(std::move(value.error()));
    if (h.key().empty() || !std::all_of(h.key().begin(), h.key().end(), IsTokenChar)) {
      return Fail(errors::New("invalid header name: ", h.key()));
    }
    // A value may not end the header line early and start another.
    if (HasLineBreak(*value)) return Fail(errors::New("invalid value for header ", h.key()));
    out.emplace_back(h.key(), std::move(*value));
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  // A name with any non-token character is returned unchanged.
  if (!std::all_of(out.begin(), out.end(), IsTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    // Uppercases the first letter and each letter after '-', and lowercases the rest. For example,
    // "x-forwarded-FOR" becomes "X-Forwarded-For".
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

HeaderList TunnelHeaders(const protocol::MemoryUser* user, const HeaderList& headers) {
  HeaderList lines;
  // A later setting of the same canonical name replaces the value in place and keeps the first
  // position. A configured Proxy-Authorization therefore overrides the account's.
  auto set = [&lines](std::string key, std::string value) {
    key = CanonicalHeaderKey(key);
    for (auto& [k, v] : lines) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    lines.emplace_back(std::move(key), std::move(value));
  };
  if (user != nullptr) {
    if (const auto* account = dynamic_cast<const Account*>(user->account.get())) {
      set("Proxy-Authorization",
          "Basic " + EncodeStdBase64(account->proto().username() + ":" + account->proto().password()));
    }
  }
  for (const auto& [k, v] : headers) set(k, v);
  return lines;
}

std::string ConnectRequest(const std::string& target, const protocol::MemoryUser* user, const HeaderList& headers) {
  const HeaderList lines = TunnelHeaders(user, headers);
  // The request line and Host both carry the target as host:port.
  std::string out = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  for (const auto& [k, v] : lines) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

Client::Client(protocol::ServerSpec server, std::vector<pb::Header> headers,
               std::shared_ptr<policy::Manager> policy_manager)
    : server_(std::move(server)), headers_(std::move(headers)), policy_manager_(std::move(policy_manager)) {}

Result<std::shared_ptr<Client>> Client::New(const Context& ctx, const pb::ClientConfig& config) {
  if (!config.has_server()) return Fail(errors::New("no target server found"));
  auto spec = protocol::NewServerSpecFromPB(config.server());
  if (!spec) return Fail(errors::New("failed to get server spec").Base(std::move(spec.error())));
  std::vector<pb::Header> headers(config.header().begin(), config.header().end());
  // Starts with the default policies, so a client made without an instance still works.
  auto client = std::make_shared<Client>(std::move(*spec), std::move(headers), policy::NewDefaultManager());
  if (!core::FromContext(ctx)) return client;
  std::weak_ptr<Client> weak = client;
  // Holds the client weakly, so the callback never keeps a discarded client alive.
  auto st = core::RequireFeatures(ctx, [weak](std::shared_ptr<policy::Manager> pm) {
    if (auto c = weak.lock()) c->policy_manager_ = std::move(pm);
  });
  if (!st) return Fail(std::move(st.error()));
  return client;
}

namespace {

// The first payload, the CONNECT exchange and its retries, in a frame that
// ends before relaying starts.
asio::awaitable<Result<proxy::RelayEnds>> Open(Context ctx, protocol::ServerSpec server,
                                               std::vector<pb::Header> header_templates,
                                               std::shared_ptr<policy::Manager> policy_manager, buf::Link link,
                                               std::shared_ptr<internet::Dialer> dialer) {
  auto taken = proxy::TakeOutbound(ctx, "http", session::kSpliceAfterFraming);
  if (!taken) co_return Fail(std::move(taken.error()));
  std::shared_ptr<session::Outbound> ob = std::move(*taken);
  const net::Destination target = ob->target;
  if (target.network == net::Network::UDP) co_return Fail(errors::New("UDP is not supported by HTTP outbound"));
  // Uses the server user's level, or 0 without one.
  const std::uint32_t level = server.user ? server.user->level : 0;
  const policy::Session plcy = policy_manager->ForLevel(level);
  // Reuses the link's reader when it already supports timed reads; otherwise it is wrapped.
  auto reader = std::dynamic_pointer_cast<buf::TimeoutReader>(link.reader);
  if (!reader) reader = std::make_shared<buf::TimeoutWrapperReader>(link.reader);

  // The client's first bytes go right behind the CONNECT request, but only
  // if they come soon: a protocol whose server speaks first sends nothing
  // until it has heard from the server.
  buf::ReadResult first = co_await reader->ReadMultiBufferTimeout(kFirstPayloadWait);
  // The payload is empty when nothing arrived in time; the read buffers are released once copied.
  std::string payload = first.mb.String();
  buf::ReleaseMulti(first.mb);

  auto headers = FillRequestHeader(ctx, header_templates);
  if (!headers) co_return Fail(errors::New("failed to fill out header").Base(std::move(headers.error())));
  TunnelParams params{server.destination, target.NetAddr(), server.user, std::move(dialer), std::move(*headers),
                      plcy.Timeouts.Handshake};

  // Captures by reference, which holds because Open's frame lasts until the Timed result is
  // awaited. Unlike the direct outbound, no give-up predicate is passed.
  retry::Attempt<Tunnel> attempt = [&ctx, &params, &payload]() { return OpenTunnel(ctx, params, payload); };
  auto opening = retry::Timed<Tunnel>(ctx, kTunnelAttempts, kTunnelRetryStep, std::move(attempt));
  auto opened = co_await std::move(opening);
  if (!opened) {
    co_return Fail(errors::New("failed to find an available destination").Base(std::move(opened.error())));
  }
  // Splicing becomes allowed only now, once the CONNECT framing is finished.
  ob->can_splice_copy = session::kSpliceNow;
  proxy::RelayEnds ends;
  // The reader that waited for the first payload: a read it gave up on may
  // still deliver.
  ends.client = {std::move(reader), std::move(link.writer)};
  ends.server = opened->conn;
  ends.server_reader = buf::NewReader(opened->conn);
  ends.server_writer = buf::NewWriter(opened->conn);
  // Upstream bytes read past the 200 head are handed to the relay as ahead data.
  if (!opened->ahead.empty()) ends.ahead = buf::FromString(opened->ahead);
  ends.timeouts = plcy.Timeouts;
  co_return ends;
}

}  // namespace

// Not a coroutine: a relaying connection keeps the relay's frame only.
asio::awaitable<Status> Client::Process(Context ctx, buf::Link link, std::shared_ptr<internet::Dialer> dialer) {
  // ctx is copied into Open before it is moved into Relay; reversing the two would hand Open a
  // moved-from context.
  auto open = Open(ctx, server_, headers_, policy_manager_, std::move(link), std::move(dialer));
  return proxy::Relay(std::move(ctx), std::move(open));
}

}  // namespace ze::proxy::http
