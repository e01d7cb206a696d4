/*
 * Sends proxied streams as numbered sessions over shared mux connections. ClientManager::Dispatch
 * asks a WorkerPicker for a ClientWorker and hands it the stream's link, retrying when the worker
 * refuses. ClientWorker::Dispatch allocates a session and spawns FetchInput, which turns the
 * stream's data into frames on the worker's SerialWriter. Each worker also runs FetchOutput, which
 * routes reply frames to session outputs, and Monitor, which closes an idle worker.
 * DialingWorkerFactory links each new worker through two pipes to a run of the outbound protocol
 * toward the marker destination, and ties the run and the worker so that either one ending ends
 * the other.
 */
#include "app/proxyman/mux/client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/context/scope.h"
#include "common/runtime/worker_pool.h"
#include "common/session/session.h"
#include "common/task/periodic.h"
#include "common/task/spawn.h"
#include "common/task/tokens.h"
#include "common/zudp/zudp.h"
#include "core/instance.h"
#include "proxy/proxy.h"
#include "transport/pipe/pipe.h"

namespace ze::mux {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// How many workers ClientManager::Dispatch tries before it gives up. A picked worker can still
// refuse, because it may fill or close between the pick and its own Dispatch.
constexpr int kDispatchAttempts = 16;
// Byte limit of each of the two pipes that join a worker to its connection run.
constexpr std::int32_t kConnectionPipeSize = 64 * 1024;
// How often IncrementalWorkerPicker::Cleanup runs to forget closed workers.
constexpr auto kPickerCleanupPeriod = std::chrono::seconds(30);

// The target is the last hop of the outbound chain. An empty chain or a null last entry yields a
// default-constructed destination.
net::Destination TargetOf(const Context& ctx) {
  auto outbounds = session::OutboundsFromContext(ctx);
  if (outbounds.empty() || outbounds.back() == nullptr) return {};
  return outbounds.back()->target;
}

// Runs the outbound protocol over the frame and reply pipes. When the run ends for any reason,
// closing the reply writer makes the worker's FetchOutput see the end, and the worker is closed
// too. Benign ends are not logged.
asio::awaitable<void> RunConnection(std::shared_ptr<proxy::Outbound> proxy, Context ctx, buf::Link link,
                                    std::shared_ptr<internet::Dialer> dialer, std::shared_ptr<ClientWorker> worker) {
  auto st = co_await proxy->Process(ctx, link, dialer);
  if (!st && !errors::IsBenignEnd(st.error())) errors::LogInfoInner(ctx, st.error(), "failed to handler mux client connection");
  (void)link.writer->Close();
  worker->Close();
}

// Ends the connection's run once its worker is closed, however that came.
asio::awaitable<void> CancelWithWorker(std::shared_ptr<ClientWorker> worker, std::shared_ptr<CancelScope> scope) {
  // Fires on every path to ClientWorker::Close. Cancelling the run's scope stops proxy->Process if
  // it is still going.
  co_await worker->Done().AsyncWait(kTuple);
  scope->Cancel();
}

}  // namespace

// --- worker ---------------------------------------------------------------------------

ClientWorker::ClientWorker(asio::any_io_executor ex, buf::Link link, ClientStrategy strategy,
                           ClientWorkerOptions options)
    : ex_(std::move(ex)),
      link_(std::move(link)),
      writer_(std::make_shared<SerialWriter>(link_.writer)),
      sessions_(std::make_shared<SessionManager>()),
      strategy_(strategy),
      options_(options) {}

ClientWorker::~ClientWorker() = default;

std::shared_ptr<ClientWorker> ClientWorker::New(asio::any_io_executor ex, buf::Link link,
                                                ClientStrategy strategy, ClientWorkerOptions options) {
  // FetchOutput and Monitor each hold a shared_ptr, so the worker stays alive until both have
  // ended, even if the caller drops it.
  auto w = std::make_shared<ClientWorker>(ex, std::move(link), strategy, options);
  task::Spawn(ex, FetchOutput(w), "mux client reader");
  task::Spawn(ex, Monitor(w), "mux client monitor");
  return w;
}

