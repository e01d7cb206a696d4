/*
 * Decides whether a buffer begins an HTTP/1 request and extracts the Host header for routing.
 * SniffHTTP checks the method prefix, walks only complete header lines, may record each line in
 * the context's session Content, and builds a SniffHeader from the host that ParseHost splits off.
 */
#include "common/protocol/http/sniff.h"

#include <array>
#include <string>
#include <string_view>

#include "common/net/address.h"
#include "common/net/host_port.h"
#include "common/session/session.h"
#include "common/text/text.h"

namespace ze::protocol::http {
namespace {

constexpr std::array<std::string_view, 7> kMethods = {"get",    "post",    "head",   "put",
                                                     "delete", "options", "connect"};

// ASCII-only lowering that does not depend on the C locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// NoClue when the data is shorter than a method still to be tried, so that
// a request arriving a byte at a time is not refused early.
Status CheckMethod(std::string_view data) {
  for (std::string_view m : kMethods) {
    if (data.size() < m.size()) return Fail(NoClue());
    bool match = true;
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (Lower(data[i]) != m[i]) {
        match = false;
        break;
      }
    }
    if (match) return {};
  }
  // For example, "PATCH /x" (8 bytes) matches none of the seven methods and ends here, while
  // "PATCH" alone returns NoClue at "delete" because 5 < 6.
  return Fail(errors::New("not an HTTP method"));
}

}  // namespace

std::string SniffHeader::Protocol() const {
  switch (version_) {
    case 0:
      return "http1";
    case 1:
      return "http2";
    default:
      return "unknown";
  }
}

Result<net::Destination> ParseHost(std::string_view text, net::Port default_port) {
  std::string_view host;
  net::Port port = default_port;
  auto hp = net::SplitHostPort(text);
  if (hp) {
    host = hp->host;
    auto p = net::PortFromString(hp->port);
    if (!p) return Fail(std::move(p.error()));
    port = *p;
  } else if (net::IsMissingPort(hp.error())) {
    host = text;
  } else {
    return Fail(std::move(hp.error()));
  }
  return net::TCPDestination(net::ParseAddress(host), port);
}

Result<std::shared_ptr<SniffHeader>> SniffHTTP(std::span<const std::uint8_t> b, const Context& ctx) {
  std::shared_ptr<session::Content> content = session::ContentFromContext(ctx);
  // Recording happens only while the Content is empty, so a later call on more bytes of the same
  // request does not record the headers again.
  session::Content* record = content && content->attributes.empty() ? content.get() : nullptr;

  std::string_view data(reinterpret_cast<const char*>(b.data()), b.size());
  if (auto st = CheckMethod(data); !st) return Fail(std::move(st.error()));

  std::size_t eol = data.find('\n');
  std::string_view first_line = data.substr(0, eol);
  std::string host;
  // Only complete lines count: a Host line cut short by the read would
  // name the wrong host, and the next read brings the rest.
  while (eol != std::string_view::npos) {
    std::size_t start = eol + 1;
    eol = data.find('\n', start);
    if (eol == std::string_view::npos) break;
    std::string_view line = data.substr(start, eol - start);
    // A blank line ends the header block, so body text is never scanned.
    if (line.empty() || line == "\r") break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = ToLower(line.substr(0, colon));
    std::string_view value = text::TrimSpace(line.substr(colon + 1));
    if (record != nullptr) record->SetAttribute(key, std::string(value));
    if (key == "host") {
      // The host is lower-cased before parsing, so "Example.COM:8080" gives "example.com". The
      // port must still parse, or the whole sniff fails.
      auto dest = ParseHost(ToLower(value), net::Port(80));
      if (!dest) return Fail(std::move(dest.error()));
      host = dest->address.String();
    }
  }

  if (record != nullptr) {
    std::size_t sp1 = first_line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : first_line.find(' ', sp1 + 1);
    // Only a request line of exactly three space-separated parts, such as "GET /a HTTP/1.1\r",
    // yields ":method" and ":path".
    if (sp2 != std::string_view::npos && first_line.find(' ', sp2 + 1) == std::string_view::npos) {
      record->SetAttribute(":method", std::string(first_line.substr(0, sp1)));
      record->SetAttribute(":path", std::string(first_line.substr(sp1 + 1, sp2 - sp1 - 1)));
    }
  }

  // No Host among the complete lines yet: later bytes may bring one.
  if (host.empty()) return Fail(NoClue());
  return std::make_shared<SniffHeader>(0, std::move(host));
}

}  // namespace ze::protocol::http
