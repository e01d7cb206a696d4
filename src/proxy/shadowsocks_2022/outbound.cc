// The 2022 client: TCP with the header and the first payload in one
// write, UDP as sessions of counted packets, or UDP carried in a TCP
// request (UDP over TCP).
#include "common/crypto/random.h"
#include "common/session/session.h"
#include "core/instance.h"
#include "proxy/relay.h"
#include "proxy/shadowsocks_2022/ss2022.h"
#include "proxy/shadowsocks_2022/uot.h"

namespace ze::ss2022 {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;

namespace {

// The TCP header waits up to this long for a first payload so both can go out in one write.
constexpr std::chrono::milliseconds kFirstPayloadWait{100};

// Any 64-bit value, zero included.
std::uint64_t RandomU64() {
  std::uint8_t b[8];
  crypto::RandomBytes(b);
  std::uint64_t v = 0;
  std::memcpy(&v, b, 8);
  return v;
}

// Each buffer becomes one packet of the client's session.
class PacketWriter final : public buf::Writer {
 public:
  // Each writer draws its own random session id, so each UDP outbound connection is one client
  // session.
  PacketWriter(Method m, std::vector<Key> keys, net::Destination target, std::shared_ptr<buf::Writer> w)
      : method_(m), keys_(std::move(keys)), target_(std::move(target)), writer_(std::move(w)), session_(RandomU64()) {}
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override {
    buf::MultiBuffer out;
    Status result;
    for (auto& b : mb) {
      if (b.is_none()) continue;
      UDPHeader h;
      h.session_id = session_;
      // Packet ids start at 0 and rise by one per buffer, across calls.
      h.packet_id = next_++;
      h.timestamp = SystemUnixTime();
      // A buffer carrying its own UDP destination is sent there; others go to the target.
      h.address = b.UDP() != nullptr ? *b.UDP() : target_;
      auto bytes = b.Bytes();
      h.payload.assign(bytes.begin(), bytes.end());
      b.Release();
      auto packet = EncodeClientPacket(method_, keys_, h);
      // On an encoding failure the loop stops, but packets already encoded are still written and
      // all input buffers are released.
      if (!packet) {
        result = Fail(std::move(packet.error()));
        break;
      }
      buf::Buffer p = buf::Buffer::NewWithSize(static_cast<std::int32_t>(packet->size()));
      std::memcpy(p.Extend(static_cast<std::int32_t>(packet->size())).data(), packet->data(), packet->size());
      out.push_back(std::move(p));
    }
    buf::ReleaseMulti(mb);
    if (!out.empty()) {
      Status st = co_await writer_->WriteMultiBuffer(std::move(out));
      // A write error is reported only if encoding did not already fail.
      if (result && !st) result = std::move(st);
    }
    co_return result;
  }
  Status Close() override { return writer_->Close(); }
  void Interrupt() override { writer_->Interrupt(); }
  std::uint64_t session() const { return session_; }

 private:
  Method method_;
  std::vector<Key> keys_;
  net::Destination target_;
  std::shared_ptr<buf::Writer> writer_;
  std::uint64_t session_;
  std::uint64_t next_ = 0;
};

// Server packets for our session; replays and strangers are skipped. A
// restarted server starts a new server session: the newest two are kept.
class PacketReader final : public buf::Reader {
 public:
  PacketReader(Method m, Key key, std::uint64_t session, std::shared_ptr<buf::Reader> r)
      : method_(m), key_(std::move(key)), session_(session), reader_(std::move(r)) {}
  buf::Task<buf::ReadResult> ReadMultiBuffer() override {
    for (;;) {
      // Loops until at least one packet survives or an error arrives, so a caller never gets an
      // empty success.
      buf::ReadResult r = co_await reader_->ReadMultiBuffer();
      buf::ReadResult out;
      for (auto& b : r.mb) {
        if (b.is_none()) continue;
        auto h = DecodeServerPacket(method_, key_, b.Bytes());
        b.Release();
        // Undecodable packets and packets for another client session are dropped without error.
        if (!h || h->client_session_id != session_) continue;
        ReplayWindow* w = WindowOf(h->session_id);
        if (!w->Check(h->packet_id)) continue;
        w->Add(h->packet_id);
        buf::Buffer p = buf::Buffer::NewWithSize(static_cast<std::int32_t>(h->payload.size()));
        if (!h->payload.empty()) {
          std::memcpy(p.Extend(static_cast<std::int32_t>(h->payload.size())).data(), h->payload.data(),
                      h->payload.size());
        }
        p.SetUDP(h->address);
        out.mb.push_back(std::move(p));
      }
      r.mb.clear();
      out.err = std::move(r.err);
      if (!out.mb.empty() || out.err) co_return out;
    }
  }
  void Interrupt() override { reader_->Interrupt(); }

