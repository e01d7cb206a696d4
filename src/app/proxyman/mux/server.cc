/*
 * Routes links for the marker destination into ServerWorkers and passes every other destination to
 * the real dispatcher. A ServerWorker reads frames from its connection. Each New frame dispatches
 * its target through the real dispatcher and becomes a Session, whose Handle coroutine copies the
 * replies back as response frames. Keep frames feed data into a session's output, and End frames
 * close a session. UDP New frames with a nonzero global ID use the process-wide ZUDP table
 * instead: a record holds the dispatched upstream, so a later session with the same ID can take it
 * over, even on another mux connection. Records left idle past kZudpIdleExpiry are closed by the
 * periodic CleanupZudp.
 */
#include "app/proxyman/mux/server.h"

#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/context/scope.h"
#include "common/log/log.h"
#include "common/runtime/worker_pool.h"
#include "common/session/session.h"
#include "common/task/periodic.h"
#include "common/task/spawn.h"
#include "common/task/tokens.h"
#include "transport/pipe/pipe.h"

namespace ze::mux {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// How often CleanupZudp runs once the first ZUDP record exists.
constexpr auto kZudpCleanupPeriod = std::chrono::seconds(60);

// --- ZUDP: UDP upstreams kept across mux connections ------------------------------

// The reading end of one upstream, shared by the sessions that use it one
// after another. A read in flight when a session lets go is kept, and its
// packet goes to the next session.
struct ZudpUpstream {
  // One read of the upstream. result is written under the upstream's mu, and done closes after
  // that.
  struct Pending {
    std::optional<buf::ReadResult> result;
    // Every waiter sees it: a session that let go may have been woken too.
    signal::DoneEvent done;
  };
  explicit ZudpUpstream(std::shared_ptr<buf::Reader> r) : reader(std::move(r)) {}
  std::shared_ptr<buf::Reader> reader;
  std::mutex mu;
  // The read in flight, or null when none is. The session that takes a ready result clears it, so
  // the next call starts a new read.
  std::shared_ptr<Pending> pending;
};

// Does one read and keeps its result until some session takes it, whether or not the session that
// started it is still waiting.
asio::awaitable<void> ReadUpstream(std::shared_ptr<ZudpUpstream> up, std::shared_ptr<ZudpUpstream::Pending> p) {
  buf::ReadResult r = co_await up->reader->ReadMultiBuffer();
  {
    std::lock_guard lk(up->mu);
    p->result = std::move(r);
  }
  p->done.Close();
}

// One session's view of an upstream: detaching it ends the session's reads
// with end of stream and leaves the upstream open.
class ZudpSessionReader final : public buf::Reader {
 public:
  explicit ZudpSessionReader(std::shared_ptr<ZudpUpstream> up) : up_(std::move(up)) {}
  // Example: session A starts a read and then detaches, so it gets EOF while pending stays.
  // Session B, the next user, finds the same pending object, waits on it and receives the packet.
  // A result is taken only under the lock, so each packet goes to one session.
  buf::Task<buf::ReadResult> ReadMultiBuffer() override {
    auto ex = co_await asio::this_coro::executor;
    while (!detached_.IsDone()) {
      std::shared_ptr<ZudpUpstream::Pending> p;
      std::optional<buf::ReadResult> ready;
      bool start = false;
      {
        std::lock_guard lk(up_->mu);
        if (up_->pending == nullptr) {
          up_->pending = std::make_shared<ZudpUpstream::Pending>();
          start = true;
        }
        p = up_->pending;
        if (p->result) {
          ready = std::move(p->result);
          up_->pending.reset();
        }
      }
      if (ready) co_return std::move(*ready);
      // The read is spawned outside the lock, on the calling coroutine's executor.
      if (start) task::Spawn(ex, ReadUpstream(up_, p), "zudp upstream read");
      // Waking on detached_ returns EOF through the loop test and leaves the read pending for the
      // next session.
      co_await (p->done.AsyncWait(kTuple) || detached_.AsyncWait(kTuple));
    }
    co_return buf::ReadResult{{}, errors::Eof()};
  }
  // Interrupting a session's reader only detaches it, and never touches the shared upstream
  // reader.
  void Interrupt() override { Detach(); }
  void Detach() { detached_.Close(); }

