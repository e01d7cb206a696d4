/*
 * Builds the listening workers behind an inbound handler. TCP and Unix workers accept stream
 * connections and run the protocol on each one in its own task, while the UDP worker turns each
 * client's datagrams into a flow connection. Every new connection or flow gets a cancellable
 * context before the protocol's Process runs; it carries a fresh session ID, an inbound record,
 * one outbound (holding the original destination when known) and the sniffing settings. UDP flows
 * are keyed by source, and also by target when the session is not cone. They are fed through a
 * bounded pipe, expired by a periodic cleaner once idle, and capped per listener. Closing a worker
 * drops its listener, then closes the protocol, and gathers the failures into one error.
 */
#include "app/proxyman/inbound/worker.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/buf/io.h"
#include "common/bytespool/bytespool.h"
#include "common/context/scope.h"
#include "common/net/system.h"
#include "common/platform/process.h"
#include "common/platform/resources.h"
#include "common/runtime/worker_pool.h"
#include "common/signal/done.h"
#include "common/task/periodic.h"
#include "common/task/spawn.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"
#include "features/stats/stats.h"
#include "proxy/proxy.h"
#include "transport/internet/stat.h"
#include "transport/internet/udp/hub.h"
#include "transport/internet/udp/transparent.h"
#include "transport/pipe/pipe.h"

namespace ze::app::inbound {

namespace asio = boost::asio;

namespace {

// Set by SetUdpFlowTimesForTest and copied once in each UdpWorker::Start, so a change reaches only
// workers started after it.
std::mutex g_times_mu;
UdpFlowTimes g_times;

UdpFlowTimes FlowTimes() {
  std::lock_guard lock(g_times_mu);
  return g_times;
}

// Every flow may hold a descriptor (its outbound socket, or a connection
// for protocols that carry datagrams in a stream) for minutes after its
// client went quiet: one listener must not take more than a quarter of what
// the process may open, whatever its clients send from.
std::size_t FlowLimit() {
  constexpr std::size_t kMost = 4096;
  constexpr std::size_t kLeast = 16;
  // Worked numbers: an open-files limit of 1024 gives 256 flows; 40 gives 10, raised to 16;
  // 1,000,000 gives 250,000, cut to 4096.
  return std::clamp(platform::OpenFilesLimit() / 4, kLeast, kMost);
}

// A drop in the number of flows of at least this much gives the memory
// they held back to the system.
constexpr std::size_t kTrimAfterFlows = 256;

std::shared_ptr<session::Content> NewContent(const std::optional<session::SniffingRequest>& sniffing) {
  auto content = std::make_shared<session::Content>();
  // Without sniffing settings the content keeps its default sniffing request.
  if (sniffing) content->sniffing_request = *sniffing;
  return content;
}

// Gathers every close failure into one base error, joined with "; ". For example, failures "a" and
// "b" give the base "a; b". An empty list means success.
Status CloseAll(std::vector<Error> errs) {
  if (errs.empty()) return {};
  std::string joined;
  for (const auto& e : errs) {
    if (!joined.empty()) joined += "; ";
    joined += e.String();
  }
  return Fail(errors::New("failed to close all resources").Base(errors::New(joined)));
}

void CollectClose(std::vector<Error>& errs, Status st) {
  if (!st) errs.push_back(std::move(st.error()));
}

// A listener on either wildcard address accepts on every local address, which IsLoopback and
// GetConnection treat specially.
bool IsAnyAddress(const net::Address& a) { return a == net::AnyIP() || a == net::AnyIPv6(); }

// Runs the protocol on one accepted stream connection and closes it after.
asio::awaitable<void> ServeStream(std::shared_ptr<proxy::Inbound> proxy,
                                  std::shared_ptr<routing::Dispatcher> dispatcher, Context ctx,
                                  std::shared_ptr<CancelScope> scope, std::shared_ptr<net::Connection> conn,
                                  net::Network network) {
  auto st = co_await proxy->Process(ctx, network, conn, dispatcher);
  if (!st) errors::LogInfoInner(ctx, st.error(), "connection ends");
  // The scope is cancelled once Process returns, so work tied to this connection's context ends
  // with it.
  scope->Cancel();
  // Close failures are logged only for Unix sockets; those of TCP connections are dropped.
  if (auto closed = conn->Close(); !closed && network == net::Network::UNIX) {
    errors::LogInfoInner(ctx, closed.error(), "failed to close connection");
  }
}

// The session records every accepted stream connection carries.
Context StreamSessionContext(const WorkerSettings& s, Context ctx, std::shared_ptr<net::Connection>& conn,
                             net::Destination gateway, session::Outbounds outbounds) {
  ctx = session::ContextWithOutbounds(ctx, std::move(outbounds));
  if (s.uplink || s.downlink) {
    // conn is a reference: once it is replaced by the counting wrapper, the caller serves the
    // wrapper too, so both directions are counted for the protocol.
    conn = std::make_shared<internet::stat::CounterConnection>(conn, s.uplink, s.downlink);
  }
  auto in = std::make_shared<session::Inbound>();
  // An endpoint the connection cannot report leaves that field at its default.
  if (auto ep = conn->RemoteEndpoint()) in->source = net::DestinationFromAddr(*ep);
  if (auto ep = conn->LocalEndpoint()) in->local = net::DestinationFromAddr(*ep);
  in->gateway = std::move(gateway);
  in->tag = s.tag;
  in->conn = conn;
  ctx = session::ContextWithInbound(ctx, std::move(in));
  return session::ContextWithContent(ctx, NewContent(s.sniffing));
}

// What TCP and Unix workers share: the listener they hold and closing it
// together with the protocol.
class StreamWorker : public Worker {
 public:
  explicit StreamWorker(WorkerSettings s) : s_(std::move(s)) {}

