/*
 * Connects an inbound request to an outbound handler. Dispatch creates two pipes, spawns Serve on
 * the outbound ends and returns the inbound ends; DispatchLink hands the caller's own link to
 * Serve and returns that awaitable. Both first call Prepare, which makes sure the context carries
 * an outbound and a content record. They then call StatsFor, which chooses per-user counters and
 * online tracking from the user's policy level. Serve optionally sniffs, picks a handler in
 * RouteHandler and runs it under a RequestGuard.
 */
#include "app/dispatcher/dispatcher.h"

#include <boost/asio/this_coro.hpp>
#include <re2/re2.h>

#include "app/dispatcher/sniffer.h"
#include "common/log/log.h"
#include "common/protocol/sniff.h"
#include "common/registry.h"
#include "common/session/session.h"
#include "common/task/spawn.h"
#include "common/text/text.h"
#include "core/instance.h"
#include "features/routing/session_context.h"
#include "transport/pipe/pipe.h"
#include "zirn/app/dispatcher/config.pb.h"

namespace ze::dispatcher {
namespace {

namespace asio = boost::asio;

// True only when sniffing found a domain, no exclusion matches it, and the sniffed protocol name
// and some override entry are prefixes of one another. For example, entry "http" matches name
// "http1".
bool ShouldOverride(const Context& ctx, const protocol::SniffResult& result, const session::SniffingRequest& request) {
  std::string domain = result.Domain();
  if (domain.empty()) return false;
  std::string lower = text::ToLower(domain);
  const auto* compiled = request.exclude_regexps.get();
  // Precompiled regexps are looked up by the same index as the exclusion list, so they are used
  // only when the two counts agree. Otherwise each "regexp:" entry is compiled on the spot from
  // the text after its 7-character prefix.
  if (compiled != nullptr && compiled->size() != request.exclude_for_domain.size()) compiled = nullptr;
  for (std::size_t i = 0; i < request.exclude_for_domain.size(); ++i) {
    const std::string& d = request.exclude_for_domain[i];
    if (d.starts_with("regexp:")) {
      std::shared_ptr<const re2::RE2> re;
      if (compiled != nullptr) {
        re = (*compiled)[i];
      } else {
        // Quiet keeps a bad pattern from being logged. Both a failed compile and a null
        // precompiled entry leave re empty, and that entry is skipped.
        auto fresh = std::make_shared<re2::RE2>(d.substr(7), re2::RE2::Quiet);
        if (fresh->ok()) re = std::move(fresh);
      }
      if (!re) {
        errors::LogInfo(ctx, "Unable to compile regex");
        continue;
      }
      // A regexp may match anywhere in the domain as sniffed, while a plain entry must equal the
      // lower-cased domain exactly.
      if (re2::RE2::PartialMatch(domain, *re)) return false;
    } else if (lower == d) {
      return false;
    }
  }
  std::string name = ProtocolForDomain(result);
  for (const auto& p : request.override_destination_for_protocol) {
    if (name.starts_with(p) || p.starts_with(name)) return true;
  }
  return false;
}

// Closes the writer and interrupts the reader so that both directions stop; the close result is
// ignored.
void CloseLink(const buf::Link& link) {
  (void)link.writer->Close();
  link.reader->Interrupt();
}

}  // namespace

buf::Task<Status> SizeStatWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  // Bytes are counted before the write, so a write that fails is still counted.
  counter_->Add(mb.Len());
  auto st = co_await writer_->WriteMultiBuffer(std::move(mb));
  co_return st;
}

struct DefaultDispatcher::UserStats {
  std::shared_ptr<stats::Counter> uplink;
  std::shared_ptr<stats::Counter> downlink;
  std::shared_ptr<stats::OnlineMap> online;
  std::string ip;
};

struct DefaultDispatcher::Prepared {
  Context ctx;
  std::shared_ptr<session::Outbound> outbound;
  std::shared_ptr<session::Content> content;
  session::SniffingRequest sniffing;
};

void DefaultDispatcher::Init(std::shared_ptr<outbound::Manager> ohm, std::shared_ptr<routing::Router> router,
                             std::shared_ptr<policy::Manager> policy, std::shared_ptr<stats::Manager> stats) {
  ohm_ = std::move(ohm);
  router_ = std::move(router);
  policy_ = std::move(policy);
  stats_ = std::move(stats);
}

