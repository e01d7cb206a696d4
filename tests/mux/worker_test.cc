// Client and server workers driven frame by frame over pipes.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/rand.h>

#include "app/proxyman/mux/client.h"
#include "app/proxyman/mux/server.h"
#include "common/log/log.h"
#include "common/task/tokens.h"
#include "core/instance.h"
#include "mux/mux_support.h"
#include "support/log_capture.h"

namespace ze {
namespace {

namespace asio = boost::asio;

using mux::SessionStatus;
using muxtest::EchoDispatcher;
using muxtest::FrameBytes;
using muxtest::IoThread;
using muxtest::Meta;
using muxtest::ReadFrame;
using muxtest::ReadN;
using muxtest::WithTarget;
using muxtest::WriteBytes;

// The two directions of a mux connection as seen from the test.
struct Wire {
  // out_r/out_w carry what the worker writes toward the test, and in_r/in_w carry what the test
  // feeds the worker. The buffered reader is built once, so bytes it has read past one frame are
  // still there for the next Next call.
  Wire() {
    std::tie(out_r, out_w) = pipe::New();
    std::tie(in_r, in_w) = pipe::New();
    frames = std::make_shared<buf::BufferedReader>(out_r);
  }
  // The worker gets the ends the test does not use: it reads in_r and writes out_w.
  buf::Link worker_link() const { return {in_r, out_w}; }
  // Blocks the test thread until one whole frame is parsed. packet selects the UDP data form,
  // which also fills packet_dest.
  Result<muxtest::Frame> Next(IoThread& t, bool packet = false) { return t.Run(ReadFrame(*frames, packet)); }
  // Writes raw bytes, so a test can send a frame that is broken on purpose.
  Status Send(IoThread& t, const std::string& bytes) { return t.Run(WriteBytes(in_w, bytes)); }

  std::shared_ptr<pipe::Reader> out_r;
  std::shared_ptr<pipe::Writer> out_w;
  std::shared_ptr<pipe::Reader> in_r;
  std::shared_ptr<pipe::Writer> in_w;
  std::shared_ptr<buf::BufferedReader> frames;
};

// One proxied stream as the outbound side sees it: the worker reads what the test writes to up_w,
// and writes replies to down_w, which the test reads from down_r.
struct Stream {
  Stream() {
    std::tie(up_r, up_w) = pipe::New();
    std::tie(down_r, down_w) = pipe::New();
  }
  buf::Link outbound_side() const { return {up_r, down_w}; }
  std::shared_ptr<pipe::Reader> up_r;
  std::shared_ptr<pipe::Writer> up_w;
  std::shared_ptr<pipe::Reader> down_r;
  std::shared_ptr<pipe::Writer> down_w;
};

// Suspends on the loop until the worker's done event fires. Through IoThread::Run, a worker that
// never ends aborts the process after 60 seconds instead of hanging.
asio::awaitable<void> WaitDone(signal::DoneEvent& e) { co_await e.AsyncWait(kTuple); }

const net::Destination kWeb = net::TCPDestination(net::DomainAddress("example.com"), net::Port(80));

TEST(MuxClientWorker, LateFirstDataStartsWithAnEmptyNewFrame) {
  IoThread t;
  Wire wire;
  auto worker = mux::ClientWorker::New(t.io.get_executor(), wire.worker_link(), {});
  Stream late;
  // Dispatch returns before anything has been written to late.up_w.
  ASSERT_TRUE(t.Run(worker->Dispatch(WithTarget(kWeb), late.outbound_side())));
  // Nothing was written: the New frame can only come once the wait is over.
  auto f1 = wire.Next(t);
  ASSERT_TRUE(f1) << f1.error().String();
  EXPECT_EQ(f1->meta.session_status, SessionStatus::New);
  // Session IDs are handed out per worker from 1 upward, so the next Dispatch below gets 2.
  EXPECT_EQ(f1->meta.session_id, 1);
  EXPECT_EQ(f1->meta.target, kWeb);
  EXPECT_FALSE(f1->meta.HasData());
  ASSERT_TRUE(t.Run(WriteBytes(late.up_w, "hello")));
  auto f2 = wire.Next(t);
  ASSERT_TRUE(f2);
  // Data that comes after the New frame travels in Keep frames of the same session.
  EXPECT_EQ(f2->meta.session_status, SessionStatus::Keep);
  EXPECT_EQ(f2->data, "hello");

  // Data that is there at once rides in the New frame.
  Stream early;
  // The bytes are written before Dispatch, so they are already waiting when the worker first reads
  // the stream.
  ASSERT_TRUE(t.Run(WriteBytes(early.up_w, "early")));
  ASSERT_TRUE(t.Run(worker->Dispatch(WithTarget(kWeb), early.outbound_side())));
  auto f3 = wire.Next(t);
  ASSERT_TRUE(f3);
  EXPECT_EQ(f3->meta.session_status, SessionStatus::New);
  EXPECT_EQ(f3->meta.session_id, 2);
  EXPECT_EQ(f3->data, "early");

  // Replies reach the stream; the server's End closes it.
  ASSERT_TRUE(wire.Send(t, FrameBytes(Meta(2, SessionStatus::Keep), "pong")));
  // ReadN loops, because the pipe may hand over "pong" in more than one piece.
  EXPECT_EQ(t.Run(ReadN(early.down_r, 4)), "pong");
  ASSERT_TRUE(wire.Send(t, FrameBytes(Meta(2, SessionStatus::End))));
  // After the End frame, the next read on the stream's down side returns an EOF error rather than
  // data.
  auto eof = t.Run(early.down_r->ReadMultiBuffer());
  ASSERT_TRUE(eof.err);
  EXPECT_TRUE(errors::IsEOF(*eof.err));

  // The end of the input ends the session with a plain End frame. (The
  // session the server ended sends one too, marked failed: its input was
  // cut off.)
  ASSERT_TRUE(late.up_w->Close());
  // Keyed by session ID because the two End frames may arrive in either order. The option byte is
  // kept so the plain End of session 1 can be told apart.
  std::map<std::uint16_t, std::uint8_t> ended;
  for (int i = 0; i < 2; ++i) {
    auto f = wire.Next(t);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->meta.session_status, SessionStatus::End);
    ended[f->meta.session_id] = f->meta.option;
  }
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[1], 0);
  worker->Close();
}

