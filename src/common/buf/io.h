// Readers and writers that exchange whole MultiBuffers, their adapters to
// byte streams (Connections), and the Copy loop that pumps one into the
// other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/buf/buffer.h"
#include "common/errors/errors.h"
#include "common/net/connection.h"
#include "common/net/destination.h"
#include "common/signal/async_mutex.h"

namespace ze::stats {
class Counter;
}

namespace ze::buf {

template <class T>
using Task = boost::asio::awaitable<T>;

// What a read delivered: data, an error, or both (bytes that came with the
// end of the stream).
struct ReadResult {
  MultiBuffer mb;
  std::optional<Error> err;
};

// A socket that a reader reads from, or a writer writes to, directly: the
// relay may move bytes between two of them inside the kernel instead. The
// counter (may be null) is the statistics layer's that the reader or
// writer counts for.
struct SpliceEnd {
  net::Connection* conn = nullptr;
  stats::Counter* counter = nullptr;
  explicit operator bool() const { return conn != nullptr; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Task<ReadResult> ReadMultiBuffer() = 0;
  // Wakes a pending read and makes later ones fail.
  virtual void Interrupt() {}
  // The socket this reader reads straight from, when reading the socket
  // directly instead would lose nothing (no bytes held, no framing).
  virtual SpliceEnd SpliceSource() { return {}; }
};

class TimeoutReader : public Reader {
 public:
  // Nothing and an error after d without data ("IO timeout" for pipes).
  virtual Task<ReadResult> ReadMultiBufferTimeout(std::chrono::nanoseconds d) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes ownership of mb in every case, success or failure.
  virtual Task<Status> WriteMultiBuffer(MultiBuffer mb) = 0;
  // No more data: the reader on the other side sees the end of the stream.
  virtual Status Close() { return {}; }
  virtual void Interrupt() {}
  // The socket this writer writes straight to, when writing it directly
  // instead would change nothing.
  virtual SpliceEnd SpliceSink() { return {}; }
};

// The engine's error for a failed socket operation; the end of stream maps
// to errors::Eof() so that IsEOF holds.
Error FromAsio(boost::system::error_code ec);

// Whether vectored reads are enabled ("zirn.buf.readv": absent, "auto" or
// "enable" mean yes), read once.
bool ReadVEnabled();
bool ReadVEnabledFrom(const std::optional<std::string>& value);

// --- Functions over byte streams -------------------------------------------

// One read into the free space after the buffer's end.
Task<Status> ReadFrom(Buffer& b, net::Connection& conn);
// Reads exactly n bytes after the end ("out of bound: <end+n>" when they do
// not fit). A stream that ends after some bytes gives unexpected EOF, one
// that ends before any gives EOF; bytes read are kept either way.
Task<Status> ReadFullFrom(Buffer& b, net::Connection& conn, std::int32_t n);
// One standard buffer filled by one read (none with the error when nothing
// was read).
Task<ReadResult> ReadBuffer(net::Connection& conn);
// Standard buffers filled until the stream fails; EOF and unexpected EOF
// count as success.
Task<ReadResult> ReadAll(net::Connection& conn);
// Writes every byte (or fails), adding what was written to the counter.
Task<Status> WriteAllBytes(net::Connection& conn, std::span<const std::uint8_t> bytes,
                           stats::Counter* counter = nullptr);
// Writes buffer after buffer, releasing each; returns what was left unwritten.
Task<ReadResult> WriteMultiBufferTo(net::Connection& conn, MultiBuffer mb);

// --- Readers ----------------------------------------------------------------

// The reader for a connection: the connection itself when it already is a
// Reader, a vectored reader for raw sockets (when enabled), else a single
// reader.
std::shared_ptr<Reader> NewReader(std::shared_ptr<net::Connection> conn, stats::Counter* counter = nullptr);

// What lets a socket reader's pending wait be cut short from any thread.
struct Interruption;

// One standard buffer per read.
class SingleReader final : public Reader {
 public:
  explicit SingleReader(std::shared_ptr<net::Connection> conn);
  Task<ReadResult> ReadMultiBuffer() override;
  // Ends a pending read and every later one ("io: read/write on closed
  // pipe"); the connection itself stays open.
  void Interrupt() override;
  SpliceEnd SpliceSource() override;

