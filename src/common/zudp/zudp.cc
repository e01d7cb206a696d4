/*
 * Derives 8-byte UDP session identifiers and frames one UDP session in the mux format. A
 * process-wide 32-byte key keys a BLAKE3 hash of the inbound source's text; the key is random at
 * first use and can be replaced from the environment. PacketWriter turns each buffer into
 * metadata, a two-byte length and the payload. PacketReader reverses this, skipping frames without
 * data and KeepAlive payloads.
 */
#include "common/zudp/zudp.h"

#include <mutex>
#include <string>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "common/crypto/blake3.h"
#include "common/platform/env.h"
#include "common/session/session.h"
#include "common/text/text.h"

namespace ze::zudp {
namespace {

struct KeyState {
  std::mutex mu;
  BaseKey key{};
};

KeyState& Key() {
  // Created on first use and never deleted, so it stays valid for the whole process.
  static KeyState* state = [] {
    auto* s = new KeyState;
    if (RAND_bytes(s->key.data(), static_cast<int>(s->key.size())) != 1) Fatal("zudp: no random source");
    return s;
  }();
  return *state;
}

bool ShowEnabled() {
  static const bool show = [] {
    auto v = platform::LookupEnv("zirn.zudp.show");
    // Read once and cached; "true" in any case turns logging on.
    return v && text::ToLower(*v) == "true";
  }();
  return show;
}

// Inbounds whose UDP flows are told apart by their source alone.
bool KeyedBySource(const std::string& name) {
  return name == "dokodemo-door" || name == "socks" || name == "shadowsocks" || name == "tun" || name == "wireguard";
}

}  // namespace

Result<BaseKey> ParseBaseKey(std::string_view value) {
  // Non-strict decoding accepts stray low bits. A 32-byte key is 43 characters; 44 characters
  // decode to 33 bytes and fail on length.
  const auto decoded = text::DecodeBase64URL(value, false);
  const std::string& out = decoded.bytes;
  const bool valid = decoded.ok;
  BaseKey key;
  if (!valid || out.size() != key.size()) {
    return Fail(errors::New("zirn.zudp.basekey: invalid value (BaseKey must be 32 bytes): len ", out.size()));
  }
  std::copy(out.begin(), out.end(), key.begin());
  return key;
}

void SetBaseKey(const BaseKey& key) {
  auto& k = Key();
  std::lock_guard lk(k.mu);
  k.key = key;
}

void Register() {
  auto value = platform::LookupEnv("zirn.zudp.basekey");
  // Without the variable, the random key from first use stays in force.
  if (!value) return;
  auto key = ParseBaseKey(*value);
  if (!key) Fatal(key.error().Message());
  SetBaseKey(*key);
}

std::array<std::uint8_t, 8> GlobalIDOf(const net::Destination& source) {
  BaseKey key;
  {
    auto& k = Key();
    std::lock_guard lk(k.mu);
    // The key is copied under the lock, so the hash runs without holding it.
    key = k.key;
  }
  const std::string text = source.String();
  std::array<std::uint8_t, 8> id;
  crypto::Blake3Keyed(key, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, id);
  return id;
}

std::array<std::uint8_t, 8> GetGlobalID(const Context& ctx) {
  if (!session::ConeFromContext(ctx)) return {};
  auto inbound = session::InboundFromContext(ctx);
  if (inbound == nullptr || inbound->source.network != net::Network::UDP || !KeyedBySource(inbound->name)) return {};
  auto id = GlobalIDOf(inbound->source);
  if (ShowEnabled()) {
    errors::LogInfo(ctx, fmt::format("ZUDP inbound.Source.String(): {}\tglobalID: {}\n", inbound->source.String(),
                                     mux::GlobalIDText(id)));
  }
  return id;
}

// --- packet encoding ------------------------------------------------------------------

PacketWriter::PacketWriter(std::shared_ptr<buf::Writer> writer, net::Destination dest, mux::GlobalID global_id)
    : writer_(std::move(writer)), dest_(std::move(dest)), global_id_(global_id) {
  // Forced to UDP so that the first frame's target names a UDP destination whatever the caller
  // passed.
  dest_.network = net::Network::UDP;
}

buf::Task<Status> PacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer frames;
  for (auto& b : mb) {
    // Empty and oversized buffers are skipped and released with mb below.
    if (b.IsEmpty() || b.Len() > kMaxPacketSize) continue;
    mux::FrameMetadata meta;
    meta.session_id = 0;
    meta.option = mux::kOptionData;
    // Only the first frame opens the session, with the constructor's destination. The global id
    // goes with it only when the buffer carries a UDP address.
    if (!followup_) {
      meta.session_status = mux::SessionStatus::New;
      meta.target = dest_;
      if (b.UDP() != nullptr) meta.global_id = global_id_;
    } else {
      meta.session_status = mux::SessionStatus::Keep;
      if (b.UDP() != nullptr) {
        // Later frames carry each buffer's own address, forced to UDP, so one session can reach
        // several destinations.
        meta.target = *b.UDP();
        meta.target.network = net::Network::UDP;
      }
    }
    buf::Buffer header = buf::Buffer::New();
    if (auto st = meta.WriteTo(header); !st) co_return st;
    // The payload length is written big-endian: 1300 bytes become 0x05 0x14.
    std::uint8_t len[2] = {static_cast<std::uint8_t>(b.Len() >> 8), static_cast<std::uint8_t>(b.Len())};
    if (auto st = header.WriteAll(len); !st) co_return st;
    // Skipped buffers never count as the first frame.
    followup_ = true;
    frames.push_back(std::move(header));
    frames.push_back(std::move(b));
  }
  buf::ReleaseMulti(mb);
  // When nothing is left to send, this succeeds without touching the writer.
  if (frames.empty()) co_return Status{};
  co_return co_await writer_->WriteMultiBuffer(std::move(frames));
}

