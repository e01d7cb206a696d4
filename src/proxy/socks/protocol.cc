/*
 * Implements the SOCKS wire protocol. On the server side it answers SOCKS4, SOCKS4a and SOCKS5
 * handshakes, including username and password sub-negotiation. On the client side it speaks the
 * SOCKS5 handshake. It also encodes and decodes the SOCKS5 UDP datagram header and provides the
 * UDP reader and writer that apply it. All address fields go through one shared codec, and
 * handshakes read from a BufferedReader field by field, so bytes after the reply stay buffered for
 * the relay. UDPFilter keeps, per source IP, a count of live UDP associations and the flows
 * admitted under them. Grant and Flow objects undo their registration in their destructors.
 */
#include "proxy/socks/socks.h"

#include <array>

#include "common/net/port.h"

namespace ze::socks {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;
using ReaderPtr = std::shared_ptr<buf::BufferedReader>;

const protocol::AddressSerializer& AddressCodec() {
  // The codec maps type byte 0x01 to IPv4, 0x03 to a domain name and 0x04 to IPv6. It is built
  // once, on first use.
  static const protocol::AddressSerializer codec = protocol::NewAddressParser({
      protocol::AddressFamilyByte(0x01, net::AddressFamily::IPv4),
      protocol::AddressFamilyByte(0x03, net::AddressFamily::Domain),
      protocol::AddressFamilyByte(0x04, net::AddressFamily::IPv6),
  });
  return codec;
}

bool Account::Equals(const protocol::Account& other) const {
  // An account of any other type never compares equal.
  const auto* o = dynamic_cast<const Account*>(&other);
  return o != nullptr && o->username_ == username_ && o->password_ == password_;
}

std::unique_ptr<google::protobuf::Message> Account::ToProto() const {
  auto m = std::make_unique<pb::Account>();
  m->set_username(username_);
  m->set_password(password_);
  return m;
}

// --- UDP allow-list ------------------------------------------------------------

std::unique_ptr<UDPFilter::Grant> UDPFilter::Add(const std::shared_ptr<UDPFilter>& filter, const net::Address& ip) {
  // Entries are keyed by the address's text. Each Add raises the association count, and the
  // returned Grant lowers it again on destruction. For example, two Adds give a count of 2, and
  // dropping one Grant leaves 1 with the flows still kept.
  std::string key = ip.String();
  {
    std::lock_guard lk(filter->mu_);
    ++filter->allowed_[key].associations;
  }
  return std::make_unique<Grant>(filter, std::move(key));
}

bool UDPFilter::Check(const net::Address& ip) const {
  std::lock_guard lk(mu_);
  // Returns true while at least one Grant for this IP is alive.
  return allowed_.contains(ip.String());
}

int UDPFilter::Count(const net::Address& ip) const {
  std::lock_guard lk(mu_);
  auto it = allowed_.find(ip.String());
  return it == allowed_.end() ? 0 : it->second.associations;
}

int UDPFilter::Flows(const net::Address& ip) const {
  std::lock_guard lk(mu_);
  auto it = allowed_.find(ip.String());
  return it == allowed_.end() ? 0 : static_cast<int>(it->second.flows.size());
}

// A flow is admitted only while the IP has an entry and fewer than kFlowsPerAssociation ×
// associations flows are open. When refused, a.flow stays null. warn_limit is set only on the
// first refusal until the warning is re-armed.
UDPFilter::Admission UDPFilter::AddFlow(const std::shared_ptr<UDPFilter>& filter, const net::Address& ip,
                                        std::function<void()> end) {
  Admission a;
  std::string key = ip.String();
  std::lock_guard lk(filter->mu_);
  auto it = filter->allowed_.find(key);
  // With no Grant for this IP, the Admission is empty: no flow and no warning.
  if (it == filter->allowed_.end()) return a;
  Entry& e = it->second;
  const int limit = kFlowsPerAssociation * e.associations;
  if (static_cast<int>(e.flows.size()) >= limit) {
    if (!e.warned) a.warn_limit = limit;
    e.warned = true;
    return a;
  }
  // Ids only grow, so every flow has its own key even after earlier flows have ended.
  const std::uint64_t id = filter->next_flow_++;
  e.flows.emplace(id, std::move(end));
  a.flow = std::make_unique<Flow>(filter, std::move(key), id);
  return a;
}

void UDPFilter::Remove(const std::string& ip) {
  std::unordered_map<std::uint64_t, std::function<void()>> ended;
  {
    std::lock_guard lk(mu_);
    auto it = allowed_.find(ip);
    if (it == allowed_.end()) return;
    if (--it->second.associations > 0) return;
    // Because the flows are moved out and the entry is erased, a RemoveFlow triggered by these
    // callbacks finds no entry and returns.
    ended = std::move(it->second.flows);
    allowed_.erase(it);
  }
  // Outside the lock: ending a flow gives its place back through it.
  for (auto& [id, end] : ended) {
    if (end) end();
  }
}

void UDPFilter::RemoveFlow(const std::string& ip, std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = allowed_.find(ip);
  if (it == allowed_.end()) return;
  Entry& e = it->second;
  e.flows.erase(id);
  // This re-arms the warning only once the count drops below half the limit, using integer
  // division. For example, with a limit of 10, the warning comes back after the count falls to 4.
  if (static_cast<int>(e.flows.size()) < kFlowsPerAssociation * e.associations / 2) e.warned = false;
}

// Ending a Flow gives its place back, and ending a Grant drops one association.
UDPFilter::Flow::~Flow() { filter_->RemoveFlow(ip_, id_); }

UDPFilter::Grant::~Grant() { filter_->Remove(ip_); }

namespace {

std::span<const std::uint8_t> AsBytes(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

// The bytes are owned by this coroutine's frame, so the span stays valid across the await.
asio::awaitable<Status> WriteBytes(ConnPtr conn, std::vector<std::uint8_t> bytes) {
  auto st = co_await buf::WriteAllBytes(*conn, AsBytes(bytes));
  co_return st;
}

// Reads bytes up to a zero byte (which is consumed, not returned); a field
// longer than one standard buffer is refused.
asio::awaitable<Result<std::string>> ReadUntilNull(ReaderPtr reader) {
  // A field may reach kMaxNullTerminated bytes before its terminator. The next non-zero byte after
  // that fails with "buffer overrun".
  std::string out;
  for (;;) {
    auto b = co_await reader->ReadByte();
    if (!b) co_return Fail(std::move(b.error()));
    if (*b == 0) co_return out;
    if (out.size() >= kMaxNullTerminated) co_return Fail(errors::New("buffer overrun"));
    out.push_back(static_cast<char>(*b));
  }
}

// One encoded address and port, read field by field so that nothing past
// it is consumed.
asio::awaitable<Result<protocol::AddressPort>> ReadAddressPort(ReaderPtr reader) {
  // raw holds the type byte, then for a domain its length byte, then the address and port. The
  // codec then parses exactly those bytes.
  std::array<std::uint8_t, protocol::AddressSerializer::kMaxSize> raw{};
  auto st = co_await reader->ReadFull(std::span<std::uint8_t>(raw.data(), 1));
  if (!st) co_return Fail(std::move(st.error()));
  std::size_t have = 1;
  std::size_t rest = 0;
  switch (raw[0]) {
    case 0x01:
      // IPv4 is 4 address bytes plus a 2-byte port.
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03: {
      st = co_await reader->ReadFull(std::span<std::uint8_t>(raw.data() + 1, 1));
      if (!st) co_return Fail(std::move(st.error()));
      have = 2;
      // A domain is its length byte followed by that many name bytes and a 2-byte port. For
      // example, a length of 11 leaves 13 bytes to read.
      rest = static_cast<std::size_t>(raw[1]) + 2;
      break;
    }
    default:
      co_return Fail(errors::New("unknown address type: ", static_cast<unsigned>(raw[0])));
  }
  st = co_await reader->ReadFull(std::span<std::uint8_t>(raw.data() + have, rest));
  if (!st) co_return Fail(std::move(st.error()));
  co_return AddressCodec().ReadAddressPort(std::span<const std::uint8_t>(raw.data(), have + rest));
}

// A SOCKS4 reply is a zero byte, the status, and six zero bytes in place of the port and address.
std::vector<std::uint8_t> Socks4Reply(std::uint8_t status) { return {0, status, 0, 0, 0, 0, 0, 0}; }

std::vector<std::uint8_t> Socks5Reply(std::uint8_t status, const net::Address& address, net::Port port) {
  // A SOCKS5 reply is the version, the status and a zero reserved byte, followed by the address
  // and port.
  std::vector<std::uint8_t> out{kSocks5Version, status, 0};
  if (!AddressCodec().WriteAddressPort(out, address, port)) {
    // An address the codec cannot carry (none, or a name over 255 bytes)
    // is announced as the unspecified one rather than not answering.
    (void)AddressCodec().WriteAddressPort(out, net::AnyIP(), port);
  }
  return out;
}

asio::awaitable<Result<protocol::RequestHeader>> Socks4(ServerSession s, std::uint8_t command, ReaderPtr reader,
                                                        ConnPtr conn) {
  // SOCKS4 has no password exchange, so a server that requires one rejects SOCKS4 clients.
  if (s.config->auth_type() == pb::PASSWORD) {
    (void)co_await WriteBytes(conn, Socks4Reply(kSocks4Rejected));
    co_return Fail(errors::New("socks 4 is not allowed when auth is required."));
  }
  // The fixed part is the port in 2 bytes followed by the IPv4 address in 4 bytes.
  std::array<std::uint8_t, 6> fixed{};
  auto st = co_await reader->ReadFull(fixed);
  if (!st) co_return Fail(errors::New("insufficient header").Base(std::move(st.error())));
  protocol::RequestHeader request;
  request.version = kSocks4Version;
  request.command = protocol::RequestCommand::TCP;
  request.port = net::PortFromBytes(std::span<const std::uint8_t, 2>(fixed.data(), 2));
  request.address = net::Address::IPv4(std::span<const std::uint8_t, 4>(fixed.data() + 2, 4));

  // The user id is read so that the stream stays aligned, and is otherwise ignored.
  auto user_id = co_await ReadUntilNull(reader);
  if (!user_id) co_return Fail(std::move(user_id.error()));
  // When the first address byte is zero, a host name follows the user id and replaces the address
  // (the SOCKS4a form).
  if (fixed[2] == 0) {
    auto domain = co_await ReadUntilNull(reader);
    if (!domain) co_return Fail(errors::New("failed to read domain for socks 4a").Base(std::move(domain.error())));
    request.address = net::ParseAddress(*domain);
  }

  // The command is checked only after the whole request has been read, so the rejection reply
  // follows a fully consumed request.
  if (command != kCmdConnect) {
    (void)co_await WriteBytes(conn, Socks4Reply(kSocks4Rejected));
    co_return Fail(errors::New("unsupported command: ", static_cast<unsigned>(command)));
  }
  st = co_await WriteBytes(conn, Socks4Reply(kSocks4Granted));
  if (!st) co_return Fail(std::move(st.error()));
  co_return request;
}

asio::awaitable<Result<protocol::RequestHeader>> Socks5(ServerSession s, std::uint8_t nmethods, ReaderPtr reader,
                                                        ConnPtr conn) {
  // With nmethods of 0 the list is empty, nothing can match, and the client is refused.
  std::vector<std::uint8_t> methods(nmethods);
  auto st = co_await reader->ReadFull(methods);
  if (!st) co_return Fail(errors::New("failed to read auth methods").Base(std::move(st.error())));
  // The server accepts exactly one method, fixed by its config. A client that offers only the
  // other method is refused with kAuthNoMatch.
  const std::uint8_t expected = s.config->auth_type() == pb::PASSWORD ? kAuthPassword : kAuthNone;
  bool offered = false;
  for (std::uint8_t m : methods) offered = offered || m == expected;
  if (!offered) {
    std::vector<std::uint8_t> refusal{kSocks5Version, kAuthNoMatch};
    (void)co_await WriteBytes(conn, std::move(refusal));
    co_return Fail(errors::New("no matching auth method"));
  }
  std::vector<std::uint8_t> choice{kSocks5Version, expected};
  st = co_await WriteBytes(conn, std::move(choice));
  if (!st) co_return Fail(errors::New("failed to write auth response").Base(std::move(st.error())));

  protocol::RequestHeader request;
  request.version = kSocks5Version;
  if (expected == kAuthPassword) {
    // The sub-negotiation version byte is read but not checked.
    std::array<std::uint8_t, 2> head{};  // sub-negotiation version, name length
    std::string username;
    std::string password;
    st = co_await reader->ReadFull(head);
    // Each step runs only if the previous one succeeded, so the first failure skips every later
    // read.
    if (st) {
      username.resize(head[1]);
      st = co_await reader->ReadFull(
          std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(username.data()), username.size()));
    }
    std::uint8_t plen = 0;
    if (st) {
      auto b = co_await reader->ReadByte();
      if (b) {
        plen = *b;
      } else {
        st = Fail(std::move(b.error()));
      }
    }
    if (st) {
      password.resize(plen);
      st = co_await reader->ReadFull(
          std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(password.data()), password.size()));
    }
    if (!st) {
      co_return Fail(
          errors::New("failed to read username and password for authentication").Base(std::move(st.error())));
    }
    const auto& accounts = s.config->accounts();
    auto it = accounts.find(username);
    // An unknown name and a wrong password get the same failure reply, 0x01 0xFF.
    if (it == accounts.end() || it->second != password) {
      std::vector<std::uint8_t> refusal{0x01, 0xFF};
      (void)co_await WriteBytes(conn, std::move(refusal));
      co_return Fail(errors::New("invalid username or password"));
    }
    std::vector<std::uint8_t> accepted{0x01, 0x00};
    st = co_await WriteBytes(conn, std::move(accepted));
    if (!st) co_return Fail(errors::New("failed to write auth response").Base(std::move(st.error())));
    // An authenticated user's email is its username, and its level comes from the config.
    auto user = std::make_shared<protocol::MemoryUser>();
    user->account = std::make_shared<const Account>(username, password);
    user->email = username;
    user->level = s.config->user_level();
    request.user = std::move(user);
  }

