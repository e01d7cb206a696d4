// The 2022 servers: single user, many users told apart by identity headers,
// and relays that pass a connection on to the server its key names.
#include <boost/asio/this_coro.hpp>

#include "common/crypto/random.h"
#include "common/net/system.h"
#include "common/session/session.h"
#include "common/text/text.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"
#include "proxy/shadowsocks_2022/ss2022.h"
#include "proxy/shadowsocks_2022/uot.h"
#include "transport/internet/udp/dispatcher.h"

namespace ze::ss2022 {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;

namespace {

// Salts are kept one to two minutes: past the ±30 s window either way.
constexpr std::chrono::seconds kSaltInterval{60};
// How long a UDP session's replay window outlives its last packet.
constexpr std::chrono::seconds kUDPSessionTimeout{500};

// Prefers the connection's own remote endpoint, then the source recorded on the inbound session,
// then the literal "unknown", so rejection messages always carry some peer text.
std::string RemoteText(net::Connection& conn, const session::Inbound* inbound) {
  if (auto ep = conn.RemoteEndpoint()) return net::DestinationFromAddr(*ep).NetAddr();
  if (inbound != nullptr && inbound->source.IsValid()) return inbound->source.NetAddr();
  return "unknown";
}

// Casts each configured enum value to a network; an empty list means both TCP and UDP, so a config
// that names no network serves both.
std::vector<net::Network> NetworksOf(const google::protobuf::RepeatedField<int>& list) {
  std::vector<net::Network> out;
  for (int n : list) out.push_back(static_cast<net::Network>(n));
  if (out.empty()) out = {net::Network::TCP, net::Network::UDP};
  return out;
}

// Builds a bare user with only email and level; a negative level is clamped to 0 before the
// unsigned cast, e.g. -3 becomes level 0 instead of wrapping to a huge value.
std::shared_ptr<protocol::MemoryUser> NamedUser(const std::string& email, std::int32_t level) {
  auto u = std::make_shared<protocol::MemoryUser>();
  u->email = email;
  u->level = static_cast<std::uint32_t>(std::max(level, 0));
  return u;
}

// After a failed header the connection is read to its end (bounded by the
// handshake deadline) before it closes, so that the client cannot tell
// from a reset how many bytes the server took.
asio::awaitable<void> Swallow(std::shared_ptr<buf::BufferedReader> reader) {
  // Reads until any error (EOF, deadline or reset), releasing every batch right away so nothing is
  // held while draining.
  for (;;) {
    buf::ReadResult r = co_await reader->ReadMultiBuffer();
    buf::ReleaseMulti(r.mb);
    if (r.err) co_return;
  }
}

}  // namespace

// Replay windows of UDP client sessions, shared by every flow of the
// inbound: a packet replayed from another address meets the same window.
struct Inbound::Sessions {
  // State of one client session: its packet-id replay window and the time it last passed a packet,
  // used to expire it.
  struct Entry {
    ReplayWindow window;
    std::chrono::steady_clock::time_point seen;
  };
  // Guards entries and last_sweep, since Accept is called from every UDP flow of the inbound.
  std::mutex mu;
  std::unordered_map<std::uint64_t, Entry> entries;
  // Starts at the clock's epoch, so the first Accept always sweeps (a no-op on the empty map) and
  // starts the sweep timer.
  std::chrono::steady_clock::time_point last_sweep{};

  // Whether the packet id is new for the session, marking it seen.
  bool Accept(std::uint64_t session, std::uint64_t packet) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu);
    // Expiry runs at most once a minute, inside the lock, not per packet; a session idle for more
    // than kUDPSessionTimeout (500 s) is dropped, and a later packet with that id starts a fresh
    // window.
    if (now - last_sweep > std::chrono::seconds(60)) {
      std::erase_if(entries, [&](const auto& e) { return now - e.second.seen > kUDPSessionTimeout; });
      last_sweep = now;
    }
    // operator[] creates an empty window for an unseen session id, so the first packet of any
    // session passes.
    Entry& e = entries[session];
    // Check comes before Add, so a rejected duplicate neither changes the window nor refreshes the
    // seen time.
    if (!e.window.Check(packet)) return false;
    e.window.Add(packet);
    e.seen = now;
    return true;
  }
};

