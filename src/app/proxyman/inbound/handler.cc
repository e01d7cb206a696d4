/*
 * Builds an inbound handler from a receiver config and a proxy config. It creates the inbound
 * proxy in a context that carries the tag and sniffing request, puts a mux server in front of the
 * instance's dispatcher, and makes workers per listening port and served network, or a unix-socket
 * worker when no ports are given. The dispatcher is reached through a LateDispatcher that is
 * filled in once the instance provides one, so handlers can be built before it exists. Start
 * starts the workers in order and closes the ones already started if one fails; Close closes every
 * worker and the mux server and combines the failures.
 */
#include "app/proxyman/inbound/handler.h"

#include <re2/re2.h>

#include <mutex>

#include "app/proxyman/mux/server.h"
#include "common/registry.h"
#include "core/instance.h"
#include "features/policy/policy.h"
#include "features/routing/dispatcher.h"
#include "features/stats/stats.h"
#include "proxy/proxy.h"

namespace ze::app::inbound {

namespace pm = ::zirn::app::proxyman;

namespace {

// The instance's dispatcher, which may join the instance after the handler
// is built; until then requests fail rather than wait.
class LateDispatcher final : public routing::Dispatcher {
 public:
  void Set(std::shared_ptr<routing::Dispatcher> d) {
    std::lock_guard lock(mu_);
    real_ = std::move(d);
  }
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  boost::asio::awaitable<Result<buf::Link>> Dispatch(Context ctx, net::Destination dest) override {
    // The pointer is copied under the lock and the call is awaited without holding it.
    auto real = Get();
    if (!real) co_return Fail(errors::New("dispatcher is not available"));
    co_return co_await real->Dispatch(std::move(ctx), std::move(dest));
  }
  boost::asio::awaitable<Status> DispatchLink(Context ctx, net::Destination dest, buf::Link link) override {
    auto real = Get();
    if (!real) co_return Fail(errors::New("dispatcher is not available"));
    co_return co_await real->DispatchLink(std::move(ctx), std::move(dest), std::move(link));
  }