// A worker also counts as closed once its SessionManager has closed.
bool ClientWorker::Closed() const { return done_.IsDone() || sessions_->Closed(); }

std::size_t ClientWorker::ActiveConnections() const { return sessions_->Size(); }

// A limit of zero means no limit. max_connection is checked against Count() and max_concurrency
// against Size(), the live number that ActiveConnections reports. A closed worker always counts as
// full, so pickers skip it.
bool ClientWorker::IsFull() const {
  if (Closed()) return true;
  if (strategy_.max_connection > 0 && sessions_->Count() >= strategy_.max_connection) return true;
  if (strategy_.max_concurrency > 0 && sessions_->Size() >= strategy_.max_concurrency) return true;
  return false;
}

// done_.Close() is true only for the first caller, so the teardown runs once. Interrupting the
// reply reader ends FetchOutput's blocked read, and that read then ends quietly because done_ is
// set.
void ClientWorker::Close() {
  if (!done_.Close()) return;
  sessions_->Close();
  (void)writer_->Close();
  link_.reader->Interrupt();
}

// Returns false so that ClientManager tries another worker. A UDP target becomes a Packet session
// and anything else becomes a Stream session.
asio::awaitable<bool> ClientWorker::Dispatch(Context ctx, buf::Link link) {
  if (IsFull()) co_return false;
  const TransferType type = TargetOf(ctx).network == net::Network::UDP ? TransferType::Packet : TransferType::Stream;
  auto s = sessions_->Allocate(strategy_, type, link.reader, link.writer);
  if (s == nullptr) co_return false;
  auto ex = co_await asio::this_coro::executor;
  // The spawned FetchInput holds the worker and the session, so the session outlives this call.
  task::Spawn(ex, FetchInput(shared_from_this(), s, ctx), "mux client session");
  // A pipe's other side keeps its own life; any other reader belongs to
  // the caller, who must not let go of it before the session ends.
  if (std::dynamic_pointer_cast<pipe::Reader>(link.reader) != nullptr) co_return true;
  // With no scope in the context, this waits only for the session itself to end.
  auto scope = ctx.Scope();
  if (scope != nullptr) {
    co_await (s->done.AsyncWait(kTuple) || scope->Done().AsyncWait(kTuple));
  } else {
    co_await s->done.AsyncWait(kTuple);
  }
  co_return true;
}

// Inbound details go into the frames only on a reverse-mux context. Any failure marks the writer
// with SetError before WriteEnd, so the server sees an erroneous end.
asio::awaitable<void> ClientWorker::FetchInput(std::shared_ptr<ClientWorker> self, std::shared_ptr<Session> s,
                                               Context ctx) {
  const net::Destination dest = TargetOf(ctx);
  const GlobalID global_id = zudp::GetGlobalID(ctx);
  std::shared_ptr<const session::Inbound> inbound;
  if (session::IsReverseMuxFromContext(ctx)) inbound = session::InboundFromContext(ctx);
  auto writer = NewWriter(s->id, dest, self->writer_, s->transfer_type, global_id, inbound);
  errors::LogInfo(ctx, "dispatching request to ", dest);

  // The first read needs a deadline. A reader without one is wrapped.
  auto reader = std::dynamic_pointer_cast<buf::TimeoutReader>(s->input);
  if (reader == nullptr) reader = std::make_shared<buf::TimeoutWrapperReader>(s->input);
  // The first data rides in the New frame when it comes soon; otherwise the
  // New frame goes alone so that the server can start connecting.
  buf::ReadResult first = co_await reader->ReadMultiBufferTimeout(self->options_.first_payload_wait);
  std::optional<Error> read_err;
  // A timeout only means that no data came in time. first.mb is then written alone as the opening
  // frame, and the rest is copied. Other errors are kept, and a plain EOF ends the session after
  // the first write without an error.
  if (first.err && !errors::Is(*first.err, errors::io_errc::timeout)) read_err = std::move(first.err);
  auto st = co_await writer->WriteMultiBuffer(std::move(first.mb));
  if (!st) {
    errors::LogInfoInner(ctx, st.error(), "failed to write first payload");
    writer->SetError();
  } else if (read_err) {
    if (!errors::IsEOF(*read_err)) {
      errors::LogInfoInner(ctx, *read_err, "failed to fetch all input");
      writer->SetError();
    }
  } else {
    auto copied = co_await buf::Copy(*reader, *writer);
    if (!copied) {
      errors::LogInfoInner(ctx, copied.error().error, "failed to fetch all input");
      writer->SetError();
    }
  }
  (void)co_await writer->WriteEnd();
  s->Close();
}

