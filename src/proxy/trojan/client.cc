// The Trojan client side: one server, the header sent with the first
// payload (or alone when none comes soon), UDP as packets in the stream.
#include "common/session/session.h"
#include "core/instance.h"
#include "proxy/relay.h"
#include "proxy/trojan/trojan.h"

namespace ze::trojan {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;

namespace {

constexpr int kDialAttempts = 5;
constexpr std::chrono::milliseconds kDialRetryStep{100};
// How long the header waits for a first payload to travel with.
constexpr std::chrono::milliseconds kFirstPayloadWait{100};

struct OpenParams {
  protocol::ServerSpec server;
  std::shared_ptr<policy::Manager> policy_manager;
};

// The dial, the header and the first payload, in a frame that ends before
// relaying starts.
asio::awaitable<Result<proxy::RelayEnds>> Open(Context ctx, OpenParams p, buf::Link link,
                                               std::shared_ptr<internet::Dialer> dialer) {
  auto taken = proxy::TakeOutbound(ctx, "trojan", session::kSpliceNever);
  if (!taken) co_return Fail(std::move(taken.error()).AtError());
  const net::Destination target = (*taken)->target;
  const net::Destination server = p.server.destination;

  auto dialing = proxy::DialServer(ctx, dialer, server, kDialAttempts, kDialRetryStep);
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return Fail(std::move(dialed.error()));
  ConnPtr conn = std::move(*dialed);
  proxy::ConnectionCloser closer{conn};
  errors::LogInfo(ctx, "tunneling request to ", target.String(), " via ", server.NetAddr());

  const auto* account = p.server.user ? dynamic_cast<const Account*>(p.server.user->account.get()) : nullptr;
  if (account == nullptr) co_return Fail(errors::New("user account is not valid"));
  const policy::Session plcy = p.policy_manager ? p.policy_manager->ForLevel(p.server.user->level)
                                                : policy::SessionDefault();

  auto header = EncodeRequestHeader(account->key, target);
  if (!header) co_return Fail(std::move(header.error()));
  // The header and the first payload leave in one write.
  auto head = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
  std::span<const std::uint8_t> header_bytes(reinterpret_cast<const std::uint8_t*>(header->data()), header->size());
  if (auto st = co_await head->Write(header_bytes); !st) {
    co_return Fail(errors::New("failed to write request header").Base(std::move(st.error())));
  }
  const bool udp = target.network == net::Network::UDP;
  std::shared_ptr<buf::Writer> body = head;
  if (udp) body = std::make_shared<PacketWriter>(head, target);

  auto reader = std::dynamic_pointer_cast<buf::TimeoutReader>(link.reader);
  if (!reader) reader = std::make_shared<buf::TimeoutWrapperReader>(link.reader);
  buf::ReadResult first = co_await reader->ReadMultiBufferTimeout(kFirstPayloadWait);
  if (!first.mb.IsEmpty()) {
    if (auto st = co_await body->WriteMultiBuffer(std::move(first.mb)); !st) {
      co_return Fail(errors::New("failed to write A request payload").Base(std::move(st.error())));
    }
  } else if (first.err && !errors::Is(*first.err, errors::io_errc::timeout) && !errors::IsEOF(*first.err)) {
    co_return Fail(std::move(*first.err));
  }
  // An uplink that ended at once still gets its header: the relay meets
  // the end again and passes it on, and the response still comes back.
  // Sends the header with the first payload, or alone when none came.
  if (auto st = co_await head->SetBuffered(false); !st) {
    co_return Fail(errors::New("failed to flush payload").Base(std::move(st.error())));
  }

  std::shared_ptr<buf::Reader> response = buf::NewReader(conn);
  if (udp) response = std::make_shared<PacketReader>(std::make_shared<buf::BufferedReader>(response));

  proxy::RelayEnds ends;
  // The reader that waited for the first payload: a read it gave up on may
  // still deliver.
  ends.client = {std::move(reader), std::move(link.writer)};
  ends.server = conn;
  ends.server_reader = std::move(response);
  ends.server_writer = std::move(body);
  ends.timeouts = plcy.Timeouts;
  closer.Release();
  co_return ends;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(const Context& ctx, const pb::ClientConfig& config) {
  if (!config.has_server()) return Fail(errors::New("0 target server"));
  auto spec = protocol::NewServerSpecFromPB(config.server());
  if (!spec) return Fail(errors::New("failed to get server spec").Base(std::move(spec.error())));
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
  auto open = Open(ctx, OpenParams{server_, policy_manager_}, std::move(link), std::move(dialer));
  return proxy::Relay(std::move(ctx), std::move(open));
}

}  // namespace ze::trojan