 private:
  std::shared_ptr<net::Connection> conn_;
  std::shared_ptr<Interruption> interruption_;
};

// One datagram per read; a source that keeps delivering nothing fails after
// 64 tries ("Reader returns too many empty payloads.").
class PacketReader final : public Reader {
 public:
  explicit PacketReader(std::shared_ptr<net::Connection> conn) : conn_(std::move(conn)) {}
  Task<ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<net::Connection> conn_;
};

// Reads up to `current` standard buffers with one scatter read, growing the
// count when reads fill everything and shrinking it to what was filled.
class ReadVReader final : public Reader {
 public:
  ReadVReader(std::shared_ptr<net::Connection> conn, stats::Counter* counter);
  Task<ReadResult> ReadMultiBuffer() override;
  // As SingleReader's.
  void Interrupt() override;
  SpliceEnd SpliceSource() override { return {conn_.get(), counter_}; }
  std::uint32_t current() const { return current_; }

 private:
  // One read that does not wait; nothing when it would have to.
  std::optional<ReadResult> TryRead();

  std::shared_ptr<net::Connection> conn_;
  stats::Counter* counter_;
  std::shared_ptr<Interruption> interruption_;
  std::uint32_t current_ = 1;
  // The last read filled every buffer.
  bool full_ = false;
};

// Serves held data first; lets byte-oriented parsers read through a Reader.
class BufferedReader final : public Reader {
 public:
  using Splitter = std::size_t (*)(MultiBuffer&, std::span<std::uint8_t>);
  explicit BufferedReader(std::shared_ptr<Reader> reader, Splitter splitter = &SplitBytes)
      : reader_(std::move(reader)), splitter_(splitter) {}

  Task<ReadResult> ReadMultiBuffer() override;
  // Bytes into out (at least one unless the stream failed).
  Task<Result<std::size_t>> Read(std::span<std::uint8_t> out);
  // Exactly out.size() bytes, or the unexpected-end error.
  Task<Status> ReadFull(std::span<std::uint8_t> out);
  Task<Result<std::uint8_t>> ReadByte();
  // At most n (<= kSize) bytes as buffers.
  Task<ReadResult> ReadAtMost(std::int32_t n);
  std::int32_t BufferedBytes() const { return held_.Len(); }
  // Held data first, then everything else, into w. EOF is success.
  Task<Result<std::int64_t>> WriteTo(Writer& w);
  void Interrupt() override { reader_->Interrupt(); }
  SpliceEnd SpliceSource() override {
    if (!held_.IsEmpty() || deferred_err_) return {};
    return reader_->SpliceSource();
  }
  Reader& inner() { return *reader_; }
  // Puts data back in front of what is held.
  void Unread(MultiBuffer mb);

 private:
  // Fills held_ from the inner reader when it is empty; false with the
  // error when nothing came.
  Task<std::optional<Error>> Fill();

  std::shared_ptr<Reader> reader_;
  Splitter splitter_;
  MultiBuffer held_;
  // An error that arrived together with data, reported once that data is
  // consumed.
  std::optional<Error> deferred_err_;
};

// A reader that can give up waiting: a timed-out read leaves the inner read
// running, and a later call picks up its result.
class TimeoutWrapperReader final : public TimeoutReader {
 public:
  // The counter is shared: the wrapper may outlive whoever created it.
  TimeoutWrapperReader(std::shared_ptr<Reader> reader, std::shared_ptr<stats::Counter> counter = nullptr);
  ~TimeoutWrapperReader() override;
  Task<ReadResult> ReadMultiBuffer() override;
  Task<ReadResult> ReadMultiBufferTimeout(std::chrono::nanoseconds d) override;
  void Interrupt() override { reader_->Interrupt(); }

 private:
  struct Pending;
  void StartPending(const boost::asio::any_io_executor& ex);
  Task<ReadResult> Deliver(ReadResult r);

  std::shared_ptr<Reader> reader_;
  std::shared_ptr<stats::Counter> counter_;
  std::shared_ptr<Pending> pending_;
};

// Rewrites the datagram endpoint OriginalDest to Dest on every buffer read.
class EndpointOverrideReader final : public Reader {
 public:
  EndpointOverrideReader(std::shared_ptr<Reader> reader, net::Address dest, net::Address original)
      : reader_(std::move(reader)), dest_(std::move(dest)), original_(std::move(original)) {}
  Task<ReadResult> ReadMultiBuffer() override;
  void Interrupt() override { reader_->Interrupt(); }