PacketReader::PacketReader(std::shared_ptr<buf::Reader> reader)
    : reader_(std::make_shared<buf::BufferedReader>(std::move(reader))) {}

buf::Task<buf::ReadResult> PacketReader::ReadMultiBuffer() {
  while (true) {
    std::uint8_t len_bytes[2];
    auto st = co_await reader_->ReadFull(len_bytes);
    if (!st) co_return buf::ReadResult{{}, std::move(st.error())};
    const int len = len_bytes[0] << 8 | len_bytes[1];
    if (len < 4) co_return buf::ReadResult{{}, errors::Eof()};
    if (len > mux::kMaxMetadataLen) co_return buf::ReadResult{{}, errors::New("invalid metalen ", len).AtError()};
    std::array<std::uint8_t, mux::kMaxMetadataLen> bytes;
    std::span<std::uint8_t> raw(bytes.data(), static_cast<std::size_t>(len));
    st = co_await reader_->ReadFull(raw);
    if (!st) co_return buf::ReadResult{{}, std::move(st.error())};
    // Byte 2 of the metadata is taken as the session status before full parsing, so New, End and
    // any other status end the stream unparsed.
    const auto status = static_cast<mux::SessionStatus>(raw[2]);
    if (status != mux::SessionStatus::Keep && status != mux::SessionStatus::KeepAlive) {
      co_return buf::ReadResult{{}, errors::Eof()};
    }
    mux::FrameMetadata meta;
    if (auto parsed = meta.UnmarshalFromBytes(raw, false); !parsed) {
      co_return buf::ReadResult{{}, std::move(parsed.error())};
    }
    if (!meta.HasData()) continue;
    net::Destination dest;
    if (meta.target.network == net::Network::UDP) dest = meta.target;
    auto data = co_await mux::ReadPacketData(*reader_, dest);
    if (!data) co_return buf::ReadResult{{}, std::move(data.error())};
    // KeepAlive payloads are still read so the stream stays aligned, and are then dropped.
    if (status == mux::SessionStatus::KeepAlive) continue;
    co_return buf::ReadResult{std::move(*data), std::nullopt};
  }
}

}  // namespace ze::zudp