 private:
  std::shared_ptr<ZudpUpstream> up_;
  signal::DoneEvent detached_;
};

// SettingUp lasts while a New frame is being handled, and a second New frame with the same ID then
// conflicts. InUse means a session holds the record. Idle means the record was released and waits
// for reuse or expiry.
enum class ZudpStatus { SettingUp = 0, InUse = 1, Idle = 2 };

struct ZudpRecord {
  GlobalID id{};
  // The fields below are guarded by the table's lock.
  ZudpStatus status = ZudpStatus::SettingUp;
  // Meaningful only while the status is Idle.
  std::chrono::steady_clock::time_point expire;
  // The session now using the record. release compares against it, to tell the current user from a
  // superseded one.
  std::shared_ptr<Session> mux;
  buf::Link upstream;
  std::shared_ptr<ZudpUpstream> reader;
};

struct ZudpTable {
  std::mutex mu;
  std::map<GlobalID, std::shared_ptr<ZudpRecord>> records;
  std::shared_ptr<task::Periodic> cleanup;
};

ZudpTable& Table() {
  // Process-wide and never destroyed: tasks of any worker may touch it
  // while the process exits.
  static ZudpTable* table = new ZudpTable;
  return *table;
}

// Called with the table's lock held.
void StartZudpCleanupLocked(ZudpTable& t) {
  // Started at most once per process, and never stopped here.
  if (t.cleanup != nullptr) return;
  t.cleanup = std::make_shared<task::Periodic>(runtime::Workers().Next().get_executor(), kZudpCleanupPeriod,
                                               []() -> Status {
                                                 CleanupZudp(std::chrono::steady_clock::now());
                                                 return {};
                                               });
  // Its first run happens at once and takes the lock: run it elsewhere.
  asio::post(runtime::Workers().Next().get_executor(), [c = t.cleanup] { (void)c->Start(); });
}

void CloseLink(const buf::Link& link) {
  link.reader->Interrupt();
  (void)link.writer->Close();
}

// A deep copy: every buffer's bytes and its UDP address are copied into fresh buffers, so the copy
// survives the original being moved into a writer.
buf::MultiBuffer CopyPacket(const buf::MultiBuffer& mb) {
  buf::MultiBuffer out;
  for (const auto& b : mb) {
    buf::Buffer c = buf::Buffer::New();
    c.Write(b.Bytes());
    if (b.UDP() != nullptr) c.SetUDP(*b.UDP());
    out.push_back(std::move(c));
  }
  return out;
}

// The context of one session of the connection.
Context SessionContextOf(const Context& base, const FrameMetadata& meta) {
  // When the frame carries inbound details, the parent inbound is copied with only source and
  // local replaced, leaving the shared parent unchanged. The access message records the target,
  // the source and the user's email when known.
  Context ctx = session::SubContextFromMuxInbound(base);
  if (meta.inbound != nullptr) {
    auto parent = session::InboundFromContext(base);
    auto copy = parent != nullptr ? std::make_shared<session::Inbound>(*parent) : std::make_shared<session::Inbound>();
    copy->source = meta.inbound->source;
    copy->local = meta.inbound->local;
    ctx = session::ContextWithInbound(ctx, std::move(copy));
  }
  auto inbound = session::InboundFromContext(ctx);
  auto msg = std::make_shared<log::AccessMessage>();
  msg->to = meta.target.String();
  msg->status = "accepted";
  if (inbound != nullptr) {
    msg->from = inbound->source.String();
    if (inbound->user != nullptr) msg->email = inbound->user->email;
  }
  return log::ContextWithAccessMessage(ctx, std::move(msg));
}

}  // namespace

