/*
 * Builds an address codec from option functions and uses it to read and write a type byte, an
 * address and a 2-byte big-endian port. Each option mutates a default AddressSerializer. Its two
 * 16-entry tables map wire type bytes to families and back, both starting at kNone.
 * ReadAddressPort walks a Cursor over the input. Every WriteAddressPort form encodes into a
 * kMaxSize stack array through EncodeAddressPort before appending, so a failure appends nothing.
 */
#include "common/protocol/address.h"

#include <cstring>
#include <string_view>

namespace ze::protocol {

AddressOption AddressFamilyByte(std::uint8_t b, net::AddressFamily family) {
  return [b, family](AddressSerializer& s) {
    const auto f = static_cast<std::uint8_t>(family);
    // Checked when the option is applied in NewAddressParser, before indexing the 16-entry tables.
    if (b >= 16 || f >= 16) Fatal("protocol: address type byte or family out of range");
    // Giving one family two bytes leaves both bytes readable as it, but writing uses whichever was
    // applied last.
    s.type_to_family_[b] = f;
    s.family_to_type_[f] = b;
  };
}

AddressOption PortThenAddress() {
  return [](AddressSerializer& s) { s.port_first_ = true; };
}

AddressOption WithAddressTypeParser(AddressTypeParser parser) {
  return [parser = std::move(parser)](AddressSerializer& s) { s.type_parser_ = parser; };
}

AddressSerializer NewAddressParser(std::initializer_list<AddressOption> options) {
  AddressSerializer s;
  // Options run in list order, so a later one overrides an earlier one for the same byte or
  // family.
  for (const auto& o : options) o(s);
  return s;
}

AddressSerializer::AddressSerializer() {
  type_to_family_.fill(kNone);
  family_to_type_.fill(kNone);
}

namespace {

// Takes fields off the front of the input, with the end-of-input errors a
// stream read of exactly that many bytes would give.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> in) : in_(in) {}

