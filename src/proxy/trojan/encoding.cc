// The Trojan wire format, the account and the user store.
#include <openssl/evp.h>

#include <cctype>

#include "common/protocol/address.h"
#include "proxy/trojan/trojan.h"

namespace ze::trojan {

namespace asio = boost::asio;

namespace {

// Built once on first use and shared by every encoder and decoder here; it maps the wire type
// bytes 1, 3 and 4 to IPv4, domain and IPv6, and any other type byte is refused when read.
const protocol::AddressSerializer& AddressCodec() {
  static const protocol::AddressSerializer codec = protocol::NewAddressParser({
      protocol::AddressFamilyByte(0x01, net::AddressFamily::IPv4),
      protocol::AddressFamilyByte(0x03, net::AddressFamily::Domain),
      protocol::AddressFamilyByte(0x04, net::AddressFamily::IPv6),
  });
  return codec;
}

// Each byte goes to std::tolower as unsigned char, because a negative char value is undefined for
// tolower; bytes outside ASCII pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr char kCRLF[] = "\r\n";

std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

// SHA-224 gives 28 bytes, so the result is 56 lower-case hex digits, which is exactly kKeySize.
// For example, a digest byte 0xAB becomes "ab": the high nibble 10 picks 'a' and the low nibble 11
// picks 'b'. If the digest cannot be computed, the process stops through Fatal instead of
// returning a wrong key.
std::string HexSHA224(std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(password.data(), password.size(), md, &len, EVP_sha224(), nullptr) != 1) {
    Fatal("SHA-224 is not available");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 15]);
  }
  return out;
}

// --- account --------------------------------------------------------------------

Account::Account(std::string p) : password(std::move(p)), key(HexSHA224(password)) {}

// Two accounts are equal only when both are Trojan accounts and their passwords match; an account
// of any other protocol is never equal.
bool Account::Equals(const protocol::Account& other) const {
  const auto* o = dynamic_cast<const Account*>(&other);
  return o != nullptr && o->password == password;
}

std::unique_ptr<google::protobuf::Message> Account::ToProto() const {
  auto m = std::make_unique<pb::Account>();
  m->set_password(password);
  return m;
}

// Uses static_cast, so the user's account must already be a Trojan Account; Validator::Add checks
// this with dynamic_cast before it stores a user.
const Account& AccountOf(const protocol::MemoryUser& user) { return static_cast<const Account&>(*user.account); }

std::string UserLabel(const protocol::MemoryUser& user) {
  return user.email.empty() ? std::string("(a user without e-mail)") : user.email;
}

// --- validator -------------------------------------------------------------------

Status Validator::Add(std::shared_ptr<const protocol::MemoryUser> user) {
  // A null user, and a user whose account is not a Trojan Account, are both refused here, before
  // the lock is taken.
  const auto* account = user ? dynamic_cast<const Account*>(user->account.get()) : nullptr;
  if (account == nullptr) return Fail(errors::New("Trojan: not a Trojan user"));
  const std::string email = Lower(user->email);
  std::unique_lock lk(mu_);
  // The e-mail is checked before the password, so a user that clashes on both is reported as a
  // duplicate e-mail. An empty e-mail is never checked or stored, which means many users may have
  // no e-mail.
  if (!email.empty() && by_email_.contains(email)) return Fail(errors::New("User ", user->email, " already exists."));
  if (by_key_.contains(account->key)) {
    // The password is the credential: name the user, not the password.
    return Fail(errors::New("User ", UserLabel(*user), " has a password that another user already has."));
  }
  // A user without e-mail is kept only in by_key_. Such a user can still log in and is still
  // listed by GetAll, but Del cannot reach it.
  if (!email.empty()) by_email_[email] = user;
  by_key_[account->key] = std::move(user);
  return {};
}

