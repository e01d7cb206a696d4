// The VLESS server side: the first read, the request or the fallback, the
// flow checks, and the dispatch.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/mux/frame.h"
#include "common/net/system.h"
#include "common/session/session.h"
#include "common/task/spawn.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"
#include "proxy/vision.h"
#include "proxy/vless/vless.h"
#include "transport/internet/tls/conn.h"

namespace ze::vless {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;

namespace {

// A first read shorter than this goes straight to the fallback without any attempt to parse a
// request.
constexpr std::size_t kMinFallbackProbe = 18;
constexpr std::uint16_t kTls13 = 0x0304;

std::string RemoteText(net::Connection& conn) {
  if (auto ep = conn.RemoteEndpoint()) return net::DestinationFromAddr(*ep).NetAddr();
  return "unknown";
}

// A Mux request whose first frame opens a UDP sub-connection with the zero
// connection id: the one multiplexed use a Vision account may make without
// the flow.
bool StartsUDPSession(std::span<const std::uint8_t> rest) {
  // Needs at least 7 bytes; anything shorter, including nothing, does not count as a UDP start.
  return rest.size() >= 7 && rest[2] == 0 && rest[3] == 0 && rest[6] == 2;
}

// The response header travels with the first payload. A response that
// ends without any payload still owes the client its header: closing
// sends it first.
class ResponseWriter final : public buf::Writer, public std::enable_shared_from_this<ResponseWriter> {
 public:
  ResponseWriter(std::shared_ptr<buf::Writer> inner, asio::any_io_executor ex)
      : inner_(std::move(inner)), ex_(std::move(ex)) {}
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override {
    // The header rides on the first non-empty write only; empty writes pass through without it.
    if (!sent_ && !mb.IsEmpty()) {
      sent_ = true;
      buf::MultiBuffer head = buf::FromString(EncodeResponseHeader());
      buf::MergeMulti(head, mb);
      mb = std::move(head);
    }
    co_return co_await inner_->WriteMultiBuffer(std::move(mb));
  }
  // With nothing sent yet, the header is still owed: a spawned coroutine writes it and then closes
  // the inner writer, kept alive by shared_from_this. Close returns before that finishes.
  Status Close() override {
    if (sent_) return inner_->Close();
    sent_ = true;
    task::Spawn(ex_, SendHeaderAndClose(shared_from_this()), "vless response");
    return {};
  }
  void Interrupt() override { inner_->Interrupt(); }
  // Splicing would go around this writer, so it is offered only once the header has gone out.
  buf::SpliceEnd SpliceSink() override { return sent_ ? inner_->SpliceSink() : buf::SpliceEnd{}; }

 private:
  static asio::awaitable<void> SendHeaderAndClose(std::shared_ptr<ResponseWriter> self) {
    auto st = co_await self->inner_->WriteMultiBuffer(buf::FromString(EncodeResponseHeader()));
    (void)st;
    (void)self->inner_->Close();
  }

