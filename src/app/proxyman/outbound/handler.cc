/*
 * Builds and runs one outbound handler: New turns the handler config into stream settings, a
 * source-address choice, traffic counters, the proxy protocol object and optional mux managers.
 * Dispatch pairs Prepare, which resolves the target and hands the request to a mux manager when
 * one applies, with Run, which otherwise drives the proxy's Process with the handler itself as the
 * dialer. Dial opens that connection through another tagged handler, a UDP-over-TCP server
 * connection or the stream settings, wrapping it in counters when either counter exists. An
 * active-request count under mu_ lets CloseWhenIdle defer Close until the last request ends, and
 * Close runs its body once.
 */
#include "app/proxyman/outbound/handler.h"

#include <openssl/rand.h>

#include <charconv>
#include <random>
#include <system_error>


#include "app/proxyman/mux/client.h"
#include "common/registry.h"
#include "common/session/session.h"
#include "core/instance.h"
#include "features/policy/policy.h"
#include "features/stats/stats.h"
#include "proxy/shadowsocks_2022/uot.h"
#include "transport/internet/stat.h"
#include "transport/internet/system_dialer.h"
#include "transport/internet/tls/context.h"

namespace ze::app::outbound {

namespace pm = ::zirn::app::proxyman;

namespace {

// Reports err to whoever started the request, logs it, and stops the writer; the reader is stopped
// only when interrupt_reader is set, so a caller that interrupts the reader itself can pass false.
void FailRequest(const Context& ctx, const buf::Link& link, const Error& err, bool interrupt_reader) {
  session::SubmitOutboundErrorToOriginator(ctx, err);
  errors::LogInfo(ctx, err.String());
  link.writer->Interrupt();
  if (interrupt_reader) link.reader->Interrupt();
}

Result<int> ParsePrefix(const std::string& text, const net::Address& via) {
  int prefix = -1;
  const char* end = text.data() + text.size();
  // from_chars accepts no leading '+' or spaces, and a parse that stops early leaves p short of
  // end, so "24x" is refused below.
  auto [p, ec] = std::from_chars(text.data(), end, prefix);
  const int bits = via.IsIPv4() ? 32 : 128;
  // The allowed range depends on the via family: "24" passes for IPv4, "33" fails for IPv4 but
  // passes for IPv6, and "-1" parses but fails the lower bound.
  if (text.empty() || ec != std::errc() || p != end || prefix < 0 || prefix > bits) {
    return Fail(errors::New("invalid sendThrough prefix length ", text, " for ", via));
  }
  return prefix;
}

}  // namespace

// Keeps the first prefix bits of network and fills the rest with random bits, so every result lies
// inside the named network.
net::Address RandomAddressIn(const net::Address& network, int prefix) {
  auto ip = network.IP();
  std::vector<std::uint8_t> out(ip.begin(), ip.end());
  std::vector<std::uint8_t> noise(out.size());
  if (RAND_bytes(noise.data(), static_cast<int>(noise.size())) != 1) {
    // The system source never fails on a working system; falling back keeps
    // the address inside the network all the same.
    std::random_device rd;
    for (auto& b : noise) b = static_cast<std::uint8_t>(rd());
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Bits of this byte still covered by the prefix; for IPv4 with prefix 20, bytes 0 and 1 get 8,
    // byte 2 gets 4 and byte 3 gets 0.
    const int fixed = std::clamp(prefix - static_cast<int>(i * 8), 0, 8);
    // With 4 fixed bits the mask is 0xF0: the high nibble comes from the network, the low nibble
    // from noise; with 0 every bit of the byte is random.
    const auto mask = static_cast<std::uint8_t>(fixed == 0 ? 0 : 0xFF << (8 - fixed));
    out[i] = static_cast<std::uint8_t>((out[i] & mask) | (noise[i] & ~mask));
  }
  return net::IPAddress(out);
}

// Counts a running request under mu_; its destructor goes through EndDispatch, which may perform a
// deferred Close when this was the last one.
struct Handler::ActiveGuard {
  explicit ActiveGuard(Handler* h) : h(h) {
    std::lock_guard lock(h->mu_);
    ++h->active_;
  }
  ~ActiveGuard() { h->EndDispatch(); }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;
  Handler* h;
};

Result<std::shared_ptr<Handler>> Handler::New(const Context& ctx_in, const ::zirn::core::OutboundHandlerConfig& config) {
  auto instance = core::MustFromContext(ctx_in);
  auto h = std::make_shared<Handler>();
  h->tag_ = config.tag();

  auto om = instance->GetFeature<ze::outbound::Manager>();
  if (!om) return Fail(errors::New("outbound manager is not available"));
  h->manager_ = om;

  // Counters are registered only for tagged handlers and only in the directions the system policy
  // enables; either may stay null.
  if (!h->tag_.empty()) {
    auto policy = instance->GetFeature<policy::Manager>();
    auto stats = instance->GetFeature<stats::Manager>();
    if (policy && stats) {
      auto sys = policy->ForSystem();
      if (sys.Stats.OutboundUplink) {
        h->uplink_ = stats::GetOrRegisterCounter(*stats, "outbound>>>" + h->tag_ + ">>>traffic>>>uplink");
      }
      if (sys.Stats.OutboundDownlink) {
        h->downlink_ = stats::GetOrRegisterCounter(*stats, "outbound>>>" + h->tag_ + ">>>traffic>>>downlink");
      }
    }
  }

  if (config.has_sender_settings()) {
    auto msg = serial::GetInstance(config.sender_settings());
    if (!msg) return Fail(std::move(msg.error()));
    const auto* sender = dynamic_cast<const pm::SenderConfig*>(msg->get());
    if (!sender) return Fail(errors::New("settings is not SenderConfig"));
    h->sender_ = *sender;
    auto mss = internet::ToMemoryStreamConfig(sender->has_stream_settings() ? &sender->stream_settings() : nullptr);
    if (!mss) return Fail(errors::New("failed to parse stream settings").Base(std::move(mss.error())).AtWarning());
    h->stream_ = *mss;
    // TLS settings that cannot be made ready (a trust store that does not
    // load) fail the handler now rather than every dial later.
    if (internet::tls::ConfigFromStreamSettings(h->stream_) != nullptr) {
      auto tls_context = internet::tls::ClientContextFor(ctx_in, h->stream_);
      if (!tls_context) return Fail(errors::New("Failed to build TLS config.").Base(std::move(tls_context.error())));
    }
    if (!sender->via_cidr().empty()) {
      // A prefix that does not fit its address would draw sources from
      // outside the network the user named.
      auto via = net::AsAddress(sender->has_via() ? &sender->via() : nullptr);
      if (!via || !via->IsIP()) {
        return Fail(errors::New("sendThrough with a prefix length needs an IP address"));
      }
      auto prefix = ParsePrefix(sender->via_cidr(), *via);
      if (!prefix) return Fail(std::move(prefix.error()));
      h->via_network_ = *via;
      h->via_prefix_ = *prefix;
    }
  } else {
    auto mss = internet::ToMemoryStreamConfig(nullptr);
    if (!mss) return Fail(std::move(mss.error()));
    h->stream_ = *mss;
  }

  auto proxy_msg = serial::GetInstance(config.proxy_settings());
  if (!proxy_msg) return Fail(std::move(proxy_msg.error()));
  h->proxy_config_ = std::move(*proxy_msg);
  // The proxy object is created with a context that carries this handler, so the handler must
  // exist before CreateObject.
  Context ctx = session::ContextWithFullHandler(ctx_in, h);
  auto obj = CreateObject(ctx, *h->proxy_config_);
  if (!obj) return Fail(std::move(obj.error()));
  h->proxy_ = std::dynamic_pointer_cast<proxy::Outbound>(*obj);
  if (!h->proxy_) return Fail(errors::New("not an outbound handler"));

  if (h->sender_ && h->sender_->has_multiplex_settings() && h->sender_->multiplex_settings().enabled()) {
    const auto& m = h->sender_->multiplex_settings();
    // A weak pointer keeps the mux managers, which the handler owns, from keeping the handler
    // alive in a cycle.
    std::weak_ptr<internet::Dialer> dialer = std::static_pointer_cast<internet::Dialer>(h);
    int concurrency = m.concurrency();
    if (concurrency < 0) {
      h->mux_ = mux::NewDisabledClientManager();
    } else {
      // A concurrency of 0 means the default of 8; a negative one installs a manager that is
      // disabled.
      if (concurrency == 0) concurrency = 8;
      h->mux_ = mux::NewDialingClientManager(
          h->proxy_, dialer, mux::ClientStrategy{static_cast<std::uint32_t>(concurrency), 128});
    }
    // With zudpconcurrency 0, zudp_ stays null and Prepare sends UDP through mux_ like TCP; a
    // negative value gives a disabled manager, which makes UDP bypass mux entirely.
    if (m.zudpconcurrency() < 0) {
      h->zudp_ = mux::NewDisabledClientManager();
    } else if (m.zudpconcurrency() > 0) {
      h->zudp_ = mux::NewDialingClientManager(
          h->proxy_, dialer, mux::ClientStrategy{static_cast<std::uint32_t>(m.zudpconcurrency()), 128});
    }
    h->udp443_ = m.zudpproxyudp443();
  }
  return h;
}

// Only the first call closes the managers and the proxy; the flag is set under mu_ so concurrent
// calls cannot both pass.
Status Handler::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  if (mux_) (void)mux_->Close();
  if (zudp_) (void)zudp_->Close();
  (void)proxy_->Close();
  return {};
}

