// The VMess server side: the header, the replay checks, and the dispatch.
#include <boost/asio/this_coro.hpp>

#include "common/mux/frame.h"
#include "common/net/system.h"
#include "common/session/session.h"
#include "common/text/text.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"
#include "proxy/relay.h"
#include "proxy/vmess/stream_writer.h"
#include "proxy/vmess/vmess.h"

namespace ze::vmess {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;

namespace {

std::string RemoteText(net::Connection& conn) {
  if (auto ep = conn.RemoteEndpoint()) return net::DestinationFromAddr(*ep).NetAddr();
  return "unknown";
}


}  // namespace

// Builds the inbound from config. Each configured user is converted and then added, and the first
// user that fails either step aborts construction. Without a core instance in the context, the
// inbound is returned with no policy manager, so PolicyFor falls back to default sessions.
Result<std::shared_ptr<Inbound>> Inbound::New(const Context& ctx, const pb::inbound::Config& config) {
  auto inbound = std::make_shared<Inbound>();
  if (config.has_default_()) inbound->default_level_ = config.default_().level();
  for (const auto& u : config.user()) {
    auto user = protocol::ToMemoryUser(u);
    if (!user) return Fail(errors::New("failed to get VMess user").Base(std::move(user.error())).AtError());
    if (auto st = inbound->AddUser(std::make_shared<protocol::MemoryUser>(std::move(*user))); !st) {
      return Fail(errors::New("failed to initiate user").Base(std::move(st.error())).AtError());
    }
  }
  if (!core::FromContext(ctx)) return inbound;
  // The feature callback holds only a weak reference, so it does not keep the inbound alive; if
  // the inbound is gone when the policy manager arrives, Init is skipped.
  std::weak_ptr<Inbound> weak = inbound;
  auto st = core::RequireFeatures(ctx, [weak](std::shared_ptr<policy::Manager> pm) {
    if (auto in = weak.lock()) in->Init(std::move(pm));
  });
  if (!st) return Fail(std::move(st.error()));
  return inbound;
}

std::vector<net::Network> Inbound::Network() const { return {net::Network::TCP, net::Network::UNIX}; }

policy::Session Inbound::PolicyFor(std::uint32_t level) const {
  return policy_manager_ ? policy_manager_->ForLevel(level) : policy::SessionDefault();
}

// The lowercased e-mail is the map key, so "A@x" and "a@x" count as the same user. A user with an
// empty e-mail skips the map: it goes only into the validator, and GetUser and RemoveUser cannot
// reach it.
Status Inbound::AddUser(std::shared_ptr<const protocol::MemoryUser> user) {
  const std::string email = text::ToLower(user->email);
  std::lock_guard lk(emails_mu_);
  if (!email.empty() && by_email_.contains(email)) {
    return Fail(errors::New("User ", user->email, " already exists."));
  }
  // The validator's checks run before the map insert, so a user refused for a reused id leaves
  // by_email_ unchanged.
  if (auto st = validator_.Add(user); !st) return st;
  if (!email.empty()) by_email_.emplace(email, std::move(user));
  return {};
}

Status Inbound::RemoveUser(std::string_view email) {
  if (email.empty()) return Fail(errors::New("Email must not be empty."));
  std::lock_guard lk(emails_mu_);
  // The user must be dropped from both stores; if either one has no such user, the call reports
  // "not found".
  if (by_email_.erase(text::ToLower(email)) == 0 || !validator_.Remove(email)) {
    return Fail(errors::New("User ", email, " not found."));
  }
  return {};
}

std::shared_ptr<const protocol::MemoryUser> Inbound::GetUser(std::string_view email) const {
  std::lock_guard lk(emails_mu_);
  auto it = by_email_.find(text::ToLower(email));
  return it == by_email_.end() ? nullptr : it->second;
}

// Counted from the validator, so users without an e-mail are included even though GetUser cannot
// return them.
std::size_t Inbound::GetUsersCount() const { return validator_.GetUsers().size(); }

asio::awaitable<Status> Inbound::Process(Context ctx, net::Network network, ConnPtr conn,
                                         std::shared_ptr<routing::Dispatcher> dispatcher) {
  (void)network;
  // Accept completes the handshake and hands back the rest of the work as an awaitable step, which
  // is awaited next.
  auto next = co_await Accept(std::move(ctx), std::move(conn), std::move(dispatcher));
  if (!next) co_return Fail(std::move(next.error()));
  co_return co_await std::move(next->step);
}

namespace {

// The dispatch, then what the response writer still owes the client.
asio::awaitable<Status> DispatchAndFinish(asio::awaitable<Status> dispatch, std::shared_ptr<StreamWriter> response) {
  // The caller sees the dispatch's status. Awaiting Finished afterwards holds this coroutine until
  // whatever Close spawned on the response writer has been sent or has failed.
  Status st = co_await std::move(dispatch);
  co_await response->Finished();
  co_return st;
}

}  // namespace

asio::awaitable<Result<Inbound::Next>> Inbound::Accept(Context ctx, ConnPtr conn,
                                                      std::shared_ptr<routing::Dispatcher> dispatcher) {
  // The user, and so the user's level, is unknown until the header is decoded, so the handshake is
  // bounded by the level-0 policy's handshake timeout.
  const policy::Session plcy0 = PolicyFor(0);
  conn->SetReadDeadline(net::Connection::Clock::now() + plcy0.Timeouts.Handshake);
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  auto session = std::make_shared<ServerSession>(&validator_, &history_);
  // Only a raw transport without security lets a bad header trigger the drain read before the
  // error comes back.
  const bool drain_allowed = proxy::IsRAWTransportWithoutSecurity(*conn);
  auto decoding = session->DecodeRequestHeader(reader, drain_allowed);
  auto decoded = co_await std::move(decoding);
  auto inbound = session::InboundFromContext(ctx);
  if (!decoded) {
    Error cause = std::move(decoded.error());
    // A peer that closes before a whole header arrives is returned as is, without being recorded
    // as a rejected request.
    if (errors::IsEOF(cause)) co_return Fail(std::move(cause));
    proxy::RecordRejected(inbound.get(), cause);
    co_return Fail(errors::New("invalid request from ", RemoteText(*conn)).Base(std::move(cause)).AtInfo());
  }
  protocol::RequestHeader request = std::move(*decoded);
  const net::Destination dest = request.Destination();
  // Mux requests keep the context without the accepted destination, because their targets travel
  // inside the mux frames.
  if (request.command != protocol::RequestCommand::Mux) ctx = proxy::WithAccepted(ctx, inbound.get(), dest);
  errors::LogInfo(ctx, "received request for ", dest.String());
  // Once the header is accepted, the handshake deadline is lifted.
  conn->SetReadDeadline(net::Connection::Clock::time_point::max());

  if (!inbound) co_return Fail(errors::New("no inbound metadata"));
  inbound->name = "vmess";
  inbound->can_splice_copy = session::kSpliceNever;
  inbound->user = request.user;
  const Account* account = AccountOf(*request.user);

  auto body = session->DecodeRequestBody(request, reader);
  if (!body) co_return Fail(errors::New("failed to start decoding request").Base(std::move(body.error())));
  auto head = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
  auto encoded = session->EncodeResponseBody(request, head);
  if (!encoded) co_return Fail(errors::New("failed to start decoding response").Base(std::move(encoded.error())));
  // The end-of-stream chunk is wanted only for chunk streams whose account did not enable the
  // NoTerminationSignal test. StreamWriter also drops it when the body has no chunk writer.
  const bool write_end = request.option.Has(kOptionChunkStream) && !account->no_termination_signal;
  auto ex = co_await asio::this_coro::executor;
  // The response header is not written now; StreamWriter sends it ahead of the first non-empty
  // response payload, while head is still buffering.
  auto response = std::make_shared<StreamWriter>(head, std::move(*encoded), session->EncodeResponseHeader(),
                                                 write_end, conn, ex);

  net::Destination target = dest;
  // Mux requests go to the mux marker destination, the same marker that makes ClientRequest on the
  // client side send the Mux command.
  if (request.command == protocol::RequestCommand::Mux) target = mux::MarkerDestination();
  buf::Link link{std::move(*body), response};
  co_return Next{DispatchAndFinish(dispatcher->DispatchLink(ctx, target, std::move(link)), response)};
}

}  // namespace ze::vmess
