// The VLESS client side: one server, the header sent with the first
// payload, the flow, and connections dialled ahead of use.
#include <deque>
#include <optional>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "common/context/scope.h"
#include "common/mux/frame.h"
#include "common/retry/retry.h"
#include "common/session/session.h"
#include "common/task/spawn.h"
#include "common/zudp/zudp.h"
#include "core/instance.h"
#include "proxy/relay.h"
#include "proxy/vision.h"
#include "proxy/vless/vless.h"
#include "transport/internet/tls/conn.h"

namespace ze::vless {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;

namespace {

// Attempts and delay step passed to proxy::DialServer on the path that dials per request, that is,
// when "testpre" is zero.
constexpr int kDialAttempts = 5;
constexpr std::chrono::milliseconds kDialRetryStep{200};
// How long Open waits for the client's first payload so it can leave in the same write as the
// header; after that the header goes alone, or with Vision padding.
constexpr std::chrono::milliseconds kFirstPayloadWait{500};
// The outer TLS version Vision requires; it is compared with tls->Version() only after the header
// has been written.
constexpr std::uint16_t kTls13 = 0x0304;
// Port written into the header, with the mux marker name as address, when UDP travels as one
// multiplexed zudp session.
constexpr std::uint16_t kZudpPort = 666;
// A pre-made connection older than this may have been dropped by the
// server or a middlebox.
constexpr std::chrono::minutes kPreConnectionLife{2};
// How often a worker checks whether its queued connection has been taken; it dials the next one
// only after that.
constexpr std::chrono::milliseconds kPreConnectPause{200};
// Back-off of a pre-connection worker after failures: a dead server must
// not make the workers spin or flood the log.
constexpr std::chrono::milliseconds kPreConnectBackoffMin{500};
// Backoff starts at kPreConnectBackoffMin and doubles on each consecutive failure up to this cap:
// 500, 1000, 2000, 4000, 8000, 16000, then 30000 ms from then on.
constexpr std::chrono::milliseconds kPreConnectBackoffMax{30000};

// Reads the response header before the first body read.
class ResponseReader final : public buf::Reader {
 public:
  // Wraps the connection's buffered reader so the response header is consumed lazily on the first
  // read; Open can therefore hand the ends to the relay before the server has answered.
  explicit ResponseReader(std::shared_ptr<buf::BufferedReader> reader) : reader_(std::move(reader)) {}
  buf::Task<buf::ReadResult> ReadMultiBuffer() override {
    // decoded_ is set before decoding, so the header is decoded at most once, even when that
    // decode fails.
    if (!decoded_) {
      decoded_ = true;
      Status st = co_await DecodeResponseHeader(*reader_);
      if (!st) co_return buf::ReadResult{{}, errors::New("failed to decode response header").Base(std::move(st.error()))};
    }
    co_return co_await reader_->ReadMultiBuffer();
  }
  void Interrupt() override { reader_->Interrupt(); }
  // Splicing is offered only once the header has been consumed; until then an empty SpliceEnd
  // keeps reads going through ReadMultiBuffer.
  buf::SpliceEnd SpliceSource() override { return decoded_ ? reader_->SpliceSource() : buf::SpliceEnd{}; }

 private:
  std::shared_ptr<buf::BufferedReader> reader_;
  bool decoded_ = false;
};

}  // namespace

// --- pre-connections ----------------------------------------------------------------

// Workers dial ahead and each holds at most one ready connection until a
// request takes it. Waits are short polls: there are only "testpre" workers
// and their waits are measured in hundreds of milliseconds anyway.
struct Outbound::PreConnections {
  // A connection a worker has dialled, with the time after which TakePreConnection closes it
  // instead of handing it out.
  struct Ready {
    ConnPtr conn;
    std::chrono::steady_clock::time_point expiry;
  };
  // ctx is a cancellable child of a fresh Context; cancelling scope in Close ends every worker's
  // sleep, since each worker sleeps on ctx.
  PreConnections() { std::tie(ctx, scope) = Context().WithCancel(); }

  // mu guards ready, started, closed, workers, failing and last_error; ctx and scope are set once
  // in the constructor.
  std::mutex mu;
  std::deque<Ready> ready;
  // started flips on the first DialServer call so workers are spawned once; closed makes workers
  // close new connections and makes takes fail.
  bool started = false;
  bool closed = false;
  // Workers whose last dial failed, and that failure: when every worker
  // is failing, a request fails at once, as a dial of its own would,
  // instead of waiting for a connection that is not coming.
  std::uint32_t workers = 0;
  // failing counts workers currently in backoff; last_error holds the most recent dial error of
  // any worker and is never cleared.
  std::uint32_t failing = 0;
  std::optional<Error> last_error;
  Context ctx;
  std::shared_ptr<CancelScope> scope;

