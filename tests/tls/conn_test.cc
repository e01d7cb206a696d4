// The TLS layer between our own client and server: bytes both ways, what a
// read leaves undecrypted, the close alert, and clients that misbehave.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/task/spawn.h"
#include "common/task/tokens.h"
#include "features/policy/policy.h"
#include "support/log_capture.h"
#include "tls/support.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/context.h"

namespace ze::testing::tls {
namespace {

namespace asio = boost::asio;
using internet::tls::Conn;
using internet::tls::FindConn;

struct Pki {
  Cert root = MakeCert({.common_name = "Test Root", .is_ca = true});
  Cert leaf = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}}, &root);

  std::string ServerJSON(const std::string& extra = "") const {
    return R"({"security": "tls", "tlsSettings": {"certificates": [)" + CertObject(leaf.cert_pem, leaf.key_pem) +
           "]" + extra + "}}";
  }
  std::string ClientJSON(const std::string& extra = "") const {
    return R"({"security": "tls", "tlsSettings": {"serverName": "a.example.com", "disableSystemRoot": true,
        "certificates": [)" +
           CertObject(root.cert_pem, "", R"("usage": "verify")") + "]" + extra + "}}";
  }
};

asio::awaitable<void> Echo(ConnPtr c) {
  std::string b(16384, '\0');
  for (;;) {
    auto [ec, n] = co_await c->async_read_some(asio::buffer(b), kTuple);
    if (n > 0) {
      std::string chunk = b.substr(0, n);
      bool ok = co_await WriteText(c, chunk);
      if (!ok) break;
    }
    if (ec) break;
  }
  (void)c->Close();
}

struct Dialed {
  ConnPtr conn;
  std::string error;
};

asio::awaitable<Dialed> DialTo(net::Destination dest, internet::StreamSettings settings) {
  auto r = co_await internet::Dial(Context(), dest, settings);
  if (!r) co_return Dialed{nullptr, r.error().String()};
  co_return Dialed{*r, ""};
}

struct Exchange {
  std::string error;
  std::string reply;
  std::uint16_t version = 0;
  std::string alpn;
  std::string kind;
};

asio::awaitable<Exchange> DialAndEcho(net::Destination dest, internet::StreamSettings settings,
                                      std::string payload) {
  Exchange out;
  Dialed d = co_await DialTo(dest, settings);
  if (!d.conn) {
    out.error = d.error;
    co_return out;
  }
  out.kind = d.conn->kind();
  if (Conn* t = FindConn(d.conn.get())) {
    out.version = t->Version();
    out.alpn = t->NegotiatedProtocol();
  }
  // Write and read at once: a payload larger than the socket buffers would
  // stall a write that waited for its echo.
  auto writer = [](ConnPtr c, std::string p) -> asio::awaitable<void> { (void)co_await WriteText(c, p); };
  asio::co_spawn(d.conn->get_executor(), writer(d.conn, payload), asio::detached);
  out.reply = co_await ReadAtLeast(d.conn, payload.size());
  (void)d.conn->Close();
  co_return out;
}

TEST(TLSLayer, OurClientAndServerCarryBytesBothWays) {
  Pki pki;
  Listening l;
  ASSERT_TRUE(ListenOn(l, Context(), StreamFromJSON(pki.ServerJSON()),
                       [](ConnPtr c) { task::Spawn(c->get_executor(), Echo(c), "echo"); }));
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + (i >> 9));
  auto r = RunOnWorker(DialAndEcho(l.Dest(), StreamFromJSON(pki.ClientJSON()), payload));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "");
  EXPECT_EQ(r->kind, "tls");
  EXPECT_EQ(r->version, 0x0304);
  // No "alpn" on either side offers and selects "h2" first.
  EXPECT_EQ(r->alpn, "h2");
  EXPECT_TRUE(r->reply == payload) << "echo differs, " << r->reply.size() << " bytes back";

  // The server's name for the client's certificate check is its own: a
  // client that expects another name refuses the certificate.
  auto wrong = StreamFromJSON(pki.ClientJSON(R"(, "serverName": "b.example.com")"));
  auto w = RunOnWorker(DialAndEcho(l.Dest(), wrong, "x"));
  ASSERT_TRUE(w);
  EXPECT_NE(w->error.find("tls: failed to verify certificate"), std::string::npos) << w->error;
}