  std::array<std::uint8_t, 3> head{};  // version, command, reserved
  st = co_await reader->ReadFull(head);
  if (!st) co_return Fail(errors::New("failed to read request").Base(std::move(st.error())));
  const std::uint8_t command = head[1];
  switch (command) {
    case kCmdConnect:
    case kCmdResolve:
    case kCmdResolvePtr:
      // RESOLVE and RESOLVE_PTR are handled the same way as CONNECT.
      request.command = protocol::RequestCommand::TCP;
      break;
    case kCmdUDPAssociate:
      // When UDP is disabled, the client gets a command-not-supported reply before the failure.
      if (!s.config->udp_enabled()) {
        (void)co_await WriteBytes(conn, Socks5Reply(kStatusCmdNotSupported, net::AnyIP(), net::Port()));
        co_return Fail(errors::New("UDP is not enabled."));
      }
      request.command = protocol::RequestCommand::UDP;
      break;
    case kCmdBind:
      (void)co_await WriteBytes(conn, Socks5Reply(kStatusCmdNotSupported, net::AnyIP(), net::Port()));
      co_return Fail(errors::New("TCP bind is not supported."));
    default:
      (void)co_await WriteBytes(conn, Socks5Reply(kStatusCmdNotSupported, net::AnyIP(), net::Port()));
      co_return Fail(errors::New("unknown command ", static_cast<unsigned>(command)));
  }