void Handler::CloseWhenIdle() {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    close_when_idle_ = true;
    // If no request is running, close now; otherwise the last EndDispatch closes.
    now = active_ == 0;
  }
  if (now) (void)Close();
}

void Handler::EndDispatch() {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    // Closes only when the count reaches zero after CloseWhenIdle was requested.
    now = --active_ == 0 && close_when_idle_;
  }
  if (now) (void)Close();
}

// Not a coroutine: a request keeps one small frame of the handler's.
boost::asio::awaitable<void> Handler::Dispatch(Context ctx, buf::Link link) {
  // The awaitable from Prepare has not run yet; Run awaits it after taking its ActiveGuard, so
  // preparation also counts as active.
  auto prepare = Prepare(std::move(ctx), std::move(link));
  return Run(shared_from_this(), std::move(prepare));
}

boost::asio::awaitable<bool> Handler::ResolveTarget(const Context& ctx, session::Outbound& ob,
                                                    const buf::Link& link) {
  auto content = session::ContentFromContext(ctx);
  // Resolution is skipped without a sender, without a target strategy, for IP targets, or when the
  // content asks to skip DNS.
  if (!sender_ || !internet::HasStrategy(sender_->target_strategy()) || !ob.target.address.IsDomain() ||
      (content && content->skip_dns_resolve)) {
    co_return true;
  }
  auto strategy = sender_->target_strategy();
  // For UDP whose original target is an IP, the strategy is adjusted to that address family.
  if (ob.target.network == net::Network::UDP && ob.original_target.address.IsIP()) {
    strategy = internet::GetDynamicStrategy(strategy, ob.original_target.address.Family());
  }
  const std::string domain = ob.target.address.Domain();
  std::optional<net::Address> none;
  auto ips = co_await internet::LookupForIP(domain, strategy, none);
  if (!ips || ips->empty()) {
    Error cause = ips ? errors::New("empty answer") : ips.error();
    errors::LogInfoInner(ctx, cause, "failed to resolve ip for target ", domain);
    // A failed lookup only fails the request when the strategy forces IP; otherwise the target
    // keeps its domain name.
    if (internet::ForceIP(strategy)) {
      Error err = errors::New("failed to resolve ip for target ", domain).Base(cause);
      session::SubmitOutboundErrorToOriginator(ctx, err);
      link.writer->Interrupt();
      link.reader->Interrupt();
      co_return false;
    }
  } else {
    static thread_local std::mt19937 rng{std::random_device{}()};
    // Picks one answer uniformly; ips is non-empty here, so size minus one cannot wrap.
    const auto pick = std::uniform_int_distribution<std::size_t>(0, ips->size() - 1)(rng);
    ob.target.address = (*ips)[pick];
    errors::LogInfo(ctx, "target: ", domain, " resolved to: ", ob.target.address);
  }
  co_return true;
}

