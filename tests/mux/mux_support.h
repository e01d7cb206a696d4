// Shared pieces of the mux tests: an event loop on its own thread, frame
// building and parsing, and an upstream dispatcher that echoes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "common/buf/io.h"
#include "common/mux/frame.h"
#include "common/session/session.h"
#include "common/task/spawn.h"
#include "features/routing/dispatcher.h"
#include "transport/pipe/pipe.h"

namespace ze::muxtest {

namespace asio = boost::asio;

// An io_context running on a thread of its own, so that the code under test
// meets the cross-thread hand-offs it meets in the engine.
class IoThread {
 public:
  IoThread()
      : guard_(asio::make_work_guard(io)), finished_(ran_.get_future()), thread_([this] {
          io.run();
          ran_.set_value();
        }) {}
  // Lets the tasks still running end on their own (a task stopped half-way
  // may sit in a cycle with what it waits on), then stops what is left.
  ~IoThread() {
    guard_.reset();
    if (finished_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) io.stop();
    thread_.join();
  }
  // Runs the coroutine on the loop and waits for its result. A test that
  // would hang stops the process with a message instead.
  template <class T>
  T Run(asio::awaitable<T> aw) {
    auto f = asio::co_spawn(io, std::move(aw), asio::use_future);
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "mux test: a step did not finish\n");
      std::abort();
    }
    return f.get();
  }
  void Run(asio::awaitable<void> aw) {
    auto f = asio::co_spawn(io, std::move(aw), asio::use_future);
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "mux test: a step did not finish\n");
      std::abort();
    }
    f.get();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::promise<void> ran_;
  std::future<void> finished_;
  std::thread thread_;
};

inline void PutBe16(std::string& s, std::size_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

// The bytes of one frame (the option's data bit is set when data is given).
inline std::string FrameBytes(mux::FrameMetadata meta, const std::string& data = {}, bool with_data = false) {
  if (with_data || !data.empty()) meta.option |= mux::kOptionData;
  buf::Buffer b = buf::Buffer::New();
  auto st = meta.WriteTo(b);
  EXPECT_TRUE(st) << (st ? "" : st.error().String());
  std::string out = b.String();
  if (meta.HasData()) {
    PutBe16(out, data.size());
    out += data;
  }
  return out;
}

inline mux::FrameMetadata Meta(std::uint16_t id, mux::SessionStatus status, net::Destination target = {}) {
  mux::FrameMetadata m;
  m.session_id = id;
  m.session_status = status;
  m.target = std::move(target);
  return m;
}

struct Frame {
  mux::FrameMetadata meta;
  std::string data;
  // The UDP endpoint of a packet frame's data, when the frame named one.
  net::Destination packet_dest;
};

// Reads one frame; the data is read as a packet when `packet` says so.
inline asio::awaitable<Result<Frame>> ReadFrame(buf::BufferedReader& r, bool packet = false) {
  Frame f;
  auto st = co_await f.meta.Unmarshal(r, false);
  if (!st) co_return Fail(std::move(st.error()));
  if (f.meta.HasData()) {
    Result<buf::MultiBuffer> d;
    if (packet) {
      d = co_await mux::ReadPacketData(r, f.meta.target);
    } else {
      d = co_await mux::ReadStreamData(r);
    }
    if (!d) co_return Fail(std::move(d.error()));
    f.data = d->String();
    if (packet && !d->empty() && d->front().UDP() != nullptr) f.packet_dest = *d->front().UDP();
  }
  co_return f;
}

inline asio::awaitable<Status> WriteBytes(std::shared_ptr<buf::Writer> w, std::string bytes) {
  buf::MultiBuffer mb = buf::FromString(bytes);
  co_return co_await w->WriteMultiBuffer(std::move(mb));
}

// Reads until n bytes came or the stream failed.
inline asio::awaitable<std::string> ReadN(std::shared_ptr<buf::Reader> r, std::size_t n) {
  std::string got;
  while (got.size() < n) {
    auto res = co_await r->ReadMultiBuffer();
    got += res.mb.String();
    if (res.err) break;
  }
  co_return got;
}

inline Context WithTarget(const net::Destination& target, Context ctx = {}) {
  auto ob = std::make_shared<session::Outbound>();
  ob->target = target;
  return session::ContextWithOutbounds(ctx, {ob});
}

// The upstream of a mux server: every dispatched request gets an echo.
class EchoDispatcher final : public routing::Dispatcher {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  asio::awaitable<Result<buf::Link>> Dispatch(Context ctx, net::Destination dest) override {
    {
      std::lock_guard lk(mu);
      targets.push_back(dest);
      contexts.push_back(ctx);
    }
    ++dispatches;
    if (refuse) co_return Fail(errors::New("refused"));
    auto [up_r, up_w] = pipe::New();
    auto [down_r, down_w] = pipe::New();
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex, Echo(up_r, down_w), "echo");
    co_return buf::Link{down_r, up_w};
  }
  asio::awaitable<Status> DispatchLink(Context, net::Destination, buf::Link) override {
    co_return Fail(errors::New("not used"));
  }
  std::vector<net::Destination> Targets() {
    std::lock_guard lk(mu);
    return targets;
  }

  std::atomic<int> dispatches{0};
  std::atomic<bool> refuse{false};
  std::mutex mu;
  std::vector<net::Destination> targets;
  std::vector<Context> contexts;

 private:
  static asio::awaitable<void> Echo(std::shared_ptr<pipe::Reader> r, std::shared_ptr<pipe::Writer> w) {
    (void)co_await buf::Copy(*r, *w);
    (void)w->Close();
  }
};

}  // namespace ze::muxtest