// sessions_ is created once here, so every Process call of this inbound shares one replay table;
// salts_ is set up with the salt interval.
Inbound::Inbound(Kind kind, std::shared_ptr<UserTable> users, std::vector<net::Network> networks)
    : kind_(kind),
      users_(std::move(users)),
      networks_(std::move(networks)),
      salts_(kSaltInterval, SIZE_MAX),
      sessions_(std::make_shared<Sessions>()) {}

namespace {

// Installs the policy manager once the core provides it; with no core instance in the context
// nothing is registered and PolicyFor keeps returning default sessions. The callback holds only a
// weak pointer, so a pending requirement does not keep a discarded inbound alive.
template <class T>
Status AttachPolicy(const Context& ctx, const std::shared_ptr<T>& in) {
  if (!core::FromContext(ctx)) return {};
  std::weak_ptr<T> weak = in;
  return core::RequireFeatures(ctx, [weak](std::shared_ptr<policy::Manager> pm) {
    if (auto i = weak.lock()) i->Init(std::move(pm));
  });
}

}  // namespace

// Single-user server: the one parsed key is both the table key and the user's key, and the table
// is built with false as its third argument, unlike the multi-user and relay builders.
Result<std::shared_ptr<Inbound>> Inbound::NewSingle(const Context& ctx, const pb::ServerConfig& config) {
  auto m = MethodOf(config.method());
  if (!m) return Fail(std::move(m.error()));
  auto keys = ParseKeys(config.key(), *m);
  if (!keys) return Fail(errors::New("create service").Base(std::move(keys.error())));
  // Any key list that does not parse to exactly one key is rejected here.
  if (keys->size() != 1) return Fail(errors::New("create service").Base(errors::New("a server takes one key")));
  auto table = std::make_shared<UserTable>(*m, keys->front(), false);
  if (auto st = table->Set({UserEntry{NamedUser(config.email(), config.level()), keys->front(), {}}}); !st) {
    return Fail(std::move(st.error()));
  }
  auto in = std::make_shared<Inbound>(Kind::Single, std::move(table), NetworksOf(config.network()));
  if (auto st = AttachPolicy(ctx, in); !st) return Fail(std::move(st.error()));
  return in;
}

// Multi-user server: identity headers require an AES method, and the last configured key is handed
// to the table. Users are collected first and installed in one InstallUsers pass, so a bad key on
// any user fails construction.
Result<std::shared_ptr<Inbound>> Inbound::NewMulti(const Context& ctx, const pb::MultiUserServerConfig& config) {
  auto m = MethodOf(config.method());
  if (!m) return Fail(std::move(m.error()));
  if (!IsAES(*m)) return Fail(errors::New("create service").Base(errors::New("identity headers need an AES method")));
  if (config.key().empty()) return Fail(errors::New("missing key"));
  auto keys = ParseKeys(config.key(), *m);
  if (!keys) return Fail(errors::New("parse config").Base(std::move(keys.error())));
  auto table = std::make_shared<UserTable>(*m, keys->back(), true);
  auto in = std::make_shared<Inbound>(Kind::Multi, std::move(table), NetworksOf(config.network()));
  for (const auto& u : config.users()) {
    auto user = protocol::ToMemoryUser(u);
    if (!user) return Fail(errors::New("failed to get shadowsocks user").Base(std::move(user.error())));
    // user_list_ is only ever touched under users_mu_, even during construction.
    std::lock_guard lk(in->users_mu_);
    in->user_list_.push_back(std::make_shared<protocol::MemoryUser>(std::move(*user)));
  }
  if (auto st = in->InstallUsers(); !st) return Fail(errors::New("create service").Base(std::move(st.error())));
  if (auto st = AttachPolicy(ctx, in); !st) return Fail(std::move(st.error()));
  return in;
}

