/*
 * Writes one direction of a VMess connection through a buffered head writer. The first non-empty
 * write sends the optional header and the payload together, then switches head to unbuffered;
 * later writes go straight to the body. Close only sets a flag and spawns Finish on the stored
 * executor. Finish sends any header still owed, then the end chunk when enabled, then flushes and
 * closes head, and finally signals done_. Finished waits on that signal only after Close.
 */
#include "proxy/vmess/stream_writer.h"

#include "common/task/spawn.h"
#include "common/task/tokens.h"

namespace ze::vmess {

namespace asio = boost::asio;

namespace {
// What close still sends must not hold a connection whose peer stopped
// reading.
constexpr std::chrono::seconds kFinishLimit{4};
}  // namespace

StreamWriter::StreamWriter(std::shared_ptr<buf::BufferedWriter> head, BodyWriter body, std::string header,
                           bool write_end, std::shared_ptr<net::Connection> conn, asio::any_io_executor ex)
    : head_(std::move(head)),
      body_(std::move(body)),
      header_(std::move(header)),
      write_end_(write_end && body_.chunks != nullptr),
      conn_(std::move(conn)),
      ex_(std::move(ex)) {}

buf::Task<Status> StreamWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (started_) co_return co_await body_.writer->WriteMultiBuffer(std::move(mb));
  // Empty writes before the first payload are ignored, so they do not release the header early.
  if (mb.IsEmpty()) co_return Status{};
  started_ = true;
  if (!header_.empty()) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(header_.data()), header_.size());
    if (auto st = co_await head_->Write(bytes); !st) co_return st;
  }
  if (auto st = co_await body_.writer->WriteMultiBuffer(std::move(mb)); !st) co_return st;
  co_return co_await head_->SetBuffered(false);
}

Status StreamWriter::Close() {
  if (closing_) return {};
  closing_ = true;
  // shared_from_this keeps the writer alive while Finish runs, so the writer must be owned by a
  // shared_ptr.
  task::Spawn(ex_, Finish(shared_from_this()), "vmess end of stream");
  return {};
}

asio::awaitable<void> StreamWriter::Finish(std::shared_ptr<StreamWriter> self) {
  if (self->conn_) self->conn_->SetWriteDeadline(net::Connection::Clock::now() + kFinishLimit);
  Status st;
  if (!self->started_) {
    self->started_ = true;
    if (!self->header_.empty()) {
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(self->header_.data()),
                                          self->header_.size());
      st = co_await self->head_->Write(bytes);
    }
  }
  // Each step runs only if the one before it succeeded, but head is closed and done_ is signalled
  // whatever happened.
  if (st && self->write_end_) st = co_await self->body_.chunks->WriteEnd();
  if (st) st = co_await self->head_->SetBuffered(false);
  (void)self->head_->Close();
  self->done_.Close();
}

asio::awaitable<void> StreamWriter::Finished() {
  if (!closing_) co_return;
  auto [ec] = co_await done_.AsyncWait(kTuple);
  (void)ec;
}

}  // namespace ze::vmess
