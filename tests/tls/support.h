// Helpers for the TLS tests: stream settings from JSON, a listener whose
// connections go to a queue, and the command-line peers.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/io.h"
#include "common/net/connection.h"
#include "infra/conf/decode.h"
#include "infra/conf/handlers.h"
#include "listen/support.h"
#include "tcp/support.h"
#include "support/shell.h"
#include "support/tls_fixtures.h"
#include "transport/internet/internet.h"

namespace ze::testing::tls {

using ConnPtr = std::shared_ptr<net::Connection>;

// The settings of a "streamSettings" object as a transport gets them.
inline internet::StreamSettings StreamFromJSON(const std::string& json) {
  // Decoding, building and conversion each report a failure as a non-fatal test failure with the
  // error's text. A decode failure still lets Build run on whatever sc holds. A failed Build or
  // conversion returns nullptr.
  conf::StreamConfig sc;
  auto st = conf::DecodeText(json, sc);
  EXPECT_TRUE(st) << (st ? "" : st.error().String());
  auto built = sc.Build();
  EXPECT_TRUE(built) << (built ? "" : built.error().String());
  if (!built) return nullptr;
  auto m = internet::ToMemoryStreamConfig(&*built);
  EXPECT_TRUE(m) << (m ? "" : m.error().String());
  return m ? *m : nullptr;
}

// One certificate object of "certificates", inline.
inline std::string CertObject(const std::string& cert_pem, const std::string& key_pem,
                              const std::string& extra = "") {
  // Builds one JSON object from PEM text through PemJSONLines. The key member is left out when
  // key_pem is empty, as for a root used only to verify. extra is spliced in raw, so it must be
  // complete members, such as "usage": "verify".
  std::string out = "{\"certificate\": " + PemJSONLines(cert_pem);
  if (!key_pem.empty()) out += ", \"key\": " + PemJSONLines(key_pem);
  if (!extra.empty()) out += ", " + extra;
  return out + "}";
}

inline std::string ReadAllText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A path that cannot be opened gives an empty string rather than an error.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A TCP listener on loopback; accepted connections queue up.
struct Listening {
  std::shared_ptr<internet::Listener> listener;
  std::uint16_t port = 0;
  // Held by shared_ptr so that the default handler in ListenOn can keep the queue by value and
  // push into it from the listener's callbacks.
  std::shared_ptr<Inbox<ConnPtr>> accepted = std::make_shared<Inbox<ConnPtr>>();

  // Closing here stops accepting whenever a test leaves scope, on any path; the result of Close is
  // discarded.
  ~Listening() {
    if (listener) (void)listener->Close();
  }
  net::Destination Dest() const {
    return net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(port));
  }
};

inline Result<std::shared_ptr<internet::Listener>> ListenOn(Listening& l, const Context& ctx,
                                                           internet::StreamSettings settings,
                                                           internet::ConnHandler handler = nullptr) {
  // Accepted connections go into l.accepted only when no handler is given.
  if (!handler) handler = [inbox = l.accepted](ConnPtr c) { inbox->Push(std::move(c)); };
  Result<std::shared_ptr<internet::Listener>> r = Fail(Error::Plain("no port"));
  // Up to five ports are tried. A bind failing with "address already in use", in either
  // capitalisation, picks another port; any other error stops at once. r holds the last result,
  // and l.port keeps the last port tried even when every attempt failed.
  for (int attempt = 0; attempt < 5; ++attempt) {
    l.port = FreeTcpPort();
    r = internet::ListenTCP(ctx, net::Address::IPv4(127, 0, 0, 1), net::Port(l.port), settings, handler);
    if (r) {
      l.listener = *r;
      break;
    }
    if (r.error().String().find("address already in use") == std::string::npos &&
        r.error().String().find("Address already in use") == std::string::npos) {
      break;
    }
  }
  return r;
}

// Reads until `want` bytes came or the stream ended or failed.
inline boost::asio::awaitable<std::string> ReadAtLeast(ConnPtr c, std::size_t want) {
  // Bytes are appended before ec is checked, because a read can return data together with an error
  // or the end of the stream. The result may be longer than want, or shorter when the stream
  // ended.
  std::string out;
  std::string b(16384, '\0');
  while (out.size() < want) {
    auto [ec, n] = co_await c->async_read_some(boost::asio::buffer(b), boost::asio::as_tuple(boost::asio::use_awaitable));
    out.append(b.data(), n);
    if (ec) break;
  }
  co_return out;
}

// The connection and the text are taken by value so they live in the coroutine frame across the
// suspension. The result says only whether WriteAllBytes succeeded.
inline boost::asio::awaitable<bool> WriteText(ConnPtr c, std::string s) {
  auto st = co_await buf::WriteAllBytes(*c, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  co_return static_cast<bool>(st);
}

inline std::string Shell(const std::string& cmd) { return RunShell(cmd).output; }

}  // namespace ze::testing::tls