// Any failure of HandleFrame ends the loop, whether from EOF, an interrupt, a bad frame or an
// unknown status. The whole worker then closes.
asio::awaitable<void> ClientWorker::FetchOutput(std::shared_ptr<ClientWorker> self) {
  buf::BufferedReader reader(self->link_.reader);
  while (true) {
    auto st = co_await self->HandleFrame(reader);
    if (!st) break;
  }
  self->Close();
}

// log_ctx is an empty context because frames are not tied to one stream. Any data a frame carries
// is always read or discarded, so the reader stays on a frame boundary.
asio::awaitable<Status> ClientWorker::HandleFrame(buf::BufferedReader& reader) {
  const Context log_ctx;
  FrameMetadata meta;
  auto st = co_await meta.Unmarshal(reader, false);
  if (!st) {
    // EOF, and failures after Close, are normal ends and are not logged.
    if (!errors::IsEOF(st.error()) && !done_.IsDone()) {
      errors::LogInfoInner(log_ctx, st.error(), "failed to read metadata");
    }
    co_return st;
  }
  Status result;
  switch (meta.session_status) {
    case SessionStatus::New:
    case SessionStatus::KeepAlive:
      if (meta.HasData()) result = co_await DiscardData(reader);
      break;
    case SessionStatus::End:
      if (auto s = sessions_->Get(meta.session_id)) s->Close();
      if (meta.HasData()) result = co_await DiscardData(reader);
      break;
    case SessionStatus::Keep: {
      if (!meta.HasData()) break;
      auto s = sessions_->Get(meta.session_id);
      // A Keep frame for an unknown session is drained, and an End frame is sent so that the
      // server stops sending to that session.
      if (s == nullptr) {
        result = co_await DiscardData(reader);
        if (result) (void)co_await WriteEndFrame(*writer_, meta.session_id);
        break;
      }
      Result<buf::MultiBuffer> data;
      if (s->transfer_type == TransferType::Packet) {
        // Packet data is parsed with meta.target.
        data = co_await ReadPacketData(reader, meta.target);
      } else {
        data = co_await ReadStreamData(reader);
      }
      if (!data) {
        result = Fail(std::move(data.error()));
        break;
      }
      auto written = co_await s->output->WriteMultiBuffer(std::move(*data));
      // A failed downstream write closes only that session, and the frame loop goes on.
      if (!written) {
        errors::LogInfoInner(log_ctx, written.error(), "failed to write to downstream. closing session ", s->id);
        s->Close();
      }
      break;
    }
    default: {
      Error err = errors::New("unknown status: ", static_cast<int>(meta.session_status)).AtError();
      errors::LogError(log_ctx, err.Message());
      // An unknown status returns a failure, which ends FetchOutput and closes the worker.
      co_return Fail(std::move(err));
    }
  }
  if (!result) errors::LogInfoInner(log_ctx, result.error(), "failed to process data");
  co_return result;
}