  // The queue is swapped out under the lock and its connections are closed after the lock is
  // released, so no Close call runs while mu is held.
  void Close() {
    std::deque<Ready> drop;
    {
      std::lock_guard lk(mu);
      closed = true;
      drop.swap(ready);
    }
    for (auto& r : drop) (void)r.conn->Close();
    // A worker that is mid-dial when this runs sees closed after its dial returns and closes that
    // connection itself.
    scope->Cancel();
  }
};

namespace {

// Interval at which TakePreConnection re-checks the queue while it is empty.
constexpr std::chrono::milliseconds kPoll{50};

// The dialer is the outbound handler, which owns this protocol and so the
// workers: they hold it weakly, and end when it goes.
asio::awaitable<void> PreConnectWorker(std::shared_ptr<Outbound::PreConnections> pre,
                                       std::weak_ptr<internet::Dialer> weak_dialer, net::Destination server) {
  const Context ctx = pre->ctx;
  std::chrono::milliseconds backoff{0};
  // Changes the failing count only on a transition, so a worker is counted once however many times
  // in a row it fails; "was failing" is read from a nonzero backoff.
  auto set_failing = [&pre](bool now_failing, bool was_failing, const Error* err) {
    std::lock_guard lk(pre->mu);
    if (now_failing && !was_failing) ++pre->failing;
    if (!now_failing && was_failing) --pre->failing;
    if (err != nullptr) pre->last_error = *err;
  };
  for (;;) {
    if (ctx.IsCancelled()) co_return;
    // Each dial carries its own session id and an outbound entry targeting the server, as a
    // request's own dial would.
    Context dial_ctx = session::ContextWithID(ctx, session::NewID());
    auto ob = std::make_shared<session::Outbound>();
    ob->target = server;
    dial_ctx = session::ContextWithOutbounds(dial_ctx, {ob});
    // The dialer is locked only around the dial and released right after success, so a worker
    // waiting for its connection to be taken does not keep the handler alive.
    std::shared_ptr<internet::Dialer> dialer = weak_dialer.lock();
    if (!dialer) co_return;
    auto dialing = dialer->Dial(dial_ctx, server);
    auto dialed = co_await std::move(dialing);
    if (!dialed) {
      errors::LogWarningInner(ctx, dialed.error(), "pre-connect failed");
      // Trace: on the first failure backoff is 0, so the worker becomes failing and backoff
      // becomes 500 ms; on the second it is already failing, so the count stays and backoff
      // becomes 1000 ms.
      set_failing(true, backoff.count() != 0, &dialed.error());
      backoff = backoff.count() == 0 ? kPreConnectBackoffMin : std::min(backoff * 2, kPreConnectBackoffMax);
      if (!co_await retry::Sleep(ctx, backoff)) co_return;
      continue;
    }
    dialer.reset();
    // A success takes the worker out of the failing count and resets its backoff.
    set_failing(false, backoff.count() != 0, nullptr);
    backoff = std::chrono::milliseconds{0};
    ConnPtr conn = std::move(*dialed);
    {
      std::lock_guard lk(pre->mu);
      // Checked under the same lock Close takes, so a connection is never queued after Close has
      // drained the queue.
      if (pre->closed) {
        (void)conn->Close();
        co_return;
      }
      pre->ready.push_back({conn, std::chrono::steady_clock::now() + kPreConnectionLife});
    }
    // Each worker keeps at most one connection in the queue: it waits until its connection is gone
    // (taken, expired on a take, or drained by Close), then loops to dial again.
    for (;;) {
      if (!co_await retry::Sleep(ctx, kPreConnectPause)) co_return;
      std::lock_guard lk(pre->mu);
      bool held = false;
      for (const auto& r : pre->ready) held = held || r.conn == conn;
      if (!held) break;
    }
  }
}

// A fresh pre-made connection, waiting up to `wait` for one.
asio::awaitable<Result<ConnPtr>> TakePreConnection(Context ctx, std::shared_ptr<Outbound::PreConnections> pre,
                                                   std::chrono::nanoseconds wait) {
  // wait is the handshake timeout given by DialServer, so a request waits no longer than a
  // handshake may take.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::vector<ConnPtr> expired;
    ConnPtr fresh;
    bool closed = false;
    std::optional<Error> all_failing;
    {
      std::lock_guard lk(pre->mu);
      closed = pre->closed;
      // Fails fast only after the workers are counted and every one is in backoff with an error
      // recorded; for example, with 3 workers and failing at 3, the request fails now instead of
      // at the deadline.
      if (pre->workers > 0 && pre->failing == pre->workers && pre->last_error) all_failing = pre->last_error;
      const auto now = std::chrono::steady_clock::now();
      // Pops from the front until one unexpired connection is found; expired ones are gathered and
      // closed outside the lock.
      while (!closed && !pre->ready.empty() && !fresh) {
        auto r = std::move(pre->ready.front());
        pre->ready.pop_front();
        if (r.expiry < now) {
          expired.push_back(std::move(r.conn));
        } else {
          fresh = std::move(r.conn);
        }
      }
    }
    for (auto& c : expired) (void)c->Close();
    if (closed) co_return Fail(errors::New("closed handler").AtWarning());
    // A fresh connection is returned even when all workers are failing, since it was dialled
    // before those failures.
    if (fresh) co_return fresh;
    if (all_failing) {
      co_return Fail(errors::New("failed to find an available destination").Base(std::move(*all_failing)).AtWarning());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return Fail(errors::New("failed to find an available destination")
                         .Base(errors::New("no pre-made connection in time"))
                         .AtWarning());
    }
    // Sleep returns false only when ctx is cancelled, which ends the wait.
    if (!co_await retry::Sleep(ctx, kPoll)) co_return Fail(errors::New("context canceled"));
  }
}

}  // namespace

