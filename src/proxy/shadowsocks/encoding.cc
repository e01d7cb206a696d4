// The wire format: addresses, the TCP session of either side, UDP packets.
#include <cstring>

#include "common/crypto/random.h"
#include "common/drain/drain.h"
#include "proxy/shadowsocks/shadowsocks.h"

namespace ze::shadowsocks {

namespace asio = boost::asio;

namespace {

// These three values go, with the validator's behavior seed, to drain::Drainer::New in
// ReadTCPSession, in the order of its parameters.
constexpr std::int32_t kDrainFoundation = 54;
constexpr std::int32_t kDrainMaxBase = 3266;
constexpr std::int32_t kDrainMaxRandom = 64;

// Built once, on the first call, as a function-local static, whose initialization C++ makes
// thread-safe. WriteAddress and ParseAddress both use it, so writing and parsing share one
// type-byte table.
const protocol::AddressSerializer& Codec() {
  static const protocol::AddressSerializer codec = protocol::NewAddressParser({
      protocol::AddressFamilyByte(0x01, net::AddressFamily::IPv4),
      protocol::AddressFamilyByte(0x03, net::AddressFamily::Domain),
      protocol::AddressFamilyByte(0x04, net::AddressFamily::IPv6),
      // Independent implementations mask the type byte to its low four
      // bits (0x13 is a domain), and so do we.
      protocol::WithAddressTypeParser([](std::uint8_t b) { return static_cast<std::uint8_t>(b & 0x0F); }),
  });
  return codec;
}

// A size of zero gives an empty vector and never calls the random source.
std::vector<std::uint8_t> RandomSalt(std::size_t n) {
  std::vector<std::uint8_t> salt(n);
  if (n > 0) crypto::RandomBytes(salt);
  return salt;
}

// Reads the server's salt before the first read, then decrypts.
class ResponseReader final : public buf::Reader {
 public:
  // Copies the kind and the key out of the account, so the reader does not depend on the Account
  // staying alive.
  ResponseReader(const Account& account, std::shared_ptr<buf::BufferedReader> r)
      : kind_(account.kind), key_(account.key), reader_(std::move(r)) {}

  // The first call reads exactly SaltSize bytes and derives the subkey from them. It then builds a
  // chunk reader over the same buffered reader, and every later call forwards to that reader. If
  // the salt read fails, body_ stays null, so the next call tries the salt again. EOF is passed on
  // unwrapped so that callers can still recognize it; any other error is wrapped as "failed to
  // read IV".
  buf::Task<buf::ReadResult> ReadMultiBuffer() override {
    if (!body_) {
      buf::ReadResult r;
      std::vector<std::uint8_t> salt(SaltSize(kind_));
      const std::span<std::uint8_t> into(salt);
      if (auto st = co_await reader_->ReadFull(into); !st) {
        r.err = errors::IsEOF(st.error()) ? std::move(st.error())
                                          : errors::New("failed to read IV").Base(std::move(st.error()));
        co_return r;
      }
      body_ = NewChunkReader(kind_, SessionSubkey(key_, salt), reader_);
    }
    co_return co_await body_->ReadMultiBuffer();
  }
  // body_ reads through reader_, so interrupting reader_ covers both the salt phase and the body
  // phase.
  void Interrupt() override { reader_->Interrupt(); }

 private:
  CipherKind kind_;
  std::vector<std::uint8_t> key_;
  std::shared_ptr<buf::BufferedReader> reader_;
  std::shared_ptr<buf::Reader> body_;
};

// Reads an address and port from a stream, field by field, so that it may
// span chunks.
asio::awaitable<Result<protocol::AddressPort>> ReadAddressFrom(buf::BufferedReader& r) {
  // raw collects the type byte, the length byte for a domain, then the address and the port, so
  // that ParseAddress sees the whole encoding at once. For example, the domain "a.io" gives type
  // 0x03, length 4, then 4 + 2 = 6 more bytes: raw ends up 8 bytes long.
  std::vector<std::uint8_t> raw(1);
  auto type = co_await r.ReadByte();
  if (!type) co_return Fail(std::move(type.error()));
  raw[0] = *type;
  std::size_t rest = 0;
  // The switch uses the low four bits, like the codec, but raw keeps the original byte;
  // ParseAddress masks it again.
  switch (*type & 0x0F) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03: {
      auto len = co_await r.ReadByte();
      if (!len) co_return Fail(std::move(len.error()));
      // A zero-length domain is refused before its port is read, with the same message
      // ParseAddress uses for an empty domain.
      if (*len == 0) co_return Fail(errors::New("invalid remote address."));
      raw.push_back(*len);
      // The length is a single byte, so rest is at most 255 + 2 = 257.
      rest = *len + 2u;
      break;
    }
    default:
      // The error reports the whole type byte, not its masked value.
      co_return Fail(errors::New("unknown address type: ", static_cast<int>(*type)));
  }
  const std::size_t at = raw.size();
  raw.resize(at + rest);
  const std::span<std::uint8_t> into(raw.data() + at, rest);
  if (auto st = co_await r.ReadFull(into); !st) {
    co_return Fail(std::move(st.error()));
  }
  // The bytes are parsed again so that the same checks on none and on an empty domain apply as for
  // a datagram.
  co_return ParseAddress(raw);
}

}  // namespace

