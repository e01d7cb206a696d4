// Our Trojan outbound against our Trojan inbound, over plain TCP and TLS;
// Debian's trojan as client in front of our inbound and as server behind
// our outbound; the fallbacks of both; and raw bytes from a Python client
// that checks the layout.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "listen/support.h"
#include "support/client_socket.h"
#include "support/shell.h"
#include "support/tls_fixtures.h"
#include "tunnel/peers.h"

namespace ze::testing {
namespace {

// The password every config shares; its spaces are why the raw test quotes it on the shell line.
constexpr const char* kPassword = "correct horse battery staple";
// Path of the external trojan binary the peer tests launch.
constexpr const char* kTrojan = "/usr/bin/trojan";

// Seeded Mersenne Twister output truncated to bytes. The data covers every byte value, zero
// included, and is the same for the same seed.
std::string RandomText(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A CA root and a leaf it signs for trojan.example.com. Servers present the leaf and our client
// trusts only the root, so both the chain and the host name are checked.
struct Certs {
  tls::Cert root = tls::MakeCert({.common_name = "Trojan Root", .is_ca = true});
  tls::Cert leaf = tls::MakeCert({.common_name = "trojan.example.com", .dns_names = {"trojan.example.com"}}, &root);
};

enum class Security { kNone, kTLS };

// Returns a fragment that starts with a comma, appended after the inbound's settings object. For
// plain TCP it is empty, so no streamSettings key appears. The leaf and its key are embedded as
// JSON line arrays.
std::string ServerStream(Security s, const Certs& c) {
  if (s == Security::kNone) return "";
  return R"(, "streamSettings": {"security": "tls", "tlsSettings": {"alpn": ["h2", "http/1.1"], "certificates": [{"certificate": )" +
         tls::PemJSONLines(c.leaf.cert_pem) + R"(, "key": )" + tls::PemJSONLines(c.leaf.key_pem) + "}]}}";
}

// Verification uses the root alone, with system roots disabled. The leaf's host name is given
// explicitly since the connection goes to 127.0.0.1.
std::string ClientStream(Security s, const Certs& c) {
  if (s == Security::kNone) return "";
  return R"(, "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "trojan.example.com",
      "disableSystemRoot": true, "certificates": [{"usage": "verify", "certificate": )" +
         tls::PemJSONLines(c.root.cert_pem) + "}]}}";
}

// A Trojan server on `port` going out directly, with `extra` settings keys.
std::string ServerDoc(std::uint16_t port, Security s, const Certs& c, const std::string& extra = "") {
  // extra lands inside the settings object right after the clients array, so it must start with a
  // comma. The freedom outbound dials targets directly.
  return R"({"log": {"loglevel": "error"}, "inbounds": [{"tag": "trojan-in", "listen": "127.0.0.1", "port": )" +
         std::to_string(port) + R"(, "protocol": "trojan", "settings": {"clients": [{"password": ")" + kPassword +
         R"(", "email": "user@example.com"}])" + extra + "}" + ServerStream(s, c) +
         R"(}], "outbounds": [{"tag": "direct", "protocol": "freedom"}]})";
}

// A client: tunnel inbounds (TCP on tcp_port, UDP on udp_port when set)
// into a Trojan outbound to 127.0.0.1:server.
std::string ClientDoc(std::uint16_t tcp_port, std::uint16_t tcp_target, std::uint16_t udp_port,
                      std::uint16_t udp_target, std::uint16_t server, Security s, const Certs& c) {
  std::string inbounds = R"({"tag": "t", "listen": "127.0.0.1", "port": )" + std::to_string(tcp_port) +
                         R"(, "protocol": "tunnel", "settings": {"address": "127.0.0.1", "port": )" +
                         std::to_string(tcp_target) + "}}";
  // A zero udp_port leaves out the UDP tunnel, as the greeter and peer configs do.
  if (udp_port != 0) {
    inbounds += R"(, {"tag": "u", "listen": "127.0.0.1", "port": )" + std::to_string(udp_port) +
                R"(, "protocol": "tunnel", "settings": {"network": "udp", "address": "127.0.0.1", "port": )" +
                std::to_string(udp_target) + "}}";
  }
  // One Trojan server with the shared password; ClientStream adds TLS when asked.
  return R"({"log": {"loglevel": "error"}, "inbounds": [)" + inbounds +
         R"(], "outbounds": [{"protocol": "trojan", "settings": {"servers": [{"address": "127.0.0.1", "port": )" +
         std::to_string(server) + R"(, "password": ")" + kPassword + R"("}]})" + ClientStream(s, c) + "}]}";
}