// The last outbound in the context's list is the one this dispatch fills, and both of its targets
// start as dest. A fresh outbound or content is attached to a new context, so callers must go on
// with p.ctx rather than the context they passed in.
DefaultDispatcher::Prepared DefaultDispatcher::Prepare(Context ctx, const net::Destination& dest) {
  Prepared p;
  auto outbounds = session::OutboundsFromContext(ctx);
  if (outbounds.empty()) {
    outbounds.push_back(std::make_shared<session::Outbound>());
    ctx = session::ContextWithOutbounds(ctx, outbounds);
  }
  p.outbound = outbounds.back();
  p.outbound->original_target = dest;
  p.outbound->target = dest;
  p.content = session::ContentFromContext(ctx);
  if (!p.content) {
    p.content = std::make_shared<session::Content>();
    ctx = session::ContextWithContent(ctx, p.content);
  }
  p.sniffing = p.content->sniffing_request;
  p.ctx = std::move(ctx);
  return p;
}

DefaultDispatcher::UserStats DefaultDispatcher::StatsFor(const Context& ctx) {
  UserStats s;
  auto inbound = session::InboundFromContext(ctx);
  // Any missing piece (no inbound, no user, an empty email, or no stats or policy manager) gives
  // empty stats, and the link is then left unwrapped.
  if (!inbound || !inbound->user || inbound->user->email.empty() || !stats_ || !policy_) return s;
  const std::string& email = inbound->user->email;
  auto p = policy_->ForLevel(inbound->user->level);
  // Names are built from the email: for email x this is "user>>>x>>>traffic>>>uplink".
  if (p.Stats.UserUplink) s.uplink = stats::GetOrRegisterCounter(*stats_, "user>>>" + email + ">>>traffic>>>uplink");
  if (p.Stats.UserDownlink) {
    s.downlink = stats::GetOrRegisterCounter(*stats_, "user>>>" + email + ">>>traffic>>>downlink");
  }
  if (p.Stats.UserOnline) {
    s.online = stats::GetOrRegisterOnlineMap(*stats_, "user>>>" + email + ">>>online");
    s.ip = inbound->source.address.String();
  }
  return s;
}

asio::awaitable<Result<buf::Link>> DefaultDispatcher::Dispatch(Context ctx, net::Destination dest) {
  // One bad request must never end the process.
  if (!dest.IsValid()) co_return Fail(errors::New("Dispatcher: Invalid destination."));
  Prepared p = Prepare(std::move(ctx), dest);
  auto option = pipe::OptionsFromContext(p.ctx);
  // The client's writes go into the up pipe and the outbound reads them. The outbound's writes go
  // into the down pipe and the client reads them. The two links hold the crossed ends.
  auto [up_reader, up_writer] = pipe::New(option);
  auto [down_reader, down_writer] = pipe::New(option);
  buf::Link inbound{down_reader, up_writer};
  buf::Link outbound{up_reader, down_writer};
  UserStats s = StatsFor(p.ctx);
  // The inbound writer carries uplink bytes and the outbound writer carries downlink bytes, so
  // each counter wraps the writer of its own direction.
  if (s.uplink) inbound.writer = std::make_shared<SizeStatWriter>(s.uplink, inbound.writer);
  if (s.downlink) outbound.writer = std::make_shared<SizeStatWriter>(s.downlink, outbound.writer);
  std::function<void()> on_done;
  if (s.online) {
    s.online->AddIP(s.ip);
    // The routing task ends when the outbound handler lets go of the
    // connection, which is when this request ends.
    on_done = [online = s.online, ip = s.ip] { online->RemoveIP(ip); };
  }
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // Serve runs detached, so Dispatch returns the inbound ends at once; the wrapper lambda discards
  // Serve's status.
  task::Spawn(
      ex,
      [](asio::awaitable<Status> serve) -> asio::awaitable<void> { (void)co_await std::move(serve); }(
          Serve(self, p.ctx, outbound, dest, p.sniffing, std::move(on_done))),
      "dispatch");
  co_return inbound;
}

namespace {

asio::awaitable<Status> Failed(Error e) { co_return Fail(std::move(e)); }

}  // namespace

