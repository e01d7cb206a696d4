// The VMess client side: one server, the header and first payload in one
// write, and the response header read before the body.
#include <boost/asio/this_coro.hpp>

#include "common/mux/frame.h"
#include "common/platform/env.h"
#include "common/session/session.h"
#include "core/instance.h"
#include "proxy/relay.h"
#include "proxy/vmess/stream_writer.h"
#include "proxy/vmess/vmess.h"

namespace ze::vmess {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;
namespace ppb = protocol::pb;

namespace {

// The dial attempts per request, and the step between attempts, are both handed to
// proxy::DialServer.
constexpr int kDialAttempts = 5;
constexpr std::chrono::milliseconds kDialRetryStep{200};
// How long Open waits for a first client payload, so that the payload can leave in the same write
// as the request header.
constexpr std::chrono::milliseconds kFirstPayloadWait{100};

// Read once and cached. The switch is on whenever the environment variable exists, whatever its
// value, and later changes to the environment are not seen.
bool PaddingSwitchedOn() {
  static const bool on = platform::LookupEnv("zirn.vmess.padding").has_value();
  return on;
}

// Reads the response header before the first body read.
class ResponseReader final : public buf::Reader {
 public:
  ResponseReader(std::shared_ptr<ClientSession> session, protocol::RequestHeader request,
                 std::shared_ptr<buf::BufferedReader> reader)
      : session_(std::move(session)), request_(std::move(request)), reader_(std::move(reader)) {}

  // The first call decodes the response header and sets up the body reader; later calls go
  // straight to the body. After a header failure the error is returned in the result and body_
  // stays null, so a following call tries the header again.
  buf::Task<buf::ReadResult> ReadMultiBuffer() override {
    if (!body_) {
      buf::ReadResult r;
      auto decoding = session_->DecodeResponseHeader(reader_);
      if (auto st = co_await std::move(decoding); !st) {
        r.err = std::move(st.error());
        co_return r;
      }
      auto body = session_->DecodeResponseBody(request_, reader_);
      if (!body) {
        r.err = errors::New("failed to start encoding response").Base(std::move(body.error()));
        co_return r;
      }
      body_ = std::move(*body);
    }
    co_return co_await body_->ReadMultiBuffer();
  }
  // The buffered reader is shared with the header decode, so interrupting it also stops a header
  // decode in progress.
  void Interrupt() override { reader_->Interrupt(); }