 private:
  std::shared_ptr<Reader> reader_;
  net::Address dest_;
  net::Address original_;
};

// --- Writers ----------------------------------------------------------------

// The writer for a connection: the connection itself when it is a Writer, a
// gather writer for raw sockets, else a sequential writer.
std::shared_ptr<Writer> NewWriter(std::shared_ptr<net::Connection> conn, stats::Counter* counter = nullptr);

// Writes all buffers with gather writes (one system call per up to kMaxIov
// buffers).
class BufferToBytesWriter final : public Writer {
 public:
  BufferToBytesWriter(std::shared_ptr<net::Connection> conn, stats::Counter* counter = nullptr)
      : conn_(std::move(conn)), counter_(counter) {}
  Task<Status> WriteMultiBuffer(MultiBuffer mb) override;
  Task<Status> Write(std::span<const std::uint8_t> bytes);
  // Ends the connection's write direction (a half-close where the
  // connection allows one).
  Status Close() override { return conn_->CloseWrite(); }
  SpliceEnd SpliceSink() override { return {conn_.get(), counter_}; }

 private:
  std::shared_ptr<net::Connection> conn_;
  stats::Counter* counter_;
};

// Writes buffer after buffer, for streams that do not gather.
class SequentialWriter final : public Writer {
 public:
  explicit SequentialWriter(std::shared_ptr<net::Connection> conn) : conn_(std::move(conn)) {}
  Task<Status> WriteMultiBuffer(MultiBuffer mb) override;
  Status Close() override { return conn_->CloseWrite(); }

 private:
  std::shared_ptr<net::Connection> conn_;
};

// Collects small writes (a protocol header and its first payload) into one
// buffer until told to flush; then passes everything straight through.
class BufferedWriter final : public Writer {
 public:
  explicit BufferedWriter(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
  Task<Status> Write(std::span<const std::uint8_t> bytes);
  Task<Status> WriteMultiBuffer(MultiBuffer mb) override;
  Task<Status> Flush();
  Task<Status> SetBuffered(bool buffered);
  void SetFlushNext();
  bool buffered() const { return buffered_; }
  Status Close() override;
  void Interrupt() override { writer_->Interrupt(); }

 private:
  Task<Status> FlushLocked();
  Task<Status> AppendLocked(std::span<const std::uint8_t> bytes);
  signal::AsyncMutex mu_;
  std::shared_ptr<Writer> writer_;
  Buffer buffer_;
  bool buffered_ = true;
  bool flush_next_ = false;
};

// Rewrites the datagram endpoint Dest back to OriginalDest before writing.
class EndpointOverrideWriter final : public Writer {
 public:
  EndpointOverrideWriter(std::shared_ptr<Writer> writer, net::Address dest, net::Address original)
      : writer_(std::move(writer)), dest_(std::move(dest)), original_(std::move(original)) {}
  Task<Status> WriteMultiBuffer(MultiBuffer mb) override;
  Status Close() override { return writer_->Close(); }
  void Interrupt() override { writer_->Interrupt(); }

 private:
  std::shared_ptr<Writer> writer_;
  net::Address dest_;
  net::Address original_;
};

// Drops everything.
class DiscardWriter final : public Writer {
 public:
  Task<Status> WriteMultiBuffer(MultiBuffer mb) override;
};
Writer& Discard();

// Collects what is written; for tests and for parsers that need it all.
class MultiBufferContainer final : public Reader, public Writer {
 public:
  Task<ReadResult> ReadMultiBuffer() override;
  Task<Status> WriteMultiBuffer(MultiBuffer mb) override;
  MultiBuffer mb;
};

// --- Copy ---------------------------------------------------------------------

struct SizeCounter {
  std::int64_t size = 0;
};

class ActivityUpdater {
 public:
  virtual ~ActivityUpdater() = default;
  virtual void Update() = 0;
};

// Called with every non-empty MultiBuffer before it is written.
struct CopyOption {
  void (*fn)(void* ctx, const MultiBuffer& mb);
  void* ctx;
};
CopyOption UpdateActivity(ActivityUpdater& updater);
CopyOption CountSize(SizeCounter& counter);
// A null counter adds nothing.
CopyOption AddToStatCounter(stats::Counter* counter);

// Why a copy ended: the error of the failing side, and which side it was.
struct CopyError {
  Error error;
  bool write = false;
  std::string String() const { return error.String(); }
};
inline bool IsWriteError(const CopyError& e) { return e.write; }

// Pumps reader into writer until the reader ends (EOF is success) or a side
// fails.
Task<std::expected<void, CopyError>> Copy(Reader& reader, Writer& writer,
                                          std::vector<CopyOption> options = {});
// One timed read and one write; "not a TimeoutReader" for other readers.
Task<Status> CopyOnceTimeout(Reader& reader, Writer& writer, std::chrono::nanoseconds d);

}  // namespace ze::buf