// Removes only Idle records whose expiry is at or before now. Their links are closed after the
// lock is released. Returns how many were removed.
std::size_t CleanupZudp(std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<ZudpRecord>> removed;
  {
    auto& t = Table();
    std::lock_guard lk(t.mu);
    for (auto it = t.records.begin(); it != t.records.end();) {
      if (it->second->status == ZudpStatus::Idle && it->second->expire <= now) {
        removed.push_back(it->second);
        it = t.records.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& r : removed) {
    CloseLink(r->upstream);
    errors::LogDebug(Context(), "ZUDP del ", GlobalIDText(r->id));
  }
  return removed.size();
}

// --- worker ----------------------------------------------------------------------------

ServerWorker::ServerWorker(asio::any_io_executor ex, Context ctx, std::shared_ptr<routing::Dispatcher> dispatcher,
                           buf::Link link, ServerOptions options)
    : ex_(std::move(ex)),
      ctx_(std::move(ctx)),
      dispatcher_(std::move(dispatcher)),
      link_(std::move(link)),
      writer_(std::make_shared<SerialWriter>(link_.writer)),
      sessions_(std::make_shared<SessionManager>()),
      options_(options) {}

ServerWorker::~ServerWorker() = default;

// Marks the inbound object the context points to, so the carrying connection is affected too. The
// spawned Run and Monitor keep the worker alive.
std::shared_ptr<ServerWorker> ServerWorker::New(asio::any_io_executor ex, Context ctx,
                                                std::shared_ptr<routing::Dispatcher> dispatcher,
                                                buf::Link link, ServerOptions options) {
  // Frames are parsed here: the bytes under them can never be spliced.
  if (auto inbound = session::InboundFromContext(ctx)) inbound->can_splice_copy = session::kSpliceNever;
  auto w = std::make_shared<ServerWorker>(ex, std::move(ctx), std::move(dispatcher), std::move(link), options);
  task::Spawn(ex, Run(w), "mux server reader");
  task::Spawn(ex, Monitor(w), "mux server monitor");
  return w;
}

bool ServerWorker::Closed() const { return done_.IsDone(); }

std::size_t ServerWorker::ActiveConnections() const { return sessions_->Size(); }

void ServerWorker::Close() {
  if (!done_.Close()) return;
  sessions_->Close();
  (void)writer_->Close();
  link_.reader->Interrupt();
}

// Stops on context cancellation, on Close, or on the first failing frame. Each of these ends in
// Close.
asio::awaitable<void> ServerWorker::Run(std::shared_ptr<ServerWorker> self) {
  buf::BufferedReader reader(self->link_.reader);
  while (!self->ctx_.IsCancelled() && !self->done_.IsDone()) {
    auto st = co_await self->HandleFrame(reader);
    if (!st) {
      // A worker closed here ends its own reads: that is no news.
      if (!errors::IsEOF(st.error()) && !self->done_.IsDone()) {
        errors::LogInfoInner(self->ctx_, st.error(), "unexpected EOF");
      }
      break;
    }
  }
  self->Close();
}

asio::awaitable<void> ServerWorker::Monitor(std::shared_ptr<ServerWorker> self) {
  auto ex = self->ex_;
  auto period = self->options_.monitor_period;
  const bool idle = co_await WaitUntilIdle(ex, self->done_, *self->sessions_, period);
  if (idle) self->Close();
}

// The header is parsed with the connection's reverse-mux flag. Any failure returned from here ends
// Run and closes the whole connection, including a failed dispatch in HandleNew and a wrong
// network.
asio::awaitable<Status> ServerWorker::HandleFrame(buf::BufferedReader& reader) {
  FrameMetadata meta;
  auto st = co_await meta.Unmarshal(reader, session::IsReverseMuxFromContext(ctx_));
  if (!st) {
    if (errors::IsEOF(st.error())) co_return st;
    co_return Fail(errors::New("failed to read metadata").Base(std::move(st.error())));
  }
  Status result;
  switch (meta.session_status) {
    case SessionStatus::New:
      // Only UDP targets with a nonzero global ID take the ZUDP path.
      if (meta.target.network == net::Network::UDP && !IsZero(meta.global_id)) {
        result = co_await HandleNewZudp(std::move(meta), reader);
      } else {
        result = co_await HandleNew(std::move(meta), reader);
      }
      break;
    case SessionStatus::Keep:
      result = co_await HandleKeep(std::move(meta), reader);
      break;
    case SessionStatus::End:
      if (auto s = sessions_->Get(meta.session_id)) s->Close();
      if (meta.HasData()) result = co_await DiscardData(reader);
      break;
    case SessionStatus::KeepAlive:
      if (meta.HasData()) result = co_await DiscardData(reader);
      break;
    default:
      co_return Fail(errors::New("unknown status: ", static_cast<int>(meta.session_status)).AtError());
  }
  if (!result) co_return Fail(errors::New("failed to process data").Base(std::move(result.error())));
  co_return Status{};
}

// If SessionManager::Add refuses the session, it is closed so that its upstream link is released.
// Otherwise Handle starts sending its replies.
Status ServerWorker::AddSession(const std::shared_ptr<Session>& s, const Context& ctx) {
  if (!sessions_->Add(s)) {
    s->Close();
    return Fail(errors::New("failed to add new session"));
  }
  task::Spawn(ex_, Handle(shared_from_this(), s, ctx), "mux server session");
  return {};
}

// The session context never carries the reverse-mux flag, even on a reverse-mux connection.
asio::awaitable<Status> ServerWorker::HandleNew(FrameMetadata meta, buf::BufferedReader& reader) {
  // Sessions are ordinary requests, whatever the connection carrying them.
  Context base = ctx_;
  if (session::IsReverseMuxFromContext(base)) base = session::ContextWithIsReverseMux(base, false);
  Context ctx = SessionContextOf(base, meta);
  errors::LogInfo(ctx, "received request for ", meta.target);
  const net::Network allowed = session::AllowedNetworkFromContext(ctx);
  // An AllowedNetwork of Unknown accepts any target network.
  if (allowed != net::Network::Unknown && allowed != meta.target.network) {
    co_return Fail(errors::New("unexpected network ", net::NetworkName(meta.target.network)));
  }
  auto link = co_await dispatcher_->Dispatch(ctx, meta.target);
  if (!link) {
    if (meta.HasData()) (void)co_await DiscardData(reader);
    co_return Fail(errors::New("failed to dispatch request.").Base(std::move(link.error())));
  }
  const TransferType type =
      meta.target.network == net::Network::UDP ? TransferType::Packet : TransferType::Stream;
  auto s = std::make_shared<Session>(meta.session_id, type, link->reader, link->writer);
  if (auto st = AddSession(s, ctx); !st) co_return st;
  if (!meta.HasData()) co_return Status{};
  Result<buf::MultiBuffer> data;
  if (type == TransferType::Packet) {
    data = co_await ReadPacketData(reader, meta.target);
  } else {
    data = co_await ReadStreamData(reader);
  }
  if (!data) co_return Fail(std::move(data.error()));
  auto written = co_await s->output->WriteMultiBuffer(std::move(*data));
  // A failed first write closes only this session.
  if (!written) s->Close();
  co_return Status{};
}

// The packet is always read first, even on conflict, so the stream stays on a frame boundary. A
// known record that is not SettingUp is taken over: its old session is closed and the packet goes
// to the existing upstream. An unknown ID gets a fresh dispatch.
asio::awaitable<Status> ServerWorker::HandleNewZudp(FrameMetadata meta, buf::BufferedReader& reader) {
  auto data = co_await ReadPacketData(reader, meta.target);
  if (!data) co_return Fail(std::move(data.error()));
  const std::string id_text = GlobalIDText(meta.global_id);
  auto& table = Table();
  std::shared_ptr<ZudpRecord> rec;
  std::shared_ptr<Session> previous;
  bool fresh = false;
  bool conflict = false;
  {
    std::lock_guard lk(table.mu);
    auto it = table.records.find(meta.global_id);
    if (it != table.records.end()) {
      rec = it->second;
      // On a conflict the packet is dropped and no session is made, and the frame still counts as
      // handled.
      if (rec->status == ZudpStatus::SettingUp) {
        conflict = true;
      } else {
        // Setting SettingUp before the old session closes means that if its release runs, it sees
        // a status other than InUse and does not mark the record Idle.
        rec->status = ZudpStatus::SettingUp;
        previous = rec->mux;
      }
    } else {
      rec = std::make_shared<ZudpRecord>();
      rec->id = meta.global_id;
      table.records.emplace(meta.global_id, rec);
      fresh = true;
      StartZudpCleanupLocked(table);
    }
  }
  if (conflict) {
    errors::LogWarningInner(ctx_, errors::New("conflict"), "ZUDP hit ", id_text);
    co_return Status{};
  }
  if (!fresh) {
    if (previous) previous->Close();
    // Kept for a fresh dispatch should the old upstream refuse it.
    buf::MultiBuffer retry = CopyPacket(*data);
    auto st = co_await rec->upstream.writer->WriteMultiBuffer(std::move(*data));
    if (!st) {
      // If the old upstream refuses the write, it is closed and the copied packet goes through a
      // fresh dispatch.
      CloseLink(rec->upstream);
      *data = std::move(retry);
      fresh = true;
    }
    errors::LogInfo(ctx_, "ZUDP hit ", id_text);
  }
  if (fresh) {
    // The upstream outlives this connection: it must not end with it.
    Context base = SessionContextOf(ctx_.WithoutCancel(), meta);
    Context dctx = session::ContextWithTimeoutOnly(base, true);
    auto link = co_await dispatcher_->Dispatch(dctx, meta.target);
    if (!link) {
      {
        std::lock_guard lk(table.mu);
        auto it = table.records.find(meta.global_id);
        // The record is erased only if it is still this one, so a record that replaced it is left
        // alone.
        if (it != table.records.end() && it->second == rec) table.records.erase(it);
      }
      co_return Fail(errors::New("ZUDP new ", id_text)
                         .Base(errors::New("failed to dispatch request to ", meta.target).Base(std::move(link.error()))));
    }
    (void)co_await link->writer->WriteMultiBuffer(std::move(*data));
    {
      std::lock_guard lk(table.mu);
      // On a re-dispatch this replaces the old link and its shared reader, so later sessions read
      // from the new upstream.
      rec->upstream = *link;
      rec->reader = std::make_shared<ZudpUpstream>(link->reader);
    }
    errors::LogInfo(ctx_, "ZUDP new ", id_text);
  }

  std::shared_ptr<ZudpUpstream> upstream;
  std::shared_ptr<buf::Writer> upstream_writer;
  {
    std::lock_guard lk(table.mu);
    upstream = rec->reader;
    upstream_writer = rec->upstream.writer;
  }
  auto input = std::make_shared<ZudpSessionReader>(upstream);
  auto s = std::make_shared<Session>(meta.session_id, TransferType::Packet, input, upstream_writer);
  std::weak_ptr<ZudpRecord> weak = rec;
  const Session* raw = s.get();
  // raw is used only to compare identity, and is never dereferenced. The input is always detached.
  // The record becomes Idle only if this session is still its current InUse user, so a session
  // that was taken over cannot idle the newer one's record.
  s->release = [weak, input, raw, id_text] {
    input->Detach();
    auto r = weak.lock();
    if (!r) return;
    bool put = false;
    {
      std::lock_guard lk(Table().mu);
      if (r->status == ZudpStatus::InUse && r->mux.get() == raw) {
        r->status = ZudpStatus::Idle;
        r->expire = std::chrono::steady_clock::now() + kZudpIdleExpiry;
        put = true;
      }
    }
    if (put) errors::LogDebug(Context(), "ZUDP put ", id_text);
  };
  {
    std::lock_guard lk(table.mu);
    rec->mux = s;
    rec->status = ZudpStatus::InUse;
  }
  // The session runs with the connection context ctx_, not with a per-session context.
  co_return AddSession(s, ctx_);
}

asio::awaitable<Status> ServerWorker::HandleKeep(FrameMetadata meta, buf::BufferedReader& reader) {
  if (!meta.HasData()) co_return Status{};
  auto s = sessions_->Get(meta.session_id);
  // Data for an unknown session is drained, and an End frame is sent so that the client stops
  // sending to it.
  if (s == nullptr) {
    auto st = co_await DiscardData(reader);
    if (!st) co_return st;
    (void)co_await WriteEndFrame(*writer_, meta.session_id);
    co_return Status{};
  }
  Result<buf::MultiBuffer> data;
  if (s->transfer_type == TransferType::Packet) {
    data = co_await ReadPacketData(reader, meta.target);
  } else {
    data = co_await ReadStreamData(reader);
  }
  if (!data) co_return Fail(std::move(data.error()));
  // A failed downstream write closes only that session, and the connection goes on.
  auto written = co_await s->output->WriteMultiBuffer(std::move(*data));
  if (!written) {
    errors::LogInfoInner(ctx_, written.error(), "failed to write to downstream writer. closing session ", s->id);
    s->Close();
  }
  co_return Status{};
}

// EOF from the upstream is a normal end. Other errors mark the writer with SetError before the End
// frame.
asio::awaitable<void> ServerWorker::Handle(std::shared_ptr<ServerWorker> self, std::shared_ptr<Session> s,
                                           Context ctx) {
  auto writer = NewResponseWriter(s->id, self->writer_, s->transfer_type);
  auto copied = co_await buf::Copy(*s->input, *writer);
  if (!copied && !errors::IsEOF(copied.error().error)) {
    errors::LogInfoInner(ctx, copied.error().error, "session ", s->id, " ends.");
    writer->SetError();
  }
  (void)co_await writer->WriteEnd();
  s->Close();
}

// --- dispatcher ----------------------------------------------------------------------------------

Server::Server(std::shared_ptr<routing::Dispatcher> real, ServerOptions options)
    : real_(std::move(real)), options_(options) {}

// The worker reads the up pipe and writes the down pipe, and the caller gets the opposite ends.
// The worker is not kept here, because its spawned coroutines keep it alive.
asio::awaitable<Result<buf::Link>> Server::Dispatch(Context ctx, net::Destination dest) {
  if (!IsMarker(dest)) co_return co_await real_->Dispatch(ctx, dest);
  auto option = pipe::OptionsFromContext(ctx);
  auto [up_reader, up_writer] = pipe::New(option);
  auto [down_reader, down_writer] = pipe::New(option);
  auto ex = co_await asio::this_coro::executor;
  ServerWorker::New(ex, ctx, real_, buf::Link{up_reader, down_writer}, options_);
  co_return buf::Link{down_reader, up_writer};
}

// Not a coroutine: an ordinary connection awaits the real dispatcher
// directly and carries no frame of ours for as long as it lasts.
asio::awaitable<Status> Server::DispatchLink(Context ctx, net::Destination dest, buf::Link link) {
  if (!IsMarker(dest)) return real_->DispatchLink(std::move(ctx), std::move(dest), std::move(link));
  return ServeMux(std::move(ctx), std::move(link));
}

// Waits until the worker is done or the context's scope ends, then closes the worker. Close does
// nothing if the worker already closed itself. Always returns success.
asio::awaitable<Status> Server::ServeMux(Context ctx, buf::Link link) {
  auto ex = co_await asio::this_coro::executor;
  auto worker = ServerWorker::New(ex, ctx, real_, link, options_);
  auto scope = ctx.Scope();
  if (scope != nullptr) {
    co_await (worker->Done().AsyncWait(kTuple) || scope->Done().AsyncWait(kTuple));
  } else {
    co_await worker->Done().AsyncWait(kTuple);
  }
  worker->Close();
  co_return Status{};
}

std::shared_ptr<routing::Dispatcher> NewServer(std::shared_ptr<routing::Dispatcher> real, ServerOptions options) {
  return std::make_shared<Server>(std::move(real), options);
}

}  // namespace ze::mux