boost::asio::awaitable<std::optional<Handler::Direct>> Handler::Prepare(Context ctx, buf::Link link) {
  auto outbounds = session::OutboundsFromContext(ctx);
  // With no outbound recorded, a fresh one is added and the context replaced, so later code can
  // always use outbounds.back().
  if (outbounds.empty()) {
    outbounds.push_back(std::make_shared<session::Outbound>());
    ctx = session::ContextWithOutbounds(ctx, outbounds);
  }
  std::shared_ptr<session::Outbound> ob = outbounds.back();

  if (!co_await ResolveTarget(ctx, *ob, link)) co_return std::nullopt;

  // When the UDP target was rewritten to a resolved address, both directions are wrapped so
  // addresses map between that target and the original.
  if (ob->target.network == net::Network::UDP && ob->original_target.address &&
      ob->original_target.address != ob->target.address) {
    link.reader = std::make_shared<buf::EndpointOverrideReader>(link.reader, ob->target.address,
                                                                ob->original_target.address);
    link.writer = std::make_shared<buf::EndpointOverrideWriter>(link.writer, ob->target.address,
                                                                ob->original_target.address);
  }

  if (mux_) {
    const bool udp = ob->target.network == net::Network::UDP;
    bool direct = false;
    // UDP to port 443 follows udp443_: "reject" fails the request, "skip" bypasses mux, any other
    // value takes the usual mux path.
    if (udp && ob->target.port == net::Port(443)) {
      if (udp443_ == "reject") {
        Error err = errors::New("failed to process mux outbound traffic")
                        .Base(errors::New("ZUDP rejected UDP/443 traffic").AtInfo());
        FailRequest(ctx, link, err, true);
        co_return std::nullopt;
      }
      if (udp443_ == "skip") direct = true;
    }
    if (!direct) {
      std::shared_ptr<mux::ClientManager> manager;
      // UDP with a zudp_ manager uses only that manager; when it is disabled, no manager is chosen
      // and the request goes direct instead of through mux_.
      if (zudp_ && udp) {
        if (zudp_->Enabled()) manager = zudp_;
      } else if (mux_->Enabled()) {
        manager = mux_;
      }
      if (manager) {
        auto st = co_await manager->Dispatch(ctx, link);
        if (!st) {
          Error err = errors::New("failed to process mux outbound traffic").Base(std::move(st.error()));
          FailRequest(ctx, link, err, true);
        }
        // Once a manager has taken the link, success or failure, the request is finished here and
        // Run does nothing more.
        co_return std::nullopt;
      }
    }
  }
  co_return Direct{std::move(ctx), std::move(link)};
}