boost::asio::ip::tcp::endpoint Local(std::uint16_t port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// Python's http.server on a directory holding index.html.
struct HttpServer {
  TempDir dir;
  // The port is chosen when the member initializes, before the constructor starts the child on it.
  std::uint16_t port = FreeTcpPort();
  Child child;
  explicit HttpServer(const std::string& page) {
    tls::WriteFile(dir.path(), "index.html", page);
    // http.server serves the temp directory, so /index.html returns page.
    child = Child({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                   dir.path().string(), std::to_string(port)});
  }
  // The child starts asynchronously, so tests call this before sending any request.
  bool ready() { return WaitListening(Local(port)); }
};

// Speaks first: sends "hello from the server" to each connection it
// accepts, then waits for the client to close.
class Greeter {
 public:
  // port_ is declared before fd_, so it is already initialized when fd_'s initializer passes it to
  // ListenLoopback; port() reports what is left there.
  Greeter() : fd_(ListenLoopback(port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        // The loop ends only when accept fails; the destructor's shutdown of the listening socket
        // is what makes it fail.
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        const std::string hello = "hello from the server";
        (void)::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
        // MSG_NOSIGNAL keeps a peer that has already gone from raising SIGPIPE. The recv loop
        // drains until the client closes, so the connection lasts as long as the client keeps it.
        char b[64];
        while (::recv(c, b, sizeof(b), 0) > 0) {
        }
        ::close(c);
      }
    });
  }
  // Shut down first to wake the blocked accept, then join. Only then close the descriptor, so the
  // thread never touches a closed fd.
  ~Greeter() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
};

struct Case {
  const char* name;
  Security security;
};

// Lets gtest print the case by its name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TrojanInterop : public ::testing::TestWithParam<Case> {};

// Three engines: a Trojan server, a client with TCP and UDP tunnels to the echo servers, and a
// second client tunneling to the greeter.
TEST_P(TrojanInterop, TcpAndUdpArriveIntact) {
  const Case& k = GetParam();
  Certs certs;
  ThreadedTcpEcho tcp_echo;
  ThreadedUdpEcho udp_echo;
  Greeter greeter;
  const std::uint16_t server_port = FreePort();
  const std::uint16_t tcp_port = FreeTcpAndUdpPort();
  const std::uint16_t udp_port = FreeTcpAndUdpPort();
  const std::uint16_t greet_port = FreeTcpAndUdpPort();
  Engine server(ServerDoc(server_port, k.security, certs));
  ASSERT_TRUE(server.ok()) << server.error();
  Engine client(ClientDoc(tcp_port, tcp_echo.port(), udp_port, udp_echo.port(), server_port, k.security, certs));
  ASSERT_TRUE(client.ok()) << client.error();
  Engine greet(ClientDoc(greet_port, greeter.port(), 0, 0, server_port, k.security, certs));
  ASSERT_TRUE(greet.ok()) << greet.error();

  // Two rounds, each on a new connection: a short echo, then 300000 random bytes seeded 7 and 8,
  // checked whole.
  for (int round = 0; round < 2; ++round) {
    LoopbackClient c(tcp_port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send("hello"));
    EXPECT_EQ(c.Receive(5), "hello");
    const std::string big = RandomText(300000, 7 + round);
    ASSERT_TRUE(c.Send(big));
    EXPECT_EQ(c.Receive(big.size()), big);
  }
  {
    // Each datagram is one packet in the stream, sizes kept.
    ClientSocket u(AF_INET, SOCK_DGRAM);
    // Sizes from 1 to 8000 stay below the 8192-byte packet limit. Each reply must equal its
    // datagram, so none were merged or split.
    const std::string grams[] = {"a", std::string(1400, 'b'), std::string(8000, 'c'), "dd"};
    for (const auto& g : grams) {
      ASSERT_TRUE(u.SendTo(g, udp_port));
      EXPECT_EQ(u.Recv(), g);
    }
  }
  {
    // A client with nothing to say: the header goes alone, and the server
    // that speaks first is reached.
    LoopbackClient c(greet_port);
    // The client sends nothing. Receiving the 21-byte greeting shows the request header went out
    // on its own, without waiting for payload.
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.Receive(21), "hello from the server");
  }
}

