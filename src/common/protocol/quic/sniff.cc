#include "common/protocol/quic/sniff.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/buf/buffer.h"
#include "common/protocol/tls/sniff.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace ze::protocol::quic {
namespace {

constexpr std::uint32_t kVersion1 = 0x00000001;
constexpr std::uint32_t kVersionDraft29 = 0xff00001d;

// RFC 9001 section 5.2 and its draft-29 predecessor.
constexpr std::array<std::uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2,
                                                       0x4c, 0x9e, 0x97, 0x86, 0xf1, 0x9c, 0x61,
                                                       0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

// The dispatcher's payload holds at most this much, so a client hello
// longer than that could never be read whole anyway.
constexpr std::size_t kCryptoBufferSize = 32768;
constexpr std::size_t kSampleSize = 16;
constexpr std::size_t kTagSize = 16;

constexpr std::uint8_t kFramePadding = 0x00;
constexpr std::uint8_t kFramePing = 0x01;
constexpr std::uint8_t kFrameAck = 0x02;
constexpr std::uint8_t kFrameAckECN = 0x03;
constexpr std::uint8_t kFrameCrypto = 0x06;
constexpr std::uint8_t kFrameConnectionClose = 0x1c;

Error NotQUIC() { return errors::New("not quic"); }
Error NotInitialPacket() { return errors::New("not initial packet"); }

// Bounds-checked cursor: every read says whether the bytes were there.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return b_.size() - pos_; }

  bool Byte(std::uint8_t& out) {
    if (remaining() < 1) return false;
    out = b_[pos_++];
    return true;
  }
  bool U32(std::uint32_t& out) {
    if (remaining() < 4) return false;
    out = static_cast<std::uint32_t>(b_[pos_]) << 24 | static_cast<std::uint32_t>(b_[pos_ + 1]) << 16 |
          static_cast<std::uint32_t>(b_[pos_ + 2]) << 8 | b_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  // RFC 9000 variable-length integer: the top two bits give its size.
  bool Varint(std::uint64_t& out) {
    if (remaining() < 1) return false;
    std::size_t n = std::size_t{1} << (b_[pos_] >> 6);
    if (remaining() < n) return false;
    std::uint64_t v = b_[pos_] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) v = v << 8 | b_[pos_ + i];
    pos_ += n;
    out = v;
    return true;
  }
  // n comes from the wire: compared before any arithmetic with it.
  bool Bytes(std::uint64_t n, std::span<const std::uint8_t>& out) {
    if (n > remaining()) return false;
    out = b_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  bool Skip(std::uint64_t n) {
    std::span<const std::uint8_t> ignored;
    return Bytes(n, ignored);
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

struct InitialKeys {
  std::array<std::uint8_t, 16> key;
  std::array<std::uint8_t, 12> iv;
  std::array<std::uint8_t, 16> hp;
};

// HKDF-Expand-Label of TLS 1.3 (RFC 8446 section 7.1) with SHA-256 and an
// empty context; every output here fits in one HMAC block.
bool ExpandLabel(std::span<const std::uint8_t, 32> secret, std::string_view label, std::span<std::uint8_t> out) {
  std::array<std::uint8_t, 2 + 1 + 255 + 1 + 1> info{};
  constexpr std::string_view kPrefix = "tls13 ";
  std::size_t full = kPrefix.size() + label.size();
  if (out.size() > 32 || full > 255) return false;
  std::size_t n = 0;
  info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
  info[n++] = static_cast<std::uint8_t>(out.size());
  info[n++] = static_cast<std::uint8_t>(full);
  std::memcpy(&info[n], kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(&info[n], label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // context length
  info[n++] = 1;  // first (and only) HKDF-Expand block
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> t{};
  unsigned int t_len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), info.data(), n, t.data(), &t_len) ==
          nullptr ||
      t_len < out.size()) {
    return false;
  }
  std::memcpy(out.data(), t.data(), out.size());
  return true;
}

bool DeriveClientInitialKeys(std::uint32_t version, std::span<const std::uint8_t> dcid, InitialKeys& keys) {
  const auto& salt = version == kVersion1 ? kSaltV1 : kSaltDraft29;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> initial{};
  unsigned int initial_len = 0;
  // HKDF-Extract is HMAC keyed with the salt. An empty connection ID is
  // legal; HMAC wants a valid pointer even for zero bytes.
  static const std::uint8_t kNothing = 0;
  const std::uint8_t* ikm = dcid.empty() ? &kNothing : dcid.data();
  if (HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), ikm, dcid.size(), initial.data(),
           &initial_len) == nullptr ||
      initial_len != 32) {
    return false;
  }
  std::array<std::uint8_t, 32> client{};
  return ExpandLabel(std::span<const std::uint8_t, 32>(initial.data(), 32), "client in", client) &&
         ExpandLabel(client, "quic key", keys.key) && ExpandLabel(client, "quic iv", keys.iv) &&
         ExpandLabel(client, "quic hp", keys.hp);
}

