// ZUDP: a global identifier for UDP sessions, so that a server can reattach
// a session's upstream when the client comes back on another connection,
// and the mux frame encoding of one UDP session over a plain stream.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/mux/frame.h"
#include "common/net/destination.h"

namespace ze::zudp {

using BaseKey = std::array<std::uint8_t, 32>;

// The identifier of the connection in ctx: the first 8 bytes of a keyed
// BLAKE3 hash of the inbound source's text, when cone mode is on and the
// inbound is a UDP flow of a protocol whose flows are keyed by source
// ("dokodemo-door", "socks", "shadowsocks", "tun", "wireguard");
// otherwise eight zero bytes.
std::array<std::uint8_t, 8> GetGlobalID(const Context& ctx);
// The same for a source given directly.
std::array<std::uint8_t, 8> GlobalIDOf(const net::Destination& source);

// Decodes a base key given as URL-safe base64 without padding. The value is
// a secret: the error tells only the decoded length.
Result<BaseKey> ParseBaseKey(std::string_view value);
// Replaces the process's base key (chosen at random at start-up).
void SetBaseKey(const BaseKey& key);
// Reads "zirn.zudp.basekey" (or ZIRN_ZUDP_BASEKEY) once; an invalid value
// stops the process.
void Register();

// Writes one UDP session as frames with session ID 0: New first, Keep
// after; packets above kMaxPacketSize are dropped.
class PacketWriter final : public buf::Writer {
 public:
  static constexpr std::int32_t kMaxPacketSize = 8192 - 666;
  PacketWriter(std::shared_ptr<buf::Writer> writer, net::Destination dest, mux::GlobalID global_id);
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Status Close() override { return writer_->Close(); }
  void Interrupt() override { writer_->Interrupt(); }

 private:
  std::shared_ptr<buf::Writer> writer_;
  net::Destination dest_;
  mux::GlobalID global_id_;
  bool followup_ = false;
};

// Reads the packets of such a session: one packet per Keep frame (with its
// own destination when the frame names one); KeepAlive frames are skipped;
// any other frame, or a metadata length below 4, ends the stream.
class PacketReader final : public buf::Reader {
 public:
  explicit PacketReader(std::shared_ptr<buf::Reader> reader);
  buf::Task<buf::ReadResult> ReadMultiBuffer() override;
  void Interrupt() override { reader_->Interrupt(); }

 private:
  std::shared_ptr<buf::BufferedReader> reader_;
};

}  // namespace ze::zudp