  Status Close() override {
    std::vector<Error> errs;
    std::shared_ptr<internet::Listener> hub;
    {
      std::lock_guard lock(mu_);
      // The listener leaves the worker under the lock and is closed outside it. A second Close
      // finds none here, but it still closes the protocol again.
      hub = std::move(hub_);
    }
    if (hub) CollectClose(errs, hub->Close());
    CollectClose(errs, s_.proxy->Close());
    return CloseAll(std::move(errs));
  }

 protected:
  void Hold(std::shared_ptr<internet::Listener> hub) {
    std::lock_guard lock(mu_);
    hub_ = std::move(hub);
  }
  void Serve(Context ctx, std::shared_ptr<CancelScope> scope, std::shared_ptr<net::Connection> conn,
             net::Network network, const char* what) {
    // The task runs on the connection's own executor.
    auto ex = conn->get_executor();
    task::Spawn(ex, ServeStream(s_.proxy, s_.dispatcher, std::move(ctx), std::move(scope), std::move(conn), network),
                what);
  }

  WorkerSettings s_;

 private:
  std::mutex mu_;
  std::shared_ptr<internet::Listener> hub_;
};

// --- TCP ---------------------------------------------------------------------

class TcpWorker final : public StreamWorker, public std::enable_shared_from_this<TcpWorker> {
 public:
  explicit TcpWorker(WorkerSettings s) : StreamWorker(std::move(s)) {}

  Status Start() override {
    // The accept callback holds only a weak reference, so the listener does not keep the worker
    // alive. Connections that arrive after the worker is gone are ignored.
    std::weak_ptr<TcpWorker> weak = shared_from_this();
    auto listener = internet::ListenTCP(s_.ctx, s_.address, s_.port, s_.stream,
                                        [weak](std::shared_ptr<net::Connection> conn) {
                                          if (auto self = weak.lock()) self->OnConnection(std::move(conn));
                                        });
    if (!listener) {
      return Fail(errors::New("failed to listen TCP on ", s_.port).Base(std::move(listener.error())).AtWarning());
    }
    Hold(std::move(*listener));
    return {};
  }

  net::Network Network() const override { return net::Network::TCP; }
  net::Port Port() const override { return s_.port; }

