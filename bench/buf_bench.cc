// Buffer pool, MultiBuffer and pipe hand-off throughput.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/buf/buffer.h"
#include "common/runtime/worker_pool.h"
#include "transport/pipe/pipe.h"

namespace {

namespace asio = boost::asio;
using ze::buf::Buffer;
using ze::buf::MultiBuffer;

// Each iteration takes one buffer from the pool and drops it at the end of the loop body on the
// same thread, so one allocate-and-release pair is timed per item; passing data() to DoNotOptimize
// stops the allocation from being optimized away.
void BM_PoolSameThread(benchmark::State& state) {
  for (auto _ : state) {
    Buffer b = Buffer::New();
    benchmark::DoNotOptimize(b.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolSameThread);

// Buffers allocated on this thread are released on another, in batches.
void BM_PoolAcrossThreads(benchmark::State& state) {
  // Buffers per queued MultiBuffer, so items processed is iterations × 64.
  constexpr int kBatch = 64;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<MultiBuffer> queue;
  bool stop = false;
  // The releaser moves the whole queue out under the lock and then destroys the batch with the
  // lock dropped, so the producer can keep pushing while the buffers are freed on this thread.
  std::thread releaser([&] {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stop || !queue.empty(); });
      // The thread exits only when stop is set and the queue is empty, so batches pushed just
      // before stop are still released here.
      if (queue.empty() && stop) return;
      auto batch = std::move(queue);
      // A moved-from vector is valid but unspecified, so clear() puts it back to a known empty
      // state.
      queue.clear();
      lk.unlock();
      batch.clear();
      lk.lock();
    }
  });
  for (auto _ : state) {
    MultiBuffer mb;
    mb.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) mb.push_back(Buffer::New());
    {
      std::lock_guard lk(mu);
      queue.push_back(std::move(mb));
    }
    cv.notify_one();
  }
  {
    // stop is set under the mutex so the waiting predicate cannot miss it between its check and
    // its sleep.
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_one();
  // The releaser captures mu, cv and queue by reference, so it must be joined before they leave
  // scope.
  releaser.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PoolAcrossThreads)->UseRealTime();

// Sixteen buffers are built once; each iteration splits kSize bytes out of mb and merges the split
// part back, so the same set is reused rather than rebuilt.
void BM_MultiBufferSplitMerge(benchmark::State& state) {
  MultiBuffer mb;
  for (int i = 0; i < 16; ++i) {
    Buffer b = Buffer::New();
    b.Extend(ze::buf::kSize);
    mb.push_back(std::move(b));
  }
  for (auto _ : state) {
    MultiBuffer front = ze::buf::SplitSize(mb, ze::buf::kSize);
    ze::buf::MergeMulti(mb, front);
  }
  state.SetItemsProcessed(state.iterations());
  // Each iteration counts one buffer's worth of bytes, kSize.
  state.SetBytesProcessed(state.iterations() * ze::buf::kSize);
}
BENCHMARK(BM_MultiBufferSplitMerge);

// One 8 KiB buffer per write; the reader takes whatever is queued.
asio::awaitable<void> Produce(std::shared_ptr<ze::pipe::Writer> w, std::int64_t n) {
  // The writer is closed on every path, including an early break on a failed write, so the
  // reader's loop sees an error and ends.
  for (std::int64_t i = 0; i < n; ++i) {
    Buffer b = Buffer::New();
    b.SetEnd(ze::buf::kSize);
    MultiBuffer mb;
    mb.push_back(std::move(b));
    auto st = co_await w->WriteMultiBuffer(std::move(mb));
    if (!st) break;
  }
  (void)w->Close();
}

// Buffers returned together with an error are counted before the loop ends; set_value is the last
// step, and it releases the benchmark thread waiting on the future.
asio::awaitable<void> Consume(std::shared_ptr<ze::pipe::Reader> r, std::promise<std::int64_t>* got) {
  std::int64_t buffers = 0;
  for (;;) {
    auto res = co_await r->ReadMultiBuffer();
    buffers += static_cast<std::int64_t>(res.mb.size());
    if (res.err) break;
  }
  got->set_value(buffers);
}

void PipeHandOff(benchmark::State& state, bool two_workers) {
  constexpr std::int64_t kPerIteration = 100000;
  // With one worker, producer and consumer interleave on worker 0; with two, they run on At(0) and
  // At(1).
  ze::runtime::WorkerPool pool(two_workers ? 2 : 1);
  for (auto _ : state) {
    // A new pipe each iteration, so no state carries over between runs of 100000 buffers.
    auto [r, w] = ze::pipe::New(ze::pipe::WithSizeLimit(512 * 1024));
    std::promise<std::int64_t> got;
    asio::co_spawn(pool.At(0), Produce(w, kPerIteration), asio::detached);
    asio::co_spawn(pool.At(two_workers ? 1 : 0), Consume(r, &got), asio::detached);
    // got lives on this frame; get() blocks until the consumer has set it, and any count other
    // than 100000 marks the run as failed.
    if (got.get_future().get() != kPerIteration) state.SkipWithError("lost buffers");
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
  // Bytes are iterations × 100000 × kSize.
  state.SetBytesProcessed(state.iterations() * kPerIteration * ze::buf::kSize);
}

void BM_PipeHandOffOneWorker(benchmark::State& state) { PipeHandOff(state, false); }
void BM_PipeHandOffTwoWorkers(benchmark::State& state) { PipeHandOff(state, true); }
BENCHMARK(BM_PipeHandOffOneWorker)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeHandOffTwoWorkers)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
