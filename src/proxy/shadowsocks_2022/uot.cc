// The server side of UDP over TCP, for any inbound whose request names a
// marker destination: the stream's datagrams leave from one UDP socket and
// the answers come back framed with their sources.
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/cnc/connection.h"
#include "common/net/system.h"
#include "common/task/spawn.h"
#include "common/task/tokens.h"
#include "proxy/shadowsocks_2022/uot.h"
#include "transport/pipe/pipe.h"

namespace ze::ss2022 {

namespace asio = boost::asio;
using boost::system::error_code;
using UdpSocket = asio::ip::udp::socket;

namespace {

using ze::kTuple;

// Copies each datagram the socket receives into a buffer tagged with its source and hands it to
// the framing writer, which adds the address or length. A receive error (as when Requests closes
// the socket) or a failed write stops the loop, and closing down then ends the stream the client
// reads.
asio::awaitable<void> Answers(std::shared_ptr<UdpSocket> sock, std::shared_ptr<buf::Writer> framed,
                              std::shared_ptr<pipe::Writer> down) {
  // One reused buffer of kMaxUoTPacket bytes, the most a frame's two-byte length can describe.
  std::vector<std::uint8_t> datagram(kMaxUoTPacket);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(datagram), from, kTuple);
    if (ec) break;
    buf::Buffer b = buf::Buffer::NewWithSize(static_cast<std::int32_t>(n));
    if (n > 0) std::memcpy(b.Extend(static_cast<std::int32_t>(n)).data(), datagram.data(), n);
    b.SetUDP(net::DestinationFromAddr(from));
    buf::MultiBuffer mb;
    mb.push_back(std::move(b));
    if (auto st = co_await framed->WriteMultiBuffer(std::move(mb)); !st) break;
  }
  (void)down->Close();
}

// Sends each datagram from the client's stream out of the shared socket. In version 2 the connect
// request is read first; it fixes the framing and the target that length-only frames go to.
// Answers starts only after that, so replies use the same framing the client chose.
asio::awaitable<void> Requests(Context ctx, std::shared_ptr<UdpSocket> sock, std::shared_ptr<pipe::Reader> up,
                               std::shared_ptr<pipe::Writer> down, std::uint32_t version) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_shared<buf::BufferedReader>(up);
  // Version 1 frames name an address each, so the target stays empty unless a connect request sets
  // it.
  std::uint32_t framing = 1;
  net::Destination target;
  if (version == 2) {
    auto request = co_await ReadUoTConnect(stream);
    if (!request) {
      errors::LogInfoInner(ctx, request.error(), "UDP over TCP ends");
      // Answers never started here, so both the socket and the answer stream must be closed on
      // this path.
      error_code ignored;
      sock->close(ignored);
      (void)down->Close();
      co_return;
    }
    framing = request->first;
    target = request->second;
  }
  task::Spawn(ex, Answers(sock, std::make_shared<UoTWriter>(down, std::vector<std::uint8_t>{}, framing, target), down),
              "udp over tcp answers");
  UoTReader reader(stream, framing, target);
  asio::ip::udp::resolver resolver(ex);
  for (;;) {
    buf::ReadResult r = co_await reader.ReadMultiBuffer();
    for (auto& b : r.mb) {
      // A buffer with no destination has nowhere to go and is skipped.
      if (b.is_none() || b.UDP() == nullptr) continue;
      const net::Destination dest = *b.UDP();
      asio::ip::udp::endpoint to;
      if (dest.address.IsIP()) {
        to = asio::ip::udp::endpoint(net::ToAsioAddress(dest.address), dest.port.Value());
      } else {
        // Domains resolve to IPv4 only, matching the socket opened for v4; a failed or empty
        // lookup drops that one datagram and the loop goes on.
        auto [rec, found] = co_await resolver.async_resolve(asio::ip::udp::v4(), dest.address.Domain(),
                                                            std::to_string(dest.port.Value()), kTuple);
        if (rec || found.empty()) {
          b.Release();
          continue;
        }
        to = found.begin()->endpoint();
      }
      auto bytes = b.Bytes();
      // A datagram that cannot leave is lost, as UDP would lose it.
      auto [sec, sent] = co_await sock->async_send_to(asio::buffer(bytes.data(), bytes.size()), to, kTuple);
      (void)sec;
      (void)sent;
      b.Release();
    }
    // Buffers that arrived with an error are sent before the error, including end of stream, ends
    // the loop.
    r.mb.clear();
    if (r.err) break;
  }
  // The end of the stream ends the answers too.
  error_code ignored;
  sock->close(ignored);
}

}  // namespace