// Lookup is case-insensitive, as in Add. Both maps are cleaned under one exclusive lock, so a
// reader never sees a user in by_email_ without its key entry.
Status Validator::Del(std::string_view email) {
  if (email.empty()) return Fail(errors::New("Email must not be empty."));
  const std::string lowered = Lower(email);
  std::unique_lock lk(mu_);
  auto it = by_email_.find(lowered);
  if (it == by_email_.end()) return Fail(errors::New("User ", std::string(email), " not found."));
  by_key_.erase(AccountOf(*it->second).key);
  by_email_.erase(it);
  return {};
}

// Compares the key exactly as received, byte for byte. A null result means no user has this key.
std::shared_ptr<const protocol::MemoryUser> Validator::Get(std::string_view key) const {
  std::shared_lock lk(mu_);
  auto it = by_key_.find(std::string(key));
  return it == by_key_.end() ? nullptr : it->second;
}

std::shared_ptr<const protocol::MemoryUser> Validator::GetByEmail(std::string_view email) const {
  std::shared_lock lk(mu_);
  auto it = by_email_.find(Lower(email));
  return it == by_email_.end() ? nullptr : it->second;
}

// Walks by_key_ rather than by_email_, so users without an e-mail are included. The order of the
// result is not defined.
std::vector<std::shared_ptr<const protocol::MemoryUser>> Validator::GetAll() const {
  std::shared_lock lk(mu_);
  std::vector<std::shared_ptr<const protocol::MemoryUser>> out;
  out.reserve(by_key_.size());
  for (const auto& [k, u] : by_key_) out.push_back(u);
  return out;
}

std::size_t Validator::GetCount() const {
  std::shared_lock lk(mu_);
  return by_key_.size();
}

// --- request header ----------------------------------------------------------------

Result<std::string> EncodeRequestHeader(std::string_view key, const net::Destination& target) {
  // The reserved size equals kMaxHeader, the longest possible header. The key is appended exactly
  // as given; its length is not checked.
  std::string out;
  out.reserve(kKeySize + 2 + 1 + protocol::AddressSerializer::kMaxSize + 2);
  out.append(key);
  out.append(kCRLF);
  out.push_back(static_cast<char>(target.network == net::Network::UDP ? kCommandUDP : kCommandTCP));
  if (auto st = AddressCodec().WriteAddressPort(out, target.address, target.port); !st) {
    return Fail(errors::New("failed to write request header").Base(std::move(st.error())));
  }
  out.append(kCRLF);
  return out;
}

Result<std::shared_ptr<const protocol::MemoryUser>> CheckFirstRead(std::span<const std::uint8_t> first,
                                                                   const Validator& validator) {
  // Checking the size against kMinFirstRead (58) first is what makes it safe to read byte 56. For
  // example, a 57-byte read fails as "not trojan protocol" even if its hash is valid.
  if (first.size() < kMinFirstRead || first[kKeySize] != '\r') return Fail(errors::New("not trojan protocol"));
  // Only the first 56 bytes go to the lookup. The rest of the header is left for
  // DecodeRequestHeader or DecodeRequestBytes.
  auto user = validator.Get(AsText(first.first(kKeySize)));
  if (!user) return Fail(errors::New("not a valid user"));
  return user;
}