// EncodeUDPPacket calls this on a vector that already holds the salt and expects the address after
// it, so it is used as an append.
Status WriteAddress(std::vector<std::uint8_t>& out, const net::Destination& dest) {
  return Codec().WriteAddressPort(out, dest.address, dest.port);
}

// Refuses a none address or an empty domain even when the codec accepted it. On success, consumed
// tells FromPlain where the payload starts.
Result<protocol::AddressPort> ParseAddress(Bytes in) {
  auto a = Codec().ReadAddressPort(in);
  if (!a) return Fail(std::move(a.error()));
  if (a->address.IsNone() || (a->address.IsDomain() && a->address.Domain().empty())) {
    return Fail(errors::New("invalid remote address."));
  }
  return a;
}

// --- TCP --------------------------------------------------------------------------

asio::awaitable<Result<TCPRequest>> ReadTCPSession(Validator* validator, SaltFilter* salts,
                                                   std::shared_ptr<buf::BufferedReader> reader) {
  // The drainer's size depends only on the user set's seed and a fresh
  // draw, so it is made when a request fails rather than for every one.
  const std::uint64_t seed = validator->GetBehaviorSeed();

  // The do/while(false) lets every step break to a single failure path; when failure is set, the
  // connection is drained. acknowledged stays 0 until a user matches, and then it holds the salt
  // size.
  std::optional<Error> failure;
  std::int64_t acknowledged = 0;
  Validator::Match match;
  std::shared_ptr<buf::BufferedReader> body;
  protocol::AddressPort address;
  do {
    // A single "none" user has no salt to try keys on, and its client
    // may well send fewer than 50 bytes before it waits for an answer.
    if (validator->IsPlain()) {
      // IsPlain means there is exactly one user, a "none" one, so front() exists. body is the raw
      // reader, so the address is read in the clear.
      match.user = validator->GetAll().front();
      body = reader;
    } else {
      // Exactly kFirstRead bytes are read. A connection that sends fewer and then closes fails
      // here and is drained.
      std::array<std::uint8_t, kFirstRead> first{};
      const std::span<std::uint8_t> into(first);
      if (auto st = co_await reader->ReadFull(into); !st) {
        failure = errors::New("failed to read 50 bytes").Base(std::move(st.error()));
        break;
      }
      // Each user's key is tried on the first sealed length after the salt.
      auto found = validator->Get(first, Command::TCP);
      if (!found) {
        failure = errors::New("failed to match an user").Base(std::move(found.error()));
        break;
      }
      match = std::move(*found);
      // The salt counts against the drain; what follows it is read again
      // through the stream below.
      acknowledged = static_cast<std::int64_t>(match.salt_size);
      // A view into first. With a salt_size of 16, for example, the remaining 34 bytes are pushed
      // back below.
      const Bytes salt(first.data(), match.salt_size);
      // A first flight seen before is a replay: answered as if no user
      // matched, so that a prober learns nothing from replaying it.
      if (salts != nullptr && !salts->Check(salt)) {
        failure = errors::New("failed to match an user").Base(errors::New("salt seen before: replayed session"));
        break;
      }
      // The bytes after the salt go back into reader, so the chunk reader starts at the sealed
      // length that Get already opened.
      reader->Unread(buf::FromBytesCopy(Bytes(first).subspan(match.salt_size)));
      // The cipher that opened the first length reads the stream from
      // its start again (nonce 0).
      body = std::make_shared<buf::BufferedReader>(NewChunkReader(std::move(*match.aead), reader));
    }
    // The address may span chunks, so it is read field by field through the decrypted stream.
    auto read = co_await ReadAddressFrom(*body);
    if (!read) {
      failure = errors::New("failed to read address").Base(std::move(read.error()));
      break;
    }
    address = std::move(*read);
  } while (false);
  // Drains the raw reader, not body. The drainer's error becomes the outer error, and the step
  // that failed is attached as its base. A drainer that cannot be built ends the call without
  // draining.
  if (failure) {
    auto made = drain::Drainer::New(seed, kDrainFoundation, kDrainMaxBase, kDrainMaxRandom);
    if (!made) co_return Fail(errors::New("failed to initialize drainer").Base(std::move(made.error())));
    std::shared_ptr<drain::Drainer> drainer = std::move(*made);
    drainer->AcknowledgeReceive(acknowledged);
    auto draining = drainer->Drain(reader);
    Error drained = co_await std::move(draining);
    co_return Fail(std::move(drained.Base(std::move(*failure))));
  }
  // body is left positioned just after the address, so the dispatcher reads only payload from it.
  TCPRequest request;
  request.user = std::move(match.user);
  request.target = net::TCPDestination(address.address, address.port);
  request.body = std::move(body);
  co_return request;
}

