// Helpers for the WebSocket and HTTP-upgrade transport tests: stream
// settings from JSON, our listeners with their connections in a queue,
// echo handlers, raw-socket clients and the Python websockets peer.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/io.h"
#include "common/task/spawn.h"
#include "listen/support.h"
#include "support/client_socket.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "tcp/support.h"
#include "support/tls_fixtures.h"
#include "tls/support.h"
#include "transport/internet/internet.h"

namespace ze::testing::ws {

using ConnPtr = std::shared_ptr<net::Connection>;
using tls::StreamFromJSON;

// The interpreter path is fixed. HasWebsocketsModule decides whether the peer tests run or are
// skipped.
inline constexpr const char* kPython = "/usr/bin/python3";

inline bool HasWebsocketsModule() {
  // ok holds only when the import succeeds, which means the websockets module is installed.
  return RunShell(std::string(kPython) + " -c 'import websockets'").ok;
}

// The Python peer, written out where a test can run it.
inline constexpr std::string_view kPeerScript = R"PY(
#!/usr/bin/python3
"""A WebSocket peer for the transport tests, on the websockets library.

  ws_peer.py server PORT|unix:PATH HEADERS_FILE
      echoes every message back as it came; writes each request's headers
      (one "name: value" per line) to HEADERS_FILE; prints "ready".
  ws_peer.py client URI SIZE [unix:PATH]
      sends SIZE random bytes in messages of up to 64 KiB, reads the same
      bytes back (across any message boundaries) and prints "ok" or why not.
"""
import asyncio
import os
import sys

import websockets


async def serve(where, headers_file):
    async def echo(ws, path=None):
        with open(headers_file, "a") as f:
            for k, v in ws.request_headers.raw_items():
                f.write(f"{k}: {v}\n")
            f.write(f"PATH: {ws.path}\n\n")
        async for message in ws:
            await ws.send(message)

    if where.startswith("unix:"):
        server = await websockets.unix_serve(echo, where[5:], max_size=None)
    else:
        server = await websockets.serve(echo, "127.0.0.1", int(where), max_size=None)
    print("ready", flush=True)
    async with server:
        await asyncio.Future()


async def client(uri, size, unix_path=None):
    data = os.urandom(size)
    kwargs = {"max_size": None, "compression": None}
    if unix_path:
        conn = websockets.unix_connect(unix_path, uri, **kwargs)
    else:
        conn = websockets.connect(uri, **kwargs)
    async with conn as ws:
        async def send():
            for i in range(0, size, 65536):
                await ws.send(data[i:i + 65536])

        sender = asyncio.ensure_future(send())
        got = bytearray()
        while len(got) < size:
            message = await asyncio.wait_for(ws.recv(), 30)
            if isinstance(message, str):
                print("text message")
                return
            got += message
        await sender
    print("ok" if bytes(got) == data else "mismatch", flush=True)


def main():
    if sys.argv[1] == "server":
        asyncio.run(serve(sys.argv[2], sys.argv[3]))
    else:
        unix_path = sys.argv[4][5:] if len(sys.argv) > 4 else None
        try:
            asyncio.run(client(sys.argv[2], int(sys.argv[3]), unix_path))
        except Exception as e:  # the test reads the reason
            print(f"failed: {type(e).__name__}: {e}", flush=True)


if __name__ == "__main__":
    main()
)PY";

// The ofstream is a temporary, so it is flushed and closed at the end of the statement, before the
// path is returned.
inline std::string WritePeer(const TempDir& dir) {
  std::string path = (dir.path() / "ws_peer.py").string();
  std::ofstream(path) << kPeerScript;
  return path;
}

// Reads up to 64 KiB at a time and writes exactly those bytes back, until a read ends with an
// error or end of stream, or a write fails. The connection is then closed.
inline boost::asio::awaitable<void> Echo(ConnPtr c) {
  std::string b(65536, '\0');
  for (;;) {
    auto [ec, n] = co_await c->async_read_some(boost::asio::buffer(b), boost::asio::as_tuple(boost::asio::use_awaitable));
    // Bytes that arrive together with an error are still echoed, because the error is checked only
    // after the write.
    if (n > 0) {
      auto st = co_await buf::WriteAllBytes(*c, {reinterpret_cast<const std::uint8_t*>(b.data()), n});
      if (!st) break;
    }
    if (ec) break;
  }
  (void)c->Close();
}

inline void SpawnEcho(ConnPtr c) {
  // The executor is taken before c is moved into Echo, since c is empty after the move.
  auto ex = c->get_executor();
  task::Spawn(ex, Echo(std::move(c)), "echo");
}

// Dials, writes each message and reads back as many bytes; the replies,
// or the error text.
struct RoundTrip {
  // Holds the dialed connection's kind, which the transport tests compare with the expected outer
  // layer.
  std::string kind;
  std::vector<std::string> replies;
  std::string error;
};