// Relay server: each destination becomes one user whose single key selects the next hop given by
// its address and port; the user table matches identity headers against these keys.
Result<std::shared_ptr<Inbound>> Inbound::NewRelay(const Context& ctx, const pb::RelayServerConfig& config) {
  auto m = MethodOf(config.method());
  if (!m) return Fail(std::move(m.error()));
  if (!IsAES(*m)) return Fail(errors::New("create service").Base(errors::New("identity headers need an AES method")));
  if (config.key().empty()) return Fail(errors::New("missing key"));
  auto keys = ParseKeys(config.key(), *m);
  if (!keys) return Fail(errors::New("parse config").Base(std::move(keys.error())));
  std::vector<UserEntry> entries;
  for (const auto& d : config.destinations()) {
    auto k = ParseKeys(d.key(), *m);
    // A key that fails to parse and one that parses to several keys both produce the same "bad
    // key" error.
    if (!k || k->size() != 1) return Fail(errors::New("failed to get shadowsocks user").Base(errors::New("bad key")));
    auto address = net::AsAddress(&d.address());
    if (!address) return Fail(std::move(address.error()));
    entries.push_back(UserEntry{NamedUser(d.email(), d.level()), k->front(),
                                net::TCPDestination(*address, net::Port(static_cast<std::uint16_t>(d.port())))});
  }
  auto table = std::make_shared<UserTable>(*m, keys->back(), true);
  if (auto st = table->Set(std::move(entries)); !st) return Fail(errors::New("create service").Base(std::move(st.error())));
  auto in = std::make_shared<Inbound>(Kind::Relay, std::move(table), NetworksOf(config.network()));
  if (auto st = AttachPolicy(ctx, in); !st) return Fail(std::move(st.error()));
  return in;
}

// Until Init installs a manager, or when there is no core, the default session policy is used.
policy::Session Inbound::PolicyFor(std::uint32_t level) const {
  return policy_manager_ ? policy_manager_->ForLevel(level) : policy::SessionDefault();
}

// --- Users ------------------------------------------------------------------------

Status Inbound::InstallUsers() {
  // Rebuilds the whole table from user_list_ under the lock; a user whose account is not a
  // shadowsocks Account, or whose key does not parse to exactly one key, fails the install before
  // Set is reached.
  std::vector<UserEntry> entries;
  std::lock_guard lk(users_mu_);
  for (const auto& u : user_list_) {
    const auto* account = dynamic_cast<const Account*>(u->account.get());
    if (account == nullptr) return Fail(errors::New("failed to get shadowsocks user"));
    auto keys = ParseKeys(account->key, users_->method());
    if (!keys || keys->size() != 1) {
      return Fail(errors::New("failed to get shadowsocks user").Base(errors::New("bad key for ", u->email)));
    }
    entries.push_back(UserEntry{u, keys->front(), {}});
  }
  return users_->Set(std::move(entries));
}

// Only multi-user servers accept runtime changes. Duplicate emails are compared
// case-insensitively; empty emails skip the check, so several users without an email can coexist.
Status Inbound::AddUser(std::shared_ptr<const protocol::MemoryUser> user) {
  if (kind_ != Kind::Multi) return Fail(errors::New("not a multi-user server"));
  {
    std::lock_guard lk(users_mu_);
    if (!user->email.empty()) {
      for (const auto& u : user_list_) {
        if (text::ToLower(u->email) == text::ToLower(user->email)) {
          return Fail(errors::New("User ", user->email, " already exists."));
        }
      }
    }
    user_list_.push_back(user);
  }
  // The lock is released before InstallUsers, which takes users_mu_ itself; if the reinstall
  // fails, the user is taken back out so the list is as before.
  if (auto st = InstallUsers(); !st) {
    std::lock_guard lk(users_mu_);
    std::erase(user_list_, user);
    return st;
  }
  return {};
}