 private:
  void OnConnection(std::shared_ptr<net::Connection> conn) {
    // Each connection gets its own cancel scope, derived from the worker's context and cancelled
    // when serving ends.
    auto [ctx, scope] = s_.ctx.WithCancel();
    ctx = session::ContextWithID(ctx, session::NewID());
    auto ob = std::make_shared<session::Outbound>();

    // The original destination is read only when the settings ask for it and the socket is in
    // TPROXY mode.
    if (s_.recv_orig_dest && s_.stream && s_.stream->sockopt() &&
        s_.stream->sockopt()->tproxy() == internet::pb::SocketConfig::TProxy) {
      // A TPROXY socket's local address is where the client was going.
      if (auto ep = conn->LocalEndpoint()) {
        net::Destination dest = net::DestinationFromAddr(*ep);
        // An invalid local endpoint leaves the target unset, so the destination is left to the
        // protocol.
        if (dest.IsValid()) {
          // A connection aimed at this listener itself is closed before any session is created;
          // serving it would only connect back here.
          if (IsLoopback(s_.address, s_.port, dest)) {
            scope->Cancel();
            (void)conn->Close();
            errors::LogError(ctx, "loopback connection detected");
            return;
          }
          ob->target = dest;
        }
      }
    }

    // The gateway is always the listener's own address and port, whatever local address accepted
    // the connection.
    ctx = StreamSessionContext(s_, ctx, conn, net::TCPDestination(s_.address, s_.port), {std::move(ob)});
    Serve(std::move(ctx), scope, std::move(conn), net::Network::TCP, "inbound TCP connection");
  }

};

// --- Unix domain sockets -------------------------------------------------------

class UnixWorker final : public StreamWorker, public std::enable_shared_from_this<UnixWorker> {
 public:
  explicit UnixWorker(WorkerSettings s) : StreamWorker(std::move(s)) {}

  Status Start() override {
    std::weak_ptr<UnixWorker> weak = shared_from_this();
    auto listener = internet::ListenUnix(s_.ctx, s_.address, s_.stream, [weak](std::shared_ptr<net::Connection> conn) {
      if (auto self = weak.lock()) self->OnConnection(std::move(conn));
    });
    if (!listener) {
      return Fail(errors::New("failed to listen Unix Domain Socket on ", s_.address)
                      .Base(std::move(listener.error()))
                      .AtWarning());
    }
    Hold(std::move(*listener));
    return {};
  }

  net::Network Network() const override { return net::Network::UNIX; }
  net::Port Port() const override { return net::Port(); }

