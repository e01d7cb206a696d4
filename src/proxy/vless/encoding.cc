// The VLESS wire format, the account and the user store.
#include <cctype>

#include "common/mux/frame.h"
#include "common/protocol/address.h"
#include "proxy/vless/vless.h"

namespace ze::vless {

namespace asio = boost::asio;

namespace {

// Built once on first use and shared by header encoding and parsing; the port comes before the
// address, and the type byte picks 0x01 IPv4, 0x02 domain or 0x03 IPv6.
const protocol::AddressSerializer& AddressCodec() {
  static const protocol::AddressSerializer codec = protocol::NewAddressParser({
      protocol::AddressFamilyByte(0x01, net::AddressFamily::IPv4),
      protocol::AddressFamilyByte(0x02, net::AddressFamily::Domain),
      protocol::AddressFamilyByte(0x03, net::AddressFamily::IPv6),
      protocol::PortThenAddress(),
  });
  return codec;
}

// Lower-cases emails so lookups and duplicate checks ignore case; the unsigned cast keeps
// std::tolower defined for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// --- account --------------------------------------------------------------------

Result<std::shared_ptr<Account>> Account::FromProto(const pb::Account& a) {
  // Only the id is validated; every other field is copied as it stands.
  auto id = uuid::ParseString(a.id());
  if (!id) return Fail(errors::New("failed to parse ID").Base(std::move(id.error())));
  auto out = std::make_shared<Account>();
  out->id = *id;
  out->flow = a.flow();
  out->encryption = a.encryption();
  out->xor_mode = a.xormode();
  out->seconds = a.seconds();
  out->padding = a.padding();
  if (a.has_reverse()) out->reverse = a.reverse();
  out->testpre = a.testpre();
  out->testseed.assign(a.testseed().begin(), a.testseed().end());
  return out;
}

// Equal means both are VLESS accounts with the same id; flow, encryption and the other fields are
// not compared.
bool Account::Equals(const protocol::Account& other) const {
  const auto* o = dynamic_cast<const Account*>(&other);
  return o != nullptr && o->id == id;
}

std::unique_ptr<google::protobuf::Message> Account::ToProto() const {
  auto m = std::make_unique<pb::Account>();
  m->set_id(id.String());
  m->set_flow(flow);
  m->set_encryption(encryption);
  m->set_xormode(xor_mode);
  m->set_seconds(seconds);
  m->set_padding(padding);
  if (reverse) *m->mutable_reverse() = *reverse;
  m->set_testpre(testpre);
  for (auto v : testseed) m->add_testseed(v);
  return m;
}

// An unchecked cast: the caller must know the user holds a VLESS Account, as validator users do
// since Add refuses any other.
const Account& AccountOf(const protocol::MemoryUser& user) { return static_cast<const Account&>(*user.account); }

// Prefers the email; otherwise shows just the first 8 characters of the id followed by "-…", since
// the id is the credential.
std::string UserLabel(const protocol::MemoryUser& user) {
  if (!user.email.empty()) return user.email;
  const auto* a = dynamic_cast<const Account*>(user.account.get());
  if (a == nullptr) return "(unknown)";
  return a->id.String().substr(0, 8) + "-…";
}

// --- validator -------------------------------------------------------------------

std::size_t MemoryValidator::KeyHash::operator()(const Key& k) const noexcept {
  // Hashes the 16 key bytes as one byte string.
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// Bytes 6 and 7 are zeroed, so ids differing only there find the same user; the inbound reads
// those two bytes separately as a route value.
MemoryValidator::Key MemoryValidator::KeyOf(std::span<const std::uint8_t, 16> id) {
  Key k;
  std::copy(id.begin(), id.end(), k.begin());
  k[6] = 0;
  k[7] = 0;
  return k;
}

// The exclusive lock covers both duplicate checks and both inserts, so two concurrent adds cannot
// both pass. A user without an email goes into the id index only, and Del, which works by email,
// cannot remove it.
Status MemoryValidator::Add(std::shared_ptr<const protocol::MemoryUser> user) {
  const auto* account = user ? dynamic_cast<const Account*>(user->account.get()) : nullptr;
  if (account == nullptr) return Fail(errors::New("VLESS: not a VLESS user"));
  const std::string email = Lower(user->email);
  const Key key = KeyOf(account->id.Bytes());
  std::unique_lock lk(mu_);
  // Emails are compared lower-cased; an empty email is never a duplicate.
  if (!email.empty() && by_email_.contains(email)) return Fail(errors::New("User ", user->email, " already exists."));
  if (by_id_.contains(key)) {
    // The id is the credential: name the user, not the id.
    return Fail(errors::New("User ", UserLabel(*user), " has an id that another user already has."));
  }
  if (!email.empty()) by_email_[email] = user;
  by_id_[key] = std::move(user);
  return {};
}

Status MemoryValidator::Del(std::string_view email) {
  if (email.empty()) return Fail(errors::New("Email must not be empty."));
  const std::string key = Lower(email);
  std::unique_lock lk(mu_);
  auto it = by_email_.find(key);
  if (it == by_email_.end()) return Fail(errors::New("User ", std::string(email), " not found."));
  const auto& account = AccountOf(*it->second);
  // Erases by the key of the stored account, so the id index loses exactly the entry the email
  // pointed to.
  by_id_.erase(KeyOf(account.id.Bytes()));
  by_email_.erase(it);
  return {};
}

// Shared lock: lookups run alongside each other and wait only for Add and Del. An unknown id gives
// null.
std::shared_ptr<const protocol::MemoryUser> MemoryValidator::Get(std::span<const std::uint8_t, 16> id) const {
  std::shared_lock lk(mu_);
  auto it = by_id_.find(KeyOf(id));
  return it == by_id_.end() ? nullptr : it->second;
}

std::shared_ptr<const protocol::MemoryUser> MemoryValidator::GetByEmail(std::string_view email) const {
  std::shared_lock lk(mu_);
  auto it = by_email_.find(Lower(email));
  return it == by_email_.end() ? nullptr : it->second;
}

// Walks the id index, which holds every user, with or without an email.
std::vector<std::shared_ptr<const protocol::MemoryUser>> MemoryValidator::GetAll() const {
  std::shared_lock lk(mu_);
  std::vector<std::shared_ptr<const protocol::MemoryUser>> out;
  out.reserve(by_id_.size());
  for (const auto& [k, u] : by_id_) out.push_back(u);
  return out;
}

std::size_t MemoryValidator::GetCount() const {
  std::shared_lock lk(mu_);
  return by_id_.size();
}

// --- request header ----------------------------------------------------------------

Result<std::string> EncodeRequestHeader(const protocol::RequestHeader& request, std::span<const std::uint8_t, 16> id,
                                        const pb::encoding::Addons& addons) {
  // Layout: version byte, 16-byte id, addons length and bytes, command byte, then port and address
  // for TCP and UDP only.
  std::string out;
  out.push_back(static_cast<char>(request.version));
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
  // Addons are sent only for the vision flow; any other flow writes a zero length and no addons,
  // whatever else addons holds.
  if (addons.flow() == kFlowVision) {
    std::string bytes;
    if (!addons.SerializeToString(&bytes)) {
      return Fail(errors::New("failed to encode request header addons").Base(errors::New("failed to marshal addons protobuf value")));
    }
    // The length travels in one byte, so serialized addons over 255 bytes cannot be encoded.
    if (bytes.size() > 255) {
      return Fail(errors::New("failed to encode request header addons").Base(errors::New("failed to write addons protobuf length")));
    }
    out.push_back(static_cast<char>(bytes.size()));
    out += bytes;
  } else {
    out.push_back(0);
  }
  out.push_back(static_cast<char>(request.command));
  // Other commands, such as Mux, carry no address.
  if (request.command == protocol::RequestCommand::TCP || request.command == protocol::RequestCommand::UDP) {
    if (auto st = AddressCodec().WriteAddressPort(out, request.address, request.port); !st) {
      return Fail(errors::New("failed to write request address and port").Base(std::move(st.error())));
    }
  }
  return out;
}

namespace {

enum class Parse { kComplete, kNeedMore, kInvalid };

// One parse attempt over the bytes received so far; ParseRequest consumes nothing, so a caller
// simply retries on a longer buffer.
struct Parsed {
  Parse status = Parse::kNeedMore;
  DecodedRequest request;
  std::size_t consumed = 0;
  // For kInvalid: the error. For kNeedMore: what the end of the stream
  // would fail to read.
  std::optional<Error> error;
  // Each step sets this before testing for enough bytes, so a kNeedMore result names the field
  // that was cut off.
  const char* missing = "failed to read request version";
  // Bytes that cannot go to a fallback any more were looked at as a
  // request of a known user.
  bool known_user = false;
};

Error Wrapped(const char* outer, Error inner) { return errors::New(outer).Base(std::move(inner)); }

// Parses what has arrived so far. Every length is checked before use.
Parsed ParseRequest(std::span<const std::uint8_t> in, const MemoryValidator& validator) {
  Parsed p;
  std::size_t pos = 0;
  // Empty input is kNeedMore, still with the version message.
  if (in.size() < 1) return p;
  p.request.request.version = in[0];
  if (in[0] != kVersion) {
    p.status = Parse::kInvalid;
    p.error = errors::New("invalid request version");
    return p;
  }
  pos = 1;
  p.missing = "failed to read request user id";
  // Waits for all 16 id bytes before looking the user up.
  if (in.size() < pos + 16) return p;
  std::copy_n(in.begin() + 1, 16, p.request.user_sent_id.begin());
  // The id is looked up before the rest arrives: an unknown id is refused at once, and known_user
  // stays false so the caller may still hand the bytes to a fallback.
  auto user = validator.Get(std::span<const std::uint8_t, 16>(in.subspan(1, 16)));
  if (!user) {
    p.status = Parse::kInvalid;
    uuid::UUID sent(p.request.user_sent_id);
    p.error = errors::New("invalid request user id: ", sent.String());
    return p;
  }
  // Every failure from here comes after a valid credential, so no fallback is offered for it.
  p.known_user = true;
  p.request.request.user = std::move(user);
  pos += 16;

  p.missing = "failed to decode request header addons";
  if (in.size() < pos + 1) return p;
  // One length byte, then that many addons bytes; a length of 0 leaves addons empty.
  const std::size_t addons_len = in[pos++];
  if (in.size() < pos + addons_len) return p;
  if (addons_len > 0) {
    if (!p.request.addons.ParseFromArray(in.data() + pos, static_cast<int>(addons_len))) {
      p.status = Parse::kInvalid;
      p.error = Wrapped("failed to decode request header addons", errors::New("failed to unmarshal addons protobuf value"));
      return p;
    }
  }
  pos += addons_len;

  p.missing = "failed to read request command";
  if (in.size() < pos + 1) return p;
  const std::uint8_t command = in[pos++];
  p.request.request.command = static_cast<protocol::RequestCommand>(command);
  switch (command) {
    case 1:
    case 2: {
      p.missing = "invalid request address";
      // The first three bytes hold the 2-byte port and the type byte, so the type is known before
      // the whole address has arrived.
      if (in.size() < pos + 3) return p;
      std::size_t need = 3;
      switch (in[pos + 2]) {
        case 1:
          need += 4;
          break;
        case 3:
          need += 16;
          break;
        case 2:
          if (in.size() < pos + 4) return p;
          // A domain adds its length byte and the name, e.g. an 11-byte name needs 3 + 1 + 11 = 15
          // bytes, while IPv4 needs 3 + 4 = 7.
          need += 1 + in[pos + 3];
          break;
        default:
          p.status = Parse::kInvalid;
          p.error = Wrapped("invalid request address", errors::New("unknown address type: ", static_cast<int>(in[pos + 2])));
          return p;
      }
      if (in.size() < pos + need) return p;
      // Only the exact `need` bytes go to the codec, so it cannot read past the address.
      auto ap = AddressCodec().ReadAddressPort(in.subspan(pos, need));
      if (!ap) {
        p.status = Parse::kInvalid;
        p.error = Wrapped("invalid request address", std::move(ap.error()));
        return p;
      }
      p.request.request.address = ap->address;
      p.request.request.port = ap->port;
      pos += need;
      break;
    }
    // Commands 3 and 4 carry no address; a marker domain stands in as the destination for routing.
    case 3:
      p.request.request.address = net::DomainAddress(std::string(mux::kMarkerName));
      break;
    case 4:
      p.request.request.address = net::DomainAddress(std::string(kReverseMarker));
      break;
    default:
      p.status = Parse::kInvalid;
      p.error = errors::New("invalid request address");
      return p;
  }
  p.status = Parse::kComplete;
  // Covers the header only; any bytes after it are payload.
  p.consumed = pos;
  return p;
}

// The longest request header: version, id, addons, command and a domain.
constexpr std::size_t kMaxHeader = 1 + 16 + 1 + 255 + 1 + 3 + 1 + 255;

}  // namespace

// Parses a span that is all there will be: a cut-off header becomes unexpected EOF naming the
// missing field, empty input plain EOF. `consumed` is written only on success, and the failure's
// second field is true only when the id was not matched.
std::expected<DecodedRequest, DecodeFailure> DecodeRequestBytes(std::span<const std::uint8_t> bytes,
                                                                const MemoryValidator& validator,
                                                                std::size_t* consumed) {
  Parsed p = ParseRequest(bytes, validator);
  if (p.status == Parse::kComplete) {
    if (consumed != nullptr) *consumed = p.consumed;
    return std::move(p.request);
  }
  if (p.status == Parse::kInvalid) return std::unexpected(DecodeFailure{std::move(*p.error), !p.known_user});
  Error err = bytes.empty() ? errors::Eof() : errors::New(p.missing).Base(errors::UnexpectedEOF());
  return std::unexpected(DecodeFailure{std::move(err), !p.known_user});
}

// Re-parses the whole accumulated text after every read, which stays cheap because a header can
// never exceed kMaxHeader bytes.
asio::awaitable<std::expected<DecodedRequest, DecodeFailure>> DecodeRequestHeader(
    bool fallback_possible, std::shared_ptr<buf::BufferedReader> reader, const MemoryValidator* validator) {
  // Reads until the header is whole; whatever follows it, and everything
  // when a fallback may still take the connection, is put back.
  std::string acc;
  std::optional<Error> ended;
  for (;;) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(acc.data()), acc.size());
    Parsed p = ParseRequest(bytes, *validator);
    if (p.status == Parse::kComplete) {
      if (p.consumed < acc.size()) reader->Unread(buf::FromString(std::string_view(acc).substr(p.consumed)));
      co_return std::move(p.request);
    }
    const bool may_fall_back = fallback_possible && !p.known_user;
    // Stops on an invalid parse, once the stream has ended, or once more than kMaxHeader bytes
    // have arrived without a whole header, which can then never complete.
    if (p.status == Parse::kInvalid || ended || acc.size() > kMaxHeader) {
      // Only bytes not tied to a known user go back to the reader, for the fallback to replay.
      if (may_fall_back && !acc.empty()) reader->Unread(buf::FromString(acc));
      // The parse error if invalid; on an empty buffer the read error, or plain EOF; otherwise the
      // missing field's message wrapped around the error that ended the stream.
      Error err = p.status == Parse::kInvalid ? std::move(*p.error)
                  : acc.empty()               ? (ended ? std::move(*ended) : errors::Eof())
                                              : errors::New(p.missing).Base(std::move(*ended));
      co_return std::unexpected(DecodeFailure{std::move(err), may_fall_back});
    }
    // Each read is appended and its buffers released at once; an error is only acted on in the
    // next pass, after the bytes that came with it have been parsed.
    buf::ReadResult r = co_await reader->ReadMultiBuffer();
    acc += r.mb.String();
    buf::ReleaseMulti(r.mb);
    if (r.err) ended = std::move(*r.err);
  }
}

// Two zero bytes: DecodeResponseHeader checks the first against kVersion and reads the second as
// the addons length.
std::string EncodeResponseHeader() { return std::string("\0\0", 2); }

asio::awaitable<Status> DecodeResponseHeader(buf::BufferedReader& reader) {
  std::array<std::uint8_t, 2> head{};
  if (auto st = co_await reader.ReadFull(head); !st) {
    co_return Fail(errors::New("failed to read response version").Base(std::move(st.error())));
  }
  if (head[0] != kVersion) {
    co_return Fail(errors::New("unexpected response version. Expecting ", static_cast<int>(kVersion), " but actually ",
                               static_cast<int>(head[0])));
  }
  // Any response addons are read in full and discarded.
  if (head[1] > 0) {
    std::vector<std::uint8_t> addons(head[1]);
    if (auto st = co_await reader.ReadFull(addons); !st) {
      co_return Fail(errors::New("failed to decode response header addons").Base(std::move(st.error())));
    }
  }
  co_return Status{};
}

// --- UDP packets --------------------------------------------------------------------

buf::Task<Status> MultiLengthPacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer out;
  out.reserve(mb.size());
  for (auto& b : mb) {
    // Empty buffers and any longer than kMaxPacketPayload are dropped without a word: not sent and
    // not reported.
    if (b.is_none() || b.IsEmpty() || b.Len() > kMaxPacketPayload) {
      b.Release();
      continue;
    }
    buf::Buffer framed = buf::Buffer::New();
    const std::uint16_t n = static_cast<std::uint16_t>(b.Len());
    // A big-endian 2-byte length, e.g. 300 bytes gives 0x01 0x2C.
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
    framed.Write(len);
    framed.Write(b.Bytes());
    b.Release();
    out.push_back(std::move(framed));
  }
  mb.clear();
  // When every buffer was dropped, nothing is written.
  if (out.empty()) co_return Status{};
  co_return co_await writer_->WriteMultiBuffer(std::move(out));
}