TEST(MuxWorkers, KeepForAnUnknownSessionGetsAnEndReply) {
  IoThread t;
  auto echo = std::make_shared<EchoDispatcher>();
  // One dispatcher serves both worker kinds, so the final count covers the client and the server
  // alike.
  for (bool server : {false, true}) {
    Wire wire;
    std::shared_ptr<mux::ClientWorker> client;
    std::shared_ptr<mux::ServerWorker> srv;
    if (server) {
      srv = mux::ServerWorker::New(t.io.get_executor(), Context(), echo, wire.worker_link());
    } else {
      client = mux::ClientWorker::New(t.io.get_executor(), wire.worker_link(), {});
    }
    // Session 42 was never opened on either side.
    ASSERT_TRUE(wire.Send(t, FrameBytes(Meta(42, SessionStatus::Keep), "lost")));
    auto f = wire.Next(t);
    ASSERT_TRUE(f) << server;
    EXPECT_EQ(f->meta.session_id, 42) << server;
    EXPECT_EQ(f->meta.session_status, SessionStatus::End) << server;
    // Option 0 means a plain End, not one marked failed.
    EXPECT_EQ(f->meta.option, 0) << server;
    // The connection goes on.
    if (server) {
      EXPECT_FALSE(srv->Closed());
      srv->Close();
    } else {
      EXPECT_FALSE(client->Closed());
      client->Close();
    }
  }
  // A Keep for an unknown session never opens a session, not even on the server, so nothing
  // reaches the upstream.
  EXPECT_EQ(echo->dispatches.load(), 0);
}

