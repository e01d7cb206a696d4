/*
 * Runs the DNS outbound over one link. Process picks the upstream destination from the target and
 * the configured server, frames the client link as DNS stream or datagram messages, and hands
 * proxy::Relay a QueryWriter as server writer and an Upstream as server reader. QueryWriter passes
 * each client message to HandleMessage, which ends the exchange on a blocked type, spawns AnswerIP
 * for A and AAAA, refuses or drops other questions, or forwards them to Upstream, which dials on
 * its first write. Tasks share one Exchange; cancelling its scope ends the relay, whose end closes
 * Upstream.
 */
#include "proxy/dns/dns.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "common/buf/io.h"
#include "common/context/scope.h"
#include "common/net/system.h"
#include "common/protocol/dns/io.h"
#include "common/protocol/dns/message.h"
#include "common/registry.h"
#include "common/session/session.h"
#include "common/signal/done.h"
#include "common/task/spawn.h"
#include "common/task/tokens.h"
#include "core/instance.h"
#include "proxy/dns/config.h"
#include "proxy/relay.h"

namespace ze::proxy::dns {

namespace asio = boost::asio;
namespace msg = ::ze::protocol::dns;

namespace {

// Walks the whole chain of inner errors, comparing message and component with a fresh
// EmptyResponse error, so an empty response still counts after being wrapped.
bool IsEmptyResponse(const Error& e) {
  const Error empty = ze::dns::EmptyResponse();
  for (const Error* p = &e; p != nullptr; p = p->inner()) {
    if (p->Message() == empty.Message() && p->Component() == empty.Component()) return true;
  }
  return false;
}

// The connection to the upstream server, dialled by the first message
// written to it. Only the request task writes, so dials never overlap;
// the response task's reads wait until the connection exists.
class Upstream final : public buf::Reader, public buf::Writer {
 public:
  Upstream(Context ctx, std::shared_ptr<internet::Dialer> dialer, net::Destination dest)
      : ctx_(std::move(ctx)), dialer_(std::move(dialer)), dest_(std::move(dest)) {}

  // The writer is copied under the lock and the dial runs outside it, so Close can run while a
  // dial is pending; Attach then refuses the new connection.
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override {
    std::shared_ptr<buf::Writer> writer;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(errors::New("outbound connection closed"));
      writer = writer_;
    }
    if (!writer) {
      auto dialing = dialer_->Dial(ctx_, dest_);
      auto dialed = co_await std::move(dialing);
      if (!dialed) {
        errors::LogWarningInner(ctx_, dialed.error(), "failed to dial outbound connection");
        co_return Fail(std::move(dialed.error()));
      }
      auto attached = Attach(std::move(*dialed));
      if (!attached) co_return Fail(std::move(attached.error()));
      writer = std::move(*attached);
    }
    co_return co_await writer->WriteMultiBuffer(std::move(mb));
  }

  // Before the first dial a read waits on ready_, which fires either when Attach has installed the
  // reader or when Close runs.
  buf::Task<buf::ReadResult> ReadMultiBuffer() override {
    std::shared_ptr<buf::Reader> reader;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Ended();
      reader = reader_;
    }
    if (!reader) {
      co_await ready_.AsyncWait(kTuple);
      std::lock_guard lock(mu_);
      // Woken by Close rather than Attach: the exchange has ended, so the read ends too.
      if (closed_ || !reader_) co_return Ended();
      reader = reader_;
    }
    auto r = co_await reader->ReadMultiBuffer();
    // A read cut off by Close is the end of the exchange, not a failure.
    if (r.err && closed()) r.err = errors::Eof();
    co_return r;
  }