// The first non-empty write sends prefix_ raw to head_, then first_ and the payload together
// through body_, then unbuffers head_. An empty write before that returns without starting, so no
// salt leaves before there is data. started_ is set before these writes, so a failed write never
// sends the prefix again.
buf::Task<Status> SessionWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (started_) co_return co_await body_->WriteMultiBuffer(std::move(mb));
  if (mb.IsEmpty()) co_return Status{};
  started_ = true;
  if (!prefix_.empty()) {
    const std::span<const std::uint8_t> prefix(prefix_);
    if (auto st = co_await head_->Write(prefix); !st) {
      buf::ReleaseMulti(mb);
      co_return st;
    }
  }
  // first_ is copied into a buffer placed ahead of the payload buffers, inside one multi-buffer.
  buf::MultiBuffer joined = buf::FromBytesCopy(first_);
  for (auto& b : mb) joined.push_back(std::move(b));
  mb.clear();
  if (auto st = co_await body_->WriteMultiBuffer(std::move(joined)); !st) co_return st;
  // Until this call, head_ holds the raw prefix and body_'s output, so the header and the first
  // data go out together.
  co_return co_await head_->SetBuffered(false);
}

// Works like the first write but with no payload. The body write is skipped when first_ is empty,
// which is the case for the server's direction; head_ is still unbuffered.
buf::Task<Status> SessionWriter::Start() {
  if (started_) co_return Status{};
  started_ = true;
  if (!prefix_.empty()) {
    const std::span<const std::uint8_t> prefix(prefix_);
    if (auto st = co_await head_->Write(prefix); !st) co_return st;
  }
  if (!first_.empty()) {
    buf::MultiBuffer first = buf::FromBytesCopy(first_);
    if (auto st = co_await body_->WriteMultiBuffer(std::move(first)); !st) co_return st;
  }
  co_return co_await head_->SetBuffered(false);
}

// The address is encoded first, so a bad target fails before any salt is drawn. Without AEAD, head
// serves as both the prefix target and the body, and the address travels in the clear as first_. A
// given salt must be exactly SaltSize long, or the call fails with "failed to write IV".
Result<std::shared_ptr<SessionWriter>> WriteTCPRequest(const Account& account, const net::Destination& target,
                                                       std::shared_ptr<buf::BufferedWriter> head, Bytes salt) {
  std::vector<std::uint8_t> address;
  if (auto st = WriteAddress(address, target); !st) {
    return Fail(errors::New("failed to write address").Base(std::move(st.error())));
  }
  if (!IsAEAD(account.kind)) return std::make_shared<SessionWriter>(head, std::vector<std::uint8_t>{}, head, address);
  std::vector<std::uint8_t> s =
      salt.empty() ? RandomSalt(SaltSize(account.kind)) : std::vector<std::uint8_t>(salt.begin(), salt.end());
  if (s.size() != SaltSize(account.kind)) return Fail(errors::New("failed to write IV"));
  auto body = NewChunkWriter(account.kind, SessionSubkey(account.key, s), head);
  return std::make_shared<SessionWriter>(std::move(head), std::move(s), std::move(body), std::move(address));
}