TEST(MuxServerWorker, DispatchesEachSessionWithItsOwnContext) {
  IoThread t;
  auto echo = std::make_shared<EchoDispatcher>();
  auto inbound = std::make_shared<session::Inbound>();
  inbound->source = net::TCPDestination(net::Address::IPv4(203, 0, 113, 5), net::Port(1000));
  auto user = std::make_shared<protocol::MemoryUser>();
  user->email = "u@example";
  inbound->user = user;
  // The access log below takes its source and email from this inbound.
  Context ctx = session::ContextWithInbound(Context(), inbound);

  Wire wire;
  auto srv = mux::ServerWorker::New(t.io.get_executor(), ctx, echo, wire.worker_link());
  // ServerWorker::New already marks the shared inbound as never splice-copyable, before any frame
  // has been sent.
  EXPECT_EQ(inbound->can_splice_copy, session::kSpliceNever);
  // A New frame with a target and data. The echo upstream returns the data in a Keep frame of the
  // same session.
  ASSERT_TRUE(wire.Send(t, FrameBytes(Meta(5, SessionStatus::New, kWeb), "hi")));
  auto f = wire.Next(t);
  ASSERT_TRUE(f) << f.error().String();
  EXPECT_EQ(f->meta.session_id, 5);
  EXPECT_EQ(f->meta.session_status, SessionStatus::Keep);
  EXPECT_EQ(f->data, "hi");
  ASSERT_EQ(echo->Targets(), std::vector<net::Destination>{kWeb});
  Context seen = echo->contexts[0];
  // The per-session access message combines the inbound's source, the frame's target and the
  // user's email.
  auto access = log::AccessMessageFromContext(seen);
  ASSERT_NE(access, nullptr);
  EXPECT_EQ(access->from, "tcp:203.0.113.5:1000");
  EXPECT_EQ(access->to, kWeb.String());
  EXPECT_EQ(access->status, "accepted");
  EXPECT_EQ(access->email, "u@example");
  // The session context holds exactly one outbound, and its target is left unset; the destination
  // reaches the dispatcher only as Dispatch's argument.
  auto obs = session::OutboundsFromContext(seen);
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_FALSE(obs[0]->target.IsValid());

  // The client's End closes the session and is answered with End.
  ASSERT_TRUE(wire.Send(t, FrameBytes(Meta(5, SessionStatus::End))));
  auto end = wire.Next(t);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->meta.session_status, SessionStatus::End);
  EXPECT_EQ(end->meta.session_id, 5);
  srv->Close();

  // On a reverse-mux connection New frames carry the source, and their
  // sessions are ordinary requests.
  Wire rwire;
  // The same inbound context, flagged as reverse mux.
  auto rsrv =
      mux::ServerWorker::New(t.io.get_executor(), session::ContextWithIsReverseMux(ctx, true), echo, rwire.worker_link());
  auto meta = Meta(1, SessionStatus::New, kWeb);
  auto info = std::make_shared<session::Inbound>();
  info->source = net::TCPDestination(net::Address::IPv4(198, 51, 100, 1), net::Port(777));
  info->local = net::TCPDestination(net::Address::IPv4(198, 51, 100, 2), net::Port(80));
  // The inbound carried in the metadata supplies the session's source and local address.
  meta.inbound = info;
  ASSERT_TRUE(rwire.Send(t, FrameBytes(meta, "r")));
  auto rf = rwire.Next(t);
  ASSERT_TRUE(rf) << rf.error().String();
  EXPECT_EQ(rf->data, "r");
  Context rseen = echo->contexts.back();
  // The reverse-mux flag is cleared in each session's context, so the upstream sees a plain
  // request.
  EXPECT_FALSE(session::IsReverseMuxFromContext(rseen));
  auto rin = session::InboundFromContext(rseen);
  ASSERT_NE(rin, nullptr);
  EXPECT_EQ(rin->source, info->source);
  EXPECT_EQ(rin->local, info->local);
  EXPECT_EQ(inbound->source.String(), "tcp:203.0.113.5:1000");  // the original is left alone
  rsrv->Close();
}

