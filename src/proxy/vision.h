// The Vision flow's reader and writer: padded frames while the inner TLS
// handshake runs, then, once both ends have said so, the inner records go
// straight over the raw socket under the outer TLS. The reader that meets
// the switch drains what the outer TLS layer holds (decrypted, then still
// encrypted) before it reads the raw socket, so no byte is lost or fed to
// the outer cipher.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/net/connection.h"
#include "proxy/vision_frames.h"

namespace ze::session {
struct Inbound;
struct Outbound;
}  // namespace ze::session
namespace ze::stats {
class Counter;
}

namespace ze::proxy {

// The raw connection under every layer of `conn` (counting, TLS and any
// other wrapper), kept alive by `conn`, with the counters of the counting
// layer that was peeled (null without one).
struct RawConn {
  std::shared_ptr<net::Connection> conn;
  stats::Counter* read_counter = nullptr;
  stats::Counter* write_counter = nullptr;
};
RawConn UnwrapRawConn(const std::shared_ptr<net::Connection>& conn);

// Process-wide counts of the switches to the raw socket (a writer's when it
// sends the frame that announces it, a reader's when it reads that frame)
// and of the bytes that went over it without being spliced, for tests and
// diagnostics.
struct DirectCopyCounters {
  std::atomic<std::uint64_t> reader_switches{0};
  std::atomic<std::uint64_t> writer_switches{0};
  std::atomic<std::uint64_t> bytes_read{0};
  std::atomic<std::uint64_t> bytes_written{0};
};
DirectCopyCounters& VisionDirectCopy();

class VisionReader final : public buf::Reader {
 public:
  // `server`: the server's reader (uplink) or the client's (downlink).
  // `conn`: the connection under the protocol, TLS inside. `outbound`:
  // the client's hop, whose splice mark the switch releases.
  VisionReader(std::shared_ptr<buf::Reader> inner, std::shared_ptr<TrafficState> state, bool server, Context ctx,
               std::shared_ptr<net::Connection> conn, std::shared_ptr<session::Outbound> outbound = nullptr);
  buf::Task<buf::ReadResult> ReadMultiBuffer() override;
  void Interrupt() override;
  buf::SpliceEnd SpliceSource() override;

 private:
  void SwitchToRaw(buf::MultiBuffer& mb);

  std::shared_ptr<buf::Reader> inner_;
  std::shared_ptr<TrafficState> state_;
  bool server_;
  Context ctx_;
  std::shared_ptr<net::Connection> conn_;
  std::shared_ptr<session::Outbound> outbound_;
  bool switched_ = false;
  bool interrupted_ = false;
};

class VisionWriter final : public buf::Writer {
 public:
  // `server`: the server's writer (downlink) or the client's (uplink).
  // `inbound`: the server's session, whose splice mark the switch releases.
  VisionWriter(std::shared_ptr<buf::Writer> inner, std::shared_ptr<TrafficState> state, bool server, Context ctx,
               std::shared_ptr<net::Connection> conn, Testseed seed,
               std::shared_ptr<session::Inbound> inbound = nullptr);
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Status Close() override { return inner_->Close(); }
  void Interrupt() override;
  buf::SpliceEnd SpliceSink() override;

 private:
  buf::MultiBuffer Pad(buf::MultiBuffer mb, DirectionState& dir);

  std::shared_ptr<buf::Writer> inner_;
  std::shared_ptr<TrafficState> state_;
  bool server_;
  Context ctx_;
  std::shared_ptr<net::Connection> conn_;
  Testseed seed_;
  std::shared_ptr<session::Inbound> inbound_;
  // The id, sent once at the head of the first frame.
  std::string write_once_uuid_;
  bool switched_ = false;
  bool interrupted_ = false;
};

}  // namespace ze::proxy