// Fetched once: an implicit fetch on every initialisation is costly.
const EVP_CIPHER* Aes128Ecb() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return c;
}
const EVP_CIPHER* Aes128Gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return c;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

bool HeaderProtectionMask(const std::array<std::uint8_t, 16>& hp, std::span<const std::uint8_t> sample,
                          std::array<std::uint8_t, 16>& mask) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  return ctx && Aes128Ecb() != nullptr &&
         EVP_EncryptInit_ex(ctx.get(), Aes128Ecb(), nullptr, hp.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_EncryptUpdate(ctx.get(), mask.data(), &n, sample.data(), static_cast<int>(kSampleSize)) == 1 &&
         n == static_cast<int>(kSampleSize);
}

// In place; false when the tag does not verify.
bool OpenPayload(const InitialKeys& keys, std::uint64_t packet_number, std::span<const std::uint8_t> aad,
                 std::span<std::uint8_t> ciphertext, std::span<const std::uint8_t> tag) {
  std::array<std::uint8_t, 12> nonce = keys.iv;
  for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(packet_number >> (8 * i));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || Aes128Gcm() == nullptr) return false;
  int n = 0;
  if (EVP_DecryptInit_ex(ctx.get(), Aes128Gcm(), nullptr, keys.key.data(), nonce.data()) != 1) return false;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx.get(), ciphertext.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size())) !=
          1) {
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return false;
  }
  std::array<std::uint8_t, 16> tail{};
  return EVP_DecryptFinal_ex(ctx.get(), tail.data(), &n) == 1;
}

// Under AddressSanitizer the pooled copy's bytes past the packet are
// poisoned, so that a parsing slip past the packet shows up in tests even
// though the pool's array is larger.
class PoisonTail {
 public:
  PoisonTail(std::uint8_t* p, std::size_t n) : p_(p), n_(n) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(p_, n_);
#endif
  }
  ~PoisonTail() {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(p_, n_);
#endif
  }
  PoisonTail(const PoisonTail&) = delete;
  PoisonTail& operator=(const PoisonTail&) = delete;

 private:
  [[maybe_unused]] std::uint8_t* p_;
  [[maybe_unused]] std::size_t n_;
};

// Gathers CRYPTO frame data across packets.
class CryptoStream {
 public:
  CryptoStream() : buf_(buf::Buffer::NewWithSize(static_cast<std::int32_t>(kCryptoBufferSize - 1))) {
    if (static_cast<std::size_t>(buf_.Cap()) < kCryptoBufferSize) Fatal("quic: crypto buffer below its size class");
    // Gaps not yet filled read as zero bytes, which the client hello reader
    // takes for an incomplete name rather than for text.
    std::memset(buf_.data(), 0, kCryptoBufferSize);
  }

  Status Write(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (offset > kCryptoBufferSize || data.size() > kCryptoBufferSize - offset) {
      return Fail(errors::New("short buffer"));
    }
    std::memcpy(buf_.data() + offset, data.data(), data.size());
    end_ = std::max(end_, static_cast<std::size_t>(offset) + data.size());
    return {};
  }
  std::span<const std::uint8_t> Bytes() { return {buf_.data(), end_}; }

 private:
  buf::Buffer buf_;
  std::size_t end_ = 0;
};

Status SkipVarints(Reader& r, int n) {
  std::uint64_t ignored = 0;
  for (int i = 0; i < n; ++i) {
    if (!r.Varint(ignored)) return Fail(errors::UnexpectedEOF());
  }
  return {};
}

Status ReadFrames(std::span<const std::uint8_t> payload, CryptoStream& crypto) {
  Reader r(payload);
  std::uint8_t type = 0;
  while (r.Byte(type)) {
    switch (type) {
      case kFramePadding:
      case kFramePing:
        break;
      case kFrameAck:
      case kFrameAckECN: {
        // Largest acknowledged, delay, range count, first range.
        std::uint64_t largest = 0, delay = 0, ranges = 0, first = 0;
        if (!r.Varint(largest) || !r.Varint(delay) || !r.Varint(ranges) || !r.Varint(first)) {
          return Fail(errors::UnexpectedEOF());
        }
        // Each range takes at least two bytes, so a huge count from the
        // wire ends at the end of the payload.
        for (std::uint64_t i = 0; i < ranges; ++i) {
          if (auto st = SkipVarints(r, 2); !st) return st;
        }
        if (type == kFrameAckECN) {
          if (auto st = SkipVarints(r, 3); !st) return st;
        }
        break;
      }
      case kFrameConnectionClose: {
        std::uint64_t code = 0, frame_type = 0, reason_len = 0;
        if (!r.Varint(code) || !r.Varint(frame_type) || !r.Varint(reason_len) || !r.Skip(reason_len)) {
          return Fail(errors::UnexpectedEOF());
        }
        break;
      }
      case kFrameCrypto: {
        std::uint64_t offset = 0, length = 0;
        std::span<const std::uint8_t> data;
        if (!r.Varint(offset) || !r.Varint(length) || !r.Bytes(length, data)) return Fail(errors::UnexpectedEOF());
        if (auto st = crypto.Write(offset, data); !st) return st;
        break;
      }
      default:
        return Fail(NotInitialPacket());
    }
  }
  return {};
}