// Reads the raw connection until `want` bytes came.
asio::awaitable<std::string> ReadRaw(net::Connection* raw, std::string have, std::size_t want) {
  std::string b(4096, '\0');
  while (have.size() < want) {
    auto [ec, n] = co_await raw->async_read_some(asio::buffer(b), kTuple);
    have.append(b.data(), n);
    if (ec) break;
  }
  co_return have;
}

struct Hooks {
  std::string first;
  std::string plaintext;
  std::string second;
  std::string ciphertext;
};

// In one-record mode: a read of one byte, the rest of that record from the
// plaintext hook, a large read that gets the second record only, then the
// third record whole and undecrypted from the ciphertext hook and the
// socket, whether it had come with the others or not.
asio::awaitable<Hooks> ReadRecordsThenTakeOver(net::Destination dest, internet::StreamSettings settings) {
  Hooks out;
  Dialed d = co_await DialTo(dest, settings);
  if (!d.conn) co_return out;
  Conn* t = FindConn(d.conn.get());
  t->SetOneRecordPerRead(true);
  std::string go = "go";
  (void)co_await WriteText(d.conn, go);
  char one = 0;
  auto [ec, n] = co_await d.conn->async_read_some(asio::buffer(&one, 1), kTuple);
  out.first.assign(&one, n);
  out.plaintext = t->TakeBufferedPlaintext();
  std::string big(4096, '\0');
  auto [ec2, n2] = co_await d.conn->async_read_some(asio::buffer(big), kTuple);
  out.second = big.substr(0, n2);
  std::string cipher = t->TakeUnreadCiphertext();
  constexpr std::size_t kRecord = 5 + 6 + 1 + 16;  // header, data, inner type, tag
  out.ciphertext = co_await ReadRaw(t->inner(), cipher, kRecord);
  t->SetDirectCopy();
  (void)d.conn->Close();
  co_return out;
}

asio::awaitable<void> ThreeRecords(ConnPtr c) {
  std::string go = co_await ReadAtLeast(c, 2);
  for (const char* r : {"first!", "second", "third!"}) {
    std::string record = r;
    bool ok = co_await WriteText(c, record);
    if (!ok) break;
  }
  (void)co_await ReadAtLeast(c, std::size_t{1} << 20);
  (void)c->Close();
}

TEST(TLSLayer, OneRecordModeLeavesTheRestUntouchedForTheHooks) {
  Pki pki;
  Listening l;
  ASSERT_TRUE(ListenOn(l, Context(), StreamFromJSON(pki.ServerJSON()),
                       [](ConnPtr c) { task::Spawn(c->get_executor(), ThreeRecords(c), "records"); }));
  auto r = RunOnWorker(ReadRecordsThenTakeOver(l.Dest(), StreamFromJSON(pki.ClientJSON())));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "f");
  EXPECT_EQ(r->plaintext, "irst!");
  EXPECT_EQ(r->second, "second");
  ASSERT_EQ(r->ciphertext.size(), 28u);
  EXPECT_EQ(static_cast<unsigned char>(r->ciphertext[0]), 23) << "an application data record";
  EXPECT_EQ(r->ciphertext.substr(1, 4), std::string("\x03\x03\x00\x17", 4));
}

struct AfterClose {
  std::string raw;  // what the server's socket received after the client closed
  bool ended = false;
};

// The server side reads its raw socket from under the TLS layer once the
// handshake is done; the client writes nothing, then closes.
asio::awaitable<AfterClose> RawAfterClientClose(ConnPtr client, ConnPtr server, bool direct) {
  AfterClose out;
  Conn* st = FindConn(server.get());
  if (direct) FindConn(client.get())->SetDirectCopy();
  (void)client->Close();
  std::string b(4096, '\0');
  for (;;) {
    auto [ec, n] = co_await st->inner()->async_read_some(asio::buffer(b), kTuple);
    out.raw.append(b.data(), n);
    if (ec) {
      out.ended = ec == asio::error::eof;
      break;
    }
  }
  (void)server->Close();
  co_return out;
}