// Test names take the case's name as suffix, PlainTcp and Tls.
INSTANTIATE_TEST_SUITE_P(Matrix, TrojanInterop,
                         ::testing::Values(Case{"PlainTcp", Security::kNone}, Case{"Tls", Security::kTLS}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever is not a request of a user reaches the fallback whole; without
// a fallback it ends the connection and nothing else happens.
TEST(TrojanFallback, NonTrojanBytesReachTheFallbackWhole) {
  // One server falls back to an echo server and one has no fallback. The target echo server counts
  // the connections it accepts.
  Certs certs;
  ThreadedTcpEcho fallback;
  ThreadedTcpEcho target;
  const std::uint16_t with_port = FreePort();
  const std::uint16_t without_port = FreePort();
  Engine with(ServerDoc(with_port, Security::kNone, certs, R"(, "fallbacks": [{"dest": )" +
                                                              std::to_string(fallback.port()) + "}]"));
  ASSERT_TRUE(with.ok()) << with.error();
  Engine without(ServerDoc(without_port, Security::kNone, certs));
  ASSERT_TRUE(without.ok()) << without.error();

  // hashlib.sha224(b"correct horse battery staple").hexdigest()
  const std::string hash = "636f080709f287ec5c5ea79442fc4bb914924cd5c6ca8ff84e3410c4";
  // The same hash upper-cased, which matches no user.
  std::string upper = hash;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The target port in network byte order, high byte first.
  std::string port_bytes = {static_cast<char>(target.port() >> 8), static_cast<char>(target.port() & 0xff)};
  const std::string tail = std::string("\r\n\x01\x01\x7f\x00\x00\x01", 8) + port_bytes + "\r\n";
  const std::string requests[] = {
      "GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n",
      std::string(57, 'a'),     // one byte short of a hash and its CR
      upper + tail + "payload",  // the hash compared as sent
  };
  // With a fallback, each request comes back whole, including the bytes read while deciding it was
  // not Trojan.
  for (const auto& text : requests) {
    LoopbackClient c(with_port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(text));
    EXPECT_EQ(c.Receive(text.size()), text);
  }
  // Without a fallback, the server closes each of these connections.
  for (const auto& text : requests) {
    LoopbackClient refused(without_port);
    ASSERT_TRUE(refused.connected());
    ASSERT_TRUE(refused.Send(text));
    EXPECT_TRUE(refused.PeerClosed());
  }
  // The same request with the hash as it should be is served, fallback or
  // not.
  for (std::uint16_t port : {with_port, without_port}) {
    // The correctly hashed request reaches the target and echoes the payload on both servers.
    LoopbackClient c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(hash + tail + "payload"));
    EXPECT_EQ(c.Receive(7), "payload");
  }
  // Only the two correct requests reached the target. The upper-case one named the same target but
  // went to the fallback.
  EXPECT_EQ(target.accepted(), 2);
}

// trojan's client mode is a SOCKS 5 proxy: curl through it reaches an HTTP
// server behind our inbound; curl straight to our inbound (not Trojan)
// reaches the same server as our fallback.
TEST(TrojanPeer, TrojanClientInFrontOfOurInbound) {
  Certs certs;
  TempDir dir;
  HttpServer http("served through trojan\n");
  ASSERT_TRUE(http.ready());
  const std::uint16_t server_port = FreePort();
  Engine server(ServerDoc(server_port, Security::kTLS, certs,
                          R"(, "fallbacks": [{"dest": )" + std::to_string(http.port) + "}]"));
  ASSERT_TRUE(server.ok()) << server.error();

  const std::string ca = tls::WriteFile(dir.path(), "root.pem", certs.root.cert_pem);
  const std::uint16_t socks = FreeTcpPort();
  // The trojan client verifies the server against the root, with SNI matching the leaf, and offers
  // only http/1.1. Session reuse and tickets are off.
  const std::string config = tls::WriteFile(dir.path(), "client.json", R"({
    "run_type": "client", "local_addr": "127.0.0.1", "local_port": )" + std::to_string(socks) + R"(,
    "remote_addr": "127.0.0.1", "remote_port": )" + std::to_string(server_port) + R"(,
    "password": [")" + kPassword + R"("], "log_level": 5,
    "ssl": {"verify": true, "verify_hostname": true, "cert": ")" + ca + R"(", "sni": "trojan.example.com",
            "alpn": ["http/1.1"], "reuse_session": false, "session_ticket": false}
  })");
  Child trojan({kTrojan, "-c", config});
  // The test waits for trojan's SOCKS port to accept before sending requests.
  ASSERT_TRUE(WaitListening(Local(socks)));

  const std::string url = "http://127.0.0.1:" + std::to_string(http.port) + "/index.html";
  for (int i = 0; i < 3; ++i) {
    // --socks5-hostname makes curl send the host name to the proxy rather than resolve it itself.
    // Three requests go through the same chain.
    auto r = RunShell("curl -s --max-time 10 --socks5-hostname 127.0.0.1:" + std::to_string(socks) + " " + url);
    EXPECT_EQ(r.output, "served through trojan\n");
  }
  // -k skips certificate checks and --http1.1 keeps the request plain HTTP/1.1. Not being a Trojan
  // request, it is handed to the HTTP fallback.
  auto page = RunShell("curl -sk --max-time 10 --http1.1 https://127.0.0.1:" + std::to_string(server_port) +
                       "/index.html");
  EXPECT_EQ(page.output, "served through trojan\n");
}