// first_ is empty here, so the server's direction carries only the salt and then the payload.
// Without AEAD, this writer is a pass-through to head.
std::shared_ptr<SessionWriter> WriteTCPResponse(const Account& account, std::shared_ptr<buf::BufferedWriter> head) {
  if (!IsAEAD(account.kind)) return std::make_shared<SessionWriter>(head, std::vector<std::uint8_t>{}, head,
                                                                    std::vector<std::uint8_t>{});
  auto salt = RandomSalt(SaltSize(account.kind));
  auto body = NewChunkWriter(account.kind, SessionSubkey(account.key, salt), head);
  return std::make_shared<SessionWriter>(std::move(head), std::move(salt), std::move(body),
                                         std::vector<std::uint8_t>{});
}

// Without AEAD, the buffered reader itself is returned.
std::shared_ptr<buf::Reader> NewTCPResponseReader(const Account& account, std::shared_ptr<buf::BufferedReader> r) {
  if (!IsAEAD(account.kind)) return r;
  return std::make_shared<ResponseReader>(account, std::move(r));
}

// --- UDP --------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> EncodeUDPPacket(const Account& account, const net::Destination& dest,
                                                  Bytes payload, Bytes salt) {
  // The layout is salt, then address, then payload. Everything after the salt is sealed in place
  // and grows by kOverhead tag bytes. For example, a 16-byte salt, a 7-byte IPv4 address and 100
  // bytes of payload give 107 plaintext bytes and an output of 16 + 107 + 16 = 139 bytes. The
  // reserve covers the largest case, so out does not reallocate.
  const std::size_t salt_size = SaltSize(account.kind);
  std::vector<std::uint8_t> out;
  out.reserve(salt_size + protocol::AddressSerializer::kMaxSize + payload.size() + AeadCipher::kOverhead);
  // With a salt size of zero, out starts empty.
  if (salt_size > 0) {
    if (salt.empty()) {
      out = RandomSalt(salt_size);
    } else {
      if (salt.size() != salt_size) return Fail(errors::New("failed to write IV"));
      out.assign(salt.begin(), salt.end());
    }
  }
  if (auto st = WriteAddress(out, dest); !st) {
    return Fail(errors::New("failed to write address").Base(std::move(st.error())));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  if (!IsAEAD(account.kind)) return out;
  // The cipher is this thread's per-kind instance, so it must be used before this thread calls
  // ForPacket again for the same kind, as happens here.
  auto aead = AeadCipher::ForPacket(account.kind, SessionSubkey(account.key, Bytes(out.data(), salt_size)));
  if (!aead) return Fail(errors::New("failed to encrypt UDP payload").Base(std::move(aead.error())));
  const std::size_t plain = out.size() - salt_size;
  out.resize(out.size() + AeadCipher::kOverhead);
  // Each datagram has its own subkey derived from its salt, so the nonce is all zeros. Only the
  // cipher's NonceSize() bytes of the array are used.
  const std::array<std::uint8_t, 24> nonce{};
  (*aead)->Seal(Bytes(nonce.data(), (*aead)->NonceSize()), Bytes(out.data() + salt_size, plain),
                std::span<std::uint8_t>(out.data() + salt_size, plain + AeadCipher::kOverhead));
  return out;
}

namespace {

// The payload is whatever follows the address's consumed bytes; an empty payload is allowed.
Result<UDPPacket> FromPlain(std::shared_ptr<const protocol::MemoryUser> user, Bytes plain) {
  auto a = ParseAddress(plain);
  if (!a) return Fail(errors::New("failed to parse address").Base(std::move(a.error())));
  UDPPacket p;
  p.user = std::move(user);
  p.source = net::UDPDestination(a->address, a->port);
  p.payload.assign(plain.begin() + static_cast<std::ptrdiff_t>(a->consumed), plain.end());
  return p;
}

}  // namespace

// A match with a salt_size of zero is the plain user, whose packet is itself the plaintext;
// otherwise Get has written the opened bytes into plain.
Result<UDPPacket> DecodeUDPPacket(const Validator& validator, Bytes packet) {
  std::vector<std::uint8_t> plain;
  auto match = validator.Get(packet, Command::UDP, &plain);
  if (!match) return Fail(errors::New("failed to match an user").Base(std::move(match.error())));
  if (match->salt_size == 0) return FromPlain(std::move(match->user), packet);
  return FromPlain(std::move(match->user), plain);
}

// Decodes for one known user, which the server uses once a UDP flow's user is fixed and UDPReader
// uses for every datagram. The length check keeps sealed.size() - kOverhead from underflowing.
// With a 16-byte salt, for example, a packet needs at least 32 bytes; a 32-byte packet opens to an
// empty plaintext and then fails to parse an address.
Result<UDPPacket> DecodeUDPPacketFor(std::shared_ptr<const protocol::MemoryUser> user, Bytes packet) {
  const Account* account = AccountOf(*user);
  if (account == nullptr) return Fail(errors::New("expected MemoryAccount returned from validator"));
  if (!IsAEAD(account->kind)) return FromPlain(std::move(user), packet);
  const std::size_t salt_size = SaltSize(account->kind);
  if (packet.size() < salt_size + AeadCipher::kOverhead) return Fail(errors::New("failed to decrypt UDP payload"));
  auto aead = AeadCipher::ForPacket(account->kind, SessionSubkey(account->key, packet.first(salt_size)));
  if (!aead) return Fail(errors::New("failed to decrypt UDP payload").Base(std::move(aead.error())));
  const Bytes sealed = packet.subspan(salt_size);
  std::vector<std::uint8_t> plain(sealed.size() - AeadCipher::kOverhead);
  const std::array<std::uint8_t, 24> nonce{};
  if (!(*aead)->Open(Bytes(nonce.data(), (*aead)->NonceSize()), sealed, plain)) {
    return Fail(errors::New("failed to decrypt UDP payload"));
  }
  return FromPlain(std::move(user), plain);
}

// Each non-empty buffer is encoded into its own datagram. At the first encoding error the loop
// stops and ReleaseMulti frees the rest, yet packets already encoded are still written. An
// encoding error takes precedence over a write error in the result.
buf::Task<Status> UDPWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  const Account* account = AccountOf(*user_);
  buf::MultiBuffer out;
  Status result;
  for (auto& b : mb) {
    if (b.is_none()) continue;
    // A buffer's own UDP destination overrides target_.
    const net::Destination dest = b.UDP() != nullptr ? *b.UDP() : target_;
    auto packet = EncodeUDPPacket(*account, dest, b.Bytes());
    b.Release();
    if (!packet) {
      result = Fail(std::move(packet.error()));
      break;
    }
    // Copies the packet into a buffer sized exactly to it.
    buf::Buffer p = buf::Buffer::NewWithSize(static_cast<std::int32_t>(packet->size()));
    std::memcpy(p.Extend(static_cast<std::int32_t>(packet->size())).data(), packet->data(), packet->size());
    out.push_back(std::move(p));
  }
  buf::ReleaseMulti(mb);
  if (!out.empty()) {
    Status st = co_await writer_->WriteMultiBuffer(std::move(out));
    if (result && !st) result = std::move(st);
  }
  co_return result;
}

// Loops until a read yields at least one decoded packet or an error, so datagrams that fail to
// decode are dropped without ever producing an empty result. An error comes back together with any
// packets decoded in the same read.
buf::Task<buf::ReadResult> UDPReader::ReadMultiBuffer() {
  for (;;) {
    buf::ReadResult r = co_await reader_->ReadMultiBuffer();
    buf::ReadResult out;
    for (auto& b : r.mb) {
      if (b.is_none()) continue;
      auto packet = DecodeUDPPacketFor(user_, b.Bytes());
      b.Release();
      if (!packet) continue;
      buf::Buffer p = buf::Buffer::NewWithSize(static_cast<std::int32_t>(packet->payload.size()));
      if (!packet->payload.empty()) {
        std::memcpy(p.Extend(static_cast<std::int32_t>(packet->payload.size())).data(), packet->payload.data(),
                    packet->payload.size());
      }
      // The address found in the datagram becomes the buffer's UDP destination.
      p.SetUDP(packet->source);
      out.mb.push_back(std::move(p));
    }
    r.mb.clear();
    out.err = std::move(r.err);
    if (!out.mb.empty() || out.err) co_return out;
  }
}

}  // namespace ze::shadowsocks