// Removes every user whose email matches case-insensitively, then rebuilds the table; no match is
// an error and the table is not rebuilt.
Status Inbound::RemoveUser(std::string_view email) {
  if (email.empty()) return Fail(errors::New("Email must not be empty."));
  {
    std::lock_guard lk(users_mu_);
    const auto before = user_list_.size();
    std::erase_if(user_list_, [&](const auto& u) { return text::ToLower(u->email) == text::ToLower(email); });
    if (user_list_.size() == before) return Fail(errors::New("User ", email, " not found."));
  }
  return InstallUsers();
}

// Returns the first case-insensitive match, or null.
std::shared_ptr<const protocol::MemoryUser> Inbound::GetUser(std::string_view email) const {
  std::lock_guard lk(users_mu_);
  for (const auto& u : user_list_) {
    if (text::ToLower(u->email) == text::ToLower(email)) return u;
  }
  return nullptr;
}

std::vector<std::shared_ptr<const protocol::MemoryUser>> Inbound::GetUsers() const {
  std::lock_guard lk(users_mu_);
  // Returns a copy of the list, so callers iterate without holding the lock.
  return user_list_;
}

std::size_t Inbound::GetUsersCount() const {
  std::lock_guard lk(users_mu_);
  return user_list_.size();
}

// --- Serving ----------------------------------------------------------------------

asio::awaitable<Status> Inbound::Process(Context ctx, net::Network network, ConnPtr conn,
                                         std::shared_ptr<routing::Dispatcher> dispatcher) {
  // Names the session and disables splice copying, since every byte on this connection passes
  // through the cipher.
  auto inbound = session::InboundFromContext(ctx);
  if (inbound) {
    inbound->name = "shadowsocks-2022";
    inbound->can_splice_copy = session::kSpliceNever;
  }
  // The dispatcher is stored in the context because Relay reads it back from there.
  ctx = session::ContextWithDispatcher(ctx, dispatcher);
  // UDP on a relay goes to ServeRelayUDP, other UDP to ServeUDP, and all TCP, relay included, to
  // ServeTCP.
  if (network == net::Network::UDP && kind_ == Kind::Relay) {
    co_return co_await ServeRelayUDP(std::move(ctx), std::move(conn), std::move(dispatcher));
  }
  if (network == net::Network::UDP) {
    co_return co_await ServeUDP(std::move(ctx), std::move(conn), std::move(dispatcher));
  }
  co_return co_await ServeTCP(std::move(ctx), std::move(conn), std::move(dispatcher));
}

namespace {

// UDP over TCP: the datagrams in the request go out through one UDP link;
// the answers come back framed with their sources.
asio::awaitable<void> WriteFrame(std::shared_ptr<buf::Writer> w, std::shared_ptr<std::atomic<bool>> ended,
                                 internet::udp::Packet p) {
  // Once a write has failed or the request loop has ended, later answers are dropped and their
  // buffers released.
  if (ended->load()) {
    p.payload.Release();
    co_return;
  }
  // Tags the payload with the answer's source so the UoT writer frames it with that address.
  p.payload.SetUDP(p.source);
  buf::MultiBuffer mb;
  mb.push_back(std::move(p.payload));
  // A failed write sets ended, which also stops ServeUoT's read loop at its next check.
  if (auto st = co_await w->WriteMultiBuffer(std::move(mb)); !st) ended->store(true);
}

}  // namespace

