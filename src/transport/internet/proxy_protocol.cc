/*
 * Reads, checks and writes PROXY protocol headers. Parse decides the version by how the first
 * bytes agree with the version 1 text prefix or the version 2 signature. It then hands the data to
 * ParseV1 or ParseV2, each answering complete, need-more or invalid. Accept reads an accepted
 * connection under a deadline and re-parses the whole buffer after each read until a header is
 * complete. It then wraps the connection in ProxyProtocolConnection, which serves any bytes read
 * past the header before reading the socket again. EncodeV1 and EncodeV2 build the matching
 * headers from a source and destination.
 */
#include "transport/internet/proxy_protocol.h"
#include "common/task/tokens.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/io.h"
#include "common/net/system.h"

namespace ze::internet::proxy_protocol {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

ParseResult Invalid(std::string reason) {
  ParseResult r;
  r.status = ParseStatus::kInvalid;
  r.reason = std::move(reason);
  return r;
}

// A default ParseResult has status kNeedMore and no reason, so it means "wait for more bytes".
ParseResult NeedMore() { return {}; }

// Whether data and the pattern agree on their common length.
bool AgreesWith(std::span<const std::uint8_t> data, std::span<const std::uint8_t> pattern) {
  // Comparing only the shared length lets a short read still match: data "PRO" agrees with "PROXY
  // ", so the caller waits rather than refusing.
  std::size_t n = std::min(data.size(), pattern.size());
  return std::equal(data.begin(), data.begin() + n, pattern.begin());
}

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decimal 0..65535 without sign or leading zeros.
std::optional<net::Port> ParseV1Port(std::string_view t) {
  // At most five digits keeps v within uint32 before the range check; "65536" passes the loop and
  // is refused only by that check.
  if (t.empty() || t.size() > 5) return std::nullopt;
  // A lone "0" is accepted, but "080" is refused.
  if (t.size() > 1 && t[0] == '0') return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return net::Port(static_cast<std::uint16_t>(v));
}

std::optional<net::Address> ParseV1Address(std::string_view t, bool v6) {
  if (t.empty() || t.size() > 45) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which the view need not be.
  std::string text(t);
  if (v6) {
    std::array<std::uint8_t, 16> b{};
    if (inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return std::nullopt;
    return net::IPAddress(b);
  }
  std::array<std::uint8_t, 4> b{};
  if (inet_pton(AF_INET, text.c_str(), b.data()) != 1) return std::nullopt;
  return net::IPAddress(b);
}

ParseResult ParseV1(std::span<const std::uint8_t> data) {
  // The scan starts after the prefix and looks only within the first kMaxV1Length bytes. Every
  // byte before CR must be printable ASCII.
  std::size_t limit = std::min(data.size(), kMaxV1Length);
  std::size_t end = 0;
  for (std::size_t i = kV1Prefix.size(); i < limit; ++i) {
    std::uint8_t c = data[i];
    if (c == '\r') {
      // A CR at index 106 would put its LF at byte 108, past the 107-byte limit; a CR at 105 with
      // LF at 106 is the longest accepted line.
      if (i + 1 >= kMaxV1Length) return Invalid("version 1 header too long");
      // The CR is the last byte received, so its LF may still arrive.
      if (i + 1 >= data.size()) return NeedMore();
      if (data[i + 1] != '\n') return Invalid("CR without LF in version 1 header");
      end = i;
      break;
    }
    if (c < 0x20 || c > 0x7e) return Invalid("unexpected byte in version 1 header");
  }
  // end can only stay 0 when no CR was found, since the scan starts at index 6.
  if (end == 0) {
    // With kMaxV1Length bytes in hand and no line end, the data can never become a header.
    if (data.size() >= kMaxV1Length) return Invalid("version 1 header too long");
    return NeedMore();
  }

  // The line excludes the prefix and CR LF and is split on single spaces. Two spaces in a row give
  // an empty token, which then fails address or port parsing. At least one token is always pushed,
  // so tokens[0] exists even for an empty line.
  std::string_view line(reinterpret_cast<const char*>(data.data()) + kV1Prefix.size(),
                        end - kV1Prefix.size());
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  for (;;) {
    std::size_t sp = line.find(' ', pos);
    tokens.push_back(line.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }

  ParseResult r;
  r.status = ParseStatus::kComplete;
  // The length counts the prefix, the line and CR LF: for "PROXY UNKNOWN\r\n" the CR is at 13,
  // giving 15.
  r.length = end + 2;
  r.header.version = 1;
  if (tokens[0] == "UNKNOWN") return r;  // the rest of the line is ignored
  bool v6 = tokens[0] == "TCP6";
  if (!v6 && tokens[0] != "TCP4") return Invalid("unsupported version 1 protocol");
  // The protocol must be followed by exactly source address, destination address, source port and
  // destination port.
  if (tokens.size() != 5) return Invalid("version 1 header needs four fields after the protocol");
  auto src = ParseV1Address(tokens[1], v6);
  auto dst = ParseV1Address(tokens[2], v6);
  if (!src || !dst) return Invalid("bad address in version 1 header");
  auto sport = ParseV1Port(tokens[3]);
  auto dport = ParseV1Port(tokens[4]);
  if (!sport || !dport) return Invalid("bad port in version 1 header");
  r.header.has_addresses = true;
  r.header.source = net::TCPDestination(*src, *sport);
  r.header.destination = net::TCPDestination(*dst, *dport);
  return r;
}

net::Port PortAt(std::span<const std::uint8_t> b, std::size_t at) {
  return net::PortFromBytes(std::span<const std::uint8_t, 2>(b.data() + at, 2));
}

ParseResult ParseV2(std::span<const std::uint8_t> data) {
  // Parse calls this only with at least kV2HeaderLength bytes, so bytes 12 to 15 exist.
  std::uint8_t ver_cmd = data[12];
  // The high nibble is the version and the low nibble the command; commands 0 (LOCAL) and 1
  // (PROXY) are accepted, and anything above is refused.
  if ((ver_cmd >> 4) != 2) return Invalid("unsupported version 2 version nibble");
  std::uint8_t cmd = ver_cmd & 0x0F;
  if (cmd > 1) return Invalid("unsupported version 2 command");
  std::uint8_t fam = data[13];
  // The high nibble selects the address family and the low nibble the transport, with 2 read as
  // UDP below. Only the listed combinations pass.
  switch (fam) {
    case 0x00:
    case 0x11:
    case 0x12:
    case 0x21:
    case 0x22:
    case 0x31:
    case 0x32:
      break;
    default:
      return Invalid("unsupported version 2 address family or protocol");
  }
  // Bytes 14 and 15 give, big-endian, the length of everything after the 16-byte fixed part.
  std::size_t len = static_cast<std::size_t>(data[14]) << 8 | data[15];
  // The whole body must arrive before the address block and TLVs are checked.
  if (data.size() < kV2HeaderLength + len) return NeedMore();
  auto body = data.subspan(kV2HeaderLength, len);

  std::size_t addr_len = 0;
  switch (fam >> 4) {
    case 1:
      // 12 bytes holds two 4-byte addresses and two 2-byte ports; 36 holds two 16-byte addresses
      // and two ports. The 216-byte block of family 3 is required but never turned into endpoints.
      addr_len = 12;
      break;
    case 2:
      addr_len = 36;
      break;
    case 3:
      addr_len = 216;
      break;
    default:
      break;
  }
  if (len < addr_len) return Invalid("version 2 address block too short");
  // The rest is type-length-value records; each must fit exactly.
  for (std::size_t at = addr_len; at < len;) {
    // Each record has a type byte and a 2-byte big-endian length before its value. With len 20 and
    // at 12, a record with tlen 5 ends exactly at 20.
    if (len - at < 3) return Invalid("truncated version 2 TLV");
    std::size_t tlen = static_cast<std::size_t>(body[at + 1]) << 8 | body[at + 2];
    // Comparing by subtraction keeps the remaining byte count from underflowing and lets a large
    // tlen fail cleanly.
    if (len - at - 3 < tlen) return Invalid("truncated version 2 TLV");
    at += 3 + tlen;
  }

  ParseResult r;
  r.status = ParseStatus::kComplete;
  r.length = kV2HeaderLength + len;
  r.header.version = 2;
  if (cmd == 0) return r;  // LOCAL: the sender's own connection, e.g. a health check
  net::Network network = (fam & 0x0F) == 2 ? net::Network::UDP : net::Network::TCP;
  if ((fam >> 4) == 1) {
    r.header.has_addresses = true;
    // IPv4 block layout: source address at 0..3, destination at 4..7, source port at 8..9,
    // destination port at 10..11.
    r.header.source = {net::IPAddress(body.subspan(0, 4)), PortAt(body, 8), network};
    r.header.destination = {net::IPAddress(body.subspan(4, 4)), PortAt(body, 10), network};
  } else if ((fam >> 4) == 2) {
    r.header.has_addresses = true;
    // IPv6 block layout: source address at 0..15, destination at 16..31, then the two ports at 32
    // and 34.
    r.header.source = {net::IPAddress(body.subspan(0, 16)), PortAt(body, 32), network};
    r.header.destination = {net::IPAddress(body.subspan(16, 16)), PortAt(body, 34), network};
  }
  // Family 0 and family 3 fall through with has_addresses false, so the socket's own peer stays in
  // use.
  return r;
}

// IPv4 addresses become IPv4-mapped IPv6: bytes 10 and 11 are 0xFF and the four address bytes fill
// 12 to 15.
std::array<std::uint8_t, 16> As16(const net::Address& a) {
  std::array<std::uint8_t, 16> out{};
  auto ip = a.IP();
  if (ip.size() == 16) {
    std::copy(ip.begin(), ip.end(), out.begin());
  } else {
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::copy(ip.begin(), ip.end(), out.begin() + 12);
  }
  return out;
}

// Ports go out big-endian, high byte first.
void PutPort(std::string& out, net::Port p) {
  out.push_back(static_cast<char>(p.Value() >> 8));
  out.push_back(static_cast<char>(p.Value() & 0xFF));
}

void PutBytes(std::string& out, std::span<const std::uint8_t> b) {
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

// The connection behind a PROXY header: the announced client as its remote
// endpoint, and the bytes read together with the header served first.
class ProxyProtocolConnection final : public net::WrappedConnection {
 public:
  ProxyProtocolConnection(std::shared_ptr<net::Connection> inner, Header header,
                          std::vector<std::uint8_t> rest)
      : WrappedConnection(std::move(inner)), header_(std::move(header)), rest_(std::move(rest)) {}

  void AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) override {
    // Bytes read along with the header are copied across the buffers in order. The read ends with
    // those bytes alone, even if they fill less than the buffers; the socket is not read in the
    // same call.
    if (pos_ < rest_.size()) {
      std::size_t n = 0;
      for (const auto& b : bufs) {
        std::size_t take = std::min(b.size(), rest_.size() - pos_);
        std::memcpy(b.data(), rest_.data() + pos_, take);
        pos_ += take;
        n += take;
        if (pos_ == rest_.size()) break;
      }
      // Once drained, the buffer is freed and every later read goes straight to the inner
      // connection.
      if (pos_ == rest_.size()) {
        rest_ = {};
        pos_ = 0;
      }
      // The handler is posted rather than called, so it never runs inside AsyncReadSome itself.
      asio::post(conn_->get_executor(), asio::append(std::move(handler), error_code{}, n));
      return;
    }
    conn_->AsyncReadSome(bufs, std::move(handler));
  }

  std::optional<asio::ip::tcp::endpoint> RemoteEndpoint() const override {
    // The announced client replaces the real peer only when the header carried addresses.
    if (header_.has_addresses) {
      return asio::ip::tcp::endpoint(net::ToAsioAddress(header_.source.address), header_.source.port.Value());
    }
    return conn_->RemoteEndpoint();
  }

  std::string_view kind() const override { return "proxyprotocol"; }
  // The header is behind us: ending the write side ends the stream as it
  // would on the bare socket.
  Status CloseWrite() override { return conn_->CloseWrite(); }

 private:
  Header header_;
  std::vector<std::uint8_t> rest_;
  std::size_t pos_ = 0;
};

}  // namespace

ParseResult Parse(std::span<const std::uint8_t> data) {
  // No bytes yet means no way to tell a header from anything else.
  if (data.empty()) return NeedMore();
  if (AgreesWith(data, Bytes(kV1Prefix))) {
    // The bytes so far match the prefix but are shorter than it, so more must arrive before the
    // line can be scanned.
    if (data.size() < kV1Prefix.size()) return NeedMore();
    return ParseV1(data);
  }
  if (AgreesWith(data, kV2Signature)) {
    // The signature matches so far, but the fixed 16 bytes, which hold the length, are not all in.
    if (data.size() < kV2HeaderLength) return NeedMore();
    return ParseV2(data);
  }
  return Invalid("not a PROXY protocol header");
}

std::string EncodeV1(const net::Destination& src, const net::Destination& dst) {
  // A domain or empty address cannot be written as TCP4 or TCP6 text.
  if (!src.address.IsIP() || !dst.address.IsIP()) return "PROXY UNKNOWN\r\n";
  // One IPv6 side forces both into TCP6, with an IPv4 side written in its mapped form.
  bool v6 = src.address.IsIPv6() || dst.address.IsIPv6();
  auto text = [v6](const net::Address& a) {
    if (!v6) return a.String();
    return net::IPv6Text(As16(a));
  };
  return fmt::format("PROXY {} {} {} {} {}\r\n", v6 ? "TCP6" : "TCP4", text(src.address), text(dst.address),
                     src.port.Value(), dst.port.Value());
}

std::string EncodeV2(const net::Destination& src, const net::Destination& dst) {
  std::string out;
  PutBytes(out, kV2Signature);
  out.push_back(static_cast<char>(0x21));  // version 2, PROXY
  // Family byte 0 and length 0 give an unspecified-family header of exactly 16 bytes.
  if (!src.address.IsIP() || !dst.address.IsIP()) {
    out.push_back(0x00);
    out.push_back(0x00);
    out.push_back(0x00);
    return out;
  }
  // Only the source's network decides between stream and datagram.
  std::uint8_t proto = src.network == net::Network::UDP ? 0x02 : 0x01;
  bool v6 = src.address.IsIPv6() || dst.address.IsIPv6();
  out.push_back(static_cast<char>((v6 ? 0x20 : 0x10) | proto));
  out.push_back(0x00);
  // The body is 12 or 36 bytes, so the high length byte is always zero.
  out.push_back(static_cast<char>(v6 ? 36 : 12));
  if (v6) {
    PutBytes(out, As16(src.address));
    PutBytes(out, As16(dst.address));
  } else {
    PutBytes(out, src.address.IP());
    PutBytes(out, dst.address.IP());
  }
  PutPort(out, src.port);
  PutPort(out, dst.port);
  return out;
}

Result<std::string> Encode(int version, const net::Destination& src, const net::Destination& dst) {
  // Versions other than 1 and 2, including 0, fail with an error that names the version.
  if (version == 1) return EncodeV1(src, dst);
  if (version == 2) return EncodeV2(src, dst);
  return Fail(errors::New("unsupported PROXY protocol version: ", version));
}

asio::awaitable<Result<std::shared_ptr<net::Connection>>> Accept(std::shared_ptr<net::Connection> conn,
                                                                 std::chrono::nanoseconds timeout) {
  // One deadline covers the whole header, however many reads it takes, so a client trickling bytes
  // cannot hold the accept open.
  conn->SetReadDeadline(net::Connection::Clock::now() + timeout);
  // Large enough for any version 1 line and the usual version 2 header, so
  // one read normally does.
  std::vector<std::uint8_t> data(256);
  std::size_t have = 0;
  ParseResult parsed;
  for (;;) {
    if (have == data.size()) {
      // Only a version 2 header that announced its length gets here.
      std::size_t want = kV2HeaderLength + (static_cast<std::size_t>(data[14]) << 8 | data[15]);
      data.resize(want);
    }
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(data.data() + have, data.size() - have),
                                                  kTuple);
    have += n;
    if (ec) co_return Fail(errors::New("failed to read PROXY protocol header").Base(buf::FromAsio(ec)));
    // Each pass re-parses from byte 0; the buffer holds at most one header, so this stays cheap.
    parsed = Parse(std::span<const std::uint8_t>(data.data(), have));
    if (parsed.status == ParseStatus::kInvalid) {
      co_return Fail(errors::New("invalid PROXY protocol header: ", parsed.reason));
    }
    if (parsed.status == ParseStatus::kComplete) break;
  }
  // The accept deadline is lifted so the wrapped connection reads without it.
  conn->SetReadDeadline(net::Connection::Clock::time_point::max());
  // Bytes past the header, such as the start of the client's own protocol sent in the same packet,
  // are handed over for replay.
  std::vector<std::uint8_t> rest(data.begin() + static_cast<std::ptrdiff_t>(parsed.length),
                                 data.begin() + static_cast<std::ptrdiff_t>(have));
  co_return std::make_shared<ProxyProtocolConnection>(std::move(conn), std::move(parsed.header),
                                                      std::move(rest));
}

}  // namespace ze::internet::proxy_protocol