// Not a coroutine: the caller awaits Serve directly, so a connection keeps
// one dispatcher frame for its life, not one per step.
asio::awaitable<Status> DefaultDispatcher::DispatchLink(Context ctx, net::Destination dest, buf::Link link) {
  // This function is not a coroutine, so the failure is returned as an awaitable that yields it.
  if (!dest.IsValid()) return Failed(errors::New("Dispatcher: Invalid destination."));
  Prepared p = Prepare(std::move(ctx), dest);
  UserStats s = StatsFor(p.ctx);
  // The wrapper counts what the outbound side reads: the uplink. Without a
  // counter the outbound reads the inbound's own reader (a socket reader
  // that the relay may splice from); whoever needs a timed read wraps it.
  if (s.uplink) link.reader = std::make_shared<buf::TimeoutWrapperReader>(link.reader, s.uplink);
  if (s.downlink) link.writer = std::make_shared<SizeStatWriter>(s.downlink, link.writer);
  std::function<void()> on_done;
  if (s.online) {
    s.online->AddIP(s.ip);
    on_done = [online = s.online, ip = s.ip] { online->RemoveIP(ip); };
  }
  return Serve(shared_from_this(), p.ctx, link, dest, p.sniffing, std::move(on_done));
}

namespace {

// Sniffs the first bytes as the request asked and applies what they name;
// the reader that holds them replaces the link's. Separate from Serve so
// that its state is not kept for the life of the request.
asio::awaitable<void> SniffRequest(const Context& ctx, buf::Link& link, net::Destination& dest,
                                   const session::SniffingRequest& request) {
  auto content = session::ContentFromContext(ctx);
  auto outbounds = session::OutboundsFromContext(ctx);
  auto ob = outbounds.back();
  // A reader that already has time-outs is reused; otherwise it is wrapped. The CachedReader keeps
  // the sniffed bytes, so the handler still sees the stream from its first byte.
  auto timeout_reader = std::dynamic_pointer_cast<buf::TimeoutReader>(link.reader);
  if (!timeout_reader) timeout_reader = std::make_shared<buf::TimeoutWrapperReader>(link.reader);
  auto cached = std::make_shared<CachedReader>(timeout_reader);
  link.reader = cached;
  auto result = co_await Sniff(ctx, cached, request.metadata_only, dest.network);
  if (result) content->protocol = (*result)->Protocol();
  if (result && ShouldOverride(ctx, **result, request)) {
    std::string domain = (*result)->Domain();
    errors::LogInfo(ctx, "sniffed domain: ", domain);
    // dest is changed by reference either way; route_only only decides whether the outbound's
    // target or just its route_target takes the new value.
    dest.address = net::ParseAddress(domain);
    // Without a fake-DNS engine no sniffed protocol is a fake-DNS one and
    // no address is fake, so route-only always applies when asked for.
    if (request.route_only) {
      ob->route_target = dest;
    } else {
      ob->target = dest;
    }
  }
}

}  // namespace

asio::awaitable<DefaultDispatcher::Routed> DefaultDispatcher::Route(std::shared_ptr<DefaultDispatcher> self,
                                                                  Context ctx, buf::Link link,
                                                                  net::Destination dest,
                                                                  session::SniffingRequest request) {
  if (request.enabled) co_await SniffRequest(ctx, link, dest, request);
  auto handler = co_await self->RouteHandler(ctx, link, dest);
  co_return Routed{std::move(handler), std::move(link)};
}