// Framing starts at 1; for version 2 a connect request is read first and supplies the framing and
// the target. Every datagram then goes out through one UDP dispatcher whose answers come back
// framed on response.
asio::awaitable<Status> Inbound::ServeUoT(Context ctx, std::shared_ptr<buf::Reader> body,
                                          std::shared_ptr<buf::Writer> response, std::uint32_t version,
                                          std::shared_ptr<routing::Dispatcher> dispatcher) {
  auto inbound = session::InboundFromContext(ctx);
  auto stream = std::make_shared<buf::BufferedReader>(std::move(body));
  net::Destination target;
  std::uint32_t framing = 1;
  if (version == 2) {
    auto request = co_await ReadUoTConnect(stream);
    if (!request) co_return Fail(std::move(request.error()));
    framing = request->first;
    target = request->second;
  }
  auto reader = std::make_shared<UoTReader>(stream, framing, target);
  auto writer = std::make_shared<UoTWriter>(response, std::vector<std::uint8_t>{}, framing, target);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  internet::udp::Dispatcher::Callback callback = [writer, ended](internet::udp::Packet p) {
    return WriteFrame(writer, ended, std::move(p));
  };
  auto relay = std::make_unique<internet::udp::Dispatcher>(dispatcher, std::move(callback));
  Status result;
  while (!ended->load()) {
    buf::ReadResult r = co_await reader->ReadMultiBuffer();
    for (auto& b : r.mb) {
      // Buffers with no UDP destination are skipped.
      if (b.is_none() || b.UDP() == nullptr) continue;
      const net::Destination dest = *b.UDP();
      Context packet_ctx = proxy::WithAccepted(ctx, inbound.get(), dest);
      errors::LogInfo(packet_ctx, "tunnelling request to ", dest.String());
      co_await relay->Dispatch(packet_ctx, dest, std::move(b));
    }
    // The buffers were moved into the dispatcher; clearing drops the moved-from shells.
    r.mb.clear();
    // EOF is a normal end and yields success; any other read error is returned after cleanup.
    if (r.err) {
      if (!errors::IsEOF(*r.err)) result = Fail(std::move(*r.err));
      break;
    }
  }
  // Cleanup order: mark ended so late answers are discarded, detach the dispatcher's ray, then
  // close the response writer.
  ended->store(true);
  relay->RemoveRay();
  (void)response->Close();
  co_return result;
}

asio::awaitable<Status> Inbound::ServeTCP(Context ctx, ConnPtr conn, std::shared_ptr<routing::Dispatcher> dispatcher) {
  auto inbound = session::InboundFromContext(ctx);
  // The handshake deadline uses level-0 policy because no user is known before the header is
  // opened.
  const policy::Session plcy0 = PolicyFor(0);
  conn->SetReadDeadline(net::Connection::Clock::now() + plcy0.Timeouts.Handshake);
  // The salt, any identity header and the fixed header must come in the
  // connection's first read.
  buf::ReadResult first = co_await buf::ReadBuffer(*conn);
  // Flattens the first read into one byte vector; the buffers are released right after copying.
  std::vector<std::uint8_t> head;
  for (auto& b : first.mb) {
    if (b.is_none()) continue;
    auto bytes = b.Bytes();
    head.insert(head.end(), bytes.begin(), bytes.end());
  }
  buf::ReleaseMulti(first.mb);
  // A connection that sends nothing ends quietly on EOF; other read errors are reported.
  if (head.empty()) {
    if (first.err && !errors::IsEOF(*first.err)) co_return Fail(errors::New("failed to read first request").Base(std::move(*first.err)));
    co_return Status{};
  }
  // All later reads go through one buffered reader over the connection, shared by Swallow, the
  // request parser and the relay.
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));

  // A relay only consumes the identity header to pick the next hop; it does not open the request
  // itself.
  if (kind_ == Kind::Relay) {
    auto relay = ReadRelayHeader(*users_, head);
    if (!relay) {
      Error cause = std::move(relay.error());
      // The rejection is recorded and the connection drained before the error is returned.
      proxy::RecordRejected(inbound.get(), cause);
      co_await Swallow(reader);
      co_return Fail(errors::New("failed to create request from: ", RemoteText(*conn, inbound.get())).Base(std::move(cause)).AtWarning());
    }
    // The header was accepted, so the handshake deadline is lifted for the relayed stream.
    conn->SetReadDeadline(net::Connection::Clock::time_point::max());
    co_return co_await Relay(std::move(ctx), std::move(conn), std::move(relay->first), std::move(relay->second),
                             std::move(reader));
  }

  // ReadRequest gets the salt store for replay checks and the already-read head; the coroutine is
  // created first and awaited on the next line.
  auto reading = ReadRequest(users_.get(), &salts_, std::move(head), reader, clock_);
  auto read = co_await std::move(reading);
  if (!read) {
    Error cause = std::move(read.error());
    proxy::RecordRejected(inbound.get(), cause);
    co_await Swallow(reader);
    co_return Fail(errors::New("failed to create request from: ", RemoteText(*conn, inbound.get())).Base(std::move(cause)).AtWarning());
  }
  conn->SetReadDeadline(net::Connection::Clock::time_point::max());
  ServerRequest request = std::move(*read);
  // Records the user matched by the header on the inbound session.
  if (inbound) inbound->user = request.entry.user;
  ctx = proxy::WithAccepted(ctx, inbound.get(), request.target);
  errors::LogInfo(ctx, "tunnelling request to ", request.target.String());
  // The response is sealed with the matched user's key and bound to the request's salt.
  auto response = std::make_shared<ResponseWriter>(users_->method(), request.entry.key, request.request_salt,
                                                   buf::NewWriter(conn), clock_);
  // A non-zero UoT version derived from the target switches to UDP over TCP; zero means a plain
  // TCP target.
  if (const std::uint32_t version = UoTVersionOf(request.target); version != 0) {
    co_return co_await ServeUoT(std::move(ctx), std::move(request.body), std::move(response), version,
                                std::move(dispatcher));
  }
  buf::Link link{std::move(request.body), std::move(response)};
  Status st = co_await dispatcher->DispatchLink(ctx, request.target, std::move(link));
  // EOF from the link counts as a normal close.
  if (!st && !errors::IsEOF(st.error())) co_return Fail(errors::New("connection ends").Base(std::move(st.error())));
  co_return Status{};
}

