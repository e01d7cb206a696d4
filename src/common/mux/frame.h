// The frame format of a mux connection. A connection is a sequence of
// frames: a 2-byte metadata length, the metadata, and, when the metadata's
// option says so, a 2-byte data length and the data. Every number is
// big-endian. Frames come from the network: every length is checked before
// it is used.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/errors/errors.h"
#include "common/net/destination.h"

namespace ze::session {
struct Inbound;
}

namespace ze::mux {

enum class SessionStatus : std::uint8_t { New = 0x01, Keep = 0x02, End = 0x03, KeepAlive = 0x04 };

// Option bits.
inline constexpr std::uint8_t kOptionData = 0x01;
inline constexpr std::uint8_t kOptionError = 0x02;

// Network bytes of the target and of the source information.
enum class TargetNetwork : std::uint8_t { None = 0x00, TCP = 0x01, UDP = 0x02 };

enum class TransferType : std::uint8_t { Stream, Packet };

// The UDP session identifier that lets a server reattach a session's
// upstream when the client comes back on another connection.
using GlobalID = std::array<std::uint8_t, 8>;
bool IsZero(const GlobalID& id);
// "[1 2 3 4 5 6 7 8]".
std::string GlobalIDText(const GlobalID& id);

inline constexpr std::int32_t kMaxMetadataLen = 512;
// The most data one frame carries.
inline constexpr std::int32_t kMaxChunkSize = 8192;

// The pseudo destination that asks a server for a mux connection. The name
// lies in a reserved top-level domain, so it never resolves.
inline constexpr std::string_view kMarkerName = "mux.internal.invalid";
inline constexpr std::uint16_t kMarkerPort = 9527;
net::Destination MarkerDestination();
// Recognised by the address alone: some protocols carry the marker with
// another port (or none).
bool IsMarker(const net::Destination& d);

struct FrameMetadata {
  net::Destination target;
  std::uint16_t session_id = 0;
  std::uint8_t option = 0;
  SessionStatus session_status = SessionStatus::New;
  // Written on New frames of UDP sessions when not all zero.
  GlobalID global_id{};
  // The source and local addresses, on reverse-mux connections only.
  std::shared_ptr<const session::Inbound> inbound;

  bool HasData() const { return (option & kOptionData) != 0; }

  // Appends the metadata length and the metadata to b.
  Status WriteTo(buf::Buffer& b) const;
  // Parses metadata (without its length prefix). `read_source_info` asks
  // for the source information of reverse-mux connections.
  Status UnmarshalFromBytes(std::span<const std::uint8_t> bytes, bool read_source_info);
  // Reads a metadata length and the metadata.
  buf::Task<Status> Unmarshal(buf::BufferedReader& reader, bool read_source_info);
};

// --- the data of one frame ----------------------------------------------------

// A stream frame's data: a 2-byte length and that many bytes.
buf::Task<Result<buf::MultiBuffer>> ReadStreamData(buf::BufferedReader& reader);
// A packet frame's data as one buffer ("packet size too large: <n>" above
// kMaxChunkSize); the buffer carries `dest` as its UDP endpoint when dest
// is a UDP destination.
buf::Task<Result<buf::MultiBuffer>> ReadPacketData(buf::BufferedReader& reader, net::Destination dest);
// Skips a frame's data whatever its size.
buf::Task<Status> DiscardData(buf::BufferedReader& reader);

// --- writing frames -------------------------------------------------------------

// Frames from many sessions share one connection: each frame is handed to
// the inner writer in one call, and calls are serialised so that frames
// never interleave, whatever the inner writer is.
class SerialWriter final : public buf::Writer {
 public:
  explicit SerialWriter(std::shared_ptr<buf::Writer> inner);
  ~SerialWriter() override;
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Status Close() override { return inner_->Close(); }
  void Interrupt() override { inner_->Interrupt(); }

 private:
  struct State;
  std::shared_ptr<buf::Writer> inner_;
  std::unique_ptr<State> state_;
};

// Writes one session's data as frames: New first (client side), Keep after,
// End at the end. Stream pieces carry at most kMaxChunkSize bytes; packet
// sessions send one packet per frame.
class Writer final : public buf::Writer {
 public:
  Writer(std::uint16_t id, net::Destination dest, std::shared_ptr<buf::Writer> writer, TransferType type,
         GlobalID global_id, std::shared_ptr<const session::Inbound> inbound, bool response);

  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Sends the End frame (option kOptionError after SetError).
  buf::Task<Status> WriteEnd();
  void SetError() { has_error_ = true; }
  // The End frame needs a write, which Close cannot wait for: callers use
  // WriteEnd.
  Status Close() override { return {}; }

 private:
  FrameMetadata Metadata() const;
  buf::Task<Status> WriteFrame(FrameMetadata meta, buf::MultiBuffer data);

  std::uint16_t id_;
  net::Destination dest_;
  std::shared_ptr<buf::Writer> writer_;
  TransferType type_;
  GlobalID global_id_;
  std::shared_ptr<const session::Inbound> inbound_;
  bool followup_;
  bool has_error_ = false;
};

std::shared_ptr<Writer> NewWriter(std::uint16_t id, net::Destination dest, std::shared_ptr<buf::Writer> writer,
                                  TransferType type, GlobalID global_id,
                                  std::shared_ptr<const session::Inbound> inbound);
// Never writes New frames.
std::shared_ptr<Writer> NewResponseWriter(std::uint16_t id, std::shared_ptr<buf::Writer> writer, TransferType type);

// One frame with metadata only: the End reply for a session the peer does
// not have.
buf::Task<Status> WriteEndFrame(buf::Writer& writer, std::uint16_t id);

}  // namespace ze::mux