  auto target = co_await ReadAddressPort(reader);
  if (!target) co_return Fail(errors::New("failed to read address").Base(std::move(target.error())));
  request.address = std::move(target->address);
  request.port = target->port;

  // TCP replies carry response_address. UDP replies carry local_ip instead, unless the config sets
  // an address that is not none.
  net::Address reply_address = s.response_address;
  if (request.command == protocol::RequestCommand::UDP) {
    reply_address = s.local_ip;
    if (s.config->has_address()) {
      auto configured = net::AsAddress(&s.config->address());
      if (configured && !configured->IsNone()) reply_address = std::move(*configured);
    }
    // The callback runs before the success reply is written.
    if (s.on_udp_associate) s.on_udp_associate();
  }
  st = co_await WriteBytes(conn, Socks5Reply(kStatusSuccess, reply_address, s.response_port));
  if (!st) co_return Fail(errors::New("failed to write response").Base(std::move(st.error())));
  co_return request;
}

}  // namespace

asio::awaitable<Result<protocol::RequestHeader>> ServerHandshake(ServerSession session, ReaderPtr reader,
                                                                 ConnPtr conn) {
  // The first byte is the version. The second is the command for SOCKS4 and the method count for
  // SOCKS5.
  std::array<std::uint8_t, 2> head{};
  auto st = co_await reader->ReadFull(head);
  if (!st) co_return Fail(errors::New("insufficient header").Base(std::move(st.error())));
  if (head[0] == kSocks4Version) {
    auto r = co_await Socks4(session, head[1], reader, conn);
    co_return r;
  }
  if (head[0] == kSocks5Version) {
    auto r = co_await Socks5(session, head[1], reader, conn);
    co_return r;
  }
  co_return Fail(errors::New("unknown Socks version: ", static_cast<unsigned>(head[0])));
}

