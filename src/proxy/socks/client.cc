#include "proxy/socks/socks.h"

#include <boost/asio/this_coro.hpp>

#include "common/context/scope.h"
#include "common/retry/retry.h"
#include "common/session/session.h"
#include "common/signal/activity_timer.h"
#include "common/task/task.h"
#include "core/instance.h"

namespace ze::socks {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;

namespace {

constexpr int kDialAttempts = 5;
constexpr std::chrono::milliseconds kDialRetryStep{100};

bool IsUnspecified(const net::Address& a) { return a == net::AnyIP() || a == net::AnyIPv6(); }

asio::awaitable<Status> RequestTask(std::shared_ptr<buf::Reader> reader, std::shared_ptr<buf::Writer> writer,
                                    std::shared_ptr<signal::ActivityTimer> timer, std::chrono::nanoseconds next) {
  std::vector<buf::CopyOption> options{buf::UpdateActivity(*timer)};
  auto copied = co_await buf::Copy(*reader, *writer, std::move(options));
  timer->SetTimeout(next);
  if (!copied) co_return Fail(std::move(copied.error().error));
  co_return Status{};
}

asio::awaitable<Status> ResponseTask(std::shared_ptr<session::Outbound> ob, std::shared_ptr<buf::Reader> reader,
                                     std::shared_ptr<buf::Writer> writer, std::shared_ptr<signal::ActivityTimer> timer,
                                     std::chrono::nanoseconds next) {
  ob->can_splice_copy = session::kSpliceNow;
  std::vector<buf::CopyOption> options{buf::UpdateActivity(*timer)};
  auto copied = co_await buf::Copy(*reader, *writer, std::move(options));
  timer->SetTimeout(next);
  if (!copied) co_return Fail(std::move(copied.error().error));
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> Client::Process(Context ctx, transport::Link link, std::shared_ptr<internet::Dialer> dialer) {
  auto taken = proxy::TakeOutbound(ctx, "socks", session::kSpliceAfterFraming);
  if (!taken) co_return Fail(std::move(taken.error()));
  std::shared_ptr<session::Outbound> ob = std::move(*taken);
  const net::Destination destination = ob->target;
  const net::Destination server = server_.destination;

  retry::Attempt<ConnPtr> attempt = [&ctx, &dialer, &server]() { return dialer->Dial(ctx, server); };
  auto dialing = retry::Timed<ConnPtr>(ctx, kDialAttempts, kDialRetryStep, std::move(attempt));
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return Fail(errors::New("failed to find an available destination").Base(std::move(dialed.error())));
  ConnPtr conn = std::move(*dialed);
  ConnPtr udp_conn;
  struct Closer {
    Context ctx;
    ConnPtr& conn;
    ConnPtr& udp_conn;
    ~Closer() {
      if (udp_conn) (void)udp_conn->Close();
      if (auto st = conn->Close(); !st) errors::LogInfoInner(ctx, st.error(), "failed to closed connection");
    }
  } closer{ctx, conn, udp_conn};

  const std::uint32_t level = server_.user ? server_.user->level : 0;
  policy::Session plcy = policy_manager_ ? policy_manager_->ForLevel(level) : policy::SessionDefault();

  protocol::RequestHeader request;
  request.version = kSocks5Version;
  request.command =
      destination.network == net::Network::UDP ? protocol::RequestCommand::UDP : protocol::RequestCommand::TCP;
  request.address = destination.address;
  request.port = destination.port;
  request.user = server_.user;

  conn->SetDeadline(net::Connection::Clock::now() + plcy.Timeouts.Handshake);
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  auto handshake = co_await ClientHandshake(request, reader, conn);
  if (!handshake) {
    co_return Fail(
        errors::New("failed to establish connection to server").Base(std::move(handshake.error())).AtWarning());
  }
  std::optional<protocol::RequestHeader> relay = std::move(*handshake);
  if (relay && IsUnspecified(relay->address)) relay->address = server.address;
  conn->SetDeadline(net::Connection::Clock::time_point::max());

  std::shared_ptr<buf::Writer> request_writer;
  std::shared_ptr<buf::Reader> response_reader;
  if (request.command == protocol::RequestCommand::UDP) {
    if (!relay) co_return Fail(errors::New("failed to create UDP connection").Base(errors::New("no relay address")));
    auto udp = co_await dialer->Dial(ctx, net::UDPDestination(relay->address, relay->port));
    if (!udp) co_return Fail(errors::New("failed to create UDP connection").Base(std::move(udp.error())));
    udp_conn = std::move(*udp);
    request_writer = std::make_shared<UDPWriter>(udp_conn, request);
    response_reader = std::make_shared<UDPReader>(udp_conn);
  } else {
    request_writer = buf::NewWriter(conn);
    // The handshake's reader: bytes the server sent right after its reply
    // are already in it.
    response_reader = reader;
  }

  // Transports that carry many requests on one connection end it only by
  // idle time: the copies then must not stop with the session.
  Context base = ctx;
  if (session::TimeoutOnlyFromContext(ctx)) base = ctx.WithoutCancel();
  auto [copy_ctx, scope] = base.WithCancel();
  std::shared_ptr<buf::Reader> link_reader = link.reader;
  scope->OnClose([conn, udp_conn, link_reader] {
    (void)conn->Close();
    if (udp_conn) (void)udp_conn->Close();
    link_reader->Interrupt();
  });
  auto ex = co_await asio::this_coro::executor;
  auto timer = signal::ActivityTimer::CancelAfterInactivity(
      ex, [scope = scope] { scope->Cancel(); }, plcy.Timeouts.ConnectionIdle);

  std::vector<task::Task> tasks;
  tasks.push_back(RequestTask(link.reader, request_writer, timer, plcy.Timeouts.DownlinkOnly));
  tasks.push_back(task::OnSuccess(ResponseTask(ob, response_reader, link.writer, timer, plcy.Timeouts.UplinkOnly),
                                  task::Close(link.writer)));
  auto running = task::Run(copy_ctx, std::move(tasks));
  Status st = co_await std::move(running);
  timer->SetTimeout(std::chrono::nanoseconds(0));
  if (!st) co_return Fail(errors::New("connection ends").Base(std::move(st.error())));
  co_return Status{};
}

}  // namespace ze::socks