TEST(MuxServerWorker, MalformedFramesEndOnlyTheirOwnConnection) {
  IoThread t;
  auto echo = std::make_shared<EchoDispatcher>();
  testing::LogCapture logs;
  Wire healthy;
  // This worker stays open through all the malformed cases, to show that their failures do not
  // spread to it.
  auto good = mux::ServerWorker::New(t.io.get_executor(), Context(), echo, healthy.worker_link());

  // A big-endian metadata length of 0x0258 = 600, followed by 600 filler bytes.
  std::string metalen_600 = std::string("\x02\x58", 2) + std::string(600, 'x');
  auto unknown_status = Meta(1, SessionStatus::Keep);
  std::string bad_status = FrameBytes(unknown_status);
  // Byte 4 is where the status sits, as the expected "unknown status: 9" log shows. It is
  // overwritten with a status value that does not exist.
  bad_status[4] = 9;
  struct Case {
    const char* name;
    std::string bytes;
    // The third case allows only UDP, so a New frame for the TCP target kWeb is rejected.
    Context ctx;
    std::string want_log;
  };
  const Case cases[] = {
      {"metadata too long", metalen_600, Context(), "invalid metalen 600"},
      {"unknown status", bad_status, Context(), "unknown status: 9"},
      {"network not allowed", FrameBytes(Meta(1, SessionStatus::New, kWeb)),
       session::ContextWithAllowedNetwork(Context(), net::Network::UDP), "unexpected network TCP"},
  };
  for (const auto& c : cases) {
    Wire wire;
    auto srv = mux::ServerWorker::New(t.io.get_executor(), c.ctx, echo, wire.worker_link());
    ASSERT_TRUE(wire.Send(t, c.bytes)) << c.name;
    // The worker ends itself; the test does not close it.
    t.Run(WaitDone(srv->Done()));
    // Reading the worker's side then gives EOF with no frame before it: the worker answered the
    // bad frame only by closing.
    auto after = wire.Next(t);
    ASSERT_FALSE(after) << c.name;
    EXPECT_TRUE(errors::IsEOF(after.error())) << c.name;
    EXPECT_TRUE(logs.Contains(c.want_log)) << c.name;
    // Both lines are expected for every case: the cause and the unexpected EOF.
    EXPECT_TRUE(logs.Contains("unexpected EOF")) << c.name;
  }

  EXPECT_FALSE(good->Closed());
  ASSERT_TRUE(healthy.Send(t, FrameBytes(Meta(3, SessionStatus::New, kWeb), "still here")));
  auto f = healthy.Next(t);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "still here");
  good->Close();
}

TEST(MuxWorkers, IdleMonitorClosesAConnectionWithoutSessions) {
  IoThread t;
  const auto period = std::chrono::milliseconds(20);

  Wire idle;
  // A 20 ms monitor period, and no session is ever opened, so the worker closes on its own.
  auto client = mux::ClientWorker::New(t.io.get_executor(), idle.worker_link(), {}, {.monitor_period = period});
  t.Run(WaitDone(client->Done()));
  // The worker's close ends the pipe the test reads, which shows up as EOF.
  auto eof = idle.Next(t);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(errors::IsEOF(eof.error()));

  Wire idle_server;
  auto srv = mux::ServerWorker::New(t.io.get_executor(), Context(), std::make_shared<EchoDispatcher>(),
                                    idle_server.worker_link(), {.monitor_period = period});
  t.Run(WaitDone(srv->Done()));

  // An open session keeps the connection however many periods pass.
  Wire busy;
  auto worker = mux::ClientWorker::New(t.io.get_executor(), busy.worker_link(), {}, {.monitor_period = period});
  Stream s;
  ASSERT_TRUE(t.Run(WriteBytes(s.up_w, "x")));
  ASSERT_TRUE(t.Run(worker->Dispatch(WithTarget(kWeb), s.outbound_side())));
  // 15 periods, 300 ms in all, with the session still open.
  std::this_thread::sleep_for(period * 15);
  EXPECT_FALSE(worker->Closed());
  // Closing the stream's input ends the only session, after which the idle monitor may end the
  // worker.
  ASSERT_TRUE(s.up_w->Close());
  t.Run(WaitDone(worker->Done()));
}

// A picker that always offers the same worker.
class FixedPicker final : public mux::WorkerPicker {
 public:
  explicit FixedPicker(std::shared_ptr<mux::ClientWorker> w) : w_(std::move(w)) {}
  // Counts each call and returns the same worker every time, whatever the context.
  Result<std::shared_ptr<mux::ClientWorker>> PickAvailable(const Context&, asio::any_io_executor) override {
    ++picks;
    return w_;
  }
  // Written only on the loop thread and read after Run has returned.
  int picks = 0;

