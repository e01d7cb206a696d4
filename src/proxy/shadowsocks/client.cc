// The Shadowsocks client side: one server; over TCP the salt, the address
// and the first payload leave in one write; UDP goes datagram by datagram.
#include "common/session/session.h"
#include "core/instance.h"
#include "proxy/relay.h"
#include "proxy/shadowsocks/shadowsocks.h"

namespace ze::shadowsocks {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;

namespace {

// These are handed to proxy::DialServer as the attempt count and the retry step.
constexpr int kDialAttempts = 5;
constexpr std::chrono::milliseconds kDialRetryStep{100};
// How long the header waits for a first payload to travel with.
constexpr std::chrono::milliseconds kFirstPayloadWait{100};

struct OpenParams {
  protocol::ServerSpec server;
  std::shared_ptr<policy::Manager> policy_manager;
};

// Builds both relay ends for one outbound request. The dialed connection is closed on every
// failing return until closer.Release() hands it over to the ends.
asio::awaitable<Result<proxy::RelayEnds>> Open(Context ctx, OpenParams p, buf::Link link,
                                               std::shared_ptr<internet::Dialer> dialer) {
  auto taken = proxy::TakeOutbound(ctx, "shadowsocks", session::kSpliceNever);
  if (!taken) co_return Fail(std::move(taken.error()).AtError());
  const net::Destination target = (*taken)->target;
  const auto* account = p.server.user ? AccountOf(*p.server.user) : nullptr;
  if (account == nullptr) co_return Fail(errors::New("user account is not valid"));
  // A UDP target dials the server over UDP, and any other target over TCP.
  const bool udp = target.network == net::Network::UDP;
  net::Destination server = p.server.destination;
  server.network = udp ? net::Network::UDP : net::Network::TCP;

  auto dialing = proxy::DialServer(ctx, dialer, server, kDialAttempts, kDialRetryStep);
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return Fail(std::move(dialed.error()).AtWarning());
  ConnPtr conn = std::move(*dialed);
  proxy::ConnectionCloser closer{conn};
  errors::LogInfo(ctx, "tunneling request to ", target.String(), " via ", server.NetAddr());
  // Without a policy manager, as when the context held no core instance, the default session
  // timeouts apply.
  const policy::Session plcy =
      p.policy_manager ? p.policy_manager->ForLevel(p.server.user->level) : policy::SessionDefault();

  proxy::RelayEnds ends;
  ends.server = conn;
  ends.timeouts = plcy.Timeouts;
  // UDP needs no handshake: UDPWriter and UDPReader frame each datagram with the user and target,
  // and the link is relayed as given.
  if (udp) {
    ends.client = std::move(link);
    ends.server_writer = std::make_shared<UDPWriter>(buf::NewWriter(conn), p.server.user, target);
    ends.server_reader = std::make_shared<UDPReader>(buf::NewReader(conn), p.server.user);
    closer.Release();
    co_return ends;
  }

  // The request header goes into a buffered writer, so nothing is sent until a payload write or
  // Start.
  auto head = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
  auto request = WriteTCPRequest(*account, target, head);
  if (!request) co_return Fail(errors::New("failed to write request").Base(std::move(request.error())));
  std::shared_ptr<SessionWriter> writer = std::move(*request);

  // The same timeout reader becomes the client end below, so the read done here takes nothing away
  // from the relay.
  auto reader = std::dynamic_pointer_cast<buf::TimeoutReader>(link.reader);
  if (!reader) reader = std::make_shared<buf::TimeoutWrapperReader>(link.reader);
  // Data that arrives within kFirstPayloadWait joins the header. A timeout or EOF sends the header
  // alone through Start, and any other read error ends the request.
  buf::ReadResult first = co_await reader->ReadMultiBufferTimeout(kFirstPayloadWait);
  if (!first.mb.IsEmpty()) {
    // Salt, address and payload in one write.
    if (auto st = co_await writer->WriteMultiBuffer(std::move(first.mb)); !st) {
      co_return Fail(errors::New("failed to write A request payload").Base(std::move(st.error())));
    }
  } else if (first.err && !errors::Is(*first.err, errors::io_errc::timeout) && !errors::IsEOF(*first.err)) {
    co_return Fail(std::move(*first.err));
  } else if (auto st = co_await writer->Start(); !st) {
    co_return Fail(errors::New("failed to write request").Base(std::move(st.error())));
  }

  // This reader takes the server's salt and chunks only when the relay pulls from it.
  auto response = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  ends.client = {std::move(reader), std::move(link.writer)};
  ends.server_reader = NewTCPResponseReader(*account, std::move(response));
  ends.server_writer = std::move(writer);
  closer.Release();
  co_return ends;
}

}  // namespace

// A missing server, or a user without a Shadowsocks account, fails here. Without a core instance
// in the context, the client keeps no policy manager. Otherwise Init receives one through a weak
// pointer, so the pending feature callback does not keep the client alive.
Result<std::shared_ptr<Client>> Client::New(const Context& ctx, const pb::ClientConfig& config) {
  if (!config.has_server()) return Fail(errors::New("0 target server"));
  auto spec = protocol::NewServerSpecFromPB(config.server());
  if (!spec) return Fail(errors::New("failed to get server spec").Base(std::move(spec.error())));
  if (!spec->user || AccountOf(*spec->user) == nullptr) return Fail(errors::New("user account is not valid"));
  auto client = std::make_shared<Client>(std::move(*spec));
  if (!core::FromContext(ctx)) return client;
  std::weak_ptr<Client> weak = client;
  auto st = core::RequireFeatures(ctx, [weak](std::shared_ptr<policy::Manager> pm) {
    if (auto c = weak.lock()) c->Init(std::move(pm));
  });
  if (!st) return Fail(std::move(st.error()));
  return client;
}

// Not a coroutine: a relaying connection keeps the relay's frame only.
asio::awaitable<Status> Client::Process(Context ctx, buf::Link link, std::shared_ptr<internet::Dialer> dialer) {
  // OpenParams copies the server spec and the policy manager, so the open coroutine holds no
  // reference to this client.
  auto open = Open(ctx, OpenParams{server_, policy_manager_}, std::move(link), std::move(dialer));
  return proxy::Relay(std::move(ctx), std::move(open));
}

}  // namespace ze::shadowsocks