boost::asio::awaitable<void> Handler::Run(std::shared_ptr<Handler> self,
                                          boost::asio::awaitable<std::optional<Direct>> prepare) {
  // Keeps the handler, and its protocol, alive and open while the request
  // runs, even when it is removed meanwhile.
  ActiveGuard guard(self.get());
  auto direct = co_await std::move(prepare);
  if (!direct) co_return;
  Context& ctx = direct->ctx;
  buf::Link& link = direct->link;

  std::shared_ptr<internet::Dialer> dialer = self;
  // The handler serves as the proxy's dialer, so the proxy's connections come from Dial below.
  auto st = co_await self->proxy_->Process(ctx, link, dialer);
  // Benign ends count as success, so they close the writer rather than reporting an error.
  if (!st && !errors::IsBenignEnd(st.error())) {
    Error err = errors::New("failed to process outbound traffic").Base(std::move(st.error()));
    FailRequest(ctx, link, err, false);
  } else {
    (void)link.writer->Close();
  }
  // Runs on both paths, so the reader is always released when processing returns.
  link.reader->Interrupt();
}

boost::asio::awaitable<Result<std::shared_ptr<net::Connection>>> Handler::Dial(Context ctx, net::Destination dest) {
  // A proxy tag in the sender settings chains this handler through another outbound handler looked
  // up by that tag.
  if (sender_ && !sender_->proxy_settings().tag().empty()) {
    const std::string tag = sender_->proxy_settings().tag();
    std::shared_ptr<ze::outbound::Handler> next;
    // The manager is held weakly; if it is gone, the lookup fails as if the tag were unknown.
    if (auto m = manager_.lock()) next = m->GetHandler(tag);
    if (!next) {
      errors::LogError(ctx, "failed to get outbound handler with tag: ", tag);
      co_return Fail(errors::New("failed to get outbound handler with tag: ", tag));
    }
    errors::LogDebug(ctx, "proxying to ", tag, " for dest ", dest);
    const bool secured = internet::tls::ConfigFromStreamSettings(stream_) != nullptr;
    if (stream_ && !stream_->security_type.empty() && !secured) {
      // The chained connection would have to carry a security layer that
      // is not available yet: refuse instead of sending in the clear.
      co_return Fail(errors::New("security ", stream_->security_type, " is not supported yet").AtError());
    }
    auto conn = co_await internet::DialThroughHandler(ctx, dest, tag, next);
    if (!conn) co_return Fail(std::move(conn.error()));
    std::shared_ptr<net::Connection> c = std::move(*conn);
    // TLS from this handler's stream settings is layered on top of the chained connection.
    if (secured) {
      auto wrapped = co_await internet::tls::DialClient(ctx, std::move(c), dest, stream_);
      if (!wrapped) co_return Fail(std::move(wrapped.error()));
      c = std::move(*wrapped);
    }
    // The counter wrapper takes downlink before uplink.
    if (uplink_ || downlink_) c = std::make_shared<internet::stat::CounterConnection>(c, downlink_, uplink_);
    co_return c;
  }

  auto outbounds = session::OutboundsFromContext(ctx);
  std::shared_ptr<session::Outbound> ob = outbounds.empty() ? nullptr : outbounds.back();
  // The source address is chosen before any dialing path, and SetOutboundGateway leaves an
  // existing gateway in place.
  if (ob && sender_ && sender_->has_via()) SetOutboundGateway(ctx, *ob);

  if (!dest.address) co_return Fail(errors::New("nil destination address"));
  // A request for a UDP-over-TCP marker is served here: its datagrams leave
  // from a local UDP socket.
  if (const std::uint32_t version = ss2022::UoTVersionOf(dest); version != 0) {
    auto uot = co_await ss2022::NewUoTServerConnection(ctx, version);
    if (!uot) co_return Fail(std::move(uot.error()));
    std::shared_ptr<net::Connection> c = std::move(*uot);
    if (uplink_ || downlink_) c = std::make_shared<internet::stat::CounterConnection>(c, downlink_, uplink_);
    co_return c;
  }

  auto dialed = co_await internet::Dial(ctx, dest, stream_);
  if (!dialed) co_return Fail(std::move(dialed.error()));
  std::shared_ptr<net::Connection> c = std::move(*dialed);
  if (uplink_ || downlink_) c = std::make_shared<internet::stat::CounterConnection>(c, downlink_, uplink_);
  // The dialed connection is recorded on the current outbound for later use by other code.
  if (ob) ob->conn = c;
  co_return c;
}