asio::awaitable<Result<std::optional<protocol::RequestHeader>>> ClientHandshake(protocol::RequestHeader request,
                                                                                ReaderPtr reader, ConnPtr conn) {
  const Account* account = nullptr;
  // A user must carry a SOCKS Account. Each field is capped at 255 bytes because it is sent after
  // a one-byte length.
  if (request.user != nullptr) {
    account = dynamic_cast<const Account*>(request.user->account.get());
    if (account == nullptr) co_return Fail(errors::New("the upstream user has no SOCKS account"));
    if (account->username().size() > 255 || account->password().size() > 255) {
      co_return Fail(errors::New("SOCKS user name and password are limited to 255 bytes each"));
    }
  }
  const std::uint8_t method = account != nullptr ? kAuthPassword : kAuthNone;
  // The greeting offers exactly one method, and the server must pick that same one.
  std::vector<std::uint8_t> greeting{kSocks5Version, 0x01, method};
  auto st = co_await WriteBytes(conn, std::move(greeting));
  if (!st) co_return Fail(std::move(st.error()));

  std::array<std::uint8_t, 2> choice{};
  st = co_await reader->ReadFull(choice);
  if (!st) co_return Fail(std::move(st.error()));
  if (choice[0] != kSocks5Version) {
    co_return Fail(errors::New("unexpected server version: ", static_cast<unsigned>(choice[0])).AtWarning());
  }
  if (choice[1] != method) co_return Fail(errors::New("auth method not supported.").AtWarning());

  if (account != nullptr) {
    std::vector<std::uint8_t> creds{0x01, static_cast<std::uint8_t>(account->username().size())};
    creds.insert(creds.end(), account->username().begin(), account->username().end());
    creds.push_back(static_cast<std::uint8_t>(account->password().size()));
    creds.insert(creds.end(), account->password().begin(), account->password().end());
    st = co_await WriteBytes(conn, std::move(creds));
    if (!st) co_return Fail(std::move(st.error()));
    std::array<std::uint8_t, 2> answer{};
    st = co_await reader->ReadFull(answer);
    if (!st) co_return Fail(std::move(st.error()));
    // Only the status byte of the sub-negotiation answer is checked; any non-zero value means the
    // account was rejected.
    if (answer[1] != 0) co_return Fail(errors::New("server rejects account: ", static_cast<unsigned>(answer[1])));
  }

  const bool udp = request.command == protocol::RequestCommand::UDP;
  std::vector<std::uint8_t> req{kSocks5Version, udp ? kCmdUDPAssociate : kCmdConnect, 0x00};
  // UDP ASSOCIATE sends the unspecified address and port 0 instead of the target.
  Status encoded = udp ? AddressCodec().WriteAddressPort(req, net::AnyIP(), net::Port())
                       : AddressCodec().WriteAddressPort(req, request.address, request.port);
  if (!encoded) co_return Fail(std::move(encoded.error()));
  st = co_await WriteBytes(conn, std::move(req));
  if (!st) co_return Fail(std::move(st.error()));

  std::array<std::uint8_t, 3> reply{};
  st = co_await reader->ReadFull(reply);
  if (!st) co_return Fail(std::move(st.error()));
  if (reply[1] != kStatusSuccess) {
    co_return Fail(errors::New("server rejects request: ", static_cast<unsigned>(reply[1])));
  }
  // The bound address is always read so that the reader ends right after the reply. For CONNECT it
  // is then discarded and the result is empty.
  auto bound = co_await ReadAddressPort(reader);
  if (!bound) co_return Fail(std::move(bound.error()));
  if (!udp) co_return std::optional<protocol::RequestHeader>();
  protocol::RequestHeader relay;
  relay.version = kSocks5Version;
  relay.command = protocol::RequestCommand::UDP;
  relay.address = std::move(bound->address);
  relay.port = bound->port;
  co_return std::optional<protocol::RequestHeader>(std::move(relay));
}