asio::awaitable<void> ClientWorker::Monitor(std::shared_ptr<ClientWorker> self) {
  auto ex = self->ex_;
  auto period = self->options_.monitor_period;
  const bool idle = co_await WaitUntilIdle(ex, self->done_, *self->sessions_, period);
  // The worker is closed only when WaitUntilIdle returns true.
  if (idle) self->Close();
}

// --- picker -----------------------------------------------------------------------------

IncrementalWorkerPicker::IncrementalWorkerPicker(std::shared_ptr<WorkerFactory> factory)
    : factory_(std::move(factory)) {}

IncrementalWorkerPicker::~IncrementalWorkerPicker() {
  // The periodic task holds only a weak pointer, so closing it here stops any further Cleanup
  // calls.
  if (cleanup_) cleanup_->Close();
}

std::size_t IncrementalWorkerPicker::WorkerCount() const {
  std::lock_guard lk(mu_);
  return workers_.size();
}

// Runs under mu_. For example, with workers [A(full), B, C], B is the first worker that is not
// full. It is swapped with C to give [A, C, B], and B is returned, so the next pick tries C before
// B.
Result<std::shared_ptr<ClientWorker>> IncrementalWorkerPicker::PickAvailable(const Context& ctx,
                                                                             asio::any_io_executor ex) {
  std::shared_ptr<task::Periodic> start;
  std::shared_ptr<ClientWorker> created;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(errors::New("mux client manager is closed"));
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      if (workers_[i]->IsFull()) continue;
      // The worker just used goes last: later picks try the others first.
      if (workers_.size() > 1 && i != workers_.size() - 1) std::swap(workers_[i], workers_.back());
      return workers_.back();
    }
    // Closed workers are pruned here only when a new worker must be made, and otherwise by
    // Cleanup.
    std::erase_if(workers_, [](const auto& w) { return w->Closed(); });
    auto w = factory_->Create(ctx, ex);
    if (!w) return Fail(std::move(w.error()));
    created = *w;
    workers_.push_back(created);
    // Cleanup fails once the list is empty. The periodic is re-created whenever it is not running,
    // and a stale one is closed first.
    if (cleanup_ == nullptr || !cleanup_->running()) {
      if (cleanup_) cleanup_->Close();
      // A weak pointer, so the timer never keeps the picker alive. After the picker is gone, each
      // run fails.
      std::weak_ptr<IncrementalWorkerPicker> weak = weak_from_this();
      cleanup_ = std::make_shared<task::Periodic>(runtime::Workers().Next().get_executor(), kPickerCleanupPeriod,
                                                  [weak]() -> Status {
                                                    auto self = weak.lock();
                                                    if (!self) return Fail(errors::New("no worker"));
                                                    return self->Cleanup();
                                                  });
      start = cleanup_;
    }
  }
  // Started outside the lock: its first run is at once and takes the lock.
  if (start) (void)start->Start();
  return created;
}

// Returns failure when no worker remains.
Status IncrementalWorkerPicker::Cleanup() {
  std::lock_guard lk(mu_);
  std::erase_if(workers_, [](const auto& w) { return w->Closed(); });
  if (workers_.empty()) return Fail(errors::New("no worker"));
  return {};
}

// Workers are taken out under the lock but closed after it is released, so ClientWorker::Close
// never runs under mu_. closed_ makes later picks fail.
void IncrementalWorkerPicker::Close() {
  std::vector<std::shared_ptr<ClientWorker>> workers;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    workers.swap(workers_);
    if (cleanup_) cleanup_->Close();
  }
  for (auto& w : workers) w->Close();
}

// --- factory ------------------------------------------------------------------------------

DialingWorkerFactory::DialingWorkerFactory(std::shared_ptr<proxy::Outbound> proxy,
                                           std::weak_ptr<internet::Dialer> dialer, ClientStrategy strategy,
                                           ClientWorkerOptions options)
    : proxy_(std::move(proxy)), dialer_(std::move(dialer)), strategy_(strategy), options_(options) {}