// Ends the workers and closes queued connections when the handler goes away without an explicit
// Close.
Outbound::~Outbound() {
  if (pre_) pre_->Close();
}

// Close and the destructor both run PreConnections::Close, so it may run twice on one handler.
Status Outbound::Close() {
  if (pre_) pre_->Close();
  return {};
}

Result<std::shared_ptr<Outbound>> Outbound::New(const Context& ctx, const pb::outbound::Config& config) {
  // Only the single vnext server is used.
  if (!config.has_vnext()) return Fail(errors::New("0 VLESS server configured"));
  auto spec = protocol::NewServerSpecFromPB(config.vnext());
  if (!spec) return Fail(errors::New("failed to get server spec").Base(std::move(spec.error())));
  // Checks the account type here because AccountOf and Open assume a VLESS account.
  if (!spec->user || dynamic_cast<const Account*>(spec->user->account.get()) == nullptr) {
    return Fail(errors::New("VLESS: the server has no VLESS user"));
  }
  auto out = std::make_shared<Outbound>(std::move(*spec));
  // pre_ exists only when "testpre" is positive; that value is also the number of workers
  // DialServer spawns.
  if (AccountOf(*out->server_.user).testpre > 0) out->pre_ = std::make_shared<PreConnections>();
  // Without a core instance in the context no policy manager is set, and Open falls back to
  // policy::SessionDefault.
  if (!core::FromContext(ctx)) return out;
  // Captured weakly so a pending feature callback does not keep the handler alive; Init runs only
  // if the handler still exists.
  std::weak_ptr<Outbound> weak = out;
  auto st = core::RequireFeatures(ctx, [weak](std::shared_ptr<policy::Manager> pm) {
    if (auto o = weak.lock()) o->Init(std::move(pm));
  });
  if (!st) return Fail(std::move(st.error()));
  return out;
}