 private:
  std::shared_ptr<ClientSession> session_;
  protocol::RequestHeader request_;
  std::shared_ptr<buf::BufferedReader> reader_;
  std::shared_ptr<buf::Reader> body_;
};

// Copies of the outbound's server spec and policy manager, taken when Process starts; Open works
// only on these.
struct OpenParams {
  protocol::ServerSpec server;
  std::shared_ptr<policy::Manager> policy_manager;
};

}  // namespace

// The request header the client sends for `target` with `account`.
protocol::RequestHeader ClientRequest(const net::Destination& target, std::shared_ptr<const protocol::MemoryUser> user,
                                      bool padding_switch) {
  // The user must carry a VMess account; it is dereferenced here without a check.
  const Account& account = *AccountOf(*user);
  protocol::RequestHeader request;
  request.version = 1;
  request.user = std::move(user);
  request.address = target.address;
  request.port = target.port;
  // UDP targets get the UDP command and all others TCP; a mux marker target overrides both with
  // Mux.
  request.command = target.network == net::Network::UDP ? protocol::RequestCommand::UDP
                                                         : protocol::RequestCommand::TCP;
  if (mux::IsMarker(target)) {
    request.command = protocol::RequestCommand::Mux;
  }
  request.option.Set(kOptionChunkStream);
  request.security = account.security;
  const ppb::SecurityType sec = request.security;
  // Worked cases: AES-128-GCM and ChaCha20-Poly1305 get chunk stream, masking and global padding.
  // NONE gets stream and masking, plus padding only with padding_switch. ZERO leaves as NONE with
  // no chunk options; with masking unset, it also gets no padding.
  if (sec == ppb::AES128_GCM || sec == ppb::CHACHA20_POLY1305 || sec == ppb::NONE) {
    request.option.Set(kOptionChunkMasking);
  }
  if (request.option.Has(kOptionChunkMasking) &&
      (padding_switch || sec == ppb::AES128_GCM || sec == ppb::CHACHA20_POLY1305)) {
    request.option.Set(kOptionGlobalPadding);
  }
  if (sec == ppb::ZERO) {
    request.security = ppb::NONE;
    request.option.Clear(kOptionChunkStream);
    request.option.Clear(kOptionChunkMasking);
  }
  if (account.authenticated_length) request.option.Set(kOptionAuthenticatedLength);
  return request;
}

Result<std::shared_ptr<Outbound>> Outbound::New(const Context& ctx, const pb::outbound::Config& config) {
  // Only the single receiver is used.
  if (!config.has_receiver()) return Fail(errors::New("0 VMess receiver configured"));
  auto spec = protocol::NewServerSpecFromPB(config.receiver());
  if (!spec) return Fail(errors::New("failed to get server spec").Base(std::move(spec.error())));
  // Checked here so that Open and ClientRequest can dereference the server user's account without
  // checking.
  if (!spec->user || AccountOf(*spec->user) == nullptr) {
    return Fail(errors::New("VMess: the server has no VMess user"));
  }
  auto out = std::make_shared<Outbound>(std::move(*spec));
  if (!core::FromContext(ctx)) return out;
  std::weak_ptr<Outbound> weak = out;
  auto st = core::RequireFeatures(ctx, [weak](std::shared_ptr<policy::Manager> pm) {
    if (auto o = weak.lock()) o->Init(std::move(pm));
  });
  if (!st) return Fail(std::move(st.error()));
  return out;
}

namespace {

asio::awaitable<Result<proxy::RelayEnds>> Open(Context ctx, OpenParams p, buf::Link link,
                                               std::shared_ptr<internet::Dialer> dialer) {
  // Claims the request for this outbound and yields its target; a failure is raised to error
  // level.
  auto taken = proxy::TakeOutbound(ctx, "vmess", session::kSpliceNever);
  if (!taken) co_return Fail(std::move(taken.error()).AtError());
  const net::Destination target = (*taken)->target;
  const policy::Session plcy =
      p.policy_manager ? p.policy_manager->ForLevel(p.server.user->level) : policy::SessionDefault();

  const net::Destination server = p.server.destination;
  auto dialing = proxy::DialServer(ctx, dialer, server, kDialAttempts, kDialRetryStep);
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return Fail(std::move(dialed.error()));
  ConnPtr conn = std::move(*dialed);
  // The closer closes the connection on every early return below; Release at the end hands the
  // connection over to the relay.
  proxy::ConnectionCloser closer{conn};
  errors::LogInfo(ctx, "tunneling request to ", target.String(), " via ", server.NetAddr());

  const protocol::RequestHeader request = ClientRequest(target, p.server.user, PaddingSwitchedOn());
  const Account& account = *AccountOf(*p.server.user);
  // The client randomness is drawn fresh for each request, while the behaviour seed depends only
  // on the account id.
  auto session = std::make_shared<ClientSession>(DrawClientRandom(), ClientBehaviorSeed(account.id));

  // head starts out buffering, so the header written next is held back until buffering is switched
  // off below.
  auto head = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
  auto header = session->EncodeRequestHeader(request);
  if (!header) co_return Fail(errors::New("failed to encode request").Base(std::move(header.error())).AtWarning());
  std::span<const std::uint8_t> header_bytes(reinterpret_cast<const std::uint8_t*>(header->data()), header->size());
  if (auto st = co_await head->Write(header_bytes); !st) {
    co_return Fail(errors::New("failed to encode request").Base(std::move(st.error())).AtWarning());
  }
  auto body = session->EncodeRequestBody(request, head);
  if (!body) co_return Fail(errors::New("failed to start encoding").Base(std::move(body.error())).AtWarning());
  const bool write_end = request.option.Has(kOptionChunkStream) && !account.no_termination_signal;
  auto ex = co_await asio::this_coro::executor;
  // The header argument is empty because the request header was already written into head above.
  auto writer = std::make_shared<StreamWriter>(head, std::move(*body), std::string(), write_end, conn, ex);

  // A reader that already supports timed reads is used as it is; any other reader is wrapped.
  // Either way, this same reader object becomes the client reader in the relay ends, so later
  // reads continue on it.
  auto reader = std::dynamic_pointer_cast<buf::TimeoutReader>(link.reader);
  if (!reader) reader = std::make_shared<buf::TimeoutWrapperReader>(link.reader);
  // For example, data from the client within 100 ms is written behind the header. A timeout with
  // nothing read is not an error, and the header then leaves alone.
  buf::ReadResult first = co_await reader->ReadMultiBufferTimeout(kFirstPayloadWait);
  if (!first.mb.IsEmpty()) {
    if (auto st = co_await writer->WriteMultiBuffer(std::move(first.mb)); !st) {
      co_return Fail(errors::New("failed to write first payload").Base(std::move(st.error())).AtWarning());
    }
  } else if (first.err && !errors::Is(*first.err, errors::io_errc::timeout)) {
    co_return Fail(std::move(*first.err));
  }
  // The header and the first payload leave together; without a payload the
  // header leaves alone.
  if (auto st = co_await head->SetBuffered(false); !st) {
    co_return Fail(errors::New("failed to write first payload").Base(std::move(st.error())).AtWarning());
  }

  // The response gets its own buffered reader on the connection, and ResponseReader decodes the
  // response header on its first read.
  auto response = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  proxy::RelayEnds ends;
  ends.client = {std::move(reader), std::move(link.writer)};
  ends.server = conn;
  ends.server_reader = std::make_shared<ResponseReader>(session, request, std::move(response));
  ends.server_writer = std::move(writer);
  ends.timeouts = plcy.Timeouts;
  closer.Release();
  co_return ends;
}

}  // namespace

// Not a coroutine: a relaying connection keeps the relay's frame only.
asio::awaitable<Status> Outbound::Process(Context ctx, buf::Link link, std::shared_ptr<internet::Dialer> dialer) {
  // Open is only created here; proxy::Relay awaits it and then relays on the ends it returns.
  auto open = Open(ctx, OpenParams{server_, policy_manager_}, std::move(link), std::move(dialer));
  return proxy::Relay(std::move(ctx), std::move(open));
}

}  // namespace ze::vmess