namespace {

// Whatever ends the request, its own end runs, and an escaping exception
// still ends the link instead of leaving the client hanging.
struct RequestGuard {
  buf::Link link;
  std::function<void()> on_done;
  bool completed = false;
  RequestGuard(buf::Link l, std::function<void()> d) : link(std::move(l)), on_done(std::move(d)) {}
  // The moved-from guard is marked completed and loses on_done, so only the guard that ends up in
  // Carry closes the link and calls on_done.
  RequestGuard(RequestGuard&& o) noexcept
      : link(std::move(o.link)), on_done(std::move(o.on_done)), completed(std::exchange(o.completed, true)) {
    o.on_done = nullptr;
  }
  // Runs however Carry's frame ends, including on an exception or when the frame is destroyed
  // before it finishes. After a completed request, the link is left to the handler.
  ~RequestGuard() {
    if (!completed) CloseLink(link);
    if (on_done) on_done();
  }
};

template <class Routed>
asio::awaitable<Status> Carry(Context ctx, asio::awaitable<Routed> route, RequestGuard guard) {
  Routed routed = co_await std::move(route);
  // A null handler means RouteHandler has already closed the link; the request still counts as
  // completed.
  if (routed.handler) co_await routed.handler->Dispatch(ctx, std::move(routed.link));
  guard.completed = true;
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> DefaultDispatcher::Serve(std::shared_ptr<DefaultDispatcher> self, Context ctx,
                                                 buf::Link link, net::Destination dest,
                                                 session::SniffingRequest request, std::function<void()> on_done) {
  // The guard takes its own copy of the link before Route takes the original, so it can still
  // close the link if routing throws.
  RequestGuard guard(link, std::move(on_done));
  auto route = Route(std::move(self), ctx, std::move(link), std::move(dest), std::move(request));
  return Carry(std::move(ctx), std::move(route), std::move(guard));
}

asio::awaitable<std::shared_ptr<outbound::Handler>> DefaultDispatcher::RouteHandler(Context ctx,
                                                                                    buf::Link link,
                                                                                    net::Destination dest) {
  auto outbounds = session::OutboundsFromContext(ctx);
  auto ob = outbounds.back();
  auto routing_ctx = routing::AsRoutingContext(ctx);
  const std::string inbound_tag = routing_ctx->GetInboundTag();
  auto content = session::ContentFromContext(ctx);

  std::shared_ptr<outbound::Handler> handler;
  std::string separator;
  // A forced outbound tag takes priority over the router and is cleared when used, so a later
  // dispatch with the same content is routed normally.
  std::string forced = content ? content->Attribute(std::string(session::kForcedOutboundTagAttribute)) : "";
  if (!forced.empty()) {
    content->SetAttribute(std::string(session::kForcedOutboundTagAttribute), "");
    handler = ohm_->GetHandler(forced);
    if (!handler) {
      errors::LogError(ctx, "non existing tag for platform initialized detour: ", forced);
      CloseLink(link);
      co_return nullptr;
    }
    errors::LogInfo(ctx, "taking platform initialized detour [", forced, "] for [", dest.String(), "]");
    separator = " ==> ";
  } else if (router_) {
    // If no rule matches, the default handler is used. If the matched outTag names no handler, the
    // link is closed instead.
    auto route = co_await router_->PickRoute(routing_ctx);
    if (!route) {
      errors::LogInfo(ctx, "default route for ", dest.String());
    } else {
      std::string tag = (*route)->GetOutboundTag();
      handler = ohm_->GetHandler(tag);
      if (!handler) {
        errors::LogWarning(ctx, "non existing outTag: ", tag);
        CloseLink(link);
        co_return nullptr;
      }
      std::string rule_tag = (*route)->GetRuleTag();
      if (!rule_tag.empty()) {
        errors::LogInfo(ctx, "Hit route rule: [", rule_tag, "] so taking detour [", tag, "] for [", dest.String(),
                        "]");
      } else {
        errors::LogInfo(ctx, "taking detour [", tag, "] for [", dest.String(), "]");
      }
      separator = " -> ";
    }
  }
  // Reached when there is no router or no rule matched. The separator records in the access log
  // how the handler was chosen.
  if (!handler) {
    handler = ohm_->GetDefaultHandler();
    if (!handler) {
      errors::LogInfo(ctx, "default outbound handler not exist");
      CloseLink(link);
      co_return nullptr;
    }
    separator = " >> ";
  }
  std::string tag = handler->Tag();
  ob->tag = tag;
  if (auto access = log::AccessMessageFromContext(ctx)) {
    auto record = std::make_unique<log::AccessMessage>(*access);
    // For inbound tag in and handler tag out, the detour reads "in -> out" after a rule match, "in
    // ==> out" for a forced tag, and "in >> out" for the default handler.
    if (!tag.empty()) record->detour = inbound_tag.empty() ? tag : inbound_tag + separator + tag;
    log::Record(std::move(record));
  }
  co_return handler;
}

void Register() {
  // The dispatcher is created here but only filled in by Init, from the RequireFeatures callback
  // with the four features. A failing RequireFeatures fails the whole config.
  MustRegisterConfig<::zirn::app::dispatcher::Config>(
      [](const Context& ctx, const ::zirn::app::dispatcher::Config&) -> Result<ObjectPtr> {
        auto d = std::make_shared<DefaultDispatcher>();
        auto st = core::RequireFeatures(ctx, [d](std::shared_ptr<outbound::Manager> ohm,
                                                 std::shared_ptr<routing::Router> router,
                                                 std::shared_ptr<policy::Manager> policy,
                                                 std::shared_ptr<stats::Manager> stats) {
          d->Init(std::move(ohm), std::move(router), std::move(policy), std::move(stats));
        });
        if (!st) return Fail(std::move(st.error()));
        return ObjectPtr(d);
      });
}

}  // namespace ze::dispatcher