buf::Task<buf::ReadResult> LengthPacketReader::ReadMultiBuffer() {
  std::array<std::uint8_t, 2> len{};
  buf::ReadResult out;
  if (auto st = co_await reader_->ReadFull(len); !st) {
    // A clean EOF on the length is passed on unwrapped so callers can tell a normal end from a
    // failure.
    out.err = errors::IsEOF(st.error()) ? std::move(st.error())
                                        : errors::New("failed to read packet length").Base(std::move(st.error()));
    co_return out;
  }
  // Big-endian, e.g. 0x01 0x02 gives 258; a length of 0 returns an empty result with no error.
  std::int32_t remaining = (static_cast<std::int32_t>(len[0]) << 8) | len[1];
  while (remaining > 0) {
    // A packet longer than one buffer is spread over several, each at most buf::kSize bytes.
    const std::int32_t n = std::min<std::int32_t>(remaining, buf::kSize);
    buf::Buffer b = buf::Buffer::New();
    std::span<std::uint8_t> room = b.Extend(n);
    if (auto st = co_await reader_->ReadFull(room); !st) {
      b.Release();
      // A short payload releases everything read for this packet, so no partial packet is
      // returned.
      buf::ReleaseMulti(out.mb);
      out.err = errors::New("failed to read packet payload").Base(std::move(st.error()));
      co_return out;
    }
    out.mb.push_back(std::move(b));
    remaining -= n;
  }
  co_return out;
}

}  // namespace ze::vless