 private:
  std::shared_ptr<mux::ClientWorker> w_;
};

TEST(MuxClientManager, GivesUpAfterSixteenRefusals) {
  IoThread t;
  Wire wire;
  auto closed = mux::ClientWorker::New(t.io.get_executor(), wire.worker_link(), {});
  // Closed before it is handed out, so the manager finds it unusable on every pick.
  closed->Close();
  auto picker = std::make_shared<FixedPicker>(closed);
  mux::ClientManager manager(true, picker);
  Stream s;
  auto st = t.Run(manager.Dispatch(WithTarget(kWeb), s.outbound_side()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to find an available mux client");
  EXPECT_EQ(st.error().severity(), Severity::Warning);
  // The manager asks the picker 16 times before giving up.
  EXPECT_EQ(picker->picks, 16);

  // A disabled manager reports itself as not enabled and fails every dispatch.
  auto disabled = mux::NewDisabledClientManager();
  EXPECT_FALSE(disabled->Enabled());
  EXPECT_FALSE(t.Run(disabled->Dispatch(WithTarget(kWeb), s.outbound_side())));
}

// --- ZUDP resumption ----------------------------------------------------------

mux::GlobalID RandomID() {
  mux::GlobalID id;
  // Fills the 8-byte ID with random bytes, so each test gets its own record.
  RAND_bytes(id.data(), static_cast<int>(id.size()));
  // Forces a set bit, so the ID is never all zeros, which is the value GetGlobalID returns for a
  // flow that gets no ID.
  id[0] |= 1;
  return id;
}

TEST(MuxZudp, ResumedSessionReusesItsUpstreamUntilItExpires) {
  IoThread t;
  auto echo = std::make_shared<EchoDispatcher>();
  const auto target = net::UDPDestination(net::Address::IPv4(192, 0, 2, 53), net::Port(53));
  const mux::GlobalID gid = RandomID();
  // Every New frame carries the same global ID and UDP target. Only the session ID and data differ
  // between connections.
  auto new_frame = [&](std::uint16_t id, const std::string& data) {
    auto m = Meta(id, SessionStatus::New, target);
    m.global_id = gid;
    return FrameBytes(m, data);
  };

  // First connection: a fresh upstream.
  Wire a;
  auto srv_a = mux::ServerWorker::New(t.io.get_executor(), Context(), echo, a.worker_link());
  ASSERT_TRUE(a.Send(t, new_frame(1, "one")));
  // Read as a packet, so packet_dest holds the UDP endpoint that the echoed packet named.
  auto fa = a.Next(t, true);
  ASSERT_TRUE(fa) << fa.error().String();
  EXPECT_EQ(fa->data, "one");
  EXPECT_EQ(fa->packet_dest, target);
  EXPECT_EQ(echo->dispatches.load(), 1);
  // The context of a ZUDP upstream is marked timeout-only.
  EXPECT_TRUE(session::TimeoutOnlyFromContext(echo->contexts[0]));
  // The client ends the session; the upstream stays for a while.
  ASSERT_TRUE(a.Send(t, FrameBytes(Meta(1, SessionStatus::End))));
  auto end_a = a.Next(t, true);
  ASSERT_TRUE(end_a);
  EXPECT_EQ(end_a->meta.session_status, SessionStatus::End);

  // Second connection, same ID: the same upstream carries the packet.
  Wire b;
  auto srv_b = mux::ServerWorker::New(t.io.get_executor(), Context(), echo, b.worker_link());
  ASSERT_TRUE(b.Send(t, new_frame(7, "two")));
  auto fb = b.Next(t, true);
  ASSERT_TRUE(fb) << fb.error().String();
  // The reply uses the second connection's own session ID 7, not the 1 that first created the
  // record.
  EXPECT_EQ(fb->meta.session_id, 7);
  EXPECT_EQ(fb->data, "two");
  // Still one dispatch: the record found by the global ID supplied the upstream.
  EXPECT_EQ(echo->dispatches.load(), 1);

  // A third connection takes the session over while the second still has
  // it: the second's session ends, the third gets the replies.
  Wire c;
  auto srv_c = mux::ServerWorker::New(t.io.get_executor(), Context(), echo, c.worker_link());
  ASSERT_TRUE(c.Send(t, new_frame(2, "three")));
  // The takeover ends the second connection's session 7 with an End frame.
  auto end_b = b.Next(t, true);
  ASSERT_TRUE(end_b);
  EXPECT_EQ(end_b->meta.session_status, SessionStatus::End);
  EXPECT_EQ(end_b->meta.session_id, 7);
  auto fc = c.Next(t, true);
  ASSERT_TRUE(fc) << fc.error().String();
  EXPECT_EQ(fc->data, "three");
  EXPECT_EQ(echo->dispatches.load(), 1);

  // Once the record has expired, the ID gets a new upstream.
  srv_c->Close();
  srv_b->Close();
  srv_a->Close();
  // Sweeps with a clock one second past the idle expiry. Records left by other tests may be
  // removed too, hence at least 1.
  EXPECT_GE(mux::CleanupZudp(std::chrono::steady_clock::now() + mux::kZudpIdleExpiry + std::chrono::seconds(1)),
            1u);
  Wire d;
  auto srv_d = mux::ServerWorker::New(t.io.get_executor(), Context(), echo, d.worker_link());
  ASSERT_TRUE(d.Send(t, new_frame(1, "four")));
  auto fd = d.Next(t, true);
  ASSERT_TRUE(fd) << fd.error().String();
  EXPECT_EQ(fd->data, "four");
  // A second dispatch: the ID was no longer known after the sweep.
  EXPECT_EQ(echo->dispatches.load(), 2);
  srv_d->Close();
  // Sweeps again, an hour ahead, for the record the fourth connection created.
  mux::CleanupZudp(std::chrono::steady_clock::now() + std::chrono::hours(1));
}

TEST(MuxZudp, RecordStillBeingSetUpIgnoresASecondNew) {
  IoThread t;
  // The upstream never answers the dispatch: the record stays "being set
  // up" while a second New for the same ID arrives.
  class StallingDispatcher final : public routing::Dispatcher {
   public:
    Status Start() override { return {}; }
    Status Close() override { return {}; }
    // Counts the call, then waits until release is closed and fails, so the record stays "being
    // set up" meanwhile.
    asio::awaitable<Result<buf::Link>> Dispatch(Context, net::Destination) override {
      ++calls;
      co_await release.AsyncWait(kTuple);
      co_return Fail(errors::New("gave up"));
    }
    asio::awaitable<Status> DispatchLink(Context, net::Destination, buf::Link) override { co_return Status{}; }
    std::atomic<int> calls{0};
    signal::DoneEvent release;
  };
  auto stall = std::make_shared<StallingDispatcher>();
  testing::LogCapture logs;
  const auto target = net::UDPDestination(net::Address::IPv4(192, 0, 2, 54), net::Port(53));
  auto m = Meta(1, SessionStatus::New, target);
  m.global_id = RandomID();
  Wire a, b;
  auto srv_a = mux::ServerWorker::New(t.io.get_executor(), Context(), stall, a.worker_link());
  ASSERT_TRUE(a.Send(t, FrameBytes(m, "x")));
  while (stall->calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto srv_b = mux::ServerWorker::New(t.io.get_executor(), Context(), stall, b.worker_link());
  ASSERT_TRUE(b.Send(t, FrameBytes(m, "y")));
  // The conflict is logged, the connection stays and nothing is dispatched.
  while (!logs.Contains("conflict")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The log line names the ID in its text form.
  EXPECT_TRUE(logs.Contains("ZUDP hit " + mux::GlobalIDText(m.global_id)));
  // The second New started no dispatch of its own.
  EXPECT_EQ(stall->calls.load(), 1);
  EXPECT_FALSE(srv_b->Closed());
  // The failed dispatch removes the record and ends the first connection.
  stall->release.Close();
  t.Run(WaitDone(srv_a->Done()));
  // The first New was logged as a new record for the same ID.
  EXPECT_TRUE(logs.Contains("ZUDP new " + mux::GlobalIDText(m.global_id)));
  srv_b->Close();
}

}  // namespace
}  // namespace ze
