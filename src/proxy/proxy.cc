/*
 * Shared helpers for proxy protocols. They pick and label the outbound hop from the session
 * context, dial the protocol's server with timed retries, and write an access-log record for a
 * rejected client or attach an "accepted" record to the context. None of the functions keeps state
 * of its own; each works only from its arguments and the context it is given.
 */
#include "proxy/proxy.h"

#include "common/log/log.h"
#include "common/retry/retry.h"
#include "common/session/session.h"

namespace ze::proxy {

// Only the last outbound record counts. With no records, or an invalid target, the function fails;
// otherwise it changes that shared record in place, so every holder of the pointer sees the new
// name and splice mode.
Result<std::shared_ptr<session::Outbound>> TakeOutbound(const Context& ctx, std::string_view name, int splice) {
  auto outbounds = session::OutboundsFromContext(ctx);
  std::shared_ptr<session::Outbound> ob = outbounds.empty() ? nullptr : outbounds.back();
  if (!ob || !ob->target.IsValid()) return Fail(errors::New("target not specified."));
  ob->name = name;
  ob->can_splice_copy = splice;
  return ob;
}

boost::asio::awaitable<Result<std::shared_ptr<net::Connection>>> DialServer(Context ctx,
                                                                            std::shared_ptr<internet::Dialer> dialer,
                                                                            net::Destination server, int attempts,
                                                                            std::chrono::milliseconds step) {
  using ConnPtr = std::shared_ptr<net::Connection>;
  // The lambda captures ctx, dialer and server by reference. They are this coroutine's parameters,
  // so they live in its frame, which stays alive while the co_await below is suspended.
  retry::Attempt<ConnPtr> attempt = [&ctx, &dialer, &server]() { return dialer->Dial(ctx, server); };
  auto dialing = retry::Timed<ConnPtr>(ctx, attempts, step, std::move(attempt));
  auto dialed = co_await std::move(dialing);
  if (!dialed) {
    co_return Fail(errors::New("failed to find an available destination").Base(std::move(dialed.error())).AtWarning());
  }
  co_return std::move(*dialed);
}

void RecordRejected(const session::Inbound* inbound, const Error& reason) {
  if (inbound == nullptr || !inbound->source.IsValid()) return;
  auto msg = std::make_unique<log::AccessMessage>();
  msg->from = inbound->source.String();
  msg->status = "rejected";
  msg->reason = reason.String();
  log::Record(std::move(msg));
}

Context WithAccepted(const Context& ctx, const session::Inbound* inbound, const net::Destination& to) {
  if (inbound == nullptr || !inbound->source.IsValid()) return ctx;
  auto msg = std::make_shared<log::AccessMessage>();
  msg->from = inbound->source.String();
  msg->to = to.String();
  msg->status = "accepted";
  if (inbound->user != nullptr) msg->email = inbound->user->email;
  return log::ContextWithAccessMessage(ctx, std::move(msg));
}

}  // namespace ze::proxy