// Dials, then for each message writes it and reads at least its size back. A failed write or a
// short read stops the loop and sets error. The reply is kept even when it is short. With an empty
// message list the coroutine only dials and closes, which checks that the dial works.
inline boost::asio::awaitable<RoundTrip> DialAndEcho(net::Destination dest, internet::StreamSettings settings,
                                                     std::vector<std::string> messages) {
  RoundTrip out;
  auto conn = co_await internet::Dial(Context(), dest, settings);
  if (!conn) {
    out.error = conn.error().String();
    co_return out;
  }
  out.kind = (*conn)->kind();
  for (const auto& m : messages) {
    if (!co_await tls::WriteText(*conn, m)) {
      out.error = "write failed";
      break;
    }
    std::string r = co_await tls::ReadAtLeast(*conn, m.size());
    // The reply is stored before the length check, so a failing test can still see the partial
    // data.
    out.replies.push_back(r);
    if (r.size() < m.size()) {
      out.error = "short read";
      break;
    }
  }
  (void)(*conn)->Close();
  co_return out;
}

// Settings for both ends of a transport: the server's (with a
// certificate when tls) and the client's (verifying it).
struct EndSettings {
  internet::StreamSettings server;
  internet::StreamSettings client;
};

// Builds both ends from one transport JSON. For example, network "ws" with {"path": "/ws"} gives
// {"network": "ws", "wsSettings": {"path": "/ws"}}, and any network other than "ws" uses
// httpupgradeSettings. Without TLS both ends get the same settings. With TLS the server presents
// the certificate, and the client verifies it by serverName against that certificate alone, with
// system roots turned off.
inline EndSettings MakeEnds(const std::string& network, const std::string& transport_json, bool use_tls) {
  const std::string key = network == "ws" ? "wsSettings" : "httpupgradeSettings";
  std::string base = R"({"network": ")" + network + R"(", ")" + key + R"(": )" + transport_json;
  if (!use_tls) return {StreamFromJSON(base + "}"), StreamFromJSON(base + "}")};
  // The static is created on the first TLS call and shared by all later calls.
  static const tls::Cert cert = tls::MakeCert({.common_name = "ws.example.test", .dns_names = {"ws.example.test"}});
  std::string server = base + R"(, "security": "tls", "tlsSettings": {"certificates": [)" +
                       tls::CertObject(cert.cert_pem, cert.key_pem) + "]}}";
  std::string client = base + R"(, "security": "tls", "tlsSettings": {"serverName": "ws.example.test",
      "disableSystemRoot": true, "certificates": [{"usage": "verify", "certificate": )" +
                       tls::PemJSONLines(cert.cert_pem) + "}]}}";
  return {StreamFromJSON(server), StreamFromJSON(client)};
}

// nginx as a reverse proxy: every location goes to its upstream port with
// the upgrade headers passed on and a fixed X-Forwarded-For.
class Nginx {
 public:
  // Writes an nginx config into the temporary directory, with every location proxied over HTTP/1.1
  // carrying the upgrade headers and a fixed X-Forwarded-For. It then starts nginx in the
  // foreground as a child process. ready_ becomes true only once the chosen port accepts
  // connections, and it stays false when nginx is not found.
  Nginx(const TempDir& dir, const std::vector<std::pair<std::string, std::uint16_t>>& locations) {
    port_ = FreeTcpPort();
    std::string conf = "worker_processes 1;\nerror_log " + dir.File("nginx-error.log") +
                       " info;\npid " + dir.File("nginx.pid") +
                       ";\ndaemon off;\nevents { worker_connections 256; }\nhttp {\n access_log off;\n"
                       " client_body_temp_path " + dir.File("body") + ";\n proxy_temp_path " + dir.File("proxy") +
                       ";\n server {\n  listen 127.0.0.1:" + std::to_string(port_) + ";\n";
    for (const auto& [path, upstream] : locations) {
      conf += "  location " + path + " {\n   proxy_pass http://127.0.0.1:" + std::to_string(upstream) +
              ";\n   proxy_http_version 1.1;\n   proxy_buffering off;\n   proxy_read_timeout 60s;\n"
              "   proxy_set_header Upgrade $http_upgrade;\n   proxy_set_header Connection \"upgrade\";\n"
              "   proxy_set_header Host $host;\n   proxy_set_header X-Forwarded-For 203.0.113.7;\n  }\n";
    }
    conf += " }\n}\n";
    std::string path = dir.File("nginx.conf");
    std::ofstream(path) << conf;
    auto nginx = FindTool("nginx");
    if (!nginx) return;
    // "-p" makes the temporary directory nginx's prefix, and "-c" names the config written above.
    child_ = Child({*nginx, "-p", dir.path().string(), "-c", path});
    ready_ = WaitListening({boost::asio::ip::address_v4::loopback(), port_});
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  Child child_;
  bool ready_ = false;
};

// Sends request bytes on a plain socket and collects what comes back until
// the server closes (or the patience ends).
inline std::string RawExchange(std::uint16_t port, const std::string& bytes,
                               std::chrono::milliseconds patience = std::chrono::milliseconds(5000)) {
  // Returns "<connect failed>" when no connection can be made. Otherwise it collects bytes until
  // the server closes, an error occurs or the patience runs out, so a server that stays open costs
  // the full patience.
  Fd fd = TcpConnect({boost::asio::ip::address_v4::loopback(), port});
  if (fd.get() < 0) return "<connect failed>";
  SendAll(fd.get(), bytes);
  std::string out;
  auto until = std::chrono::steady_clock::now() + patience;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd.get(), POLLIN, 0};
    // The 100 ms poll lets the loop check the deadline again even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace ze::testing::ws