  // Only the first call closes anything; later calls succeed at once. Firing ready_ wakes readers
  // still waiting for a dial so they see closed_ and end.
  Status Close() override {
    std::shared_ptr<net::Connection> conn;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      conn = conn_;
    }
    ready_.Close();
    if (conn) return conn->Close();
    return {};
  }
  // Interrupting is the same as closing.
  void Interrupt() override { (void)Close(); }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool dialled() const {
    std::lock_guard lock(mu_);
    return conn_ != nullptr;
  }

 private:
  // An end-of-stream result, used for reads that start after Close or were waiting when it ran.
  static buf::ReadResult Ended() {
    buf::ReadResult r;
    r.err = errors::Eof();
    return r;
  }

  Result<std::shared_ptr<buf::Writer>> Attach(std::shared_ptr<net::Connection> conn) {
    std::shared_ptr<buf::Reader> reader;
    std::shared_ptr<buf::Writer> writer;
    // The upstream's own network picks the framing: stream messages on TCP, datagram messages on
    // any other network.
    if (dest_.network == net::Network::TCP) {
      reader = std::make_shared<msg::StreamReader>(buf::NewReader(conn));
      writer = std::make_shared<msg::StreamWriter>(buf::NewWriter(conn));
    } else {
      // A connection that already reads packets is used as the packet reader; otherwise it is
      // wrapped in a PacketReader.
      std::shared_ptr<buf::Reader> packets = std::dynamic_pointer_cast<buf::Reader>(conn);
      if (!packets) packets = std::make_shared<buf::PacketReader>(conn);
      reader = std::make_shared<msg::DatagramReader>(std::move(packets));
      writer = std::make_shared<msg::DatagramWriter>(buf::NewWriter(conn));
    }
    bool attached = false;
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        conn_ = conn;
        reader_ = std::move(reader);
        writer_ = writer;
        attached = true;
      }
    }
    if (!attached) {
      // The exchange ended while the dial was under way.
      (void)conn->Close();
      return Fail(errors::New("outbound connection closed"));
    }
    // Fired only after the fields are set under the lock, so a woken reader finds reader_.
    ready_.Close();
    return writer;
  }

  Context ctx_;
  std::shared_ptr<internet::Dialer> dialer_;
  net::Destination dest_;
  mutable std::mutex mu_;
  // Goes from false to true once and never back.
  bool closed_ = false;
  std::shared_ptr<net::Connection> conn_;
  std::shared_ptr<buf::Reader> reader_;
  std::shared_ptr<buf::Writer> writer_;
  signal::DoneEvent ready_;
};

// Everything one exchange's tasks share.
struct Exchange {
  Context ctx;
  std::shared_ptr<CancelScope> scope;
  std::shared_ptr<ze::dns::Client> client;
  std::string non_ip_query;
  std::vector<std::int32_t> block_types;
  std::shared_ptr<buf::Writer> client_writer;
  std::shared_ptr<Upstream> upstream;

  // Checked between messages, so a batch stops once the exchange has ended.
  bool Ending() const { return scope->IsCancelled(); }
  // Ends the relay, quietly.
  void End() { scope->Cancel(); }
};

// Copies one packed message into one buffer, so each write carries exactly one message.
asio::awaitable<Status> WriteMessage(std::shared_ptr<buf::Writer> writer, std::vector<std::uint8_t> bytes) {
  buf::Buffer b = buf::Buffer::New();
  (void)b.Write(bytes);
  buf::MultiBuffer mb;
  mb.push_back(std::move(b));
  co_return co_await writer->WriteMultiBuffer(std::move(mb));
}

// Every synthesised reply echoes the query's id and carries the same fixed flags; only the rcode
// differs.
msg::Header ResponseHeader(std::uint16_t id, std::uint8_t rcode) {
  msg::Header h;
  h.id = id;
  h.response = true;
  h.authoritative = true;
  h.recursion_desired = true;
  h.recursion_available = true;
  h.rcode = rcode;
  return h;
}

