// The in-memory pipe joining the two sides of a connection. It moves buffer
// references, never bytes; a size limit gives back-pressure (or, for
// datagrams, silent loss); closing lets the reader drain, interrupting
// drops what is left. Thread-safe: each side may live on its own worker, and
// wake-ups are posted to the waiter's executor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "common/buf/io.h"
#include "common/context/context.h"

namespace ze::pipe {

struct Option {
  std::int32_t limit = -1;  // bytes; negative: no limit
  bool discard_overflow = false;
};

Option WithSizeLimit(std::int32_t n, Option o = {});
Option WithoutSizeLimit(Option o = {});
Option DiscardOverflow(Option o = {});
// The limit of the context's buffer policy (the default buffer size when it
// has none); negative means no limit.
Option OptionsFromContext(const Context& ctx);

class Pipe;

class Reader final : public buf::TimeoutReader {
 public:
  explicit Reader(std::shared_ptr<Pipe> p) : pipe_(std::move(p)) {}
  buf::Task<buf::ReadResult> ReadMultiBuffer() override;
  // Nothing and "IO timeout" when nothing arrives within d.
  buf::Task<buf::ReadResult> ReadMultiBufferTimeout(std::chrono::nanoseconds d) override;
  void Interrupt() override;
  // Hands err to a waiting reader instead of data; waits while an earlier
  // error is still queued.
  buf::Task<void> ReturnAnError(Error err);
  // The queued error, if any, without waiting.
  std::optional<Error> Recover();

 private:
  std::shared_ptr<Pipe> pipe_;
};

class Writer final : public buf::Writer {
 public:
  explicit Writer(std::shared_ptr<Pipe> p) : pipe_(std::move(p)) {}
  ~Writer() override;
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Readers drain what is left, then see the end of the stream.
  Status Close() override;
  void Interrupt() override;
  // Bytes waiting to be read.
  std::int32_t Len() const;

 private:
  std::shared_ptr<Pipe> pipe_;
};

std::pair<std::shared_ptr<Reader>, std::shared_ptr<Writer>> New(Option option = {});

}  // namespace ze::pipe
