#include "proxy/loopback/loopback.h"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "common/buf/io.h"
#include "common/context/scope.h"
#include "common/registry.h"
#include "common/retry/retry.h"
#include "common/session/session.h"
#include "common/signal/activity_timer.h"
#include "common/task/task.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"

namespace ze::loopback {

namespace asio = boost::asio;

namespace {

constexpr ContextKey<int> kHopsKey("loopback hops");

constexpr int kDispatchAttempts = 2;
constexpr std::chrono::milliseconds kDispatchRetryStep{100};

struct DispatchParams {
  std::shared_ptr<routing::Dispatcher> dispatcher;
  net::Destination destination;
  std::string inbound_tag;
  int hops = 0;
};

asio::awaitable<Result<transport::Link>> DispatchOnce(Context ctx, DispatchParams p) {
  // The second pass neither resolves the target's domain for routing nor
  // sniffs: the first pass did what was asked.
  auto content = std::make_shared<session::Content>();
  content->skip_dns_resolve = true;
  ctx = session::ContextWithContent(ctx, std::move(content));
  // The record the connection already carries is renamed, so every holder
  // of it sees the new tag.
  auto inbound = session::InboundFromContext(ctx);
  if (!inbound) inbound = std::make_shared<session::Inbound>();
  inbound->tag = p.inbound_tag;
  ctx = session::ContextWithInbound(ctx, std::move(inbound));
  ctx = ctx.With(kHopsKey, p.hops + 1);
  co_return co_await p.dispatcher->Dispatch(std::move(ctx), std::move(p.destination));
}

bool IsEnd(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->inner()) {
    if (errors::IsEOF(*p)) return true;
  }
  return false;
}

asio::awaitable<Status> RequestTask(std::shared_ptr<buf::Reader> from, std::shared_ptr<buf::Writer> to,
                                    std::shared_ptr<signal::ActivityTimer> timer, std::chrono::nanoseconds next) {
  std::vector<buf::CopyOption> options{buf::UpdateActivity(*timer)};
  auto copied = co_await buf::Copy(*from, *to, std::move(options));
  if (!copied && !IsEnd(copied.error().error)) {
    co_return Fail(errors::New("failed to process request").Base(std::move(copied.error().error)));
  }
  // The end of the client's side reaches the second pass as the end of its
  // request stream.
  (void)to->Close();
  timer->SetTimeout(next);
  co_return Status{};
}

asio::awaitable<Status> ResponseTask(std::shared_ptr<buf::Reader> from, std::shared_ptr<buf::Writer> to,
                                     std::shared_ptr<signal::ActivityTimer> timer, std::chrono::nanoseconds next) {
  std::vector<buf::CopyOption> options{buf::UpdateActivity(*timer)};
  auto copied = co_await buf::Copy(*from, *to, std::move(options));
  if (!copied && !IsEnd(copied.error().error)) {
    if (!copied.error().write) {
      // The second pass broke its pipe off because it failed. Its closed
      // pipe would read as a quiet end here, and this pass would wait for
      // the client instead of failing in turn.
      co_return Fail(errors::New("failed to process response")
                         .Base(errors::New("the re-dispatched connection failed: ", copied.error().error.String())));
    }
    co_return Fail(errors::New("failed to process response").Base(std::move(copied.error().error)));
  }
  timer->SetTimeout(next);
  co_return to->Close();
}

}  // namespace

int HopsFromContext(const Context& ctx) {
  const int* hops = ctx.Get(kHopsKey);
  return hops != nullptr ? *hops : 0;
}

void Loopback::SetFeatures(std::shared_ptr<routing::Dispatcher> dispatcher,
                           std::shared_ptr<policy::Manager> policy_manager) {
  std::lock_guard lock(mu_);
  dispatcher_ = std::move(dispatcher);
  policy_manager_ = std::move(policy_manager);
}