  // Example: with 3 bytes left, Take(4) fails with UnexpectedEOF, and with 0 left it fails with
  // Eof. Take(0) always succeeds with an empty span.
  Result<std::span<const std::uint8_t>> Take(std::size_t n) {
    const std::size_t left = in_.size() - pos_;
    if (left < n) return Fail(left == 0 ? errors::Eof() : errors::UnexpectedEOF());
    auto out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Result<net::Port> TakePort() {
    auto b = Take(2);
    if (!b) return Fail(std::move(b.error()));
    // Bytes 0x1F 0x90 give port 8080.
    return net::PortFromBytes(b->first<2>());
  }
  std::size_t pos() const { return pos_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

bool IsDomainChar(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

Result<AddressPort> AddressSerializer::ReadAddressPort(std::span<const std::uint8_t> in) const {
  Cursor cur(in);
  AddressPort out;
  if (port_first_) {
    auto port = cur.TakePort();
    if (!port) return Fail(std::move(port.error()));
    out.port = *port;
  }

  auto type = cur.Take(1);
  if (!type) return Fail(std::move(type.error()));
  std::uint8_t t = (*type)[0];
  // The parser sees the raw byte. Its result can be any value, hence the range check before the
  // table lookup.
  if (type_parser_) t = type_parser_(t);
  if (t >= 16 || type_to_family_[t] == kNone) {
    return Fail(errors::New("unknown address type: ", static_cast<unsigned>(t)));
  }
  switch (static_cast<net::AddressFamily>(type_to_family_[t])) {
    case net::AddressFamily::IPv4: {
      auto ip = cur.Take(4);
      if (!ip) return Fail(std::move(ip.error()));
      out.address = net::IPAddress(*ip);
      break;
    }
    case net::AddressFamily::IPv6: {
      auto ip = cur.Take(16);
      if (!ip) return Fail(std::move(ip.error()));
      out.address = net::IPAddress(*ip);
      break;
    }
    case net::AddressFamily::Domain: {
      auto len = cur.Take(1);
      if (!len) return Fail(std::move(len.error()));
      // The length byte allows 0 to 255 name bytes. An empty name fails the check below.
      auto name = cur.Take((*len)[0]);
      if (!name) return Fail(std::move(name.error()));
      std::string_view text(reinterpret_cast<const char*>(name->data()), name->size());
      if (!text.empty() && (text[0] == '[' || (text[0] >= '0' && text[0] <= '9'))) {
        net::Address a = net::ParseAddress(text);
        if (a.IsIP()) {
          out.address = std::move(a);
          break;
        }
      }
      // An empty name, or one with any byte outside letters, digits, '-', '.' and '_', is refused,
      // including an unparsed bracketed literal.
      bool ok = !text.empty();
      for (std::uint8_t c : *name) {
        if (!IsDomainChar(c)) {
          ok = false;
          break;
        }
      }
      if (!ok) return Fail(errors::New("invalid domain name: ", text));
      out.address = net::DomainAddress(text);
      break;
    }
    // Reached when the table holds a family value with no case above.
    default:
      return Fail(errors::New("unknown address type: ", static_cast<unsigned>(t)));
  }

  if (!port_first_) {
    auto port = cur.TakePort();
    if (!port) return Fail(std::move(port.error()));
    out.port = *port;
  }
  // Lets the caller advance past exactly the bytes read.
  out.consumed = cur.pos();
  return out;
}

Result<std::size_t> AddressSerializer::EncodeAddressPort(std::span<std::uint8_t> out,
                                                         const net::Address& address, net::Port port) const {
  const auto family = static_cast<std::uint8_t>(address.Family());
  // Families 16 and above have no table slot and are refused like unmapped ones.
  if (family >= 16 || family_to_type_[family] == kNone) {
    return Fail(errors::New("unknown address family", static_cast<unsigned>(family)));
  }
  std::span<const std::uint8_t> body;
  if (address.IsDomain()) {
    const std::string& name = address.Domain();
    if (name.size() > 255) return Fail(errors::New("over-long domain is not supported: ", name));
    body = {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
  } else {
    body = address.IP();
  }
  // Example: IPv4 needs 1+4+2 = 7 bytes, and a 10-byte domain needs 1+1+10+2 = 14. The most is
  // kMaxSize.
  const std::size_t need = 1 + (address.IsDomain() ? 1 : 0) + body.size() + 2;
  // Checked before any write, so a short `out` is left untouched.
  if (out.size() < need) return Fail(errors::New("no room for address and port: ", need, " bytes"));

  std::size_t pos = 0;
  auto put_port = [&] {
    out[pos++] = static_cast<std::uint8_t>(port.Value() >> 8);
    out[pos++] = static_cast<std::uint8_t>(port.Value());
  };
  if (port_first_) put_port();
  out[pos++] = family_to_type_[family];
  if (address.IsDomain()) out[pos++] = static_cast<std::uint8_t>(body.size());
  // memcpy is skipped for an empty body, whose data pointer may be null.
  if (!body.empty()) std::memcpy(out.data() + pos, body.data(), body.size());
  pos += body.size();
  if (!port_first_) put_port();
  return pos;
}

Status AddressSerializer::WriteAddressPort(std::string& out, const net::Address& address, net::Port port) const {
  // kMaxSize holds any encoding EncodeAddressPort accepts, since names over 255 bytes are refused.
  std::array<std::uint8_t, kMaxSize> tmp;
  auto n = EncodeAddressPort(tmp, address, port);
  if (!n) return Fail(std::move(n.error()));
  out.append(reinterpret_cast<const char*>(tmp.data()), *n);
  return {};
}

Status AddressSerializer::WriteAddressPort(std::vector<std::uint8_t>& out, const net::Address& address,
                                           net::Port port) const {
  std::array<std::uint8_t, kMaxSize> tmp;
  auto n = EncodeAddressPort(tmp, address, port);
  if (!n) return Fail(std::move(n.error()));
  out.insert(out.end(), tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(*n));
  return {};
}

Status AddressSerializer::WriteAddressPort(buf::Buffer& out, const net::Address& address,
                                           net::Port port) const {
  std::array<std::uint8_t, kMaxSize> tmp;
  auto n = EncodeAddressPort(tmp, address, port);
  if (!n) return Fail(std::move(n.error()));
  // All or nothing: a half-written address would corrupt the stream.
  if (static_cast<std::size_t>(out.Available()) < *n) return Fail(buf::BufferFull());
  out.Write(std::span<const std::uint8_t>(tmp.data(), *n));
  return {};
}

}  // namespace ze::protocol