// --- UDP datagrams --------------------------------------------------------------

Result<protocol::RequestHeader> DecodeUDPPacket(buf::Buffer& b) {
  // A header is two reserved bytes, a fragment byte and an address; the codec checks whether the
  // address bytes are complete.
  if (b.Len() < 5) return Fail(errors::New("insufficient length of packet."));
  // Two reserved bytes, then the fragment number: reassembly is not
  // offered, so only whole datagrams pass.
  if (b.Byte(2) != 0) return Fail(errors::New("discarding fragmented payload."));
  auto bytes = b.Bytes();
  auto ap = AddressCodec().ReadAddressPort(std::span<const std::uint8_t>(bytes.data() + 3, bytes.size() - 3));
  if (!ap) return Fail(errors::New("failed to read UDP header").Base(std::move(ap.error())));
  // This skips the header so that b holds only the payload. For example, an IPv4 header is 3 + 1 +
  // 4 + 2 = 10 bytes.
  b.Advance(static_cast<std::int32_t>(3 + ap->consumed));
  protocol::RequestHeader request;
  request.version = kSocks5Version;
  request.command = protocol::RequestCommand::UDP;
  request.address = std::move(ap->address);
  request.port = ap->port;
  return request;
}

Status AppendUDPHeader(std::vector<std::uint8_t>& out, const net::Address& address, net::Port port) {
  // The three bytes are two reserved bytes and fragment number 0. On failure they are removed
  // again, leaving out as it was.
  out.insert(out.end(), {0, 0, 0});
  auto st = AddressCodec().WriteAddressPort(out, address, port);
  if (!st) {
    out.resize(out.size() - 3);
    return st;
  }
  return {};
}