  std::shared_ptr<buf::Writer> inner_;
  asio::any_io_executor ex_;
  bool sent_ = false;
};

}  // namespace

// Users are added before decryption is checked; without a core instance in ctx no policy manager
// is ever set, and PolicyFor falls back to the defaults.
Result<std::shared_ptr<Inbound>> Inbound::New(const Context& ctx, const pb::inbound::Config& config) {
  std::vector<proxy::FallbackEntry> entries;
  for (const auto& f : config.fallbacks()) {
    entries.push_back({f.name(), f.alpn(), f.path(), f.type(), f.dest(), f.xver()});
  }
  auto inbound = std::make_shared<Inbound>(std::make_shared<const proxy::Fallbacks>(entries));
  for (const auto& u : config.clients()) {
    auto user = protocol::ToMemoryUser(u);
    if (!user) return Fail(errors::New("failed to get VLESS user").Base(std::move(user.error())).AtError());
    // Only VLESS accounts are accepted, since the validator and AccountOf rely on that type.
    if (dynamic_cast<const Account*>(user->account.get()) == nullptr) {
      return Fail(errors::New("failed to get VLESS user").Base(errors::New("not a VLESS account")).AtError());
    }
    if (auto st = inbound->AddUser(std::make_shared<protocol::MemoryUser>(std::move(*user))); !st) {
      return Fail(errors::New("failed to initiate user").Base(std::move(st.error())).AtError());
    }
  }
  // Passes only for "none" or an empty string.
  if (config.decryption() != "none" && !config.decryption().empty()) {
    return Fail(errors::New("VLESS settings: the encryption layer (\"decryption\") is not supported yet"));
  }
  if (!core::FromContext(ctx)) return inbound;
  // The callback holds a weak pointer so it does not keep the inbound alive; once the inbound is
  // gone it does nothing.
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

// Awaits Accept, then the relay or fallback step it returned; only failures after a dispatch get
// the "failed to dispatch request" wrapper.
asio::awaitable<Status> Inbound::Process(Context ctx, net::Network network, ConnPtr conn,
                                         std::shared_ptr<routing::Dispatcher> dispatcher) {
  (void)network;
  auto next = co_await Accept(std::move(ctx), std::move(conn), std::move(dispatcher));
  if (!next) co_return Fail(std::move(next.error()));
  Status st = co_await std::move(next->step);
  if (!st && next->dispatched) co_return Fail(errors::New("failed to dispatch request").Base(std::move(st.error())));
  co_return st;
}

namespace {
// Turns a finished status into an awaitable, so every Accept path returns a Next of the same
// shape.
asio::awaitable<Status> Ready(Status st) { co_return st; }
}  // namespace

// The first read, the request or the fallback, and the checks, in a frame
// that ends before the connection settles into relaying.
asio::awaitable<Result<Inbound::Next>> Inbound::Accept(Context ctx, ConnPtr conn,
                                                      std::shared_ptr<routing::Dispatcher> dispatcher) {
  // The level-0 policy applies while the user is unknown; its handshake timeout bounds the first
  // read and the whole header read.
  const policy::Session plcy0 = PolicyFor(0);
  conn->SetReadDeadline(net::Connection::Clock::now() + plcy0.Timeouts.Handshake);
  buf::ReadResult first = co_await buf::ReadBuffer(*conn);
  // A connection that sent nothing ends with its read error, if any, else quietly with nothing
  // dispatched.
  if (first.mb.IsEmpty()) {
    if (first.err) co_return Fail(std::move(*first.err));
    co_return Next{Ready(Status{}), false};
  }
  const std::int32_t first_len = first.mb.Len();
  errors::LogInfo(ctx, "firstLen = ", first_len);
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  const bool has_fallbacks = !fallbacks_->empty();
  std::string first_copy;
  // A copy of the first read is kept only when a fallback may need to replay it.
  if (has_fallbacks) first_copy = first.mb.String();
  reader->Unread(std::move(first.mb));
  // A read error that came with the first bytes is met again on the next
  // read of the connection.

  auto inbound = session::InboundFromContext(ctx);
  // e.g. a 10-byte first read with fallbacks configured never reaches the parser.
  if (has_fallbacks && static_cast<std::size_t>(first_len) < kMinFallbackProbe) {
    co_return Next{proxy::ServeFallback(ctx, fallbacks_, conn, reader, std::move(first_copy), plcy0,
                                        errors::New("fallback directly")),
                   false};
  }
  // Passing has_fallbacks lets the parser put back what it read when no user matched, so the
  // fallback gets the stream from its start.
  auto decoded = co_await DecodeRequestHeader(has_fallbacks, reader, &validator_);
  if (!decoded) {
    if (decoded.error().fallback_possible && has_fallbacks) {
      co_return Next{proxy::ServeFallback(ctx, fallbacks_, conn, reader, std::move(first_copy), plcy0,
                                          std::move(decoded.error().error)),
                     false};
    }
    Error cause = std::move(decoded.error().error);
    // An EOF is returned as it is and is not recorded as a rejection.
    if (errors::IsEOF(cause)) co_return Fail(std::move(cause));
    proxy::RecordRejected(inbound.get(), cause);
    co_return Fail(errors::New("invalid request from ", RemoteText(*conn)).Base(std::move(cause)).AtInfo());
  }
  // The header is whole: the handshake deadline is lifted for the relaying that follows.
  conn->SetReadDeadline(net::Connection::Clock::time_point::max());
  DecodedRequest req = std::move(*decoded);
  const net::Destination dest = req.request.Destination();
  errors::LogInfo(ctx, "received request for ", dest.String());

  if (!inbound) co_return Fail(errors::New("no inbound metadata"));
  inbound->name = "vless";
  inbound->user = req.request.user;
  // Bytes 6 and 7 of the id as sent, which the validator ignores when matching users, become a
  // big-endian route port.
  inbound->vless_route = net::Port(static_cast<std::uint16_t>((req.user_sent_id[6] << 8) | req.user_sent_id[7]));
  const protocol::MemoryUser& user = *req.request.user;
  const Account& account = AccountOf(user);
  const protocol::RequestCommand command = req.request.command;

  // A reverse account may only make reverse requests, and those are refused just below, so such an
  // account is turned away either way.
  if (account.reverse && command != kCommandReverse) {
    co_return Fail(
        errors::New("for safety reasons, user ", UserLabel(user), " is not allowed to use forward proxy").AtWarning());
  }
  if (command == kCommandReverse) {
    co_return Fail(errors::New("reverse tunnels are not supported yet").AtWarning());
  }

  const std::string& flow = req.addons.flow();
  const bool vision = flow == kFlowVision;
  internet::tls::Conn* tls = nullptr;
  if (vision) {
    if (account.flow != kFlowVision) {
      co_return Fail(errors::New("account ", UserLabel(user), " is not able to use the flow ", flow).AtWarning());
    }
    inbound->can_splice_copy = session::kSpliceAfterFraming;
    if (command == protocol::RequestCommand::UDP) co_return Fail(errors::New(flow, " doesn't support UDP").AtWarning());
    tls = internet::tls::FindConn(conn.get());
    if (tls == nullptr) co_return Fail(errors::New("QIRO only supports TLS and REALITY directly for now.").AtWarning());
    // Any outer TLS version other than kTls13 is refused.
    if (tls->Version() != kTls13) {
      co_return Fail(errors::New("failed to use ", flow, ", found outer tls version ", tls->Version()).AtWarning());
    }
    // From here a read may be followed by raw bytes the outer layer must
    // never see: one record at a time.
    tls->SetOneRecordPerRead(true);
  } else if (flow.empty()) {
    inbound->can_splice_copy = session::kSpliceNever;
    if (account.flow == kFlowVision) {
      // For a vision account without a flow, TCP is refused and UDP passes; Mux is decided below.
      bool refuse = command == protocol::RequestCommand::TCP;
      // Mux passes only when its first frame starts a UDP sub-session, judged from bytes already
      // buffered; if the first read held just the header, nothing is buffered and the request is
      // refused.
      if (command == protocol::RequestCommand::Mux) {
        // What the first read held after the header, looked at without
        // consuming it and without waiting for more.
        std::string bytes;
        if (reader->BufferedBytes() > 0) {
          buf::ReadResult rest = co_await reader->ReadMultiBuffer();
          bytes = rest.mb.String();
          // Put back, so the dispatched link still reads these bytes.
          reader->Unread(std::move(rest.mb));
        }
        refuse = !StartsUDPSession({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      }
      if (refuse) {
        co_return Fail(errors::New("account ", UserLabel(user),
                                   " is rejected since the client flow is empty. Note that the pure TLS proxy has "
                                   "certain TLS in TLS characters.")
                           .AtWarning());
      }
    }
  } else {
    co_return Fail(errors::New("unknown request flow ", flow).AtWarning());
  }

  // Mux is not recorded as accepted for one destination; a vision account's Mux is limited to UDP.
  if (command != protocol::RequestCommand::Mux) {
    ctx = proxy::WithAccepted(ctx, inbound.get(), dest);
  } else if (account.flow == kFlowVision) {
    ctx = session::ContextWithAllowedNetwork(ctx, net::Network::UDP);
  }

  // One state shared by this connection's Vision reader and writer, built from the id as sent,
  // bytes 6 and 7 included.
  auto state = std::make_shared<proxy::TrafficState>(req.user_sent_id);
  std::shared_ptr<buf::Reader> body = reader;
  // Readers stack inside out: buffered connection, then UDP length framing, then Vision; vision
  // already refused UDP, so at most one of the two wrappers applies.
  if (command == protocol::RequestCommand::UDP) body = std::make_shared<LengthPacketReader>(reader);
  if (vision) body = std::make_shared<proxy::VisionReader>(body, state, true, ctx, conn);

  auto ex = co_await asio::this_coro::executor;
  // The header writer sits innermost, over the connection, so the framing layers above never wrap
  // the header.
  std::shared_ptr<buf::Writer> response = std::make_shared<ResponseWriter>(buf::NewWriter(conn), ex);
  if (command == protocol::RequestCommand::UDP) {
    response = std::make_shared<MultiLengthPacketWriter>(response);
  } else if (vision) {
    response = std::make_shared<proxy::VisionWriter>(response, state, true, ctx, conn,
                                                     proxy::TestseedFrom(account.testseed), inbound);
  }
  buf::Link link{std::move(body), std::move(response)};
  net::Destination target = dest;
  target.network = command == protocol::RequestCommand::UDP ? net::Network::UDP : net::Network::TCP;
  // Mux requests go to the fixed Mux marker destination rather than to dest.
  if (command == protocol::RequestCommand::Mux) target = mux::MarkerDestination();
  // Dispatch begins here but is awaited by Process; true lets Process label its failure as a
  // dispatch failure.
  co_return Next{dispatcher->DispatchLink(ctx, target, std::move(link)), true};
}

}  // namespace ze::vless