asio::awaitable<Status> Loopback::Process(Context ctx, transport::Link link, std::shared_ptr<internet::Dialer>) {
  auto outbounds = session::OutboundsFromContext(ctx);
  std::shared_ptr<session::Outbound> ob = outbounds.empty() ? nullptr : outbounds.back();
  if (!ob || ob->target.network == net::Network::Unknown) co_return Fail(errors::New("target not specified."));
  const net::Destination destination = ob->target;
  ob->name = "loopback";
  errors::LogInfo(ctx, "opening connection to ", destination);

  const int hops = HopsFromContext(ctx);
  if (hops >= kMaxHops) {
    co_return Fail(errors::New("connection to ", destination, " came back to a loopback outbound ", hops,
                               " times: the routing rules loop")
                       .AtWarning());
  }

  DispatchParams params;
  std::shared_ptr<policy::Manager> policy_manager;
  {
    std::lock_guard lock(mu_);
    params.dispatcher = dispatcher_.lock();
    policy_manager = policy_manager_;
  }
  if (!params.dispatcher) co_return Fail(errors::New("dispatcher is not available"));
  params.destination = destination;
  params.inbound_tag = config_.inbound_tag();
  params.hops = hops;

  retry::Attempt<transport::Link> attempt = [&ctx, &params]() { return DispatchOnce(ctx, params); };
  auto dispatching = retry::Timed<transport::Link>(ctx, kDispatchAttempts, kDispatchRetryStep, std::move(attempt));
  auto dispatched = co_await std::move(dispatching);
  if (!dispatched) {
    co_return Fail(errors::New("failed to open connection to ", destination).Base(std::move(dispatched.error())));
  }
  transport::Link inner = std::move(*dispatched);

  // Nothing in the second pass tells this one that its client went quiet,
  // nor the client that the second pass is done: the idle limits of the
  // session's policy end both, as for a direct connection.
  std::uint32_t level = 0;
  if (auto in = session::InboundFromContext(ctx); in && in->user) level = in->user->level;
  policy::Session plcy = policy_manager ? policy_manager->ForLevel(level) : policy::SessionDefault();
  auto [copy_ctx, scope] = ctx.WithCancel();
  scope->OnClose([inner] {
    inner.writer->Interrupt();
    inner.reader->Interrupt();
  });
  auto ex = co_await asio::this_coro::executor;
  auto timer = signal::ActivityTimer::CancelAfterInactivity(
      ex, [scope = scope] { scope->Cancel(); }, plcy.Timeouts.ConnectionIdle);

  // Datagrams keep their boundaries and addresses as they are: pipes move
  // whole buffers, one per datagram.
  std::vector<task::Task> tasks;
  tasks.push_back(RequestTask(link.reader, inner.writer, timer, plcy.Timeouts.DownlinkOnly));
  tasks.push_back(ResponseTask(inner.reader, link.writer, timer, plcy.Timeouts.UplinkOnly));
  auto running = task::Run(copy_ctx, std::move(tasks));
  Status st = co_await std::move(running);
  // Ends the second pass: its requests drain, its responses stop.
  (void)inner.writer->Close();
  inner.reader->Interrupt();
  timer->SetTimeout(std::chrono::nanoseconds(0));
  if (!st) co_return Fail(errors::New("connection ends").Base(std::move(st.error())));
  co_return Status{};
}

void Register() {
  MustRegisterConfig<pb::Config>([](const Context& ctx, const pb::Config& config) -> Result<ObjectPtr> {
    auto l = std::make_shared<Loopback>(config);
    std::weak_ptr<Loopback> weak = l;
    auto st = core::RequireFeatures(
        ctx, [weak](std::shared_ptr<routing::Dispatcher> d, std::shared_ptr<policy::Manager> pm) {
          if (auto self = weak.lock()) self->SetFeatures(std::move(d), std::move(pm));
        });
    if (!st) return Fail(std::move(st.error()));
    return ObjectPtr(l);
  });
}

}  // namespace ze::loopback
