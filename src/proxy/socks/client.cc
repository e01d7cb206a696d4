/*
 * Dials the configured SOCKS server with retries, runs the SOCKS5 client handshake under the
 * policy's handshake deadline, and returns the two ends that proxy::Relay then copies between.
 * Open keeps every opened connection in a local Closer, so any early return closes them. Only
 * after the relay ends are filled are the Closer's pointers cleared, handing the connections to
 * those ends. For UDP, a second connection goes to the relay address the server returned, and
 * closing the TCP side also closes that UDP connection. Process builds the Open awaitable and
 * gives it to Relay without awaiting it itself.
 */
#include "proxy/socks/socks.h"

#include <boost/asio/this_coro.hpp>

#include "common/retry/retry.h"
#include "common/session/session.h"
#include "core/instance.h"
#include "proxy/relay.h"

namespace ze::socks {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;

namespace {

constexpr int kDialAttempts = 5;
constexpr std::chrono::milliseconds kDialRetryStep{100};

bool IsUnspecified(const net::Address& a) { return a == net::AnyIP() || a == net::AnyIPv6(); }

// The dial and the handshake, in a frame that ends before relaying starts.
asio::awaitable<Result<proxy::RelayEnds>> Open(Context ctx, protocol::ServerSpec server_spec,
                                               std::shared_ptr<policy::Manager> policy_manager, buf::Link link,
                                               std::shared_ptr<internet::Dialer> dialer) {
  // The outbound is taken with kSpliceAfterFraming and is only switched to kSpliceNow once the
  // handshake has succeeded.
  auto taken = proxy::TakeOutbound(ctx, "socks", session::kSpliceAfterFraming);
  if (!taken) co_return Fail(std::move(taken.error()));
  std::shared_ptr<session::Outbound> ob = std::move(*taken);
  // With no user in the spec the level is 0, and with no policy manager the default session policy
  // applies.
  const std::uint32_t level = server_spec.user ? server_spec.user->level : 0;
  const policy::Session plcy = policy_manager ? policy_manager->ForLevel(level) : policy::SessionDefault();
  const net::Destination destination = ob->target;
  const net::Destination server = server_spec.destination;
  // The lambda captures locals by reference, which holds only because the timed retry is awaited
  // in this same frame.
  retry::Attempt<ConnPtr> attempt = [&ctx, &dialer, &server]() { return dialer->Dial(ctx, server); };
  auto dialing = retry::Timed<ConnPtr>(ctx, kDialAttempts, kDialRetryStep, std::move(attempt));
  auto dialed = co_await std::move(dialing);
  // Reached only after every attempt has failed; the last dial error is kept as the base.
  if (!dialed) co_return Fail(errors::New("failed to find an available destination").Base(std::move(dialed.error())));
  ConnPtr conn = std::move(*dialed);
  // Until the relay owns them, a failure closes what was opened.
  struct Closer {
    ConnPtr conn;
    ConnPtr udp_conn;
    // The UDP connection is closed before the TCP one.
    ~Closer() {
      if (udp_conn) (void)udp_conn->Close();
      if (conn) (void)conn->Close();
    }
  } closer{conn, nullptr};

  protocol::RequestHeader request;
  request.version = kSocks5Version;
  request.command =
      destination.network == net::Network::UDP ? protocol::RequestCommand::UDP : protocol::RequestCommand::TCP;
  request.address = destination.address;
  request.port = destination.port;
  request.user = server_spec.user;

  // The deadline bounds the whole handshake. It is lifted at 66 so that only the relay's own
  // timeouts, passed in ends.timeouts, apply afterwards.
  conn->SetDeadline(net::Connection::Clock::now() + plcy.Timeouts.Handshake);
  // The reader is shared so that the TCP relay can keep using it after the handshake.
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  auto handshake = co_await ClientHandshake(request, reader, conn);
  if (!handshake) {
    co_return Fail(
        errors::New("failed to establish connection to server").Base(std::move(handshake.error())).AtWarning());
  }
  // The result is empty for CONNECT and holds the bound relay address for UDP ASSOCIATE.
  std::optional<protocol::RequestHeader> relay = std::move(*handshake);
  if (relay && IsUnspecified(relay->address)) relay->address = server.address;
  conn->SetDeadline(net::Connection::Clock::time_point::max());

  proxy::RelayEnds ends;
  ends.client = std::move(link);
  ends.server = conn;
  ends.timeouts = plcy.Timeouts;
  if (request.command == protocol::RequestCommand::UDP) {
    if (!relay) co_return Fail(errors::New("failed to create UDP connection").Base(errors::New("no relay address")));
    auto udp = co_await dialer->Dial(ctx, net::UDPDestination(relay->address, relay->port));
    if (!udp) co_return Fail(errors::New("failed to create UDP connection").Base(std::move(udp.error())));
    ConnPtr udp_conn = std::move(*udp);
    // The UDP connection is registered with the Closer so that it is closed if anything below
    // fails.
    closer.udp_conn = udp_conn;
    // The writer prefixes each datagram with a SOCKS UDP header, using the request's target unless
    // a buffer names its own destination.
    ends.server_writer = std::make_shared<UDPWriter>(udp_conn, request);
    ends.server_reader = std::make_shared<UDPReader>(udp_conn);
    // The association lasts as long as the TCP connection: both end together.
    ends.on_end = [udp_conn] { (void)udp_conn->Close(); };
  } else {
    ends.server_writer = buf::NewWriter(conn);
    // The handshake's reader: bytes the server sent right after its reply
    // are already in it.
    ends.server_reader = std::move(reader);
  }
  ob->can_splice_copy = session::kSpliceNow;
  // After clearing, the Closer closes nothing; the connections live on through the shared pointers
  // held in ends.
  closer.conn = nullptr;
  closer.udp_conn = nullptr;
  co_return ends;
}

}  // namespace

// Not a coroutine: a relaying connection keeps the relay's frame only.
asio::awaitable<Status> Client::Process(Context ctx, buf::Link link, std::shared_ptr<internet::Dialer> dialer) {
  // Open's frame runs inside Relay, and the link and dialer are moved into it.
  auto open = Open(ctx, server_, policy_manager_, std::move(link), std::move(dialer));
  return proxy::Relay(std::move(ctx), std::move(open));
}

}  // namespace ze::socks