// trojan's server mode behind our outbound; its own fallback
// ("remote_addr") serves what is not Trojan, as ours does.
TEST(TrojanPeer, OurOutboundInFrontOfTrojanServer) {
  Certs certs;
  TempDir dir;
  HttpServer http("behind trojan\n");
  ASSERT_TRUE(http.ready());
  // trojan serves the same leaf our client verifies against the root.
  const std::string cert = tls::WriteFile(dir.path(), "leaf.pem", certs.leaf.cert_pem);
  const std::string key = tls::WriteFile(dir.path(), "leaf.key", certs.leaf.key_pem);
  const std::uint16_t trojan_port = FreeTcpPort();
  const std::string config = tls::WriteFile(dir.path(), "server.json", R"({
    "run_type": "server", "local_addr": "127.0.0.1", "local_port": )" + std::to_string(trojan_port) + R"(,
    "remote_addr": "127.0.0.1", "remote_port": )" + std::to_string(http.port) + R"(,
    "password": [")" + kPassword + R"("], "log_level": 5,
    "ssl": {"cert": ")" + cert + R"(", "key": ")" + key + R"(", "alpn": ["http/1.1"],
            "reuse_session": false, "session_ticket": false}
  })");
  Child trojan({kTrojan, "-c", config});
  ASSERT_TRUE(WaitListening(Local(trojan_port)));

  ThreadedTcpEcho echo;
  const std::uint16_t to_http = FreeTcpAndUdpPort();
  const std::uint16_t to_echo = FreeTcpAndUdpPort();
  // Two client engines both go through trojan: one to the HTTP server, one to the echo server.
  Engine client(ClientDoc(to_http, http.port, 0, 0, trojan_port, Security::kTLS, certs));
  ASSERT_TRUE(client.ok()) << client.error();
  Engine client_echo(ClientDoc(to_echo, echo.port(), 0, 0, trojan_port, Security::kTLS, certs));
  ASSERT_TRUE(client_echo.ok()) << client_echo.error();

  for (int i = 0; i < 3; ++i) {
    auto r = RunShell("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(to_http) + "/index.html");
    EXPECT_EQ(r.output, "behind trojan\n");
  }
  {
    LoopbackClient c(to_echo);
    ASSERT_TRUE(c.connected());
    // 200000 random bytes must come back whole through our outbound and trojan's server.
    const std::string big = RandomText(200000, 3);
    ASSERT_TRUE(c.Send(big));
    EXPECT_EQ(c.Receive(big.size()), big);
  }
  // Plain HTTPS to trojan's port is served by its own fallback, the HTTP server.
  auto page = RunShell("curl -sk --max-time 10 https://127.0.0.1:" + std::to_string(trojan_port) + "/index.html");
  EXPECT_EQ(page.output, "behind trojan\n");
}

