// A dispatcher for inbound tests: every request leaves through the direct
// outbound, ended the way the outbound handler ends it, and what the inbound
// asked for is recorded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/errors/errors.h"
#include "common/session/session.h"
#include "common/task/spawn.h"
#include "features/policy/policy.h"
#include "features/routing/dispatcher.h"
#include "proxy/freedom/freedom.h"
#include "transport/internet/internet.h"
#include "transport/pipe/pipe.h"

namespace ze::testing {

// Dials through the engine's transports; names in `hosts` stand for the
// system's resolution, other names fail.
class HostsDialer final : public internet::Dialer {
 public:
  // Keys are host names as the destination carries them; values are address text handed to
  // net::ParseAddress.
  explicit HostsDialer(std::map<std::string, std::string> hosts) : hosts_(std::move(hosts)) {}
  // A domain found in hosts_ has its address replaced by the mapped one before dialing, and a
  // domain not found fails without dialing. IP destinations pass through unchanged.
  boost::asio::awaitable<Result<std::shared_ptr<net::Connection>>> Dial(Context ctx, net::Destination dest) override {
    if (dest.address.IsDomain()) {
      auto it = hosts_.find(dest.address.Domain());
      if (it == hosts_.end()) co_return Fail(Error::Plain("unknown host " + dest.address.Domain()));
      dest.address = net::ParseAddress(it->second);
    }
    co_return co_await internet::Dial(std::move(ctx), std::move(dest), nullptr);
  }

 private:
  std::map<std::string, std::string> hosts_;
};

class DirectDispatcher final : public routing::Dispatcher {
 public:
  // One record per Dispatch or DispatchLink call, taken from the session context as Prepare sees
  // it.
  struct Seen {
    net::Destination dest;
    std::string inbound_name;
    std::string email;
    std::uint32_t level = 0;
    // Holds the inbound's can_splice_copy converted to int; it stays 0 when the context has no
    // inbound.
    int splice = 0;
    std::map<std::string, std::string> attributes;
    std::string protocol;
  };

  // The policy manager goes to the freedom handler's Init with empty settings; hosts go to the
  // dialer, so an empty map makes every domain fail.
  explicit DirectDispatcher(std::shared_ptr<policy::Manager> policy = policy::NewDefaultManager(),
                            std::map<std::string, std::string> hosts = {})
      : dialer_(std::make_shared<HostsDialer>(std::move(hosts))), direct_(std::make_shared<freedom::Handler>()) {
    direct_->Init({}, std::move(policy));
  }
  Status Start() override { return {}; }
  Status Close() override { return {}; }

  // Two pipes are crossed: the handler reads what the caller writes on up_w and writes replies the
  // caller reads on down_r. Serve is spawned on the current executor, so this returns the caller's
  // link before any dialing happens.
  boost::asio::awaitable<Result<buf::Link>> Dispatch(Context ctx, net::Destination dest) override {
    ctx = Prepare(ctx, dest);
    auto [up_r, up_w] = pipe::New();
    auto [down_r, down_w] = pipe::New();
    buf::Link outbound{up_r, down_w};
    auto ex = co_await boost::asio::this_coro::executor;
    task::Spawn(ex, Serve(direct_, dialer_, ctx, outbound), "test direct outbound");
    co_return buf::Link{down_r, up_w};
  }

  // Runs the handler to completion on the caller's own link and returns an empty Status even when
  // the handler failed; a failure shows only as an interrupted writer.
  boost::asio::awaitable<Status> DispatchLink(Context ctx, net::Destination dest, buf::Link link) override {
    ctx = Prepare(ctx, dest);
    co_await Serve(direct_, dialer_, ctx, link);
    co_return Status{};
  }

  // Returns a copy under the lock, so a test can read it while other dispatches are still
  // recording.
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  // Makes sure the context carries at least one outbound and points the last one at dest, then
  // records what the inbound asked for.
  Context Prepare(Context ctx, const net::Destination& dest) {
    auto outbounds = session::OutboundsFromContext(ctx);
    if (outbounds.empty()) {
      outbounds.push_back(std::make_shared<session::Outbound>());
      // The context is replaced only when a new outbound list was made; otherwise the existing
      // context is returned and only its last outbound's targets change.
      ctx = session::ContextWithOutbounds(ctx, outbounds);
    }
    outbounds.back()->target = dest;
    outbounds.back()->original_target = dest;
    Seen s;
    s.dest = dest;
    if (auto in = session::InboundFromContext(ctx)) {
      s.inbound_name = in->name;
      s.splice = in->can_splice_copy;
      if (in->user) {
        s.email = in->user->email;
        s.level = in->user->level;
      }
    }
    if (auto c = session::ContentFromContext(ctx)) {
      // insert keeps the first value of a key, but the map starts empty here, so every content
      // attribute is copied.
      s.attributes.insert(c->attributes.begin(), c->attributes.end());
      s.protocol = c->protocol;
    }
    // Only the append is locked; reading the context above needs no shared state.
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
    return ctx;
  }

  // The outbound handler's ending: a failure breaks the reply stream, a
  // finished request closes it; the request stream is dropped either way.
  static boost::asio::awaitable<void> Serve(std::shared_ptr<freedom::Handler> direct,
                                            std::shared_ptr<HostsDialer> dialer, Context ctx, buf::Link link) {
    auto st = co_await direct->Process(ctx, link, dialer);
    // A clean finish and an EOF both count as a finished request and close the reply stream; any
    // other error interrupts it.
    if (st || errors::IsEOF(st.error())) {
      (void)link.writer->Close();
    } else {
      link.writer->Interrupt();
    }
    // Done after either branch, so the request side is torn down whatever the result.
    link.reader->Interrupt();
  }

  std::shared_ptr<HostsDialer> dialer_;
  std::shared_ptr<freedom::Handler> direct_;
  // Guards seen_ only.
  std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace ze::testing