asio::awaitable<Status> Inbound::Relay(Context ctx, ConnPtr conn, UserEntry entry, std::vector<std::uint8_t> head,
                                       std::shared_ptr<buf::BufferedReader> reader) {
  auto inbound = session::InboundFromContext(ctx);
  if (inbound) inbound->user = entry.user;
  // The session is accepted with the hop's destination rather than any target inside the request.
  ctx = proxy::WithAccepted(ctx, inbound.get(), entry.relay_to);
  errors::LogInfo(ctx, "tunnelling request to ", entry.relay_to.String());
  // The next hop gets the salt and everything after the consumed identity
  // header, untouched.
  reader->Unread(buf::FromBytesCopy(head));
  // Reads back the dispatcher that Process stored in the context.
  auto dispatcher = session::DispatcherFromContext(ctx);
  buf::Link link{reader, buf::NewWriter(conn)};
  Status st = co_await dispatcher->DispatchLink(ctx, entry.relay_to, std::move(link));
  if (!st) co_return Fail(errors::New("connection ends").Base(std::move(st.error())));
  co_return Status{};
}

namespace {

// One client session seen in one flow: its server session and its link.
struct FlowSession {
  // Random id this server uses toward the client, drawn to differ from the client's id.
  std::uint64_t server_session_id = 0;
  // fetch_add gives each answer written by WriteBack a distinct packet id, starting at 0.
  std::atomic<std::uint64_t> next_packet{0};
  UserEntry entry;
  // One dispatcher per client session; its ray is removed when ServeUDP ends.
  std::unique_ptr<internet::udp::Dispatcher> relay;
};

asio::awaitable<void> WriteBack(Context ctx, ConnPtr conn, Method m, std::shared_ptr<FlowSession> s,
                                std::uint64_t client_session, internet::udp::Packet p) {
  // A null session means the FlowSession is gone (its weak pointer expired), so the answer is
  // dropped.
  if (!s) {
    p.payload.Release();
    co_return;
  }
  UDPHeader h;
  h.session_id = s->server_session_id;
  h.packet_id = s->next_packet.fetch_add(1);
  // The header echoes the client's session id so the client can match the answer to its session.
  h.timestamp = SystemUnixTime();
  h.client_session_id = client_session;
  h.address = p.source;
  auto bytes = p.payload.Bytes();
  h.payload.assign(bytes.begin(), bytes.end());
  p.payload.Release();
  // Sealed with the key of the user that opened the session, so each client gets answers under its
  // own key.
  auto encoded = EncodeServerPacket(m, s->entry.key, h);
  if (!encoded) {
    errors::LogWarningInner(ctx, encoded.error(), "failed to encode UDP packet");
    co_return;
  }
  const std::span<const std::uint8_t> out(*encoded);
  auto st = co_await buf::WriteAllBytes(*conn, out);
  if (!st) errors::LogInfoInner(ctx, st.error(), "failed to write UDP response");
}

// Draws random 64-bit values until one differs from not_this, so the server session id never
// equals the client's.
std::uint64_t RandomId(std::uint64_t not_this) {
  for (;;) {
    std::uint8_t b[8];
    crypto::RandomBytes(b);
    std::uint64_t v = 0;
    std::memcpy(&v, b, 8);
    if (v != not_this) return v;
  }
}

}  // namespace