// A dialed connection and the server's side of it.
std::pair<ConnPtr, ConnPtr> Connect(Listening& l, const internet::StreamSettings& settings) {
  auto d = RunOnWorker(DialTo(l.Dest(), settings));
  if (!d || !d->conn) return {};
  auto server = l.accepted->Pop();
  if (!server) return {};
  return {d->conn, *server};
}

TEST(TLSLayer, CloseSendsTheAlertUnlessTheStreamWentToDirectCopy) {
  Pki pki;
  Listening l;
  ASSERT_TRUE(ListenOn(l, Context(), StreamFromJSON(pki.ServerJSON())));
  auto settings = StreamFromJSON(pki.ClientJSON());

  auto [c1, s1] = Connect(l, settings);
  ASSERT_TRUE(c1 && s1);
  auto alert = RunOnWorker(RawAfterClientClose(c1, s1, false));
  ASSERT_TRUE(alert);
  EXPECT_TRUE(alert->ended);
  // One encrypted record (TLS 1.3 hides the alert inside application data).
  ASSERT_EQ(alert->raw.size(), 5u + 2 + 1 + 16);
  EXPECT_EQ(static_cast<unsigned char>(alert->raw[0]), 23);

  auto [c2, s2] = Connect(l, settings);
  ASSERT_TRUE(c2 && s2);
  auto direct = RunOnWorker(RawAfterClientClose(c2, s2, true));
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->ended);
  EXPECT_EQ(direct->raw.size(), 0u) << "encrypted bytes after the switch to direct copy";
}

// A peer that completes the handshake and then never reads: the client's
// close cannot wait for its alert to be taken, and must still close.
asio::awaitable<bool> CloseWhilePeerDoesNotRead(ConnPtr client, ConnPtr server) {
  // Fill the socket buffers until a write cannot finish.
  std::string chunk(1 << 16, 'x');
  auto filler = [](ConnPtr c, std::string p) -> asio::awaitable<void> {
    for (int i = 0; i < 4096; ++i) {
      bool ok = co_await WriteText(c, p);
      if (!ok) break;
    }
  };
  asio::co_spawn(client->get_executor(), filler(client, chunk), asio::detached);
  asio::steady_timer pause(client->get_executor(), std::chrono::milliseconds(200));
  co_await pause.async_wait(asio::use_awaitable);
  (void)client->Close();
  // The raw connection under the client closes, which the server sees as
  // the end of what it did not read.
  Conn* st = FindConn(server.get());
  std::string b(1 << 16, '\0');
  bool ended = false;
  for (int i = 0; i < 1 << 16; ++i) {
    auto [ec, n] = co_await st->inner()->async_read_some(asio::buffer(b), kTuple);
    if (ec) {
      ended = true;
      break;
    }
  }
  (void)server->Close();
  co_return ended;
}

TEST(TLSLayer, CloseDoesNotHangOnAPeerThatNeverReads) {
  Pki pki;
  Listening l;
  ASSERT_TRUE(ListenOn(l, Context(), StreamFromJSON(pki.ServerJSON())));
  auto [client, server] = Connect(l, StreamFromJSON(pki.ClientJSON()));
  ASSERT_TRUE(client && server);
  auto ended = RunOnWorker(CloseWhilePeerDoesNotRead(client, server));
  ASSERT_TRUE(ended) << "close hung";
  EXPECT_TRUE(*ended);
}