 private:
  void OnConnection(std::shared_ptr<net::Connection> conn) {
    auto [ctx, scope] = s_.ctx.WithCancel();
    ctx = session::ContextWithID(ctx, session::NewID());
    // A Unix socket carries no original destination, so its single outbound starts empty.
    ctx = StreamSessionContext(s_, ctx, conn, net::UnixDestination(s_.address),
                               {std::make_shared<session::Outbound>()});
    Serve(std::move(ctx), scope, std::move(conn), net::Network::UNIX, "inbound Unix connection");
  }

};

// --- UDP -----------------------------------------------------------------------

struct ConnID {
  net::Destination src;
  net::Destination dest;
  // For cone sessions dest stays default, so two IDs are equal exactly when their sources are.
  bool operator==(const ConnID&) const = default;
};
struct ConnIDHash {
  // Combines both destinations' hashes, so symmetric flows from one source to different targets
  // spread over buckets.
  std::size_t operator()(const ConnID& id) const noexcept { return id.src.Hash() * 31 + id.dest.Hash(); }
};

// Wall-clock seconds: Clean compares differences of these values with idle_limit.count().
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One client's datagrams as a connection: reads drain the flow's pipe,
// writes go back to the client through the hub, or, for a transparent
// proxy, from the addresses the client was talking to.
class UdpConn final : public net::Connection,
                      public buf::Reader,
                      public internet::udp::TransparentFlow,
                      public std::enable_shared_from_this<UdpConn> {
 public:
  using Output = std::function<Result<std::size_t>(std::span<const std::uint8_t>)>;

  UdpConn(executor_type ex, net::Destination remote, net::Destination local, Output output,
          std::shared_ptr<pipe::Reader> reader, std::shared_ptr<pipe::Writer> writer,
          std::shared_ptr<stats::Counter> uplink, std::shared_ptr<stats::Counter> downlink,
          std::shared_ptr<internet::udp::ForgedSender> forged)
      : ex_(std::move(ex)),
        remote_(std::move(remote)),
        local_(std::move(local)),
        output_(std::move(output)),
        reader_(std::move(reader)),
        writer_(std::move(writer)),
        uplink_(std::move(uplink)),
        downlink_(std::move(downlink)),
        forged_(std::move(forged)) {
    // A new flow counts as active from its creation, so the cleaner cannot expire it before its
    // first read.
    Touch();
  }

  std::shared_ptr<buf::Writer> ReplyWriter(net::Destination fallback) override {
    // The writer holds a strong reference to this flow, which keeps the flow alive as long as the
    // writer lives.
    return std::make_shared<ReplyWriterImpl>(shared_from_this(), std::move(fallback));
  }

  // Datagrams from the client; the hub thread writes, the flow reads.
  buf::Task<Status> Feed(buf::MultiBuffer mb) { return writer_->WriteMultiBuffer(std::move(mb)); }
  std::shared_ptr<pipe::Writer> writer() const { return writer_; }

  // Each read refreshes the activity time and adds the bytes read to the uplink counter, zero
  // included.
  buf::Task<buf::ReadResult> ReadMultiBuffer() override {
    auto r = co_await reader_->ReadMultiBuffer();
    Touch();
    if (uplink_) uplink_->Add(static_cast<std::int64_t>(r.mb.Len()));
    co_return r;
  }

  executor_type get_executor() override { return ex_; }

  // Datagrams are read whole through ReadMultiBuffer only: a byte-wise read
  // would lose their boundaries and addresses.
  void AsyncReadSome(net::MutableBufferList, net::IoHandler handler) override {
    // The error is posted rather than delivered inline, so the handler never runs inside the
    // caller's frame.
    asio::post(ex_, [h = std::move(handler)]() mutable {
      std::move(h)(make_error_code(boost::system::errc::operation_not_supported), 0);
    });
  }

  void AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) override {
    std::vector<std::uint8_t> joined;
    std::span<const std::uint8_t> payload;
    // A single buffer is sent without copying. Several buffers are joined into one payload,
    // because each call to output_ sends one datagram.
    if (bufs.size() == 1) {
      payload = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bufs.items[0].data()), bufs.items[0].size());
    } else {
      for (const auto& b : bufs) {
        auto* p = static_cast<const std::uint8_t*>(b.data());
        joined.insert(joined.end(), p, p + b.size());
      }
      payload = joined;
    }
    boost::system::error_code ec;
    std::size_t n = 0;
    // output_ writes through the hub to the client's address. A failure reports io_error with zero
    // bytes; success counts downlink bytes and refreshes activity.
    if (auto r = output_(payload)) {
      n = *r;
      if (downlink_) downlink_->Add(static_cast<std::int64_t>(n));
      Touch();
    } else {
      ec = make_error_code(boost::system::errc::io_error);
    }
    // The completion is always posted to the flow's executor, on success and on failure.
    asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  // The cancel scope is read under the lock but cancelled outside it. Marking done_ stops
  // SendFrom, and the pipe's writing end is closed last.
  Status Close() override {
    std::shared_ptr<CancelScope> cancel;
    {
      std::lock_guard lock(mu_);
      cancel = cancel_;
    }
    if (cancel) cancel->Cancel();
    done_.Close();
    return writer_->Close();
  }

  void SetReadDeadline(Clock::time_point) override {}
  void SetWriteDeadline(Clock::time_point) override {}
  std::string_view kind() const override { return "udp-flow"; }
  bool is_datagram() const override { return true; }

  void SetCancel(std::shared_ptr<CancelScope> scope) {
    std::lock_guard lock(mu_);
    cancel_ = std::move(scope);
  }
  bool IsDone() const { return done_.IsDone(); }
  void Touch() { last_activity_.store(NowSeconds(), std::memory_order_relaxed); }
  std::int64_t LastActivity() const { return last_activity_.load(std::memory_order_relaxed); }
  const net::Destination& remote() const { return remote_; }
  const net::Destination& local() const { return local_; }