namespace {

// The next hop's answers go back to the client untouched: they are sealed
// for the user, whom only the server knows.
asio::awaitable<void> PassBack(Context ctx, ConnPtr conn, internet::udp::Packet p) {
  auto bytes = p.payload.Bytes();
  // Each answer is written whole in one WriteAllBytes call, then its buffer is released.
  auto st = co_await buf::WriteAllBytes(*conn, bytes);
  p.payload.Release();
  if (!st) errors::LogInfoInner(ctx, st.error(), "failed to write UDP response");
}

}  // namespace

// Every packet of one client address goes to the hop its identity header
// names, over one link: the answers of every hop come back to that address.
asio::awaitable<Status> Inbound::ServeRelayUDP(Context ctx, ConnPtr conn,
                                               std::shared_ptr<routing::Dispatcher> dispatcher) {
  // source is used only to log dropped packets.
  auto inbound = session::InboundFromContext(ctx);
  net::Destination source;
  if (inbound) source = inbound->source;
  internet::udp::Dispatcher::Callback callback = [ctx, conn](internet::udp::Packet p) {
    return PassBack(ctx, conn, std::move(p));
  };
  auto relay = std::make_unique<internet::udp::Dispatcher>(dispatcher, std::move(callback));
  auto reader = buf::NewReader(conn);
  Status result;
  for (;;) {
    buf::ReadResult r = co_await reader->ReadMultiBuffer();
    for (auto& b : r.mb) {
      if (b.is_none()) continue;
      // The rewrite finds the user by identity header and returns the entry plus its own byte
      // vector, so the input buffer can be released at once.
      auto next = RewriteRelayPacket(*users_, b.Bytes());
      b.Release();
      if (!next) {
        // Invalid packets are logged and recorded only when the source is known; they are skipped
        // either way.
        if (source.IsValid()) {
          errors::LogInfoInner(ctx, next.error(), "dropping invalid UDP packet from: ", source.String());
          proxy::RecordRejected(inbound.get(), next.error());
        }
        continue;
      }
      const UserEntry& entry = next->first;
      // The hop's configured TCP destination is reused as a UDP destination with the same address
      // and port.
      const net::Destination to = net::UDPDestination(entry.relay_to.address, entry.relay_to.port);
      if (inbound) inbound->user = entry.user;
      Context packet_ctx = proxy::WithAccepted(ctx, inbound.get(), to);
      errors::LogInfo(packet_ctx, "tunnelling request to ", to.String());
      const std::vector<std::uint8_t>& bytes = next->second;
      // Copies the rewritten bytes into a buffer of exactly their size and tags it with the hop's
      // destination.
      buf::Buffer payload = buf::Buffer::NewWithSize(static_cast<std::int32_t>(bytes.size()));
      std::memcpy(payload.Extend(static_cast<std::int32_t>(bytes.size())).data(), bytes.data(), bytes.size());
      payload.SetUDP(to);
      co_await relay->Dispatch(packet_ctx, to, std::move(payload));
    }
    r.mb.clear();
    if (r.err) {
      if (!errors::IsEOF(*r.err)) result = Fail(std::move(*r.err));
      break;
    }
  }
  relay->RemoveRay();
  co_return result;
}