 private:
  // Keeps windows for at most two server sessions; a third evicts the first inserted, e.g. with A
  // and B kept, C arriving leaves B and C, and a later packet from A gets a fresh window.
  ReplayWindow* WindowOf(std::uint64_t server_session) {
    for (auto& [id, w] : windows_) {
      if (id == server_session) return &w;
    }
    if (windows_.size() == 2) windows_.erase(windows_.begin());
    windows_.emplace_back(server_session, ReplayWindow{});
    return &windows_.back().second;
  }
  Method method_;
  Key key_;
  std::uint64_t session_;
  std::shared_ptr<buf::Reader> reader_;
  std::vector<std::pair<std::uint64_t, ReplayWindow>> windows_;
};

struct OpenParams {
  net::Destination server;
  Method method;
  std::vector<Key> keys;
  bool uot;
  std::uint32_t uot_version;
  std::shared_ptr<policy::Manager> policy_manager;
};

// Dials the server and builds the relay ends: plain UDP uses PacketWriter and PacketReader over a
// UDP connection; TCP and UDP over TCP use RequestWriter and ResponseReader over a TCP connection,
// with UoT framing on top.
asio::awaitable<Result<proxy::RelayEnds>> Open(Context ctx, OpenParams p, buf::Link link,
                                               std::shared_ptr<internet::Dialer> dialer) {
  auto taken = proxy::TakeOutbound(ctx, "shadowsocks-2022", session::kSpliceNever);
  if (!taken) co_return Fail(std::move(taken.error()).AtError());
  const net::Destination target = (*taken)->target;
  errors::LogInfo(ctx, "tunneling request to ", target.String(), " via ", p.server.NetAddr());
  const bool udp = target.network == net::Network::UDP;
  // A configured version of 0 means version 2.
  const std::uint32_t version = p.uot_version == 0 ? 2 : p.uot_version;
  // The version is checked only when UDP over TCP will be used.
  if (udp && p.uot && version != 1 && version != 2) {
    co_return Fail(errors::New("unknown protocol version: ", p.uot_version));
  }
  net::Destination server = p.server;
  // UDP is dialed as UDP only without UoT; every other case dials TCP.
  server.network = udp && !p.uot ? net::Network::UDP : net::Network::TCP;
  auto dialing = dialer->Dial(ctx, server);
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return Fail(errors::New("failed to connect to server").Base(std::move(dialed.error())));
  ConnPtr conn = std::move(*dialed);
  // The closer closes the connection on any early return; Release hands it over to the relay ends.
  proxy::ConnectionCloser closer{conn};
  const policy::Session plcy = p.policy_manager ? p.policy_manager->ForLevel(0) : policy::SessionDefault();

  proxy::RelayEnds ends;
  ends.server = conn;
  ends.timeouts = plcy.Timeouts;
  if (udp && !p.uot) {
    auto writer = std::make_shared<PacketWriter>(p.method, p.keys, target, buf::NewWriter(conn));
    // Answers are opened with the last key.
    ends.server_reader = std::make_shared<PacketReader>(p.method, p.keys.back(), writer->session(), buf::NewReader(conn));
    ends.server_writer = std::move(writer);
    ends.client = std::move(link);
    closer.Release();
    co_return ends;
  }

  // For UDP over TCP the request names a pseudo-domain picked by version, with port 0; version 2
  // also prepends a connect request, byte 1 then the target address.
  net::Destination request_to = target;
  std::vector<std::uint8_t> uot_prefix;
  if (udp) {
    request_to = net::TCPDestination(
        net::Address::Domain(version == 2 ? "sp.v2.udp-over-tcp.arpa" : "sp.udp-over-tcp.arpa"), net::Port(0));
    if (version == 2) {
      uot_prefix.push_back(1);  // connect: every datagram goes to the target
      if (auto st = shadowsocks::WriteAddress(uot_prefix, target); !st) co_return Fail(std::move(st.error()));
    }
  }
  auto request = std::make_shared<RequestWriter>(p.method, p.keys, request_to, DrawClientRandom(p.method),
                                                 buf::NewWriter(conn));
  std::shared_ptr<buf::Writer> writer = request;
  // UoTWriter frames datagrams before RequestWriter seals them.
  if (udp) writer = std::make_shared<UoTWriter>(request, std::move(uot_prefix), version, target);

  // Reuses the link's reader if it supports timeouts, else wraps it; that same reader becomes the
  // client end, so nothing read here is lost.
  auto reader = std::dynamic_pointer_cast<buf::TimeoutReader>(link.reader);
  if (!reader) reader = std::make_shared<buf::TimeoutWrapperReader>(link.reader);
  buf::ReadResult first = co_await reader->ReadMultiBufferTimeout(kFirstPayloadWait);
  // Data arrived within the wait, so it goes through writer and the header leaves with it.
  if (!first.mb.IsEmpty()) {
    if (auto st = co_await writer->WriteMultiBuffer(std::move(first.mb)); !st) {
      co_return Fail(errors::New("write payload").Base(std::move(st.error())));
    }
  } else if (first.err && !errors::Is(*first.err, errors::io_errc::timeout) && !errors::IsEOF(*first.err)) {
    co_return Fail(errors::New("read payload").Base(std::move(*first.err)));
  } else {
    // No data yet: the header goes alone, padded. For UDP over TCP the
    // connect request still leads the first datagram.
    if (auto st = co_await request->Start(); !st) {
      co_return Fail(errors::New("client handshake").Base(std::move(st.error())));
    }
  }

  // The response reader is bound to the salt of this request.
  auto response = std::make_shared<ResponseReader>(p.method, p.keys.back(), request->salt(),
                                                   std::make_shared<buf::BufferedReader>(buf::NewReader(conn)));
  std::shared_ptr<buf::Reader> server_reader = response;
  // For UDP over TCP, UoTReader unframes datagrams from the decrypted stream.
  if (udp) server_reader = std::make_shared<UoTReader>(std::make_shared<buf::BufferedReader>(response), version, target);
  ends.client = {std::move(reader), std::move(link.writer)};
  ends.server_reader = std::move(server_reader);
  ends.server_writer = std::move(writer);
  closer.Release();
  co_return ends;
}

}  // namespace

Outbound::Outbound(net::Destination server, Method m, std::vector<Key> keys, bool uot, std::uint32_t uot_version)
    : server_(std::move(server)), method_(m), keys_(std::move(keys)), uot_(uot), uot_version_(uot_version) {}

// An empty key is rejected before the method is looked up; several keys are allowed only with an
// AES method.
Result<std::shared_ptr<Outbound>> Outbound::New(const Context& ctx, const pb::ClientConfig& config) {
  if (config.key().empty()) return Fail(errors::New("missing psk"));
  auto m = MethodOf(config.method());
  if (!m) return Fail(errors::New("unknown method ", config.method()));
  auto keys = ParseKeys(config.key(), *m);
  if (!keys) return Fail(errors::New("create method").Base(std::move(keys.error())));
  if (keys->size() > 1 && !IsAES(*m)) {
    return Fail(errors::New("create method").Base(errors::New("identity headers need an AES method")));
  }
  auto address = net::AsAddress(&config.address());
  if (!address) return Fail(std::move(address.error()));
  auto out = std::make_shared<Outbound>(net::TCPDestination(*address, net::Port(static_cast<std::uint16_t>(config.port()))),
                                        *m, std::move(*keys), config.udp_over_tcp(), config.udp_over_tcp_version());
  // Without a core instance no policy manager is attached and default sessions apply.
  if (!core::FromContext(ctx)) return out;
  std::weak_ptr<Outbound> weak = out;
  auto st = core::RequireFeatures(ctx, [weak](std::shared_ptr<policy::Manager> pm) {
    if (auto o = weak.lock()) o->Init(std::move(pm));
  });
  if (!st) return Fail(std::move(st.error()));
  return out;
}

// Not a coroutine: a relaying connection keeps the relay's frame only.
asio::awaitable<Status> Outbound::Process(Context ctx, buf::Link link, std::shared_ptr<internet::Dialer> dialer) {
  // Open's awaitable is not started here; it is passed unstarted to proxy::Relay.
  auto open = Open(ctx, OpenParams{server_, method_, keys_, uot_, uot_version_, policy_manager_}, std::move(link),
                   std::move(dialer));
  return proxy::Relay(std::move(ctx), std::move(open));
}

}  // namespace ze::ss2022