  // Set by whoever removes the flow from active_, so ServeFlow does not erase the entry a second
  // time.
  bool inactive = false;  // guarded by the worker's lock

 private:
  // Every buffer one datagram to the client, from the buffer's address. A
  // reply that cannot leave from there is lost, as the network may lose
  // it; the flow goes on.
  class ReplyWriterImpl final : public buf::Writer {
   public:
    ReplyWriterImpl(std::shared_ptr<UdpConn> conn, net::Destination fallback)
        : conn_(std::move(conn)), fallback_(std::move(fallback)) {}

    buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override {
      for (auto& b : mb) {
        if (b.IsEmpty()) continue;
        // A sniffed domain names no address to answer from: the client
        // talked to the original one.
        const net::Destination& source = b.UDP() != nullptr && b.UDP()->address.IsIP() ? *b.UDP() : fallback_;
        conn_->SendFrom(b.Bytes(), source);
      }
      co_return Status{};
    }
    // Closing the reply writer closes the flow's write side.
    Status Close() override { return conn_->CloseWrite(); }

   private:
    std::shared_ptr<UdpConn> conn_;
    net::Destination fallback_;
  };

  void SendFrom(std::span<const std::uint8_t> payload, const net::Destination& source) {
    // After Close, replies are dropped without being sent.
    if (done_.IsDone()) return;
    // The reply leaves from source and is addressed to the client; the shared sender picks the
    // socket for source.
    auto n = forged_->SendFrom(payload, source, remote_);
    if (!n) {
      errors::LogDebug(Context(), "reply to ", remote_.NetAddr(), " lost: ", n.error().String());
      return;
    }
    if (downlink_) downlink_->Add(static_cast<std::int64_t>(*n));
    Touch();
  }

  executor_type ex_;
  net::Destination remote_;
  net::Destination local_;
  Output output_;
  std::shared_ptr<pipe::Reader> reader_;
  std::shared_ptr<pipe::Writer> writer_;
  std::shared_ptr<stats::Counter> uplink_;
  std::shared_ptr<stats::Counter> downlink_;
  std::shared_ptr<internet::udp::ForgedSender> forged_;
  std::atomic<std::int64_t> last_activity_{0};
  signal::DoneEvent done_;
  std::mutex mu_;
  std::shared_ptr<CancelScope> cancel_;
};

class UdpWorker final : public Worker, public std::enable_shared_from_this<UdpWorker> {
 public:
  explicit UdpWorker(WorkerSettings s) : s_(std::move(s)) {}

  Status Start() override {
    auto hub = internet::udp::ListenUDP(s_.ctx, s_.address, s_.port, s_.stream,
                                        internet::udp::HubOptions{.capacity = 256, .recv_orig_dest = RecvOrigDest()});
    if (!hub) return Fail(std::move(hub.error()));
    // The session's cone setting decides whether flows are keyed by source alone.
    cone_ = session::ConeFromContext(s_.ctx);
    // One set of reply sockets for all flows: they are not connected, and
    // many clients answered from one address share one.
    forged_ = std::make_shared<internet::udp::ForgedSender>(
        s_.stream && s_.stream->sockopt() ? s_.stream->sockopt()->mark() : 0);
    // The packets, the flows and their cleaner all run on the worker that
    // owns the socket: a datagram never changes threads on its way in.
    ex_ = (*hub)->executor();
    times_ = FlowTimes();
    max_flows_ = FlowLimit();
    std::weak_ptr<UdpWorker> weak = shared_from_this();
    // The cleaner holds only a weak reference. Clean fails once no flows remain, and Callback
    // starts the cleaner again when a new flow appears and it is not running.
    auto cleaner = std::make_shared<task::Periodic>(ex_, times_.clean_interval, [weak]() -> Status {
      auto self = weak.lock();
      if (!self) return Fail(errors::New("worker closed"));
      return self->Clean();
    });
    {
      std::unique_lock lock(mu_);
      hub_ = *hub;
      cleaner_ = cleaner;
      // The flow table starts small and grows with the number of clients.
      active_.reserve(16);
    }
    // The packet loop keeps the worker alive until the hub's queue ends.
    task::Spawn(ex_, HandlePackets(shared_from_this(), (*hub)->Receive()), "inbound UDP packets");
    return {};
  }