// The worker gets the reply reader and the frame writer, and the run gets the other ends. The
// dialer is locked once here and held by the run for its whole life.
Result<std::shared_ptr<ClientWorker>> DialingWorkerFactory::Create(const Context& ctx, asio::any_io_executor ex) {
  auto dialer = dialer_.lock();
  if (dialer == nullptr) return Fail(errors::New("the outbound handler of this mux client is gone"));
  auto [frames_reader, frames_writer] = pipe::New(pipe::WithSizeLimit(kConnectionPipeSize));
  auto [replies_reader, replies_writer] = pipe::New(pipe::WithSizeLimit(kConnectionPipeSize));
  auto worker = ClientWorker::New(ex, buf::Link{replies_reader, frames_writer}, strategy_, options_);

  // The connection is no part of the stream that caused it: it starts from
  // a fresh context that keeps only the instance.
  auto outbound = std::make_shared<session::Outbound>();
  // The marker target is what the server side checks with IsMarker to start a ServerWorker.
  outbound->target = MarkerDestination();
  Context conn_ctx = session::ContextWithOutbounds(core::ToBackgroundDetachedContext(ctx), {outbound});
  // The cancel scope is fired by CancelWithWorker when the worker closes.
  auto [run_ctx, scope] = conn_ctx.WithCancel();
  task::Spawn(ex, CancelWithWorker(worker, scope), "mux client connection end");
  task::Spawn(ex, RunConnection(proxy_, run_ctx, buf::Link{frames_reader, replies_writer}, dialer, worker),
              "mux client connection");
  return worker;
}

// --- manager ----------------------------------------------------------------------------------

ClientManager::ClientManager(bool enabled, std::shared_ptr<WorkerPicker> picker)
    : enabled_(enabled), picker_(std::move(picker)) {}

// A null picker is the disabled manager. A picker error is returned at once, while a worker's
// refusal only moves on to the next attempt. New workers run on this coroutine's executor.
asio::awaitable<Status> ClientManager::Dispatch(Context ctx, buf::Link link) {
  if (picker_ == nullptr) co_return Fail(errors::New("mux is disabled"));
  if (closed_.load()) co_return Fail(errors::New("mux client manager is closed"));
  const net::Destination dest = TargetOf(ctx);
  if (dest.network != net::Network::TCP && dest.network != net::Network::UDP) {
    co_return Fail(errors::New("mux: no TCP or UDP target to send: ", dest));
  }
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < kDispatchAttempts; ++i) {
    auto picked = picker_->PickAvailable(ctx, ex);
    if (!picked) co_return Fail(std::move(picked.error()));
    std::shared_ptr<ClientWorker> worker = *picked;
    bool taken = co_await worker->Dispatch(ctx, link);
    if (taken) co_return Status{};
  }
  co_return Fail(errors::New("unable to find an available mux client").AtWarning());
}

// closed_ is set before the picker closes, so a dispatch that starts afterwards fails at once.
Status ClientManager::Close() {
  closed_.store(true);
  if (picker_) picker_->Close();
  return {};
}

std::shared_ptr<ClientManager> NewDialingClientManager(std::shared_ptr<proxy::Outbound> proxy,
                                                       std::weak_ptr<internet::Dialer> dialer,
                                                       ClientStrategy strategy, ClientWorkerOptions options) {
  auto factory = std::make_shared<DialingWorkerFactory>(std::move(proxy), std::move(dialer), strategy, options);
  return std::make_shared<ClientManager>(true, std::make_shared<IncrementalWorkerPicker>(std::move(factory)));
}

std::shared_ptr<ClientManager> NewDisabledClientManager() { return std::make_shared<ClientManager>(false, nullptr); }

}  // namespace ze::mux