// Reads a connect byte, then an address whose low type nibble sets how much follows: 1 takes 6
// bytes (4 address, 2 port), 4 takes 18, and 3 takes a length byte then that many plus 2; for
// example, type 3 with length 11 reads 13 more bytes. Any other type reads nothing more and is
// left to ParseAddress to refuse.
asio::awaitable<Result<std::pair<std::uint32_t, net::Destination>>> ReadUoTConnect(
    std::shared_ptr<buf::BufferedReader> stream) {
  auto connect = co_await stream->ReadByte();
  if (!connect) co_return Fail(errors::New("failed to read UDP-over-TCP request").Base(std::move(connect.error())));
  std::vector<std::uint8_t> raw;
  auto type = co_await stream->ReadByte();
  if (!type) co_return Fail(errors::New("failed to read UDP-over-TCP request").Base(std::move(type.error())));
  raw.push_back(*type);
  std::size_t rest = (*type & 0x0F) == 1 ? 6 : (*type & 0x0F) == 4 ? 18 : 0;
  if ((*type & 0x0F) == 3) {
    auto len = co_await stream->ReadByte();
    if (!len) co_return Fail(errors::New("failed to read UDP-over-TCP request").Base(std::move(len.error())));
    raw.push_back(*len);
    rest = *len + 2u;
  }
  const std::size_t at = raw.size();
  raw.resize(at + rest);
  const std::span<std::uint8_t> into(raw.data() + at, rest);
  if (auto st = co_await stream->ReadFull(into); !st) {
    co_return Fail(errors::New("failed to read UDP-over-TCP request").Base(std::move(st.error())));
  }
  auto a = shadowsocks::ParseAddress(raw);
  if (!a) co_return Fail(errors::New("failed to read UDP-over-TCP request").Base(std::move(a.error())));
  // Connect mode: length-framed datagrams to the target only; otherwise
  // every datagram names its own address.
  const std::uint32_t framing = *connect == 1 ? 2 : 1;
  co_return std::make_pair(framing, net::UDPDestination(a->address, a->port));
}

// Binds one IPv4 socket to a free port and joins two pipes to it: the caller writes requests into
// up, which Requests reads, and reads answers from down, which Answers fills.
asio::awaitable<Result<std::shared_ptr<net::Connection>>> NewUoTServerConnection(Context ctx, std::uint32_t version) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<UdpSocket>(ex);
  error_code ec;
  sock->open(asio::ip::udp::v4(), ec);
  if (!ec) sock->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return Fail(errors::New("unable to listen socket").Base(Error::FromCode(ec)));
  const pipe::Option opt = pipe::OptionsFromContext(ctx);
  auto [up_reader, up_writer] = pipe::New(opt);
  auto [down_reader, down_writer] = pipe::New(opt);
  // Runs without the caller's cancellation so it outlives this call; closing the connection is
  // what ends it.
  task::Spawn(ex, Requests(ctx.WithoutCancel(), sock, up_reader, down_writer, version), "udp over tcp");
  cnc::Options o;
  o.writer = up_writer;
  o.reader = down_reader;
  std::shared_ptr<pipe::Writer> up = up_writer;
  std::shared_ptr<pipe::Writer> down = down_writer;
  o.on_close = [up, down]() {
    // Ending the request stream ends the socket and with it the answers.
    (void)up->Close();
    return down->Close();
  };
  co_return std::shared_ptr<net::Connection>(cnc::Connection::New(ex, std::move(o)));
}

}  // namespace ze::ss2022