  Status Close() override {
    std::vector<Error> errs;
    std::shared_ptr<internet::udp::Hub> hub;
    std::shared_ptr<task::Periodic> cleaner;
    std::vector<std::shared_ptr<UdpConn>> flows;
    {
      std::unique_lock lock(mu_);
      hub = std::move(hub_);
      cleaner = std::move(cleaner_);
      // Flows are marked inactive under the lock, so their ServeFlow tasks leave active_ alone
      // when they finish.
      for (auto& [id, conn] : active_) {
        conn->inactive = true;
        flows.push_back(conn);
      }
      active_.clear();
    }
    if (hub) CollectClose(errs, hub->Close());
    if (cleaner) cleaner->Close();
    // The reply sockets close with the listener; SendFrom on a flow closed just after returns
    // early anyway.
    if (forged_) forged_->Close();
    // Without the hub no reply can reach these clients and no datagram can
    // arrive: their flows end now rather than wait for a time-out.
    for (auto& c : flows) (void)c->Close();
    CollectClose(errs, s_.proxy->Close());
    return CloseAll(std::move(errs));
  }

  net::Network Network() const override { return net::Network::UDP; }

  // Original destinations differ from the listener's own address only under
  // TPROXY.
  bool RecvOrigDest() const {
    return s_.stream && s_.stream->sockopt() && s_.stream->sockopt()->receive_original_dest_address() &&
           s_.stream->sockopt()->tproxy() == internet::pb::SocketConfig::TProxy;
  }
  net::Port Port() const override { return s_.port; }

 private:
  static asio::awaitable<void> HandlePackets(std::shared_ptr<UdpWorker> self,
                                             std::shared_ptr<internet::udp::PacketQueue> queue) {
    for (;;) {
      auto p = co_await queue->Next();
      // An empty result from Next means the queue has ended, and the loop stops with it.
      if (!p) break;
      co_await self->Callback(std::move(*p));
    }
  }

  asio::awaitable<void> Callback(internet::udp::Packet p) {
    // dest stays empty by default: in a cone session, every target a client sends to shares one
    // flow.
    ConnID id{p.source, {}};
    if (p.target.IsValid() && IsLoopback(s_.address, s_.port, p.target)) {
      // Sent to this listener itself: forwarding it would come straight
      // back, datagram after datagram.
      errors::LogInfo(s_.ctx, "loopback datagram detected from ", p.source.NetAddr());
      co_return;
    }
    if (p.target.IsValid()) {
      // Outside cone mode each target gets its own flow, as the target becomes part of the key.
      if (!cone_) id.dest = p.target;
      // The payload is tagged with its target, so the protocol sees each datagram's destination.
      p.payload.SetUDP(p.target);
    }
    // No connection means the worker is closed or the flow limit is reached, and the datagram is
    // dropped.
    auto [conn, existing] = GetConnection(id);
    if (!conn) co_return;
    buf::MultiBuffer mb;
    mb.push_back(std::move(p.payload));
    // The pipe discards what does not fit: a slow flow loses datagrams,
    // never the reader.
    (void)co_await conn->Feed(std::move(mb));
    // On an existing flow feeding is all that is needed. On a new flow the first datagram waits in
    // the pipe while the session is set up below.
    if (existing) co_return;

    std::shared_ptr<task::Periodic> cleaner;
    {
      std::shared_lock lock(mu_);
      cleaner = cleaner_;
    }
    if (cleaner && !cleaner->running()) (void)cleaner->Start();

    auto [ctx, scope] = s_.ctx.WithCancel();
    // The scope is stored on the flow, so closing the flow cancels its session.
    conn->SetCancel(scope);
    ctx = session::ContextWithID(ctx, session::NewID());
    auto ob = std::make_shared<session::Outbound>();
    if (p.target.IsValid()) ob->target = p.target;
    ctx = session::ContextWithOutbounds(ctx, {std::move(ob)});
    auto in = std::make_shared<session::Inbound>();
    in->source = p.source;
    in->local = conn->local();
    in->gateway = net::UDPDestination(s_.address, s_.port);
    in->tag = s_.tag;
    ctx = session::ContextWithInbound(ctx, std::move(in));
    ctx = session::ContextWithContent(ctx, NewContent(s_.sniffing));
    // The flow task keeps the worker alive until the protocol finishes.
    task::Spawn(ex_, ServeFlow(shared_from_this(), std::move(ctx), std::move(conn), id), "inbound UDP flow");
  }

