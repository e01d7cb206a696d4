// The Trojan server side: the single first read, the hash or the fallback,
// then a TCP dispatch or a UDP session carried inside the stream.
#include <boost/asio/this_coro.hpp>

#include "common/net/system.h"
#include "common/session/session.h"
#include "common/signal/activity_timer.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"
#include "proxy/trojan/trojan.h"
#include "transport/internet/udp/dispatcher.h"

namespace ze::trojan {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;

namespace {

std::string RemoteText(net::Connection& conn) {
  // Gives "unknown" when the connection has no remote endpoint.
  if (auto ep = conn.RemoteEndpoint()) return net::DestinationFromAddr(*ep).NetAddr();
  return "unknown";
}

// Wraps a status that is already known as an awaitable, so it can fill Next::step when nothing is
// left to run.
asio::awaitable<Status> Ready(Status st) { co_return st; }

// What the UDP session shares with the reply callback.
struct UDPSession {
  std::shared_ptr<buf::Writer> writer;
  std::shared_ptr<buf::Reader> reader;
  std::shared_ptr<signal::ActivityTimer> timer;
  // Set once the session must stop. It is read by both the read loop and the reply callback.
  std::atomic<bool> ended{false};

  void End() {
    ended.store(true, std::memory_order_release);
    // The flag is set before the reader is interrupted, so a blocked read in ServeUDP wakes up and
    // then sees the loop condition is false.
    reader->Interrupt();
  }
};

// A reply goes back as one packet from where it came.
asio::awaitable<void> WriteReply(Context ctx, std::shared_ptr<UDPSession> s, internet::udp::Packet p) {
  // Replies that arrive after the session ended are dropped and their buffer is released.
  if (s->ended.load(std::memory_order_acquire)) {
    p.payload.Release();
    co_return;
  }
  // Marks the payload with the reply's source, so PacketWriter frames it with that address and
  // does not fall back to its empty default target.
  p.payload.SetUDP(p.source);
  buf::MultiBuffer mb;
  mb.push_back(std::move(p.payload));
  auto writer = s->writer;
  Status st = co_await writer->WriteMultiBuffer(std::move(mb));
  if (!st) {
    errors::LogWarningInner(ctx, st.error(), "failed to write response");
    // A failed reply write ends the whole session. A successful one counts as activity and
    // refreshes the idle timer.
    s->End();
    co_return;
  }
  s->timer->Update();
}

// Packets from the client are dispatched until the stream ends, the
// session idles out or a reply cannot be written.
asio::awaitable<Status> ServeUDP(Context ctx, ConnPtr conn, std::shared_ptr<buf::BufferedReader> stream,
                                 std::shared_ptr<routing::Dispatcher> dispatcher, policy::Session plcy, bool cone) {
  auto inbound = session::InboundFromContext(ctx);
  auto s = std::make_shared<UDPSession>();
  s->reader = std::make_shared<PacketReader>(stream);
  s->writer = std::make_shared<PacketWriter>(buf::NewWriter(conn), net::Destination{});
  auto ex = co_await asio::this_coro::executor;
  // The timer's callback holds only a weak reference, because the session owns the timer; a strong
  // reference would keep both alive forever.
  std::weak_ptr<UDPSession> weak = s;
  s->timer = signal::ActivityTimer::CancelAfterInactivity(
      ex,
      [weak] {
        if (auto session = weak.lock()) session->End();
      },
      plcy.Timeouts.ConnectionIdle);
  internet::udp::Dispatcher::Callback callback = [ctx, s](internet::udp::Packet p) {
    return WriteReply(ctx, s, std::move(p));
  };
  auto relay = std::make_unique<internet::udp::Dispatcher>(dispatcher, std::move(callback));

  std::optional<net::Destination> first_dest;
  Status result;
  // Stops when the stream ends, when End was called by the idle timer or a failed reply, or when
  // the context is cancelled.
  while (!s->ended.load(std::memory_order_acquire) && !ctx.IsCancelled()) {
    auto reader = s->reader;
    buf::ReadResult r = co_await reader->ReadMultiBuffer();
    if (!r.mb.IsEmpty()) s->timer->Update();
    for (auto& b : r.mb) {
      if (b.is_none() || b.IsEmpty()) {
        b.Release();
        continue;
      }
      // PacketReader gives each non-empty buffer its packet's destination, which is why
      // dereferencing UDP() here is expected to succeed.
      const net::Destination dest = *b.UDP();
      Context packet_ctx = proxy::WithAccepted(ctx, inbound.get(), dest);
      errors::LogInfo(ctx, "tunnelling request to ", dest.String());
      if (!first_dest) first_dest = dest;
      // Full cone: every datagram goes out through the flow of the first
      // destination, still addressed to its own.
      const net::Destination via = cone ? *first_dest : dest;
      co_await relay->Dispatch(packet_ctx, via, std::move(b));
    }
    r.mb.clear();
    if (r.err) {
      // An EOF, or an error caused by End interrupting the reader, ends the session without error;
      // any other read error is reported.
      if (!errors::IsEOF(*r.err) && !s->ended.load(std::memory_order_acquire)) {
        result = Fail(errors::New("unexpected EOF").Base(std::move(*r.err)));
      }
      break;
    }
  }
  // Marked ended here too, so replies still in flight are dropped once the loop has stopped.
  s->ended.store(true, std::memory_order_release);
  s->timer->SetTimeout(std::chrono::nanoseconds(0));
  relay->RemoveRay();
  co_return result;
}

}  // namespace

Result<std::shared_ptr<Server>> Server::New(const Context& ctx, const pb::ServerConfig& config) {
  std::vector<proxy::FallbackEntry> entries;
  // Every fallback from the config becomes an entry, in config order.
  for (const auto& f : config.fallbacks()) {
    entries.push_back({f.name(), f.alpn(), f.path(), f.type(), f.dest(), f.xver()});
  }
  auto server = std::make_shared<Server>(std::make_shared<const proxy::Fallbacks>(entries),
                                         session::ConeFromContext(ctx));
  for (const auto& u : config.users()) {
    auto user = protocol::ToMemoryUser(u);
    if (!user) return Fail(errors::New("failed to get trojan user").Base(std::move(user.error())).AtError());
    // A user whose account converted but is not a Trojan account is refused here, before
    // Validator::Add.
    if (dynamic_cast<const Account*>(user->account.get()) == nullptr) {
      return Fail(errors::New("failed to get trojan user").Base(errors::New("not a Trojan account")).AtError());
    }
    if (auto st = server->AddUser(std::make_shared<protocol::MemoryUser>(std::move(*user))); !st) {
      return Fail(errors::New("failed to add user").Base(std::move(st.error())).AtError());
    }
  }
  // Without a core instance in the context, no policy manager is ever set, and PolicyFor falls
  // back to the default session policy.
  if (!core::FromContext(ctx)) return server;
  std::weak_ptr<Server> weak = server;
  // The callback holds only a weak reference, so a server that was dropped is not initialised
  // later.
  auto st = core::RequireFeatures(ctx, [weak](std::shared_ptr<policy::Manager> pm) {
    if (auto s = weak.lock()) s->Init(std::move(pm));
  });
  if (!st) return Fail(std::move(st.error()));
  return server;
}

std::vector<net::Network> Server::Network() const { return {net::Network::TCP, net::Network::UNIX}; }

policy::Session Server::PolicyFor(std::uint32_t level) const {
  return policy_manager_ ? policy_manager_->ForLevel(level) : policy::SessionDefault();
}

asio::awaitable<Status> Server::Process(Context ctx, net::Network network, ConnPtr conn,
                                        std::shared_ptr<routing::Dispatcher> dispatcher) {
  (void)network;
  auto next = co_await Accept(std::move(ctx), std::move(conn), std::move(dispatcher));
  if (!next) co_return Fail(std::move(next.error()));
  Status st = co_await std::move(next->step);
  // Only a failed TCP dispatch has a target name, so only that failure is reworded; the errors of
  // UDP sessions and fallbacks are returned as they are.
  if (!st && !next->dispatched_to.empty()) {
    co_return Fail(errors::New("failed to dispatch request to ", next->dispatched_to).Base(std::move(st.error())));
  }
  co_return st;
}

// The first read, the hash and the header, in a frame that ends before the
// connection settles into relaying.
asio::awaitable<Result<Server::Next>> Server::Accept(Context ctx, ConnPtr conn,
                                                    std::shared_ptr<routing::Dispatcher> dispatcher) {
  const policy::Session plcy0 = PolicyFor(0);
  // The handshake deadline comes from the level-0 policy, because the user, and so their level, is
  // not known yet.
  conn->SetReadDeadline(net::Connection::Clock::now() + plcy0.Timeouts.Handshake);
  buf::ReadResult first = co_await buf::ReadBuffer(*conn);
  if (first.mb.IsEmpty()) {
    buf::ReleaseMulti(first.mb);
    if (first.err) co_return Fail(errors::New("failed to read first request").Base(std::move(*first.err)));
    // A first read that is empty and has no error ends the connection quietly, with success.
    co_return Next{Ready(Status{}), {}};
  }
  errors::LogInfo(ctx, "firstLen = ", first.mb.Len());
  // The raw first bytes are kept as a string for the fallback. The same bytes are also pushed back
  // into the reader, so the header decoder reads them again from the start.
  std::string first_copy = first.mb.String();
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  reader->Unread(std::move(first.mb));
  // A read error that came with the first bytes is met again on the next
  // read of the connection.

  auto inbound = session::InboundFromContext(ctx);
  std::span<const std::uint8_t> first_bytes(reinterpret_cast<const std::uint8_t*>(first_copy.data()),
                                            first_copy.size());
  auto user = CheckFirstRead(first_bytes, validator_);
  if (!user) {
    Error cause = std::move(user.error());
    proxy::RecordRejected(inbound.get(), cause);
    // A connection that is not a valid request goes to the fallbacks when there are any, and is
    // refused otherwise; either way the rejection is recorded first.
    if (!fallbacks_->empty()) {
      co_return Next{proxy::ServeFallback(ctx, fallbacks_, conn, reader, std::move(first_copy), plcy0,
                                          std::move(cause)),
                     {}};
    }
    co_return Fail(errors::New("invalid protocol or invalid user").Base(std::move(cause)).AtInfo());
  }
  first_copy.clear();

  auto decoded = co_await DecodeRequestHeader(reader, std::move(*user));
  if (!decoded) {
    Error cause = std::move(decoded.error());
    proxy::RecordRejected(inbound.get(), cause);
    co_return Fail(errors::New("failed to create request from: ", RemoteText(*conn)).Base(std::move(cause)).AtInfo());
  }
  // The deadline is lifted once the header is decoded, so relaying is not cut off by the handshake
  // timeout.
  conn->SetReadDeadline(net::Connection::Clock::time_point::max());
  Request req = std::move(*decoded);

  if (!inbound) co_return Fail(errors::New("no inbound metadata"));
  inbound->name = "trojan";
  inbound->can_splice_copy = session::kSpliceNever;
  inbound->user = req.user;
  // From here on, the policy is the one for the user's own level.
  const policy::Session plcy = PolicyFor(req.user->level);

  if (req.target.network == net::Network::UDP) {
    // A UDP request keeps the same stream and carries framed packets inside it, with this server's
    // cone setting.
    co_return Next{ServeUDP(ctx, conn, reader, dispatcher, plcy, cone_), {}};
  }
  ctx = proxy::WithAccepted(ctx, inbound.get(), req.target);
  errors::LogInfo(ctx, "received request for ", req.target.String());
  buf::Link link{reader, buf::NewWriter(conn)};
  // The target text is copied before the dispatch, because it is needed in Process to word a
  // failed dispatch.
  const std::string to = req.target.String();
  co_return Next{dispatcher->DispatchLink(ctx, req.target, std::move(link)), to};
}

}  // namespace ze::trojan