// Decrypts one client Initial packet (the whole packet, header included)
// in a pooled copy and feeds its frames to the crypto stream.
Status OpenInitial(std::span<const std::uint8_t> packet, std::size_t pn_offset, std::uint32_t version,
                   std::span<const std::uint8_t> dcid, CryptoStream& crypto) {
  // The sample starts 4 bytes after the packet number's start, whatever
  // the packet number's length turns out to be.
  std::size_t sample_offset = pn_offset + 4;
  if (sample_offset > packet.size() || packet.size() - sample_offset < kSampleSize) return Fail(NotQUIC());

  InitialKeys keys{};
  std::array<std::uint8_t, 16> mask{};
  if (!DeriveClientInitialKeys(version, dcid, keys) ||
      !HeaderProtectionMask(keys.hp, packet.subspan(sample_offset, kSampleSize), mask)) {
    return Fail(errors::New("failed to derive QUIC initial keys").AtError());
  }

  buf::Buffer copy = buf::Buffer::NewWithSize(static_cast<std::int32_t>(
      std::min<std::size_t>(packet.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))));
  if (static_cast<std::size_t>(copy.Cap()) < packet.size()) return Fail(errors::New("short buffer"));
  std::uint8_t* p = copy.data();
  std::memcpy(p, packet.data(), packet.size());
  PoisonTail guard(p + packet.size(), static_cast<std::size_t>(copy.Cap()) - packet.size());

  p[0] ^= mask[0] & 0x0f;  // long header: the low four bits are protected
  std::size_t pn_len = (p[0] & 0x03) + 1;
  std::uint64_t pn = 0;
  for (std::size_t i = 0; i < pn_len; ++i) {
    p[pn_offset + i] ^= mask[1 + i];
    pn = pn << 8 | p[pn_offset + i];
  }
  std::size_t header_len = pn_offset + pn_len;
  // header_len <= sample_offset and the sample fits, so the tag does too.
  if (packet.size() - header_len < kTagSize) return Fail(NotQUIC());
  std::span<std::uint8_t> body(p + header_len, packet.size() - header_len - kTagSize);
  std::span<const std::uint8_t> tag(p + packet.size() - kTagSize, kTagSize);
  if (!OpenPayload(keys, pn, {p, header_len}, body, tag)) {
    return Fail(errors::New("message authentication failed"));
  }
  return ReadFrames(body, crypto);
}

}  // namespace

Result<std::shared_ptr<SniffHeader>> SniffQUIC(std::span<const std::uint8_t> b) {
  if (b.empty()) return Fail(NoClue());
  // Made on the first Initial packet: other datagrams never pay for it.
  std::optional<CryptoStream> crypto;

  std::size_t pos = 0;
  while (pos < b.size()) {
    std::span<const std::uint8_t> rest = b.subspan(pos);
    Reader r(rest);
    std::uint8_t first = 0;
    r.Byte(first);
    // Long header and fixed bit.
    if ((first & 0xc0) != 0xc0) return Fail(NotInitialPacket());
    std::uint32_t version = 0;
    if (!r.U32(version)) return Fail(NotQUIC());
    if (version != kVersion1 && version != kVersionDraft29) return Fail(NotQUIC());
    std::uint8_t dcid_len = 0, scid_len = 0;
    std::span<const std::uint8_t> dcid, scid;
    if (!r.Byte(dcid_len) || !r.Bytes(dcid_len, dcid) || !r.Byte(scid_len) || !r.Bytes(scid_len, scid)) {
      return Fail(NotQUIC());
    }
    bool initial = ((first >> 4) & 0x03) == 0;
    if (initial) {
      std::uint64_t token_len = 0;
      if (!r.Varint(token_len) || !r.Skip(token_len)) return Fail(NotQUIC());
    }
    std::uint64_t length = 0;
    if (!r.Varint(length) || length < 4) return Fail(NotQUIC());
    std::size_t pn_offset = r.pos();
    if (length > r.remaining()) return Fail(NoClue());
    std::size_t packet_len = pn_offset + static_cast<std::size_t>(length);
    pos += packet_len;
    if (!initial) continue;

    if (!crypto) crypto.emplace();
    if (auto st = OpenInitial(rest.first(packet_len), pn_offset, version, dcid, *crypto); !st) {
      return Fail(std::move(st.error()));
    }
    tls::SniffHeader hello;
    if (tls::ReadClientHello(crypto->Bytes(), hello)) return std::make_shared<SniffHeader>(hello.Domain());
  }
  return Fail(NeedMoreData());
}

}  // namespace ze::protocol::quic
