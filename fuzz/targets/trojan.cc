// The Trojan request header (the server's look at the first read and the
// header after it), the UDP packets inside the stream, and the server's
// whole handshake on a connection.
#include "fuzz.h"
#include "inputs.h"
#include "common/serial/typed_message.h"
#include "proxy/trojan/trojan.h"

namespace {

using namespace ze;

constexpr const char* kPassword = "fuzz";

const trojan::Validator& Validator() {
  static trojan::Validator* v = [] {
    auto* out = new trojan::Validator();
    auto u = std::make_shared<protocol::MemoryUser>();
    u->account = std::make_shared<trojan::Account>(kPassword);
    u->email = "fuzz@example.com";
    (void)out->Add(u);
    return out;
  }();
  return *v;
}

// The known user's hash and its CRLF, so that inputs reach the command and
// the address.
std::vector<std::uint8_t> WithKey(std::span<const std::uint8_t> data) {
  const std::string key = trojan::HexSHA224(kPassword) + "\r\n";
  std::vector<std::uint8_t> out(key.begin(), key.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

ZE_FUZZ_TARGET(trojan_request) {
  (void)trojan::DecodeRequestBytes(data, Validator());
  const std::vector<std::uint8_t> keyed = WithKey(data);
  std::size_t consumed = 0;
  auto r = trojan::DecodeRequestBytes(keyed, Validator(), &consumed);
  if (r && consumed > keyed.size()) __builtin_trap();
}

ZE_FUZZ_TARGET(trojan_udp) {
  // Packets one after another from the bytes after the first, and the
  // same bytes as a stream cut where the first byte says.
  std::span<const std::uint8_t> rest = data.empty() ? data : data.subspan(1);
  for (int i = 0; i < 64 && !rest.empty(); ++i) {
    std::size_t used = 0;
    auto p = trojan::ReadPacketBytes(rest, &used);
    if (!p) break;
    if (used == 0 || used > rest.size()) __builtin_trap();
    rest = rest.subspan(used);
  }
  boost::asio::io_context io;
  auto conn = fuzz::ConnectionOf(io, data);
  auto reader = std::make_shared<trojan::PacketReader>(std::make_shared<buf::BufferedReader>(buf::NewReader(conn)));
  auto loop = [](std::shared_ptr<trojan::PacketReader> r) -> boost::asio::awaitable<void> {
    for (int i = 0; i < 64; ++i) {
      buf::ReadResult got = co_await r->ReadMultiBuffer();
      buf::ReleaseMulti(got.mb);
      if (got.err) co_return;
    }
  };
  fuzz::RunToEnd(io, loop(reader));
}

ZE_FUZZ_TARGET(trojan_server) {
  // The whole server side on a connection: the first read, the header, and
  // a UDP session when the input asks for one; a dispatcher that refuses
  // keeps everything in the process. The first byte's top bit puts the
  // known hash in front.
  static std::shared_ptr<trojan::Server> server = [] {
    trojan::pb::ServerConfig config;
    auto* u = config.add_users();
    u->set_email("fuzz@example.com");
    trojan::pb::Account a;
    a.set_password(kPassword);
    *u->mutable_account() = serial::ToTypedMessage(a);
    auto s = trojan::Server::New(Context(), config);
    return s ? *s : nullptr;
  }();
  if (!server) __builtin_trap();
  std::vector<std::uint8_t> input(data.begin(), data.end());
  if (!data.empty() && (data[0] & 0x80) != 0) {
    std::vector<std::uint8_t> keyed = WithKey(data.subspan(1));
    input.assign(1, data[0]);
    input.insert(input.end(), keyed.begin(), keyed.end());
  }
  boost::asio::io_context io;
  auto conn = fuzz::ConnectionOf(io, input);
  fuzz::RunToEnd(io, server->Process(fuzz::InboundContext(), net::Network::TCP, conn,
                                     std::make_shared<fuzz::RefusingDispatcher>()));
}

}  // namespace