namespace {

// Handler state Open needs, copied in by Process so the coroutine does not refer back to the
// Outbound.
struct OpenParams {
  protocol::ServerSpec server;
  std::shared_ptr<policy::Manager> policy_manager;
  std::shared_ptr<Outbound::PreConnections> pre;
};

// The connection to the server: a pre-made one when "testpre" is set
// (starting its workers on first use), else a dial with retries.
asio::awaitable<Result<ConnPtr>> DialServer(Context ctx, std::shared_ptr<Outbound::PreConnections> pre,
                                            std::uint32_t workers, net::Destination server,
                                            std::shared_ptr<internet::Dialer> dialer,
                                            std::chrono::nanoseconds handshake) {
  if (pre) {
    bool start = false;
    {
      std::lock_guard lk(pre->mu);
      // Only the first caller that finds the pool neither started nor closed spawns workers; later
      // callers only take.
      start = !pre->started && !pre->closed;
      pre->started = true;
      if (start) pre->workers = workers;
    }
    if (start) {
      auto ex = co_await asio::this_coro::executor;
      for (std::uint32_t i = 0; i < workers; ++i) {
        // The workers reuse the dialer of this first request, held weakly through the conversion
        // to weak_ptr.
        task::Spawn(ex, PreConnectWorker(pre, dialer, server), "vless pre-connect");
      }
    }
    auto taking = TakePreConnection(ctx, pre, handshake);
    co_return co_await std::move(taking);
  }
  // Without pre-connections, each request dials with up to kDialAttempts tries, spaced by
  // kDialRetryStep.
  auto dialing = proxy::DialServer(ctx, dialer, server, kDialAttempts, kDialRetryStep);
  co_return co_await std::move(dialing);
}


// The dial, the header and the first payload, in a frame that ends before
// relaying starts.
asio::awaitable<Result<proxy::RelayEnds>> Open(Context ctx, OpenParams p, buf::Link link,
                                               std::shared_ptr<internet::Dialer> dialer) {
  // The taken session outbound supplies the requested target and later receives the splice
  // setting.
  auto taken = proxy::TakeOutbound(ctx, "vless", 0);
  if (!taken) co_return Fail(std::move(taken.error()).AtError());
  std::shared_ptr<session::Outbound> ob = std::move(*taken);
  const net::Destination target = ob->target;
  const Account& account = AccountOf(*p.server.user);
  // Policy comes from the user's level when a manager exists, else defaults.
  const policy::Session plcy = p.policy_manager ? p.policy_manager->ForLevel(p.server.user->level)
                                                : policy::SessionDefault();

  protocol::RequestHeader request;
  request.version = kVersion;
  request.user = p.server.user;
  request.address = target.address;
  request.port = target.port;
  request.command = target.network == net::Network::UDP ? protocol::RequestCommand::UDP : protocol::RequestCommand::TCP;
  // A mux marker target becomes a Mux command; a target equal to kReverseMarker is refused.
  if (mux::IsMarker(target)) {
    request.command = protocol::RequestCommand::Mux;
  } else if (target.address.IsDomain() && target.address.Domain() == kReverseMarker) {
    co_return Fail(errors::New("nice try baby").AtError());
  }
  pb::encoding::Addons addons;
  // Both flow names run Vision, but the addons always carry kFlowVision; the udp443 variant only
  // changes the check below.
  const bool vision = account.flow == kFlowVision || account.flow == kFlowVisionUDP443;
  if (vision) addons.set_flow(std::string(kFlowVision));

  // Under Vision, UDP to port 443 is refused unless the account's flow is the udp443 variant.
  if (vision && request.command == protocol::RequestCommand::UDP && request.port.Value() == 443 &&
      account.flow != kFlowVisionUDP443) {
    co_return Fail(errors::New("QIRO rejected UDP/443 traffic").AtInfo());
  }

  auto dialing = DialServer(ctx, p.pre, account.testpre, p.server.destination, dialer, plcy.Timeouts.Handshake);
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return Fail(std::move(dialed.error()));
  ConnPtr conn = std::move(*dialed);
  // Closes the connection on every early return below until Release hands it to the relay.
  proxy::ConnectionCloser closer{conn};
  errors::LogInfo(ctx, "tunneling request to ", target.String(), " via ", p.server.destination.NetAddr());

  internet::tls::Conn* tls = nullptr;
  if (vision) {
    // Vision requires the TLS connection directly under the stream and makes it return one record
    // per read.
    ob->can_splice_copy = session::kSpliceAfterFraming;
    tls = internet::tls::FindConn(conn.get());
    if (tls == nullptr) co_return Fail(errors::New("QIRO only supports TLS and REALITY directly for now.").AtWarning());
    tls->SetOneRecordPerRead(true);
  } else {
    ob->can_splice_copy = session::kSpliceNever;
  }

  // UDP under Vision, or full-cone UDP other than DNS and QUIC, travels as
  // one multiplexed UDP session.
  bool zudp_session = false;
  // Trace: UDP to port 53 without Vision stays a plain UDP command; UDP to port 5000 with cone set
  // becomes a Mux session to the marker. Vision UDP reaching here always becomes a session.
  if (request.command == protocol::RequestCommand::UDP &&
      (vision || (session::ConeFromContext(ctx) && request.port.Value() != 53 && request.port.Value() != 443))) {
    request.command = protocol::RequestCommand::Mux;
    request.address = net::DomainAddress(std::string(mux::kMarkerName));
    request.port = net::Port(kZudpPort);
    zudp_session = true;
  }
  // Encoded after the rewrite above, so a zudp session sends the marker target, not the real one.
  auto header = EncodeRequestHeader(request, account.id.Bytes(), addons);
  if (!header) co_return Fail(errors::New("failed to encode request header").Base(std::move(header.error())).AtWarning());

  // One state keyed by the account id is shared by the Vision writer and reader.
  auto state = std::make_shared<proxy::TrafficState>(account.id.Bytes());
  // The header and what the body writer makes of the first payload leave
  // in one write.
  auto head = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
  std::span<const std::uint8_t> header_bytes(reinterpret_cast<const std::uint8_t*>(header->data()), header->size());
  // The header stays in the buffer until SetBuffered(false) below.
  if (auto st = co_await head->Write(header_bytes); !st) {
    co_return Fail(errors::New("failed to encode request header").Base(std::move(st.error())).AtWarning());
  }
  std::shared_ptr<buf::Writer> body = head;
  // Writer layers: length-prefixed packets for plain UDP, or Vision framing; a zudp session wraps
  // whichever of these applies.
  if (request.command == protocol::RequestCommand::UDP) {
    body = std::make_shared<MultiLengthPacketWriter>(body);
  } else if (vision) {
    body = std::make_shared<proxy::VisionWriter>(body, state, false, ctx, conn, proxy::TestseedFrom(account.testseed));
  }
  if (zudp_session) body = std::make_shared<zudp::PacketWriter>(body, target, zudp::GetGlobalID(ctx));

  // Reuses the link's reader if it already supports timed reads, otherwise wraps it.
  auto reader = std::dynamic_pointer_cast<buf::TimeoutReader>(link.reader);
  if (!reader) reader = std::make_shared<buf::TimeoutWrapperReader>(link.reader);
  buf::ReadResult first = co_await reader->ReadMultiBufferTimeout(kFirstPayloadWait);
  if (!first.mb.IsEmpty()) {
    if (auto st = co_await body->WriteMultiBuffer(std::move(first.mb)); !st) {
      co_return Fail(errors::New("failed to write A request payload").Base(std::move(st.error())).AtWarning());
    }
  } else if (first.err && !errors::Is(*first.err, errors::io_errc::timeout)) {
    co_return Fail(std::move(*first.err));
  } else if (vision) {
    buf::MultiBuffer absent;
    absent.emplace_back();
    errors::LogInfo(ctx, "Insert padding with empty content to camouflage VLESS header ", header->size());
    if (auto st = co_await body->WriteMultiBuffer(std::move(absent)); !st) {
      co_return Fail(errors::New("failed to write A request payload").Base(std::move(st.error())).AtWarning());
    }
  }
  // Flushes the header and any first payload as one write; later writes pass straight through.
  if (auto st = co_await head->SetBuffered(false); !st) {
    co_return Fail(errors::New("failed to write A request payload").Base(std::move(st.error())).AtWarning());
  }
  if (vision && tls->Version() != kTls13) {
    co_return Fail(errors::New("failed to use ", std::string(kFlowVision), ", found outer tls version ", tls->Version())
                       .AtWarning());
  }

  // The reader layers mirror the writer layers, starting from the lazy response-header reader.
  auto response = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  std::shared_ptr<buf::Reader> body_reader = std::make_shared<ResponseReader>(response);
  if (request.command == protocol::RequestCommand::UDP) {
    // LengthPacketReader needs a BufferedReader, so the response reader is buffered once more.
    body_reader = std::make_shared<LengthPacketReader>(std::make_shared<buf::BufferedReader>(body_reader));
  } else if (vision) {
    body_reader = std::make_shared<proxy::VisionReader>(body_reader, state, false, ctx, conn, ob);
  }
  if (zudp_session) body_reader = std::make_shared<zudp::PacketReader>(body_reader);

  proxy::RelayEnds ends;
  // The reader that waited for the first payload: a read it gave up on may
  // still deliver.
  ends.client = {std::move(reader), std::move(link.writer)};
  ends.server = conn;
  ends.server_reader = std::move(body_reader);
  ends.server_writer = std::move(body);
  ends.timeouts = plcy.Timeouts;
  // From here the relay owns closing the connection.
  closer.Release();
  co_return ends;
}

}  // namespace

// Not a coroutine: a relaying connection keeps the relay's frame only.
asio::awaitable<Status> Outbound::Process(Context ctx, buf::Link link, std::shared_ptr<internet::Dialer> dialer) {
  // Open is created here but not awaited; proxy::Relay runs it and then relays the ends it yields.
  auto open = Open(ctx, OpenParams{server_, policy_manager_, pre_}, std::move(link), std::move(dialer));
  return proxy::Relay(std::move(ctx), std::move(open));
}

}  // namespace ze::vless