namespace {

// kNeedMore means the bytes so far form a valid prefix of a header. kInvalid means no amount of
// further input can make them valid.
enum class Parse { kComplete, kNeedMore, kInvalid };

struct Parsed {
  Parse status = Parse::kNeedMore;
  std::uint8_t command = 0;
  net::Destination target;
  std::size_t consumed = 0;
  // For kInvalid: the error.
  std::optional<Error> error;
  // For kNeedMore: the field that the end of the stream would cut.
  const char* missing = "failed to read user hash";
};

// Parses the header from its first byte (the hash included) as far as it
// has arrived. Every length is checked before use.
Parsed ParseRequest(std::span<const std::uint8_t> in) {
  // At each step, missing is set to the field still to be read before its length is checked. That
  // way, a kNeedMore result always names the field where the input stopped.
  Parsed p;
  std::size_t pos = kKeySize;
  // The hash and its CRLF are only skipped here, not checked; CheckFirstRead has already checked
  // the hash and the CR at byte 56.
  if (in.size() < pos) return p;
  p.missing = "failed to read crlf";
  if (in.size() < pos + 2) return p;
  pos += 2;
  p.missing = "failed to read command";
  if (in.size() < pos + 1) return p;
  p.command = in[pos++];
  p.missing = "failed to read address and port";
  auto ap = AddressCodec().ReadAddressPort(in.subspan(pos));
  if (!ap) {
    // Only an end-of-input error from the address codec means more bytes might complete the
    // address; any other codec error, such as an unknown type byte, makes the header invalid.
    if (errors::IsEOF(ap.error()) || errors::IsUnexpectedEOF(ap.error())) return p;
    p.status = Parse::kInvalid;
    p.error = errors::New("failed to read address and port").Base(std::move(ap.error()));
    return p;
  }
  pos += ap->consumed;
  // Any command other than 3 gives a TCP target, so a command byte of 7 is accepted and handled as
  // TCP.
  p.target = p.command == kCommandUDP ? net::UDPDestination(ap->address, ap->port)
                                      : net::TCPDestination(ap->address, ap->port);
  p.missing = "failed to read crlf";
  if (in.size() < pos + 2) return p;
  pos += 2;
  p.status = Parse::kComplete;
  p.consumed = pos;
  return p;
}

// The longest header: hash, CRLF, command, a 255-byte domain, port, CRLF.
constexpr std::size_t kMaxHeader = kKeySize + 2 + 1 + protocol::AddressSerializer::kMaxSize + 2;

}  // namespace

// The two steps report differently: only a failure in CheckFirstRead sets fallback_possible. A
// header cut short reports the missing field wrapped around UnexpectedEOF, the same way the stream
// decoder does at end of stream. consumed is written only on success.
std::expected<Request, DecodeFailure> DecodeRequestBytes(std::span<const std::uint8_t> bytes,
                                                         const Validator& validator, std::size_t* consumed) {
  auto user = CheckFirstRead(bytes, validator);
  if (!user) return std::unexpected(DecodeFailure{std::move(user.error()), true});
  Parsed p = ParseRequest(bytes);
  if (p.status == Parse::kInvalid) return std::unexpected(DecodeFailure{std::move(*p.error), false});
  if (p.status == Parse::kNeedMore) {
    return std::unexpected(DecodeFailure{errors::New(p.missing).Base(errors::UnexpectedEOF()), false});
  }
  if (consumed != nullptr) *consumed = p.consumed;
  return Request{std::move(*user), p.command, p.target};
}

asio::awaitable<Result<Request>> DecodeRequestHeader(std::shared_ptr<buf::BufferedReader> reader,
                                                     std::shared_ptr<const protocol::MemoryUser> user) {
  // Reads until the header is whole and puts back whatever follows it.
  std::string acc;
  // The first pass parses an empty buffer and always gets kNeedMore, so each later pass parses
  // everything read so far again from the hash onward.
  for (;;) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(acc.data()), acc.size());
    Parsed p = ParseRequest(bytes);
    if (p.status == Parse::kComplete) {
      // Bytes read past the header are the start of the payload. They are pushed back so that the
      // link or PacketReader reads them first.
      if (p.consumed < acc.size()) reader->Unread(buf::FromString(std::string_view(acc).substr(p.consumed)));
      co_return Request{std::move(user), p.command, p.target};
    }
    if (p.status == Parse::kInvalid) co_return Fail(std::move(*p.error));
    // Once more than kMaxHeader bytes are held and the header is still incomplete, it can never
    // complete, so the read stops here instead of buffering without end.
    if (acc.size() > kMaxHeader) co_return Fail(errors::New(p.missing));
    buf::ReadResult r = co_await reader->ReadMultiBuffer();
    acc += r.mb.String();
    buf::ReleaseMulti(r.mb);
    if (r.err) {
      // Whatever arrived with the error is parsed first.
      bytes = {reinterpret_cast<const std::uint8_t*>(acc.data()), acc.size()};
      Parsed last = ParseRequest(bytes);
      if (last.status == Parse::kComplete) {
        if (last.consumed < acc.size()) reader->Unread(buf::FromString(std::string_view(acc).substr(last.consumed)));
        co_return Request{std::move(user), last.command, last.target};
      }
      if (last.status == Parse::kInvalid) co_return Fail(std::move(*last.error));
      // A plain EOF becomes UnexpectedEOF because the header was started and then cut off; any
      // other read error is kept as it is.
      Error cause = errors::IsEOF(*r.err) ? errors::UnexpectedEOF() : std::move(*r.err);
      co_return Fail(errors::New(last.missing).Base(std::move(cause)));
    }
  }
}