// A client written from the wire format alone: a TCP request and its
// payload in one write, UDP packets to two servers (full cone: both leave
// from one socket, and each answer comes back from where it was sent),
// and a packet over 8192 bytes that ends the session.
constexpr const char* kRawClient = R"(
import hashlib, socket, ssl, struct, sys, threading
port, password, echo = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
key = hashlib.sha224(password.encode()).hexdigest().encode()
def connect():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
    return s
def addr(host, p):
    return b"\x01" + socket.inet_aton(host) + struct.pack(">H", p)
def recv_exact(s, n):
    out = b""
    while len(out) < n:
        d = s.recv(n - len(out))
        if not d: raise EOFError("closed after %d of %d bytes" % (len(out), n))
        out += d
    return out
def fail(msg):
    print(msg); sys.exit(0)

s = connect()
s.sendall(key + b"\r\n\x01" + addr("127.0.0.1", echo) + b"\r\n" + b"ping")
if recv_exact(s, 4) != b"ping": fail("tcp echo")
s.close()

reporters = []
for _ in range(2):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0)); reporters.append(u)
def report(u):
    while True:
        try: data, peer = u.recvfrom(65536)
        except OSError: return
        u.sendto(str(peer[1]).encode() + b"|" + data, peer)
for u in reporters: threading.Thread(target=report, args=(u,), daemon=True).start()

s = connect()
head = key + b"\r\n\x03" + addr("0.0.0.0", 0) + b"\r\n"
packets = b""
for i, u in enumerate(reporters):
    payload = b"datagram %d" % i
    packets += addr("127.0.0.1", u.getsockname()[1]) + struct.pack(">H", len(payload)) + b"\r\n" + payload
s.sendall(head + packets)
seen = {}
for _ in range(2):
    t = recv_exact(s, 1)
    if t != b"\x01": fail("reply address type %r" % t)
    host = socket.inet_ntoa(recv_exact(s, 4)); (p,) = struct.unpack(">H", recv_exact(s, 2))
    (n,) = struct.unpack(">H", recv_exact(s, 2))
    if recv_exact(s, 2) != b"\r\n": fail("reply crlf")
    src, _, body = recv_exact(s, n).partition(b"|")
    seen[p] = (host, int(src), body)
for i, u in enumerate(reporters):
    p = u.getsockname()[1]
    if p not in seen: fail("no reply from %d: %r" % (p, seen))
    if seen[p][0] != "127.0.0.1" or seen[p][2] != b"datagram %d" % i: fail("reply %r" % (seen[p],))
if len({v[1] for v in seen.values()}) != 1: fail("not one flow: %r" % seen)

big = b"x" * 8193
s.sendall(addr("127.0.0.1", reporters[0].getsockname()[1]) + struct.pack(">H", len(big)) + b"\r\n" + big)
try:
    while True:
        d = s.recv(65536)
        if not d: break
except (ConnectionResetError, ssl.SSLError):
    pass
except socket.timeout:
    fail("oversize packet did not end the session")
print("ok")
)";

// The script either prints one failure message and exits 0, or prints ok. Comparing the whole
// output therefore shows which check failed.
TEST(TrojanRaw, PythonClientFromTheWireFormat) {
  Certs certs;
  TempDir dir;
  ThreadedTcpEcho echo;
  const std::uint16_t server_port = FreePort();
  Engine server(ServerDoc(server_port, Security::kTLS, certs));
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string script = tls::WriteFile(dir.path(), "raw.py", kRawClient);
  // The password is wrapped in single quotes so its spaces stay one argument.
  auto r = RunShell("/usr/bin/python3 " + script + " " + std::to_string(server_port) + " '" + kPassword + "' " +
                    std::to_string(echo.port()));
  EXPECT_EQ(r.output, "ok\n");
}

}  // namespace
}  // namespace ze::testing
