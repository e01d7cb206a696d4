// The request and response headers and the body framing of both sides.
#include <cstring>

#include "common/crypto/aead.h"
#include "common/crypto/hash.h"
#include "common/crypto/random.h"
#include "common/mux/frame.h"
#include "common/protocol/address.h"
#include "proxy/vmess/vmess.h"

namespace ze::vmess {

namespace asio = boost::asio;
using protocol::RequestCommand;
namespace ppb = protocol::pb;

namespace {

// Fixed prefix of the request header: version 1, IV 16, key 16, response byte 1, options 1,
// padding/security 1, reserved 1 and command 1, 38 bytes in all.
constexpr std::size_t kFixedHeader = 38;
// Drainer sizes; the server and client differ only in the foundation value.
constexpr std::int32_t kServerDrainFoundation = 54;
constexpr std::int32_t kClientDrainFoundation = 18;
constexpr std::int32_t kDrainMaxBase = 3266;
constexpr std::int32_t kDrainMaxRandom = 64;

// Built once on first use: type byte 1 is IPv4, 2 a domain and 3 IPv6, with the port written
// before the address.
const protocol::AddressSerializer& AddressCodec() {
  static const protocol::AddressSerializer codec = protocol::NewAddressParser({
      protocol::AddressFamilyByte(0x01, net::AddressFamily::IPv4),
      protocol::AddressFamilyByte(0x02, net::AddressFamily::Domain),
      protocol::AddressFamilyByte(0x03, net::AddressFamily::IPv6),
      protocol::PortThenAddress(),
  });
  return codec;
}

// The view points into `s`, so it is valid only while `s` lives unchanged.
Bytes ViewOf(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::array<std::uint8_t, 12> Nonce12(const std::array<std::uint8_t, 32>& k) {
  std::array<std::uint8_t, 12> n{};
  std::memcpy(n.data(), k.data(), n.size());
  return n;
}

crypto::Aead Aes128Gcm(const Key16& key) { return std::move(*crypto::Aead::New(crypto::AeadKind::Aes128Gcm, key)); }

// ChaCha20-Poly1305 takes 32 bytes: MD5 of the key, then MD5 of that.
std::array<std::uint8_t, 32> ChaChaKey(const Key16& key) {
  std::array<std::uint8_t, 32> out{};
  const auto a = crypto::Md5(key);
  const auto b = crypto::Md5(a);
  std::memcpy(out.data(), a.data(), 16);
  std::memcpy(out.data() + 16, b.data(), 16);
  return out;
}

// ChaCha20-Poly1305 gets the 32-byte key from ChaChaKey, and every other security gets AES-128-GCM
// with the 16-byte key. Nonces come from a CountingNonce16 seeded with `iv`.
std::shared_ptr<crypto::Authenticator> ChunkAuthenticator(ppb::SecurityType security, const Key16& key,
                                                          const Key16& iv) {
  Result<crypto::Aead> aead = security == ppb::CHACHA20_POLY1305
                                  ? crypto::Aead::New(crypto::AeadKind::ChaCha20Poly1305, ChaChaKey(key))
                                  : crypto::Aead::New(crypto::AeadKind::Aes128Gcm, key);
  return std::make_shared<crypto::AeadAuthenticator>(std::move(*aead), std::make_unique<crypto::CountingNonce16>(iv));
}

// The parts of one direction's framing; `raw` when the body is the plain
// byte stream.
struct Framing {
  // Set only for NONE without the chunk-stream option; the body then passes through unframed.
  bool raw = false;
  // Set for UDP requests, so chunks are handled as packets.
  bool packet = false;
  std::shared_ptr<crypto::Authenticator> auth;
  std::shared_ptr<crypto::ChunkSizeCodec> size;
  // Set only with global padding, and then it is the same SHAKE object that also masks sizes
  // unless lengths are authenticated.
  std::shared_ptr<crypto::PaddingLengthGenerator> padding;
};

// The framing depends only on the header's command, options and security plus the key and IV. A
// writer on one side and a reader on the other therefore build matching framings from the same
// header.
Result<Framing> FramingOf(const protocol::RequestHeader& request, const Key16& key, const Key16& iv) {
  Framing f;
  f.packet = request.command == RequestCommand::UDP;
  const protocol::OptionBits opt = request.option;
  std::shared_ptr<crypto::ShakeChunkSize> shake;
  // Masking derives chunk sizes from a SHAKE stream seeded with the IV; without it, sizes are
  // written plain.
  if (opt.Has(kOptionChunkMasking)) shake = std::make_shared<crypto::ShakeChunkSize>(iv);
  if (opt.Has(kOptionGlobalPadding)) {
    // Padding lengths are drawn from the masking stream, so asking for padding without masking is
    // refused.
    if (!shake) return Fail(errors::New("invalid option: RequestOptionGlobalPadding"));
    f.padding = shake;
  }
  if (shake) {
    f.size = shake;
  } else {
    f.size = std::make_shared<crypto::PlainChunkSize>();
  }
  switch (request.security) {
    case ppb::NONE:
      // NONE without chunk stream is the raw byte stream; with chunk stream, chunks are framed but
      // not sealed.
      if (!opt.Has(kOptionChunkStream)) {
        f.raw = true;
        return f;
      }
      f.auth = std::make_shared<crypto::NoOpAuthenticator>();
      return f;
    case ppb::AES128_GCM:
    case ppb::CHACHA20_POLY1305:
      f.auth = ChunkAuthenticator(request.security, key, iv);
      if (opt.Has(kOptionAuthenticatedLength)) {
        // The size is sealed instead of masked; a SHAKE stream, if any,
        // then only gives the padding lengths.
        const Key16 len_key = KDF16(key, {crypto::AsBytes("auth_len")});
        // The length key is KDF16(key, {"auth_len"}) with the same IV, so sizes and payloads are
        // sealed under different keys.
        f.size = std::make_shared<crypto::AeadChunkSize>(ChunkAuthenticator(request.security, len_key, iv));
      }
      return f;
    // AUTO, ZERO, UNKNOWN and any other value fail here.
    default:
      return Fail(errors::New("invalid option: Security ", static_cast<int>(request.security)));
  }
}

}  // namespace

Result<BodyWriter> NewBodyWriter(const protocol::RequestHeader& request, const Key16& key, const Key16& iv,
                                 std::shared_ptr<buf::Writer> writer) {
  auto f = FramingOf(request, key, iv);
  if (!f) return Fail(std::move(f.error()));
  // Raw output goes to the given writer and the second field is null; otherwise one ChunkWriter
  // fills both fields.
  if (f->raw) return BodyWriter{std::move(writer), nullptr};
  auto chunks = std::make_shared<crypto::ChunkWriter>(f->auth, f->size, std::move(writer), f->packet, f->padding);
  return BodyWriter{chunks, chunks};
}

Result<std::shared_ptr<buf::Reader>> NewBodyReader(const protocol::RequestHeader& request, const Key16& key,
                                                   const Key16& iv, std::shared_ptr<buf::BufferedReader> reader) {
  auto f = FramingOf(request, key, iv);
  if (!f) return Fail(std::move(f.error()));
  // Raw input is read from the buffered reader itself.
  if (f->raw) return std::shared_ptr<buf::Reader>(std::move(reader));
  return std::shared_ptr<buf::Reader>(
      std::make_shared<crypto::ChunkReader>(f->auth, f->size, std::move(reader), f->packet, f->padding));
}

// --- Header plaintext ---------------------------------------------------------------

Result<std::string> EncodeHeaderPlaintext(const protocol::RequestHeader& request, const Key16& key, const Key16& iv,
                                          std::uint8_t response_v, Bytes padding) {
  // The padding length shares one byte with the security type, 4 bits each, so 15 bytes is the
  // most it can express.
  if (padding.size() > 15) return Fail(errors::New("header padding over 15 bytes"));
  std::string out;
  // Room for the fixed part, the longest address, the largest padding and the checksum, so the
  // appends below do not reallocate.
  out.reserve(kFixedHeader + AddressCodec().kMaxSize + 15 + 4);
  out.push_back(static_cast<char>(request.version));
  out.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
  out.push_back(static_cast<char>(response_v));
  out.push_back(static_cast<char>(request.option.Value()));
  // High nibble is the padding length and low nibble the security; 5 bytes of padding with
  // security value s gives 0x50 | s.
  out.push_back(static_cast<char>((padding.size() << 4) | (static_cast<std::uint8_t>(request.security) & 0x0F)));
  // Reserved byte, always zero; the parser does not read it.
  out.push_back(0);
  out.push_back(static_cast<char>(request.command));
  // Mux carries no address; the parser puts the marker domain in its place.
  if (request.command != RequestCommand::Mux) {
    if (auto st = AddressCodec().WriteAddressPort(out, request.address, request.port); !st) {
      return Fail(std::move(st.error()));
    }
  }
  out.append(reinterpret_cast<const char*>(padding.data()), padding.size());
  // FNV-1a 32 over every byte written so far, appended big-endian as the last four bytes.
  const std::uint32_t sum = crypto::Fnv1a32(ViewOf(out));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(sum >> (24 - 8 * i)));
  return out;
}

Result<HeaderPlaintext> ParseHeaderPlaintext(Bytes plain) {
  // Anything shorter than the 38-byte fixed prefix is refused before any field is read.
  if (plain.size() < kFixedHeader) return Fail(errors::New("failed to read request header"));
  HeaderPlaintext h;
  h.version = plain[0];
  std::memcpy(h.iv.data(), plain.data() + 1, 16);
  std::memcpy(h.key.data(), plain.data() + 17, 16);
  h.response_v = plain[33];
  h.option = protocol::OptionBits(plain[34]);
  h.padding = static_cast<std::uint8_t>(plain[35] >> 4);
  const std::uint8_t sec = plain[35] & 0x0F;
  // A security nibble outside the enum becomes UNKNOWN and 0 becomes AUTO. Both pass here and are
  // refused only after the checksum.
  h.security = ppb::SecurityType_IsValid(sec) ? static_cast<ppb::SecurityType>(sec) : ppb::UNKNOWN;
  if (sec == 0) h.security = ppb::AUTO;
  const std::uint8_t cmd = plain[37];
  std::size_t at = kFixedHeader;
  switch (cmd) {
    case 1:
    case 2: {
      h.command = static_cast<RequestCommand>(cmd);
      // An address that does not parse is left empty and refused below,
      // once the checksum has been looked at.
      auto ap = AddressCodec().ReadAddressPort(plain.subspan(at, plain.size() - at));
      if (ap) {
        h.address = ap->address;
        h.port = ap->port;
        // Moves past the address and port, so the padding is taken from right after them.
        at += ap->consumed;
      }
      break;
    }
    case 3:
      // Mux gets the marker domain and port 0, so it passes the empty-address check below.
      h.command = RequestCommand::Mux;
      h.address = net::DomainAddress(std::string(mux::kMarkerName));
      h.port = net::Port(0);
      break;
    default:
      return Fail(errors::New("unknown request command: ", static_cast<int>(cmd)));
  }
  // The padding must fit before the checksum. For example, a 40-byte Mux header with padding 5 has
  // only 2 bytes left after the prefix, so it fails.
  if (plain.size() - at < h.padding) return Fail(errors::New("failed to read padding"));
  at += h.padding;
  if (plain.size() - at < 4) return Fail(errors::New("failed to read checksum"));
  // The checksum covers every byte before it; bytes after the four checksum bytes are ignored.
  const std::uint32_t sum = crypto::Fnv1a32(plain.first(at));
  const std::uint32_t sent = (static_cast<std::uint32_t>(plain[at]) << 24) |
                             (static_cast<std::uint32_t>(plain[at + 1]) << 16) |
                             (static_cast<std::uint32_t>(plain[at + 2]) << 8) | plain[at + 3];
  // Checked before the address and security, so a damaged header is reported as a checksum
  // failure.
  if (sum != sent) return Fail(errors::New("invalid auth, but this is a AEAD request"));
  if (h.address.Family() == net::AddressFamily::None) return Fail(errors::New("invalid remote address"));
  if (h.security == ppb::UNKNOWN || h.security == ppb::AUTO) {
    return Fail(errors::New("unknown security type: ", ppb::SecurityType_Name(h.security)));
  }
  return h;
}

// --- Client -------------------------------------------------------------------------

ClientRandom DrawClientRandom() {
  ClientRandom r;
  crypto::RandomBytes(r.body);
  // Whole seconds since the Unix epoch; this is the time that goes into the auth id.
  r.time = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  crypto::RandomBytes(r.auth_random);
  crypto::RandomBytes(r.nonce);
  // The padding gets a random length from RandBetween(0, 16), then random content.
  r.padding.resize(static_cast<std::size_t>(crypto::RandBetween(0, 16)));
  crypto::RandomBytes(r.padding);
  return r;
}

ClientSession::ClientSession(const ClientRandom& r, std::uint64_t behavior_seed)
    : random_(r), behavior_seed_(behavior_seed) {
  // Bytes 0 to 15 of body are the request key, 16 to 31 the request IV, and byte 32 the response
  // check value. The response key and IV are the first 16 bytes of SHA-256 of the request ones.
  std::memcpy(request_key_.data(), r.body.data(), 16);
  std::memcpy(request_iv_.data(), r.body.data() + 16, 16);
  response_v_ = r.body[32];
  response_key_ = ResponseKeyOf(request_key_);
  response_iv_ = ResponseKeyOf(request_iv_);
}

// Uses only the stored time, auth random, nonce and padding, so encoding the same request twice
// gives identical bytes.
Result<std::string> ClientSession::EncodeRequestHeader(const protocol::RequestHeader& request) const {
  const Account* account = request.user ? AccountOf(*request.user) : nullptr;
  // A request without a user, or whose user has no VMess account, is refused.
  if (account == nullptr) return Fail(errors::New("user account is not valid"));
  auto plain = EncodeHeaderPlaintext(request, request_key_, request_iv_, response_v_, random_.padding);
  if (!plain) return Fail(std::move(plain.error()));
  const Key16 auth_id = CreateAuthID(account->cmd_key, random_.time, random_.auth_random);
  return SealRequestHeader(account->cmd_key, ViewOf(*plain), auth_id, random_.nonce);
}

Result<BodyWriter> ClientSession::EncodeRequestBody(const protocol::RequestHeader& request,
                                                    std::shared_ptr<buf::Writer> w) const {
  // The request body uses the request key and IV, matching the server's DecodeRequestBody.
  return NewBodyWriter(request, request_key_, request_iv_, std::move(w));
}

Result<std::shared_ptr<buf::Reader>> ClientSession::DecodeResponseBody(const protocol::RequestHeader& request,
                                                                       std::shared_ptr<buf::BufferedReader> r) const {
  // The response body uses the response key and IV, matching the server's EncodeResponseBody.
  return NewBodyReader(request, response_key_, response_iv_, std::move(r));
}

namespace {

// Reads exactly n bytes, counting what arrived.
asio::awaitable<Status> ReadCounted(buf::BufferedReader& reader, std::span<std::uint8_t> out, std::int64_t& count) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await reader.Read(out.subspan(got));
    // EOF after some bytes becomes UnexpectedEOF; EOF before any byte is passed on as it is.
    if (!n) co_return Fail(errors::IsEOF(n.error()) && got > 0 ? errors::UnexpectedEOF() : n.error());
    got += *n;
    // Bytes are counted as they arrive, including those of a read that later fails.
    count += static_cast<std::int64_t>(*n);
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> ClientSession::DecodeResponseHeader(std::shared_ptr<buf::BufferedReader> reader) const {
  // Totals every byte this call takes from `reader` across both reads, which is what the drainer
  // is told on failure.
  std::int64_t read = 0;
  std::optional<Error> failure;
  std::array<std::uint8_t, 18> len_sealed{};
  std::vector<std::uint8_t> header;
  // A do/while(false) lets each step break out to the single failure path below.
  do {
    if (auto st = co_await ReadCounted(*reader, len_sealed, read); !st) {
      failure = errors::New("Unable to Read Header Len").Base(std::move(st.error()));
      break;
    }
    std::uint8_t len[2];
    auto len_aead = Aes128Gcm(KDF16(response_key_, {crypto::AsBytes("AEAD Resp Header Len Key")}));
    if (!len_aead.Open(Nonce12(KDF(response_iv_, {crypto::AsBytes("AEAD Resp Header Len IV")})), {}, len_sealed,
                       len)) {
      failure = errors::New("Failed To Decrypt Length");
      break;
    }
    // The opened big-endian length plus the 16-byte tag; {0, 4} gives a 20-byte read.
    header.resize(static_cast<std::size_t>((len[0] << 8) | len[1]) + 16);
    if (auto st = co_await ReadCounted(*reader, header, read); !st) {
      failure = errors::New("Unable to Read Header Data").Base(std::move(st.error()));
      break;
    }
    auto aead = Aes128Gcm(KDF16(response_key_, {crypto::AsBytes("AEAD Resp Header Key")}));
    // Opened in place; the tag is then dropped by the resize below.
    if (!aead.Open(Nonce12(KDF(response_iv_, {crypto::AsBytes("AEAD Resp Header IV")})), {}, header, header)) {
      failure = errors::New("Failed To Decrypt Payload");
      break;
    }
    header.resize(header.size() - 16);
    if (header.size() < 4) {
      failure = errors::New("failed to read response header");
      break;
    }
    // The first byte must echo the value the client sent in its request header.
    if (header[0] != response_v_) {
      failure = errors::New("unexpected response header. Expecting ", static_cast<int>(response_v_), " but actually ",
                            static_cast<int>(header[0]));
      break;
    }
    // A command the server may send is read and ignored.
    if (header.size() < 4u + header[3]) {
      // Here header[3] runs past the data; header[3] = 6, for example, needs at least 10 bytes.
      failure = errors::New("failed to read response command");
      break;
    }
  } while (false);
  if (!failure) co_return Status{};
  Error err = errors::New("failed to read header").Base(std::move(*failure));
  // When a drainer can be made, it is told how many bytes were read and drains the reader. The
  // error it returns wraps the original failure.
  auto drainer = drain::Drainer::New(behavior_seed_, kClientDrainFoundation, kDrainMaxBase, kDrainMaxRandom);
  if (!drainer) co_return Fail(std::move(err));
  (*drainer)->AcknowledgeReceive(read);
  auto draining = (*drainer)->Drain(reader);
  Error drained = co_await std::move(draining);
  co_return Fail(std::move(drained.Base(std::move(err))));
}

// --- Server -------------------------------------------------------------------------

asio::awaitable<Result<protocol::RequestHeader>> ServerSession::DecodeRequestHeader(
    std::shared_ptr<buf::BufferedReader> reader, bool drain_allowed) {
  // The drainer is made before anything is read; if that fails, the request fails with nothing
  // consumed.
  auto made = drain::Drainer::New(validator_->GetBehaviorSeed(), kServerDrainFoundation, kDrainMaxBase,
                                  kDrainMaxRandom);
  if (!made) co_return Fail(errors::New("failed to initialize drainer").Base(std::move(made.error())));
  std::shared_ptr<drain::Drainer> drainer = std::move(*made);

  Key16 auth_id{};
  std::int64_t ignored = 0;
  // A failure reading the 16-byte auth id is returned without draining.
  if (auto st = co_await ReadCounted(*reader, auth_id, ignored); !st) {
    co_return Fail(errors::New("failed to read request header").Base(std::move(st.error())));
  }
  std::optional<Error> failure;
  // The auth id's 16 bytes are always acknowledged. Decrypt failures add the bytes read after it;
  // read failures do not.
  std::int64_t acknowledged = 16;
  std::shared_ptr<const protocol::MemoryUser> user;
  std::vector<std::uint8_t> plain;
  do {
    // The validator maps the auth id to its user; an unknown id fails with 16 bytes acknowledged.
    auto found = validator_->GetAEAD(auth_id);
    if (!found) {
      failure = errors::New("invalid user").Base(std::move(found.error()));
      break;
    }
    user = std::move(*found);
    const Key16& cmd_key = AccountOf(*user)->cmd_key;
    // Sealed length and connection nonce; the length's key needs the nonce.
    std::array<std::uint8_t, 26> head{};
    std::int64_t read = 0;
    // Reads the 18-byte sealed length and then the 8-byte nonce, which every key path below needs.
    if (auto st = co_await ReadCounted(*reader, head, read); !st) {
      failure = errors::New("AEAD read failed, drain skipped").Base(std::move(st.error()));
      break;
    }
    const Bytes id(auth_id);
    const Bytes nonce(head.data() + 18, 8);
    std::uint8_t len[2];
    // Same key and nonce paths as SealRequestHeader: label, auth id, then nonce, all under the
    // user's command key.
    auto len_aead = Aes128Gcm(KDF16(cmd_key, {crypto::AsBytes("VMess Header AEAD Key_Length"), id, nonce}));
    const auto len_iv = Nonce12(KDF(cmd_key, {crypto::AsBytes("VMess Header AEAD Nonce_Length"), id, nonce}));
    if (!len_aead.Open(len_iv, id, std::span<const std::uint8_t>(head.data(), 18), len)) {
      acknowledged += read;
      failure = errors::New("AEAD read failed").Base(errors::New("failed to decrypt header length"));
      break;
    }
    // The opened length plus the 16-byte tag is read in one go.
    plain.resize(static_cast<std::size_t>((len[0] << 8) | len[1]) + 16);
    if (auto st = co_await ReadCounted(*reader, plain, read); !st) {
      failure = errors::New("AEAD read failed, drain skipped").Base(std::move(st.error()));
      break;
    }
    auto aead = Aes128Gcm(KDF16(cmd_key, {crypto::AsBytes("VMess Header AEAD Key"), id, nonce}));
    const auto iv = Nonce12(KDF(cmd_key, {crypto::AsBytes("VMess Header AEAD Nonce"), id, nonce}));
    if (!aead.Open(iv, id, plain, plain)) {
      acknowledged += read;
      failure = errors::New("AEAD read failed").Base(errors::New("failed to decrypt header"));
      break;
    }
    plain.resize(plain.size() - 16);
  } while (false);
  // Every failure above drains when drain_allowed is set; otherwise it is returned at once.
  if (failure) {
    if (!drain_allowed) co_return Fail(std::move(*failure));
    drainer->AcknowledgeReceive(acknowledged);
    auto draining = drainer->Drain(reader);
    Error drained = co_await std::move(draining);
    co_return Fail(std::move(drained.Base(std::move(*failure))));
  }

  // Parse failures are returned without draining.
  auto parsed = ParseHeaderPlaintext(plain);
  if (!parsed) co_return Fail(std::move(parsed.error()));
  const Account* account = AccountOf(*user);
  // The user id together with the client's key and IV must be new. A repeat is refused before any
  // session state is set.
  if (!history_->AddIfNotExists(account->id.Bytes(), parsed->key, parsed->iv)) {
    co_return Fail(errors::New("duplicated session id, possibly under replay attack, but this is a AEAD request"));
  }
  // DecodeRequestBody and both response encoders read these fields, so they are valid only after
  // this method succeeds.
  request_key_ = parsed->key;
  request_iv_ = parsed->iv;
  response_key_ = ResponseKeyOf(request_key_);
  response_iv_ = ResponseKeyOf(request_iv_);
  response_v_ = parsed->response_v;

  protocol::RequestHeader request;
  request.version = parsed->version;
  request.command = parsed->command;
  request.option = parsed->option;
  request.security = parsed->security;
  request.address = parsed->address;
  request.port = parsed->port;
  request.user = std::move(user);
  co_return request;
}

Result<std::shared_ptr<buf::Reader>> ServerSession::DecodeRequestBody(const protocol::RequestHeader& request,
                                                                      std::shared_ptr<buf::BufferedReader> r) const {
  return NewBodyReader(request, request_key_, request_iv_, std::move(r));
}

std::string ServerSession::EncodeResponseHeader() const {
  // Always 38 bytes, sealed under the response key and IV that DecodeRequestHeader derived.
  return SealResponseHeader(response_key_, response_iv_, response_v_);
}

Result<BodyWriter> ServerSession::EncodeResponseBody(const protocol::RequestHeader& request,
                                                     std::shared_ptr<buf::Writer> writer) const {
  // The response body uses the response key and IV, the same pair the client's DecodeResponseBody
  // uses.
  return NewBodyWriter(request, response_key_, response_iv_, std::move(writer));
}

}  // namespace ze::vmess