  static asio::awaitable<void> ServeFlow(std::shared_ptr<UdpWorker> self, Context ctx, std::shared_ptr<UdpConn> conn,
                                         ConnID id) {
    auto proxy = self->s_.proxy;
    auto dispatcher = self->s_.dispatcher;
    auto st = co_await proxy->Process(ctx, net::Network::UDP, conn, dispatcher);
    if (!st) errors::LogInfoInner(ctx, st.error(), "connection ends");
    (void)conn->Close();
    std::unique_lock lock(self->mu_);
    // A flow already taken out by Clean or Close is skipped. Otherwise only this exact connection
    // is erased: once a flow is done, GetConnection may file a newer flow under the same ID.
    if (!conn->inactive) {
      conn->inactive = true;
      auto it = self->active_.find(id);
      if (it != self->active_.end() && it->second == conn) self->active_.erase(it);
    }
    // Every flow task decrements the count once, whether the flow ended itself or was expired.
    --self->live_flows_;
    self->AfterFlowEndedLocked();
  }

  // Many flows ended since the peak: their memory goes back to the system
  // once what they left queued on this worker has run.
  void AfterFlowEndedLocked() {
    // Worked numbers: with a peak of 1000 flows, the drop to 744 gives 744 + 256 = 1000 ≤ 1000, so
    // memory is released and the peak becomes 744.
    const bool drop = live_flows_ + kTrimAfterFlows <= peak_flows_;
    // The tail of a large clean-up: the last flows of a crowd.
    const bool last = live_flows_ == 0 && peak_flows_ >= kTrimAfterFlows / 4;
    if (!drop && !last) return;
    peak_flows_ = live_flows_;
    // The release is posted, so it runs after the work already queued on this executor.
    asio::post(ex_, [] {
      bytespool::ReleaseShared();
      platform::ReleaseFreeMemory();
    });
  }

  std::pair<std::shared_ptr<UdpConn>, bool> GetConnection(const ConnID& id) {
    std::unique_lock lock(mu_);
    // After Close the hub is gone, so no new flows start.
    if (!hub_) return {nullptr, false};
    // A flow that is done but still filed is replaced by a new one under the same ID.
    if (auto it = active_.find(id); it != active_.end() && !it->second->IsDone()) {
      it->second->Touch();
      return {it->second, true};
    }
    // The limit counts filed flows only. Flows already expired whose tasks still run do not hold a
    // place.
    if (active_.size() >= max_flows_) {
      if (!flows_full_) {
        flows_full_ = true;
        errors::LogWarning(s_.ctx, "UDP flows of inbound ", s_.tag.empty() ? std::string("(untagged)") : s_.tag,
                           " on port ", s_.port.String(), " reached their limit of ", max_flows_,
                           "; datagrams from further clients are dropped until flows end");
      }
      return {nullptr, false};
    }
    // Warned once per crowding: again only after the crowd has thinned.
    if (active_.size() < max_flows_ * 3 / 4) flows_full_ = false;
    // Each flow buffers up to 16 KiB; a datagram that does not fit is discarded.
    auto [reader, writer] = pipe::New(pipe::DiscardOverflow(pipe::WithSizeLimit(16 * 1024)));
    std::weak_ptr<internet::udp::Hub> weak_hub = hub_;
    net::Destination remote = net::UDPDestination(id.src.address, id.src.port);
    // The flow holds the hub weakly. Once the hub is gone, writes fail with a closed-pipe error
    // instead of keeping the hub alive.
    auto output = [weak_hub, remote](std::span<const std::uint8_t> b) -> Result<std::size_t> {
      auto hub = weak_hub.lock();
      if (!hub) return Fail(errors::ClosedPipe());
      return hub->WriteTo(b, remote);
    };
    net::Destination local = hub_->Addr();
    // On a wildcard listener the local address is reported as the wildcard of the client's family,
    // for example AnyIPv6 for an IPv6 client.
    if (IsAnyAddress(local.address)) {
      local.address = id.src.address.IsIPv6() ? net::AnyIPv6() : net::AnyIP();
    }
    auto conn = std::make_shared<UdpConn>(ex_, remote, std::move(local), std::move(output), std::move(reader),
                                          std::move(writer), s_.uplink, s_.downlink, forged_);
    active_[id] = conn;
    ++live_flows_;
    peak_flows_ = std::max(peak_flows_, live_flows_);
    return {conn, false};
  }

