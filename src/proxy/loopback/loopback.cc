#include "proxy/loopback/loopback.h"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "common/buf/io.h"
#include "common/registry.h"
#include "common/retry/retry.h"
#include "common/session/session.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"
#include "proxy/loopback/config.h"
#include "proxy/relay.h"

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

asio::awaitable<Result<buf::Link>> DispatchOnce(Context ctx, DispatchParams p) {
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

// The second pass's responses. When that pass fails it breaks its pipe off,
// and a broken pipe would read here as a quiet end: this pass would wait for
// the client instead of failing in turn.
class SecondPassReader final : public buf::Reader {
 public:
  explicit SecondPassReader(std::shared_ptr<buf::Reader> inner) : inner_(std::move(inner)) {}
  buf::Task<buf::ReadResult> ReadMultiBuffer() override {
    buf::ReadResult r = co_await inner_->ReadMultiBuffer();
    if (r.err && !errors::IsEOF(*r.err)) r.err = errors::New("the re-dispatched connection failed: ", r.err->String());
    co_return r;
  }
  void Interrupt() override { inner_->Interrupt(); }

 private:
  std::shared_ptr<buf::Reader> inner_;
};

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

asio::awaitable<Status> Loopback::Process(Context ctx, buf::Link link, std::shared_ptr<internet::Dialer>) {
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

  retry::Attempt<buf::Link> attempt = [&ctx, &params]() { return DispatchOnce(ctx, params); };
  auto dispatching = retry::Timed<buf::Link>(ctx, kDispatchAttempts, kDispatchRetryStep, std::move(attempt));
  auto dispatched = co_await std::move(dispatching);
  if (!dispatched) {
    co_return Fail(errors::New("failed to open connection to ", destination).Base(std::move(dispatched.error())));
  }
  buf::Link inner = std::move(*dispatched);

  // Nothing in the second pass tells this one that its client went quiet,
  // nor the client that the second pass is done: the idle limits of the
  // session's policy end both, as for a direct connection.
  std::uint32_t level = 0;
  if (auto in = session::InboundFromContext(ctx); in && in->user) level = in->user->level;
  policy::Session plcy = policy_manager ? policy_manager->ForLevel(level) : policy::SessionDefault();
  // Datagrams keep their boundaries and addresses as they are: pipes move
  // whole buffers, one per datagram.
  proxy::RelayEnds ends;
  ends.client = std::move(link);
  ends.server_reader = std::make_shared<SecondPassReader>(inner.reader);
  ends.server_writer = inner.writer;
  // Ends the second pass: its requests drain, its responses stop.
  ends.on_end = [inner] {
    (void)inner.writer->Close();
    inner.reader->Interrupt();
  };
  ends.timeouts = plcy.Timeouts;
  co_return co_await proxy::Relay(std::move(ctx), std::move(ends));
}

void Register() {
  conf::RegisterLoopback();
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