TEST(TLSServer, HostileClientsEndOnlyTheirOwnConnection) {
  Pki pki;
  LogCapture logs;
  Listening l;
  Context ctx = policy::ContextWithHandshakeTimeout(Context(), std::chrono::seconds(1));
  ASSERT_TRUE(ListenOn(l, ctx, StreamFromJSON(pki.ServerJSON()),
                       [](ConnPtr c) { task::Spawn(c->get_executor(), Echo(c), "echo"); }));
  auto ep = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), l.port);

  // A well-behaved client stays connected through all of it.
  auto good = RunOnWorker(DialTo(l.Dest(), StreamFromJSON(pki.ClientJSON())));
  ASSERT_TRUE(good);
  ASSERT_TRUE(good->conn) << good->error;

  // A ClientHello record whose handshake message claims 16 MiB.
  std::string huge_hello("\x16\x03\x01\x00\x04\x01\xff\xff\xff", 9);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"partial hello, then silence", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      {"garbage", std::string(300, '\x7f')},
      {"16 MiB hello", huge_hello},
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: a.example.com\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd = TcpConnect(ep);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(SendAll(fd.get(), c.bytes));
    EXPECT_TRUE(WaitClosedByPeer(fd.get())) << "connection left open";
  }
  EXPECT_TRUE(WaitFor([&] {
    int n = 0;
    for (const auto& line : logs.Lines()) {
      if (line.find("TLS handshake with 127.0.0.1:") != std::string::npos) ++n;
    }
    return n >= 4;
  })) << "one log line per connection";

  auto still = RunOnWorker([](ConnPtr c) -> asio::awaitable<std::string> {
    std::string text = "still here";
    (void)co_await WriteText(c, text);
    co_return co_await ReadAtLeast(c, 10);
  }(good->conn));
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, "still here");
  (void)good->conn->Close();
}

// With the system's roots turned off, a configured root that does not
// parse fails the settings: trusting the system's roots instead would
// accept servers the user meant to refuse.
TEST(TLSClient, AnUnreadableRootFailsTheSettingsInsteadOfTrustingTheSystem) {
  Pki pki;
  auto broken = StreamFromJSON(R"({"security": "tls", "tlsSettings": {"serverName": "a.example.com",
      "disableSystemRoot": true, "certificates": [)" + CertObject(pki.root.cert_pem, "", R"("usage": "verify")") +
                               R"(, {"usage": "verify", "certificate": ["-----BEGIN CERTIFICATE-----", "AAAA",
      "-----END CERTIFICATE-----"]}]}})");
  auto built = internet::tls::ClientContextFor(Context(), broken);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().String().find("failed to load root certificates"), std::string::npos)
      << built.error().String();
  // A dial with them fails too, before anything is sent.
  Listening l;
  ASSERT_TRUE(ListenOn(l, Context(), StreamFromJSON(pki.ServerJSON())));
  auto r = RunOnWorker(DialTo(l.Dest(), broken));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->conn, nullptr);
  EXPECT_NE(r->error.find("failed to load root certificates"), std::string::npos) << r->error;
}

// After the handshake the server's side writes a hostile record straight
// onto the socket; the client's next read fails at once, without waiting
// for the bytes the record claims.
asio::awaitable<std::string> ReadAfterRawRecord(ConnPtr client, ConnPtr server, std::string record) {
  Conn* st = FindConn(server.get());
  (void)co_await WriteText(std::shared_ptr<net::Connection>(server, st->inner()), record);
  std::string b(4096, '\0');
  auto [ec, n] = co_await client->async_read_some(asio::buffer(b), kTuple);
  (void)client->Close();
  (void)server->Close();
  co_return ec ? ec.message() : "read " + std::to_string(n) + " bytes";
}

TEST(TLSLayer, HostileRecordsAfterTheHandshakeFailTheReadAtOnce) {
  Pki pki;
  Listening l;
  ASSERT_TRUE(ListenOn(l, Context(), StreamFromJSON(pki.ServerJSON())));
  auto settings = StreamFromJSON(pki.ClientJSON());
  struct Case {
    const char* name;
    std::string record;
  } cases[] = {
      {"length beyond any record", std::string("\x17\x03\x03\xff\xff", 5)},
      {"not a record type", std::string("GET / HTTP/1.1\r\n\r\n")},
      {"a record that does not decrypt", std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = Connect(l, settings);
    ASSERT_TRUE(client && server);
    auto r = RunOnWorker(ReadAfterRawRecord(client, server, c.record));
    ASSERT_TRUE(r) << "the read waited";
    EXPECT_EQ(*r, "TLS protocol error");
  }
}

}  // namespace
}  // namespace ze::testing::tls