  Status Clean() {
    std::vector<std::shared_ptr<UdpConn>> expired;
    {
      std::unique_lock lock(mu_);
      // A failing return ends this round; Callback restarts the cleaner for the next new flow.
      if (active_.empty()) return Fail(errors::New("no more connections. stopping..."));
      const std::int64_t now = NowSeconds();
      for (auto it = active_.begin(); it != active_.end();) {
        // Worked numbers: with an idle_limit of 60, a flow last active 61 seconds ago expires, and
        // one at exactly 60 stays.
        if (now - it->second->LastActivity() > times_.idle_limit.count()) {
          it->second->inactive = true;
          expired.push_back(it->second);
          it = active_.erase(it);
        } else {
          ++it;
        }
      }
      if (active_.empty()) {
        // A fresh table gives back the buckets a large crowd left behind.
        active_ = {};
        active_.reserve(16);
      }
    }
    // Expired flows are closed outside the lock, because closing cancels their sessions.
    for (auto& c : expired) (void)c->Close();
    return {};
  }

  WorkerSettings s_;
  // Stays true until Start reads the session's cone setting.
  bool cone_ = true;
  UdpFlowTimes times_;
  asio::any_io_executor ex_;
  std::shared_mutex mu_;
  std::shared_ptr<internet::udp::Hub> hub_;
  std::shared_ptr<internet::udp::ForgedSender> forged_;
  std::shared_ptr<task::Periodic> cleaner_;
  std::unordered_map<ConnID, std::shared_ptr<UdpConn>, ConnIDHash> active_;
  // Set from FlowLimit at Start.
  std::size_t max_flows_ = 0;
  // Flows whose task has not ended, and their most since memory was last
  // given back.
  std::size_t live_flows_ = 0;
  std::size_t peak_flows_ = 0;
  // Set when the limit is first hit, so the warning is logged once per crowding.
  bool flows_full_ = false;
};

}  // namespace

void SetUdpFlowTimesForTest(UdpFlowTimes times) {
  std::lock_guard lock(g_times_mu);
  g_times = times;
}

bool IsLoopback(const net::Address& listen, net::Port port, const net::Destination& dest) {
  if (IsAnyAddress(listen)) {
    if (dest.port != port || !dest.address.IsIP()) return false;
    auto local = platform::IsLocalAddress(dest.address);
    return local && *local;
  }
  // The TCP destination only formats the text, so UDP targets compare the same way.
  return net::TCPDestination(listen, port).NetAddr() == dest.NetAddr();
}

// The factories return shared pointers, which the workers need: Start calls shared_from_this.
std::shared_ptr<Worker> NewTcpWorker(WorkerSettings settings) {
  return std::make_shared<TcpWorker>(std::move(settings));
}
std::shared_ptr<Worker> NewUdpWorker(WorkerSettings settings) {
  return std::make_shared<UdpWorker>(std::move(settings));
}
std::shared_ptr<Worker> NewUnixWorker(WorkerSettings settings) {
  return std::make_shared<UnixWorker>(std::move(settings));
}

}  // namespace ze::app::inbound