// Runs as its own task so the request task never waits for a lookup; answers can thus reach the
// client in a different order from the queries.
asio::awaitable<void> AnswerIP(std::shared_ptr<Exchange> ex, Query q) {
  ze::dns::IPOption option;
  option.FakeEnable = true;
  // Only A and AAAA arrive here, so every other type means AAAA.
  if (q.type == msg::kTypeA) {
    option.IPv4Enable = true;
  } else {
    option.IPv6Enable = true;
  }
  // The engine's DNS clients take names as destinations carry them, without
  // the root's dot (the system resolver would not find "localhost." in its
  // hosts file).
  std::string domain = q.name;
  // A one-character name is left alone, so the root "." is not emptied; "example.com." becomes
  // "example.com".
  if (domain.size() > 1 && domain.back() == '.') domain.pop_back();
  auto looking = ex->client->LookupIP(std::move(domain), option);
  auto found = co_await std::move(looking);
  std::uint8_t rcode = 0;
  std::vector<asio::ip::address> ips;
  std::uint32_t ttl = 0;
  if (found) {
    ips = std::move(found->ips);
    ttl = found->ttl;
  } else {
    // The lookup failure is mapped to a response code for the reply.
    rcode = msg::RCodeOf(found.error());
  }
  // With no addresses and no code, only an EmptyResponse failure still gets a reply, NOERROR with
  // the question and no answers; a success with an empty list or any other code-less failure is
  // only logged.
  if (rcode == 0 && ips.empty()) {
    if (found || !IsEmptyResponse(found.error())) {
      // Without a code to give, the client is left to time out.
      errors::LogInfoInner(ex->ctx, found ? errors::New("no address") : found.error(), "ip query");
      co_return;
    }
  }

  msg::Builder b(ResponseHeader(q.id, rcode), buf::kSize);
  Status st = b.AddQuestion({q.name, q.type, msg::kClassINET});
  for (const auto& ip : ips) {
    // The first failed record stops the loop; its error takes the place of the packed message
    // below.
    if (!st) break;
    if (q.type == msg::kTypeA) {
      asio::ip::address_v4 v4;
      if (ip.is_v4()) {
        v4 = ip.to_v4();
      } else if (ip.to_v6().is_v4_mapped()) {
        v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
      } else {
        continue;
      }
      auto bytes = v4.to_bytes();
      st = b.AddA(msg::Section::kAnswer, q.name, ttl, bytes);
    } else {
      asio::ip::address_v6 v6 = ip.is_v6() ? ip.to_v6() : asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4());
      auto bytes = v6.to_bytes();
      st = b.AddAAAA(msg::Section::kAnswer, q.name, ttl, bytes);
    }
  }
  Result<std::vector<std::uint8_t>> packed = Fail(errors::New("no message"));
  if (st) {
    packed = b.Finish();
  } else {
    packed = Fail(std::move(st.error()));
  }
  if (!packed) {
    errors::LogInfoInner(ex->ctx, packed.error(), "pack message");
    // Packing and writing failures end the whole exchange, not just this answer.
    ex->End();
    co_return;
  }
  auto written = co_await WriteMessage(ex->client_writer, std::move(*packed));
  if (!written) {
    errors::LogInfoInner(ex->ctx, written.error(), "write IP answer");
    ex->End();
  }
}