Result<buf::Buffer> EncodeUDPPacket(const protocol::RequestHeader& request, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> header;
  if (auto st = AppendUDPHeader(header, request.address, request.port); !st) return Fail(std::move(st.error()));
  // The header and payload together must fit one buf::kSize buffer.
  if (header.size() + payload.size() > static_cast<std::size_t>(buf::kSize)) {
    return Fail(errors::New("UDP payload of ", payload.size(), " bytes does not fit one datagram with its ",
                            header.size(), "-byte header"));
  }
  buf::Buffer b = buf::Buffer::New();
  b.Write(header);
  b.Write(payload);
  return b;
}

asio::awaitable<buf::ReadResult> UDPReader::ReadMultiBuffer() {
  buf::ReadResult r = co_await buf::ReadBuffer(*conn_);
  // An empty read is returned as it is, together with its error.
  if (r.mb.empty()) co_return r;
  // Only the first buffer of the read is decoded as a datagram.
  buf::Buffer b = buf::SplitFirst(r.mb);
  auto request = DecodeUDPPacket(b);
  // A datagram with a bad header yields no data, only the decode error.
  if (!request) co_return buf::ReadResult{{}, std::move(request.error())};
  // The payload is tagged with the sender address from the header, so later stages see the real
  // source.
  b.SetUDP(net::UDPDestination(request->address, request->port));
  buf::ReadResult out;
  out.mb.push_back(std::move(b));
  // Any read error is returned alongside the decoded datagram.
  out.err = std::move(r.err);
  co_return out;
}

asio::awaitable<Status> UDPWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (auto& b : mb) {
    if (b.is_none()) continue;
    net::Address address = request_.address;
    net::Port port = request_.port;
    // A buffer's own UDP destination overrides the request's target.
    if (const net::Destination* to = b.UDP()) {
      address = to->address;
      port = to->port;
    }
    std::vector<std::uint8_t> datagram;
    // The extra 32 bytes leave room for the header; a longer domain header simply grows the
    // vector.
    datagram.reserve(static_cast<std::size_t>(b.Len()) + 32);
    if (auto st = AppendUDPHeader(datagram, address, port); !st) co_return st;
    auto payload = b.Bytes();
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    // The buffer is released once its payload has been copied into the datagram.
    b.Release();
    // Each buffer is written separately, and the first failed write stops the loop and returns its
    // error.
    auto st = co_await buf::WriteAllBytes(*conn_, AsBytes(datagram));
    if (!st) co_return st;
  }
  co_return Status{};
}

}  // namespace ze::socks