// --- UDP packets --------------------------------------------------------------------

Result<std::string> EncodePacketHeader(const net::Destination& dest, std::size_t payload_len) {
  // The length goes out in two bytes; the kMaxPacketPayload limit of 8192 keeps it well inside 16
  // bits.
  if (payload_len > kMaxPacketPayload) return Fail(errors::New("oversize payload"));
  std::string out;
  if (auto st = AddressCodec().WriteAddressPort(out, dest.address, dest.port); !st) return Fail(std::move(st.error()));
  // Big-endian: for payload_len 1000, 1000 >> 8 = 3 and 1000 & 0xFF = 232, so the bytes are 0x03
  // 0xE8.
  out.push_back(static_cast<char>(payload_len >> 8));
  out.push_back(static_cast<char>(payload_len & 0xFF));
  out.append(kCRLF);
  return out;
}

// The returned payload is a view into bytes, not a copy, so it is only valid while bytes is.
// consumed is set to the end of the payload.
Result<Packet> ReadPacketBytes(std::span<const std::uint8_t> bytes, std::size_t* consumed) {
  auto ap = AddressCodec().ReadAddressPort(bytes);
  if (!ap) return Fail(errors::New("failed to read address and port").Base(std::move(ap.error())));
  std::size_t pos = ap->consumed;
  if (bytes.size() < pos + 2) return Fail(errors::New("failed to read payload length").Base(errors::UnexpectedEOF()));
  const std::uint32_t len = (static_cast<std::uint32_t>(bytes[pos]) << 8) | bytes[pos + 1];
  pos += 2;
  // The length is checked before the CRLF and the payload, so an oversize packet is refused even
  // when its payload has not all arrived.
  if (len > kMaxPacketPayload) return Fail(errors::New("oversize payload"));
  if (bytes.size() < pos + 2) return Fail(errors::New("failed to read crlf").Base(errors::UnexpectedEOF()));
  pos += 2;
  if (bytes.size() < pos + len) return Fail(errors::New("failed to read payload").Base(errors::UnexpectedEOF()));
  Packet p{net::UDPDestination(ap->address, ap->port), bytes.subspan(pos, len)};
  if (consumed != nullptr) *consumed = pos + len;
  return p;
}

buf::Task<Status> PacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  // Header and payload of every packet go down in one write.
  buf::MultiBuffer out;
  // Each input buffer yields at most two output buffers, a header and a payload.
  out.reserve(mb.size() * 2);
  std::optional<Error> failed;
  for (auto& b : mb) {
    // Empty slots are released. After the first failure, every remaining buffer is released
    // without being encoded, so nothing from this batch is leaked.
    if (b.is_none() || failed) {
      b.Release();
      continue;
    }
    const net::Destination* to = b.UDP();
    // A buffer with no UDP destination of its own is addressed to target_.
    auto header = EncodePacketHeader(to != nullptr ? *to : target_, static_cast<std::size_t>(b.Len()));
    if (!header) {
      failed = std::move(header.error());
      b.Release();
      continue;
    }
    buf::Buffer h = buf::Buffer::New();
    h.Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(header->data()), header->size()));
    out.push_back(std::move(h));
    out.push_back(std::move(b));
  }
  mb.clear();
  // If any packet fails, the headers and payloads already queued are dropped too, so none of this
  // batch is written.
  if (failed) {
    buf::ReleaseMulti(out);
    co_return Fail(std::move(*failed));
  }
  // If every buffer was an empty slot, there is nothing to write and the call succeeds without
  // touching the underlying writer.
  if (out.empty()) co_return Status{};
  co_return co_await writer_->WriteMultiBuffer(std::move(out));
}