void Handler::SetOutboundGateway(const Context& ctx, session::Outbound& ob) {
  // No gateway is set when one exists, when there is no via, or when the connection goes through a
  // chained handler or a sockopt dialer proxy.
  if (ob.gateway || !sender_ || !sender_->has_via() || !sender_->proxy_settings().tag().empty()) return;
  if (stream_ && stream_->sockopt() && !stream_->sockopt()->dialer_proxy().empty()) return;
  // A prefix from via_cidr, checked in New, makes each dial draw a fresh random source inside that
  // network.
  if (via_prefix_ >= 0) {
    ob.gateway = RandomAddressIn(via_network_, via_prefix_);
    return;
  }
  auto via = net::AsAddress(&sender_->via());
  if (!via) return;
  if (via->IsDomain()) {
    auto in = session::InboundFromContext(ctx);
    // "origin" uses the inbound's local IP and "srcip" the client's source IP; when that address
    // is missing or not an IP, no gateway is set.
    if (via->Domain() == "origin") {
      if (in && in->local.IsValid() && in->local.address.IsIP()) {
        ob.gateway = in->local.address;
        errors::LogDebug(ctx, "use inbound local ip as sendthrough: ", ob.gateway);
      }
      return;
    }
    if (via->Domain() == "srcip") {
      if (in && in->source.IsValid() && in->source.address.IsIP()) {
        ob.gateway = in->source.address;
        errors::LogDebug(ctx, "use inbound source ip as sendthrough: ", ob.gateway);
      }
      return;
    }
  }
  // Any other via, including any other domain, is used as the gateway as given.
  ob.gateway = *via;
}

serial::TypedMessage Handler::SenderSettings() const {
  if (!sender_) return {};
  return serial::ToTypedMessage(*sender_);
}

// proxy_config_ is set by New before any successful return, so it is not null here.
serial::TypedMessage Handler::ProxySettings() const { return serial::ToTypedMessage(*proxy_config_); }

Result<std::shared_ptr<ze::outbound::Handler>> NewHandler(const Context& ctx,
                                                          const ::zirn::core::OutboundHandlerConfig& config) {
  auto h = Handler::New(ctx, config);
  if (!h) return Fail(std::move(h.error()));
  return std::shared_ptr<ze::outbound::Handler>(std::move(*h));
}

}  // namespace ze::app::outbound