 private:
  std::shared_ptr<routing::Dispatcher> Get() {
    std::lock_guard lock(mu_);
    return real_;
  }
  std::mutex mu_;
  std::shared_ptr<routing::Dispatcher> real_;
};

struct Counters {
  std::shared_ptr<stats::Counter> uplink;
  std::shared_ptr<stats::Counter> downlink;
};

// Counters exist only for a tagged inbound when both the policy and stats features are present and
// the system switch is on. For example, tag "in" with only uplink on gets
// "inbound>>>in>>>traffic>>>uplink" and a null downlink.
Counters GetStatCounter(const core::Instance& instance, const std::string& tag) {
  Counters c;
  if (tag.empty()) return c;
  auto policy = instance.GetFeature<policy::Manager>();
  auto stats = instance.GetFeature<stats::Manager>();
  if (!policy || !stats) return c;
  auto sys = policy->ForSystem();
  if (sys.Stats.InboundUplink) c.uplink = stats::GetOrRegisterCounter(*stats, "inbound>>>" + tag + ">>>traffic>>>uplink");
  if (sys.Stats.InboundDownlink) {
    c.downlink = stats::GetOrRegisterCounter(*stats, "inbound>>>" + tag + ">>>traffic>>>downlink");
  }
  return c;
}

session::SniffingRequest SniffingFrom(const pm::SniffingConfig& s) {
  session::SniffingRequest r;
  r.enabled = s.enabled();
  r.override_destination_for_protocol.assign(s.destination_override().begin(), s.destination_override().end());
  r.exclude_for_domain.assign(s.domains_excluded().begin(), s.domains_excluded().end());
  // One entry per excluded domain, in the same order as exclude_for_domain: a compiled pattern for
  // a valid "regexp:" entry (the 7-character prefix stripped), otherwise nullptr. For example,
  // ["a.com", "regexp:x$"] gives [nullptr, pattern "x$"]; an invalid pattern is quietly left null.
  auto regexps = std::make_shared<std::vector<std::shared_ptr<const re2::RE2>>>();
  for (const auto& d : r.exclude_for_domain) {
    std::shared_ptr<const re2::RE2> re;
    if (d.starts_with("regexp:")) {
      auto compiled = std::make_shared<re2::RE2>(d.substr(7), re2::RE2::Quiet);
      if (compiled->ok()) re = std::move(compiled);
    }
    regexps->push_back(std::move(re));
  }
  r.exclude_regexps = std::move(regexps);
  r.metadata_only = s.metadata_only();
  r.route_only = s.route_only();
  return r;
}

bool Serves(const std::vector<net::Network>& list, net::Network n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

}  // namespace

Result<std::shared_ptr<AlwaysOnInboundHandler>> AlwaysOnInboundHandler::New(const Context& ctx_in, std::string tag,
                                                                           const pm::ReceiverConfig& receiver,
                                                                           const google::protobuf::Message& proxy_config) {
  auto instance = core::MustFromContext(ctx_in);
  auto h = std::make_shared<AlwaysOnInboundHandler>();
  h->tag_ = std::move(tag);
  h->receiver_ = receiver;
  // The handler keeps its own message of the same type, so ProxySettings can still serialize the
  // config after the caller's message is gone.
  h->proxy_config_.reset(proxy_config.New());
  h->proxy_config_->CopyFrom(proxy_config);

  // Some protocols read the tag and the sniffing request while they are
  // created.
  Context ctx = ctx_in;
  {
    auto in = std::make_shared<session::Inbound>();
    in->tag = h->tag_;
    ctx = session::ContextWithInbound(ctx, std::move(in));
  }
  std::optional<session::SniffingRequest> sniffing;
  if (receiver.has_sniffing_settings()) {
    sniffing = SniffingFrom(receiver.sniffing_settings());
    auto content = std::make_shared<session::Content>();
    content->sniffing_request = *sniffing;
    ctx = session::ContextWithContent(ctx, std::move(content));
  }

  auto obj = CreateObject(ctx, proxy_config);
  if (!obj) return Fail(std::move(obj.error()));
  h->proxy_ = std::dynamic_pointer_cast<proxy::Inbound>(*obj);
  if (!h->proxy_) return Fail(errors::New("not an inbound proxy."));

  auto late = std::make_shared<LateDispatcher>();
  std::weak_ptr<LateDispatcher> weak_late = late;
  // The callback holds only a weak pointer, so the registration does not keep the LateDispatcher
  // alive; once nothing else holds it, the callback does nothing.
  auto st = instance->RequireFeatures(
      [weak_late](std::shared_ptr<routing::Dispatcher> d) {
        if (auto l = weak_late.lock()) l->Set(std::move(d));
      },
      false);
  if (!st) return Fail(std::move(st.error()));
  h->mux_ = mux::NewServer(late);

  Counters counters = GetStatCounter(*instance, h->tag_);

  // Listens on any IP unless listen is set.
  net::Address address = net::AnyIP();
  if (receiver.has_listen()) {
    auto a = net::AsAddress(&receiver.listen());
    if (!a) return Fail(std::move(a.error()));
    address = *a;
  }

  internet::pb::StreamConfig stream = receiver.stream_settings();
  // receive_original_destination edits this copy of the stream settings: original-destination
  // receiving is turned on, and tproxy changes to Redirect only when it was Off.
  if (receiver.receive_original_destination()) {
    auto* so = stream.mutable_socket_settings();
    if (so->tproxy() == internet::pb::SocketConfig::Off) so->set_tproxy(internet::pb::SocketConfig::Redirect);
    so->set_receive_original_dest_address(true);
  }
  // Without stream settings or that flag, null is passed instead of an empty config.
  const internet::pb::StreamConfig* stream_ptr =
      receiver.has_stream_settings() || receiver.receive_original_destination() ? &stream : nullptr;
  auto mss = internet::ToMemoryStreamConfig(stream_ptr);
  if (!mss) return Fail(errors::New("failed to parse stream config").Base(std::move(mss.error())).AtWarning());

  WorkerSettings base;
  base.ctx = ctx;
  if (auto policy = instance->GetFeature<policy::Manager>()) {
    // The handshake timeout of the level 0 policy goes into the context every worker gets.
    base.ctx = policy::ContextWithHandshakeTimeout(ctx, policy->ForLevel(0).Timeouts.Handshake);
  }
  base.tag = h->tag_;
  base.address = address;
  base.proxy = h->proxy_;
  base.stream = *mss;
  base.dispatcher = h->mux_;
  base.sniffing = sniffing;
  base.uplink = counters.uplink;
  base.downlink = counters.downlink;
  base.recv_orig_dest = receiver.receive_original_destination();

  const auto networks = h->proxy_->Network();
  // With no port ranges there is only a unix worker, and only when the proxy serves UNIX;
  // otherwise the handler has no workers.
  if (!receiver.has_port_list() || receiver.port_list().range_size() == 0) {
    if (Serves(networks, net::Network::UNIX)) {
      errors::LogDebug(ctx, "creating unix domain socket worker on ", address);
      h->workers_.push_back(NewUnixWorker(base));
    }
  } else {
    for (const auto& r : receiver.port_list().range()) {
      // Every port in every range gets its own workers, with p <= 65535 skipping higher ports. For
      // example, range 80 to 81 on a TCP and UDP proxy makes four workers, and a range with from
      // above to makes none.
      for (std::uint32_t p = r.from(); p <= r.to() && p <= 65535; ++p) {
        WorkerSettings s = base;
        s.port = net::Port(static_cast<std::uint16_t>(p));
        if (Serves(networks, net::Network::TCP)) {
          errors::LogDebug(ctx, "creating stream worker on ", address, ":", s.port);
          h->workers_.push_back(NewTcpWorker(s));
        }
        if (Serves(networks, net::Network::UDP)) h->workers_.push_back(NewUdpWorker(s));
      }
    }
  }
  return h;
}

Status AlwaysOnInboundHandler::Start() {
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (auto st = workers_[i]->Start(); !st) {
      // Only the workers started before the failing one are closed, and their close errors are
      // ignored.
      for (std::size_t j = 0; j < i; ++j) (void)workers_[j]->Close();
      return st;
    }
  }
  return {};
}

Status AlwaysOnInboundHandler::Close() {
  std::vector<Error> errs;
  for (auto& w : workers_) {
    if (auto st = w->Close(); !st) errs.push_back(std::move(st.error()));
  }
  if (auto st = mux_->Close(); !st) errs.push_back(std::move(st.error()));
  if (errs.empty()) return {};
  Error combined = std::move(errs.front());
  // Errors are combined by nesting, so errors A, B, C become C based on B based on A, with the
  // last failure outermost.
  for (std::size_t i = 1; i < errs.size(); ++i) combined = errors::New(errs[i].String()).Base(std::move(combined));
  return Fail(errors::New("failed to close all resources").Base(std::move(combined)));
}

serial::TypedMessage AlwaysOnInboundHandler::ReceiverSettings() const { return serial::ToTypedMessage(receiver_); }
serial::TypedMessage AlwaysOnInboundHandler::ProxySettings() const { return serial::ToTypedMessage(*proxy_config_); }

Result<std::shared_ptr<ze::inbound::Handler>> NewHandler(const Context& ctx_in,
                                                         const ::zirn::core::InboundHandlerConfig& config) {
  // Both settings are unpacked from typed messages first; a receiver of any other type fails at
  // error level.
  auto receiver_msg = serial::GetInstance(config.receiver_settings());
  if (!receiver_msg) return Fail(std::move(receiver_msg.error()));
  auto proxy_msg = serial::GetInstance(config.proxy_settings());
  if (!proxy_msg) return Fail(std::move(proxy_msg.error()));
  const auto* receiver = dynamic_cast<const pm::ReceiverConfig*>(receiver_msg->get());
  if (!receiver) return Fail(errors::New("not a ReceiverConfig").AtError());

  Context ctx = ctx_in;
  if (receiver->has_stream_settings()) {
    const auto& ss = receiver->stream_settings();
    // The socket mark and, for splithttp, the allowed UDP network ride in the context that the
    // proxy and workers are built with.
    if (ss.has_socket_settings()) ctx = session::ContextWithSockopt(ctx, session::Sockopt{ss.socket_settings().mark()});
    if (ss.protocol_name() == "splithttp") ctx = session::ContextWithAllowedNetwork(ctx, net::Network::UDP);
  }
  auto h = AlwaysOnInboundHandler::New(ctx, config.tag(), *receiver, **proxy_msg);
  if (!h) return Fail(std::move(h.error()));
  return std::shared_ptr<ze::inbound::Handler>(std::move(*h));
}

}  // namespace ze::app::inbound