buf::Task<buf::ReadResult> PacketReader::ReadMultiBuffer() {
  buf::ReadResult out;
  // Past a packet's first byte the stream's end cuts the packet short.
  auto fail = [&out](const char* what, Error cause) {
    if (errors::IsEOF(cause)) cause = errors::UnexpectedEOF();
    out.err = errors::New(what).Base(std::move(cause));
  };
  // The address: its type byte says how much follows.
  std::array<std::uint8_t, protocol::AddressSerializer::kMaxSize> addr{};
  auto type = co_await reader_->ReadByte();
  if (!type) {
    // The stream's end between packets is its clean end.
    if (errors::IsEOF(type.error())) {
      out.err = std::move(type.error());
    } else {
      fail("failed to read address and port", std::move(type.error()));
    }
    co_return out;
  }
  addr[0] = *type;
  std::size_t n = 1;
  std::size_t rest = 0;
  // The count of bytes still to read includes the 2-byte port. IPv4 needs 4 + 2 = 6 and IPv6 needs
  // 16 + 2 = 18. A domain needs its length byte first; for "a.io", the length is 4, rest is 6, and
  // the codec later gets 8 bytes.
  switch (*type) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      auto len = co_await reader_->ReadByte();
      if (!len) {
        fail("failed to read address and port", std::move(len.error()));
        co_return out;
      }
      addr[n++] = *len;
      rest = *len + 2u;
      break;
    }
    default:
      fail("failed to read address and port", errors::New("unknown address type: ", static_cast<int>(*type)));
      co_return out;
  }
  if (auto st = co_await reader_->ReadFull(std::span<std::uint8_t>(addr.data() + n, rest)); !st) {
    fail("failed to read address and port", std::move(st.error()));
    co_return out;
  }
  n += rest;
  // The raw address bytes were collected into addr so that the shared codec can parse them the
  // same way as ReadPacketBytes does.
  auto ap = AddressCodec().ReadAddressPort(std::span<const std::uint8_t>(addr.data(), n));
  if (!ap) {
    fail("failed to read address and port", std::move(ap.error()));
    co_return out;
  }
  std::array<std::uint8_t, 4> len_crlf{};
  if (auto st = co_await reader_->ReadFull(std::span<std::uint8_t>(len_crlf.data(), 2)); !st) {
    fail("failed to read payload length", std::move(st.error()));
    co_return out;
  }
  const std::uint32_t len = (static_cast<std::uint32_t>(len_crlf[0]) << 8) | len_crlf[1];
  // The length is checked before the CRLF and the payload are read, so an oversize packet is
  // refused without reading its payload.
  if (len > kMaxPacketPayload) {
    out.err = errors::New("oversize payload");
    co_return out;
  }
  if (auto st = co_await reader_->ReadFull(std::span<std::uint8_t>(len_crlf.data() + 2, 2)); !st) {
    fail("failed to read crlf", std::move(st.error()));
    co_return out;
  }
  buf::Buffer b = buf::Buffer::New();
  // A zero-length packet still comes back as one empty buffer that carries its destination.
  if (len > 0) {
    std::span<std::uint8_t> room = b.Extend(static_cast<std::int32_t>(len));
    if (auto st = co_await reader_->ReadFull(room); !st) {
      b.Release();
      fail("failed to read payload", std::move(st.error()));
      co_return out;
    }
  }
  b.SetUDP(net::UDPDestination(ap->address, ap->port));
  out.mb.push_back(std::move(b));
  co_return out;
}

}  // namespace ze::trojan