// flows holds one FlowSession per client session id seen on this connection, while replay windows
// live in the inbound-wide sessions_. Each new client session gets its own server session id and
// dispatcher, so answers to different sessions are numbered separately.
asio::awaitable<Status> Inbound::ServeUDP(Context ctx, ConnPtr conn, std::shared_ptr<routing::Dispatcher> dispatcher) {
  auto inbound = session::InboundFromContext(ctx);
  net::Destination source;
  if (inbound) source = inbound->source;
  const Method m = users_->method();
  std::unordered_map<std::uint64_t, std::shared_ptr<FlowSession>> flows;
  auto reader = buf::NewReader(conn);
  Status result;
  for (;;) {
    buf::ReadResult r = co_await reader->ReadMultiBuffer();
    for (auto& b : r.mb) {
      if (b.is_none()) continue;
      // Decoding finds the user and checks the packet time against clock_.
      auto decoded = DecodeClientPacket(*users_, b.Bytes(), clock_);
      b.Release();
      if (!decoded) {
        if (source.IsValid()) {
          errors::LogInfoInner(ctx, decoded.error(), "dropping invalid UDP packet from: ", source.String());
          proxy::RecordRejected(inbound.get(), decoded.error());
        }
        continue;
      }
      UDPHeader& h = decoded->header;
      // The replay check runs before any flow state is made, so a replayed first packet opens no
      // session.
      if (!sessions_->Accept(h.session_id, h.packet_id)) {
        errors::LogInfo(ctx, "dropping replayed UDP packet from: ", source.String());
        continue;
      }
      // operator[] inserts an empty pointer for a new session id, filled in just below.
      std::shared_ptr<FlowSession>& s = flows[h.session_id];
      if (!s) {
        s = std::make_shared<FlowSession>();
        s->server_session_id = RandomId(h.session_id);
        // The user is fixed by the session's first accepted packet; later packets of the session
        // are attributed to that entry's user.
        s->entry = decoded->entry;
        const std::uint64_t client_session = h.session_id;
        // The callback goes to a dispatcher that the FlowSession owns, so it holds only a weak
        // pointer; a strong one would keep the session alive through its own dispatcher.
        std::weak_ptr<FlowSession> weak = s;
        internet::udp::Dispatcher::Callback callback = [ctx, conn, m, weak, client_session](internet::udp::Packet p) {
          return WriteBack(ctx, conn, m, weak.lock(), client_session, std::move(p));
        };
        s->relay = std::make_unique<internet::udp::Dispatcher>(dispatcher, std::move(callback));
      }
      if (inbound) inbound->user = s->entry.user;
      Context packet_ctx = proxy::WithAccepted(ctx, inbound.get(), h.address);
      errors::LogInfo(packet_ctx, "tunnelling request to ", h.address.String());
      buf::Buffer payload = buf::Buffer::NewWithSize(static_cast<std::int32_t>(h.payload.size()));
      // An empty payload skips the copy but is still dispatched.
      if (!h.payload.empty()) {
        std::memcpy(payload.Extend(static_cast<std::int32_t>(h.payload.size())).data(), h.payload.data(),
                    h.payload.size());
      }
      payload.SetUDP(h.address);
      auto* relay = s->relay.get();
      co_await relay->Dispatch(packet_ctx, h.address, std::move(payload));
    }
    r.mb.clear();
    if (r.err) {
      if (!errors::IsEOF(*r.err)) result = Fail(std::move(*r.err));
      break;
    }
  }
  // Each session's ray is removed; flows then drops the FlowSessions, after which WriteBack sees a
  // null session.
  for (auto& [id, s] : flows) s->relay->RemoveRay();
  co_return result;
}

}  // namespace ze::ss2022