// Sends a REFUSED reply that repeats the question. A name that is empty or only "." fails without
// a reply, which also covers a message whose question did not parse.
asio::awaitable<Status> Refuse(std::shared_ptr<Exchange> ex, Query q) {
  std::string_view bare = q.name;
  if (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  if (bare.empty()) co_return Fail(errors::New("empty domain name"));
  msg::Builder b(ResponseHeader(q.id, msg::kRCodeRefused), buf::kSize);
  if (auto st = b.AddQuestion({q.name, q.type, msg::kClassINET}); !st) {
    errors::LogInfo(ex->ctx, "unexpected domain ", q.name, " when building reject message: ", st.error().String());
    co_return st;
  }
  auto packed = b.Finish();
  if (!packed) {
    errors::LogInfoInner(ex->ctx, packed.error(), "pack reject message");
    co_return Fail(std::move(packed.error()));
  }
  auto written = co_await WriteMessage(ex->client_writer, std::move(*packed));
  if (!written) {
    errors::LogInfoInner(ex->ctx, written.error(), "write reject answer");
    co_return written;
  }
  co_return Status{};
}

// What the request task does next after one message.
enum class Next { kContinue, kEnd };

// Blocked types are checked before anything else, so a blocked A query is refused or dropped
// rather than answered, and in either case the exchange ends.
asio::awaitable<Result<Next>> HandleMessage(std::shared_ptr<Exchange> ex, buf::Buffer b) {
  Query q = ParseQuery(ex->ctx, b.Bytes());
  const bool blocked =
      std::find(ex->block_types.begin(), ex->block_types.end(), static_cast<std::int32_t>(q.type)) !=
      ex->block_types.end();
  if (blocked) {
    b.Release();
    errors::LogInfo(ex->ctx, "blocked type ", q.type, " query for domain ", q.name);
    if (ex->non_ip_query == "reject") {
      auto st = co_await Refuse(ex, q);
      if (!st) co_return Fail(std::move(st.error()));
    }
    co_return Next::kEnd;
  }
  // A and AAAA queries are answered by a spawned task and the request task moves on at once.
  if (q.ip) {
    b.Release();
    auto executor = co_await asio::this_coro::executor;
    task::Spawn(executor, AnswerIP(ex, std::move(q)), "DNS answer");
    co_return Next::kContinue;
  }
  // Under "drop" there is no reply and nothing is forwarded; the exchange goes on.
  if (ex->non_ip_query == "drop") co_return Next::kContinue;
  // Under "reject" a message whose question did not parse fails in Refuse, and that error ends the
  // write.
  if (ex->non_ip_query == "reject") {
    b.Release();
    auto st = co_await Refuse(ex, q);
    if (!st) co_return Fail(std::move(st.error()));
    co_return Next::kContinue;
  }
  // Every other mode, "skip" among them, forwards the raw message upstream, unparsed ones
  // included.
  buf::MultiBuffer mb;
  mb.push_back(std::move(b));
  auto st = co_await ex->upstream->WriteMultiBuffer(std::move(mb));
  if (!st) co_return Fail(std::move(st.error()));
  co_return Next::kContinue;
}

// The client's queries, one message per buffer: answered here, refused,
// dropped or passed to the upstream server.
class QueryWriter final : public buf::Writer {
 public:
  explicit QueryWriter(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override {
    // Stops at the first error; kEnd ends the exchange and leaves the rest of the batch unhandled.
    for (auto& b : mb) {
      if (ex_->Ending()) break;
      auto next = co_await HandleMessage(ex_, std::move(b));
      if (!next) co_return Fail(std::move(next.error()));
      if (*next == Next::kEnd) {
        ex_->End();
        break;
      }
    }
    co_return Status{};
  }

 private:
  std::shared_ptr<Exchange> ex_;
};

}  // namespace

// Parsing stops at the first failure, which is logged, so the Query carries whatever was read so
// far; ip is only set once a question parsed.
Query ParseQuery(const Context& ctx, std::span<const std::uint8_t> bytes) {
  Query q;
  auto header = msg::ParseHeader(bytes);
  if (!header) {
    errors::LogInfoInner(ctx, header.error(), "parser start");
    return q;
  }
  q.id = header->id;
  auto question = msg::ParseFirstQuestion(bytes);
  if (!question) {
    errors::LogInfoInner(ctx, question.error(), "question");
    return q;
  }
  q.name = std::move(question->name);
  q.type = question->type;
  q.ip = q.type == msg::kTypeA || q.type == msg::kTypeAAAA;
  return q;
}

// Builds the whole Settings before taking the lock, so Process sees either the old settings or the
// new ones whole. The idle timeout is the policy's ConnectionIdle for the configured user level,
// or the default session's without a policy manager.
void Handler::Init(const pb::Config& config, std::shared_ptr<ze::dns::Client> client,
                   std::shared_ptr<policy::Manager> policy_manager) {
  Settings s;
  s.client = std::move(client);
  policy::Session p = policy_manager ? policy_manager->ForLevel(config.user_level()) : policy::SessionDefault();
  s.timeout = p.Timeouts.ConnectionIdle;
  if (config.has_server()) {
    const auto& server = config.server();
    s.server.network = static_cast<net::Network>(server.network());
    if (server.has_address()) {
      auto a = net::AsAddress(&server.address());
      if (a) s.server.address = *a;
    }
    // Port 0 keeps the routed target's port in Process.
    s.server.port = net::Port(static_cast<std::uint16_t>(server.port()));
  }
  // An empty mode keeps the "reject" default.
  if (!config.non_ip_query().empty()) s.non_ip_query = config.non_ip_query();
  s.block_types.assign(config.block_types().begin(), config.block_types().end());
  std::lock_guard lock(mu_);
  settings_ = std::move(s);
}

Handler::Settings Handler::Get() const {
  std::lock_guard lock(mu_);
  return settings_;
}

// Works on a copy of the settings, so an Init during the exchange does not affect it. Before Init
// has run the client is empty and the link fails.
asio::awaitable<Status> Handler::Process(Context ctx, buf::Link link, std::shared_ptr<internet::Dialer> dialer) {
  auto outbounds = session::OutboundsFromContext(ctx);
  std::shared_ptr<session::Outbound> ob = outbounds.empty() ? nullptr : outbounds.back();
  if (!ob || !ob->target.IsValid()) co_return Fail(errors::New("invalid outbound"));
  ob->name = "dns";
  ob->can_splice_copy = session::kSpliceNever;

  Settings s = Get();
  if (!s.client) co_return Fail(errors::New("DNS client is not available"));
  // The client side keeps the routed network while upstream may differ: a UDP target with a TCP
  // server gets datagram framing towards the client and stream framing upstream.
  const net::Network client_network = ob->target.network;
  net::Destination upstream_dest = ob->target;
  // Each configured server field that is set overrides the target's; unset ones keep it.
  if (s.server.network != net::Network::Unknown) upstream_dest.network = s.server.network;
  if (!s.server.address.IsNone()) upstream_dest.address = s.server.address;
  if (s.server.port.Value() != 0) upstream_dest.port = s.server.port;
  errors::LogInfo(ctx, "handling DNS traffic to ", upstream_dest);

  // Transports that carry many requests on one connection end it only by
  // idle time: the exchange then must not stop with the session.
  Context base = ctx;
  if (session::TimeoutOnlyFromContext(ctx)) base = ctx.WithoutCancel();
  auto [work_ctx, scope] = base.WithCancel();

  auto ex = std::make_shared<Exchange>();
  ex->ctx = work_ctx;
  ex->scope = scope;
  ex->client = s.client;
  ex->non_ip_query = s.non_ip_query;
  ex->block_types = s.block_types;
  ex->upstream = std::make_shared<Upstream>(work_ctx, std::move(dialer), upstream_dest);
  proxy::RelayEnds ends;
  if (client_network == net::Network::TCP) {
    ends.client = {std::make_shared<protocol::dns::StreamReader>(link.reader),
                   std::make_shared<protocol::dns::StreamWriter>(link.writer)};
  } else {
    ends.client = {std::make_shared<protocol::dns::DatagramReader>(link.reader),
                   std::make_shared<protocol::dns::DatagramWriter>(link.writer)};
  }
  ex->client_writer = ends.client.writer;
  ends.server_reader = ex->upstream;
  ends.server_writer = std::make_shared<QueryWriter>(ex);
  // Ending the exchange stops both reads: the client's and the upstream's.
  std::shared_ptr<Upstream> upstream = ex->upstream;
  // Closing Upstream ends its pending reads, including one still waiting for a dial.
  ends.on_end = [upstream] { (void)upstream->Close(); };
  ends.scope = scope;
  // One idle limit for the whole exchange; when either side is done, so is
  // the exchange.
  ends.timeouts = policy::Timeout{};
  ends.timeouts.ConnectionIdle = s.timeout;
  co_return co_await proxy::Relay(std::move(ctx), std::move(ends));
}

// The handler starts empty; RequireFeatures calls back with the DNS client and policy manager once
// the instance has them, and Init fills the settings. The callback holds only a weak pointer, so
// it does not keep a dropped handler alive, and it keeps its own copy of the config.
void Register() {
  conf::RegisterDNSOutbound();
  MustRegisterConfig<pb::Config>([](const Context& ctx, const pb::Config& config) -> Result<ObjectPtr> {
    auto h = std::make_shared<Handler>();
    std::weak_ptr<Handler> weak = h;
    auto st = core::RequireFeatures(
        ctx, [weak, config](std::shared_ptr<ze::dns::Client> client, std::shared_ptr<policy::Manager> pm) {
          if (auto self = weak.lock()) self->Init(config, std::move(client), std::move(pm));
        });
    if (!st) return Fail(std::move(st.error()));
    return ObjectPtr(h);
  });
}

}  // namespace ze::proxy::dns
