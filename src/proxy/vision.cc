/*
 * Implements a reader and a writer that strip or add padded frames on one direction of a flow,
 * sharing a TrafficState that keeps per-direction frame progress and the TLS detector's results.
 * The reader unpads while frames are open, runs the TLS detector on the content, and switches its
 * inner reader to the innermost connection in the same read that shows the direct command. The
 * writer pads while `is_padding` holds; when a complete application-data record is framed with
 * direct copy enabled, its next write swaps its inner writer for one over the innermost
 * connection. Both replay an earlier Interrupt on the new inner object, and the switch can release
 * a waiting splice mark.
 */
#include "proxy/vision.h"

#include "common/session/session.h"
#include "features/stats/stats.h"
#include "transport/internet/tls/conn.h"

namespace ze::proxy {

// Only a counting layer at the very top gives its counters; any deeper layer is skipped by the
// loop. The aliasing shared_ptr shares ownership with `conn`, so the innermost connection lives as
// long as the whole chain. `conn` must be non-null.
RawConn UnwrapRawConn(const std::shared_ptr<net::Connection>& conn) {
  RawConn out;
  net::Connection* c = conn.get();
  if (c->kind() == "stat" && c->inner() != nullptr) {
    out.read_counter = c->read_counter();
    out.write_counter = c->write_counter();
    c = c->inner();
  }
  while (c->inner() != nullptr) c = c->inner();
  out.conn = std::shared_ptr<net::Connection>(conn, c);
  return out;
}

// A function-local static, built once; every field is atomic, so readers and writers on any thread
// share it.
DirectCopyCounters& VisionDirectCopy() {
  static DirectCopyCounters counters;
  return counters;
}

namespace {

// False for a none buffer or one shorter than the prefix; {23, 3, 3} needs at least 3 bytes.
bool StartsWith(const buf::Buffer& b, std::initializer_list<std::uint8_t> prefix) {
  if (b.is_none() || b.Len() < static_cast<std::int32_t>(prefix.size())) return false;
  std::int32_t i = 0;
  for (std::uint8_t p : prefix) {
    if (b.Byte(i++) != p) return false;
  }
  return true;
}

}  // namespace

// --- reader -------------------------------------------------------------------

VisionReader::VisionReader(std::shared_ptr<buf::Reader> inner, std::shared_ptr<TrafficState> state, bool server,
                           Context ctx, std::shared_ptr<net::Connection> conn,
                           std::shared_ptr<session::Outbound> outbound)
    : inner_(std::move(inner)),
      state_(std::move(state)),
      server_(server),
      ctx_(std::move(ctx)),
      conn_(std::move(conn)),
      outbound_(std::move(outbound)) {}

void VisionReader::Interrupt() {
  interrupted_ = true;
  inner_->Interrupt();
}

buf::SpliceEnd VisionReader::SpliceSource() {
  if (!switched_) return {};
  return inner_->SpliceSource();
}

buf::Task<buf::ReadResult> VisionReader::ReadMultiBuffer() {
  buf::ReadResult r = co_await inner_->ReadMultiBuffer();
  // An empty read passes through without touching the frame state.
  if (r.mb.IsEmpty()) co_return r;
  DirectionState& dir = state_->For(server_);
  if (dir.reader_direct_copy.load(std::memory_order_relaxed)) {
    VisionDirectCopy().bytes_read.fetch_add(static_cast<std::uint64_t>(r.mb.Len()), std::memory_order_relaxed);
    co_return r;
  }
  // Unpadding also runs while the detector still counts packets, so the first framed buffer is
  // found by its id; a buffer without that id and with no frame open comes back unchanged.
  if (dir.within_padding_buffers || state_->number_of_packet_to_filter.load(std::memory_order_relaxed) > 0) {
    buf::MultiBuffer out;
    for (auto& b : r.mb) {
      if (b.is_none()) continue;
      buf::Buffer content = QiroUnpadding(std::move(b), *state_, dir, ctx_);
      if (!content.IsEmpty()) {
        out.push_back(std::move(content));
      } else {
        // A buffer that held only a header, id or padding yields no content and is dropped here.
        content.Release();
      }
    }
    r.mb = std::move(out);
    // A frame still open, even one whose header is cut between two reads,
    // keeps the reader in frames.
    if (dir.remaining_command > 0 || dir.remaining_content > 0 || dir.remaining_padding > 0 ||
        dir.current_command == kCommandPaddingContinue) {
      dir.within_padding_buffers = true;
    } else if (dir.current_command == kCommandPaddingEnd) {
      dir.within_padding_buffers = false;
    } else if (dir.current_command == kCommandPaddingDirect) {
      dir.within_padding_buffers = false;
      dir.reader_direct_copy.store(true, std::memory_order_relaxed);
    } else {
      // Only logged; `within_padding_buffers` keeps its previous value.
      errors::LogDebug(ctx_, "QiroRead unknown command ", dir.current_command, " ", r.mb.Len());
    }
  }
  // The detector sees unpadded content, the inner TLS bytes.
  if (state_->number_of_packet_to_filter.load(std::memory_order_relaxed) > 0) QiroFilterTls(r.mb, *state_, ctx_);
  // Switching in this same read lets the drained bytes join this result before any raw read.
  if (dir.reader_direct_copy.load(std::memory_order_relaxed)) SwitchToRaw(r.mb);
  co_return r;
}

void VisionReader::SwitchToRaw(buf::MultiBuffer& mb) {
  // What the outer layer read past the last frame: records it decrypted
  // but nobody read yet, then bytes it never decrypted (they are the inner
  // connection's own records).
  if (internet::tls::Conn* tls = internet::tls::FindConn(conn_.get())) {
    std::string plain = tls->TakeBufferedPlaintext();
    std::string raw = tls->TakeUnreadCiphertext();
    // Decrypted plaintext comes first, then the unread ciphertext, the order they had on the wire.
    buf::MergeBytes(mb, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    buf::MergeBytes(mb, {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
  }
  // Only the client's reader, and only while the mark waits for framing to end.
  if (!server_ && outbound_) {
    auto inbound = session::InboundFromContext(ctx_);
    if (inbound && inbound->conn && outbound_->can_splice_copy == session::kSpliceAfterFraming) {
      outbound_->can_splice_copy = session::kSpliceNow;
    }
  }
  RawConn raw = UnwrapRawConn(conn_);
  // The new reader counts with the peeled layer's read counter, and the Interrupt replay below
  // keeps an earlier interrupt from being lost.
  inner_ = buf::NewReader(raw.conn, raw.read_counter);
  if (interrupted_) inner_->Interrupt();
  // From here SpliceSource exposes the raw reader's end.
  switched_ = true;
  VisionDirectCopy().reader_switches.fetch_add(1, std::memory_order_relaxed);
  errors::LogDebug(ctx_, "Vision reader switched to the raw connection");
}

// --- writer -------------------------------------------------------------------

VisionWriter::VisionWriter(std::shared_ptr<buf::Writer> inner, std::shared_ptr<TrafficState> state, bool server,
                           Context ctx, std::shared_ptr<net::Connection> conn, Testseed seed,
                           std::shared_ptr<session::Inbound> inbound)
    : inner_(std::move(inner)),
      state_(std::move(state)),
      server_(server),
      ctx_(std::move(ctx)),
      conn_(std::move(conn)),
      seed_(seed),
      inbound_(std::move(inbound)),
      write_once_uuid_(reinterpret_cast<const char*>(state_->user_uuid.data()), state_->user_uuid.size()) {}

void VisionWriter::Interrupt() {
  interrupted_ = true;
  inner_->Interrupt();
}

buf::SpliceEnd VisionWriter::SpliceSink() {
  if (!switched_) return {};
  return inner_->SpliceSink();
}

buf::MultiBuffer VisionWriter::Pad(buf::MultiBuffer mb, DirectionState& dir) {
  // The client's request for a header-only write: one frame of padding.
  if (mb.size() == 1 && mb[0].is_none()) {
    buf::MultiBuffer out;
    out.push_back(QiroPadding(buf::Buffer{}, kCommandPaddingContinue, write_once_uuid_, true, ctx_, seed_));
    return out;
  }
  // Checked before reshaping, which may cut records apart.
  const bool complete = IsCompleteRecord(mb);
  mb = ReshapeMultiBuffer(ctx_, std::move(mb));
  bool long_padding = state_->is_tls.load(std::memory_order_relaxed);
  const bool enable = state_->enable_qiro.load(std::memory_order_relaxed);
  const std::uint8_t last_command = enable ? kCommandPaddingDirect : kCommandPaddingEnd;
  buf::MultiBuffer out;
  out.reserve(mb.size());
  for (std::size_t i = 0; i < mb.size(); ++i) {
    buf::Buffer& b = mb[i];
    const bool last = i + 1 == mb.size();
    // Example: two complete records with `enable_qiro` set give Continue for the first and Direct
    // for the second; the first such record also ends padding for later writes and makes the rest
    // of the frames short.
    if (state_->is_tls.load(std::memory_order_relaxed) && b.Len() >= 6 && StartsWith(b, {23, 3, 3}) && complete) {
      if (enable) dir.writer_direct_copy.store(true, std::memory_order_relaxed);
      const std::uint8_t command = last ? last_command : kCommandPaddingContinue;
      out.push_back(QiroPadding(std::move(b), command, write_once_uuid_, true, ctx_, seed_));
      dir.is_padding = false;
      long_padding = false;
      continue;
    }
    // Reached when the detector saw no server hello of 1.2 or above and has at most one packet
    // left to inspect.
    if (!state_->is_tls12_or_above.load(std::memory_order_relaxed) &&
        state_->number_of_packet_to_filter.load(std::memory_order_relaxed) <= 1) {
      // Not TLS 1.2 or above after all: padding ends here and the rest
      // goes out as it is.
      dir.is_padding = false;
      out.push_back(QiroPadding(std::move(b), kCommandPaddingEnd, write_once_uuid_, long_padding, ctx_, seed_));
      for (std::size_t j = i + 1; j < mb.size(); ++j) out.push_back(std::move(mb[j]));
      break;
    }
    std::uint8_t command = kCommandPaddingContinue;
    // The last buffer gets the final command only once padding has ended, here or in an earlier
    // call; otherwise it stays Continue.
    if (last && !dir.is_padding) command = last_command;
    out.push_back(QiroPadding(std::move(b), command, write_once_uuid_, long_padding, ctx_, seed_));
  }
  return out;
}

buf::Task<Status> VisionWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  DirectionState& dir = state_->For(server_);
  std::shared_ptr<session::Inbound> release_mark;
  // The flag was set by Pad during an earlier write, so this write's data already goes raw.
  if (dir.writer_direct_copy.load(std::memory_order_relaxed)) {
    // The last frame said so: from now on the inner records go to the
    // raw socket, and the outer layer must never write again.
    if (internet::tls::Conn* tls = internet::tls::FindConn(conn_.get())) tls->SetDirectCopy();
    RawConn raw = UnwrapRawConn(conn_);
    inner_ = buf::NewWriter(raw.conn, raw.write_counter);
    if (interrupted_) inner_->Interrupt();
    // Cleared so the swap happens once.
    dir.writer_direct_copy.store(false, std::memory_order_relaxed);
    switched_ = true;
    errors::LogDebug(ctx_, "Vision writer switched to the raw connection");
    // Held until the write below succeeds, so the mark is released only after the first raw write.
    if (server_ && inbound_ && inbound_->can_splice_copy == session::kSpliceAfterFraming) release_mark = inbound_;
  }
  if (switched_ && !mb.IsEmpty()) {
    VisionDirectCopy().bytes_written.fetch_add(static_cast<std::uint64_t>(mb.Len()), std::memory_order_relaxed);
  }
  // Filtering sees the data before it is framed.
  if (state_->number_of_packet_to_filter.load(std::memory_order_relaxed) > 0) QiroFilterTls(mb, *state_, ctx_);
  if (dir.is_padding) {
    mb = Pad(std::move(mb), dir);
    // Counted when the frame that announces it goes out: the peer's reader
    // switches on reading it, whether or not this writer writes again.
    if (dir.writer_direct_copy.load(std::memory_order_relaxed)) {
      VisionDirectCopy().writer_switches.fetch_add(1, std::memory_order_relaxed);
    }
  }
  Status st = co_await inner_->WriteMultiBuffer(std::move(mb));
  if (st && release_mark) release_mark->can_splice_copy = session::kSpliceNow;
  co_return st;
}

}  // namespace ze::proxy
