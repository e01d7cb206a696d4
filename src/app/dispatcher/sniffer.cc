/*
 * Runs the sniffing pass for one request. A Sniffer holds a list of protocol sniffers and prunes
 * it as they rule themselves out, and the free Sniff function feeds it the client's first bytes
 * through a CachedReader. That reader keeps every byte read during sniffing and hands it all to
 * the next read, so the carried stream loses nothing. Metadata sniffers run once before any bytes
 * are read; content sniffing loops until a match, a hard error, two fruitless rounds or the end of
 * the 200 ms budget.
 */
#include "app/dispatcher/sniffer.h"

#include "common/protocol/bittorrent/sniff.h"
#include "common/protocol/http/sniff.h"
#include "common/protocol/quic/sniff.h"
#include "common/protocol/tls/sniff.h"

namespace ze::dispatcher {
namespace {

// Turns a sniffer's concrete result into the shared base pointer every sniffer returns, passing
// any error through unchanged.
template <class R>
Result<SniffResultPtr> Widen(Result<R> r) {
  if (!r) return Fail(std::move(r.error()));
  return SniffResultPtr(std::move(*r));
}

// Every entry is a content sniffer (metadata false), and only the HTTP one reads the context;
// order matters because Sniffer::Sniff returns the first match.
std::vector<ProtocolSnifferWithMetadata> ContentSniffers() {
  using B = std::span<const std::uint8_t>;
  return {
      {[](const Context& ctx, B b) { return Widen(protocol::http::SniffHTTP(b, ctx)); }, false, net::Network::TCP},
      {[](const Context&, B b) { return Widen(protocol::tls::SniffTLS(b)); }, false, net::Network::TCP},
      {[](const Context&, B b) { return Widen(protocol::bittorrent::SniffBittorrent(b)); }, false,
       net::Network::TCP},
      {[](const Context&, B b) { return Widen(protocol::quic::SniffQUIC(b)); }, false, net::Network::UDP},
      {[](const Context&, B b) { return Widen(protocol::bittorrent::SniffUTP(b)); }, false, net::Network::UDP},
  };
}

}  // namespace

// For a composite, this is the protocol of the metadata result the domain came from, not the
// content protocol.
std::string ProtocolForDomain(const protocol::SniffResult& r) {
  if (const auto* c = dynamic_cast<const CompositeResult*>(&r)) return c->ProtocolForDomainResult();
  return r.Protocol();
}

Error UnknownContent() { return errors::New("unknown content"); }
Error SniffingTimeout() { return errors::New("timeout on sniffing"); }

// --- CachedReader -------------------------------------------------------------

CachedReader::~CachedReader() {
  std::lock_guard lock(mu_);
  buf::ReleaseMulti(cache_);
}

boost::asio::awaitable<std::optional<Error>> CachedReader::Cache(std::span<std::uint8_t> payload,
                                                                 std::size_t& payload_len,
                                                                 std::chrono::nanoseconds timeout) {
  // The read is awaited before the lock is taken, so the mutex is never held across a suspension.
  buf::ReadResult r = co_await reader_->ReadMultiBufferTimeout(timeout);
  std::lock_guard lock(mu_);
  if (!r.mb.empty()) buf::MergeMulti(cache_, r.mb);
  // payload_len counts only what fits in payload, while the cache keeps everything read, so bytes
  // beyond the buffer still reach the later reads.
  payload_len = cache_.Copy(payload);
  // One read can bring both data and an error; the data is cached before the error is returned.
  co_return std::move(r.err);
}

std::optional<buf::MultiBuffer> CachedReader::TakeCache() {
  std::lock_guard lock(mu_);
  // An empty cache yields nullopt, so reads fall through to the wrapped reader instead of
  // returning an empty result.
  if (cache_.IsEmpty()) return std::nullopt;
  return std::move(cache_);
}

buf::Task<buf::ReadResult> CachedReader::ReadMultiBuffer() {
  // Only the first read after sniffing gets the cached bytes, all in one MultiBuffer; later reads
  // go straight to the wrapped reader.
  if (auto cached = TakeCache()) co_return buf::ReadResult{std::move(*cached), std::nullopt};
  auto r = co_await reader_->ReadMultiBuffer();
  co_return r;
}

buf::Task<buf::ReadResult> CachedReader::ReadMultiBufferTimeout(std::chrono::nanoseconds d) {
  if (auto cached = TakeCache()) co_return buf::ReadResult{std::move(*cached), std::nullopt};
  auto r = co_await reader_->ReadMultiBufferTimeout(d);
  co_return r;
}

void CachedReader::Interrupt() {
  {
    std::lock_guard lock(mu_);
    // Unread cached bytes are dropped before the wrapped reader is interrupted.
    buf::ReleaseMulti(cache_);
  }
  reader_->Interrupt();
}

// --- Sniffer ------------------------------------------------------------------

Sniffer::Sniffer(const Context& ctx) : ctx_(ctx), sniffers_(ContentSniffers()) {}

// Tries each content sniffer for this network in order. A NoClue answer keeps the sniffer for the
// next round, NeedMoreData makes it the only sniffer left, and any other error drops it; sniffers
// for metadata or another network are dropped too.
Result<SniffResultPtr> Sniffer::Sniff(std::span<const std::uint8_t> payload, net::Network network) {
  std::vector<ProtocolSnifferWithMetadata> kept;
  for (auto& s : sniffers_) {
    if (s.metadata || s.network != network) continue;
    auto r = s.sniffer(ctx_, payload);
    if (r) return r;
    if (protocol::IsNoClue(r.error())) {
      kept.push_back(std::move(s));
      continue;
    }
    if (protocol::IsNeedMoreData(r.error())) {
      std::vector<ProtocolSnifferWithMetadata> only;
      only.push_back(std::move(s));
      sniffers_ = std::move(only);
      return r;
    }
  }
  sniffers_ = std::move(kept);
  // With no sniffer left the content is unknown for good; NoClue instead lets the caller read more
  // and try again.
  if (sniffers_.empty()) return Fail(UnknownContent());
  return Fail(protocol::NoClue());
}

// Each metadata sniffer runs once with an empty payload; content sniffers are kept untouched, so
// the default list always ends in NoClue here.
Result<SniffResultPtr> Sniffer::SniffMetadata() {
  std::vector<ProtocolSnifferWithMetadata> kept;
  for (auto& s : sniffers_) {
    if (!s.metadata) {
      kept.push_back(std::move(s));
      continue;
    }
    auto r = s.sniffer(ctx_, {});
    if (r) return r;
    if (protocol::IsNoClue(r.error())) kept.push_back(std::move(s));
  }
  sniffers_ = std::move(kept);
  if (sniffers_.empty()) return Fail(UnknownContent());
  return Fail(protocol::NoClue());
}

// --- The pass -----------------------------------------------------------------

boost::asio::awaitable<Result<SniffResultPtr>> Sniff(Context ctx, std::shared_ptr<CachedReader> reader,
                                                     bool metadata_only, net::Network network,
                                                     std::function<Sniffer(const Context&)> make_sniffer) {
  Sniffer sniffer = make_sniffer ? make_sniffer(ctx) : Sniffer(ctx);
  Result<SniffResultPtr> metadata = sniffer.SniffMetadata();
  // With metadata_only nothing is read from the client, so nothing is cached.
  if (metadata_only) co_return metadata;

  // Each round copies the whole cache into this 32767-byte buffer, so every sniff sees all the
  // bytes so far, not just the newest read.
  buf::Buffer payload = buf::Buffer::NewWithSize(32767);
  std::span<std::uint8_t> space(payload.data(), static_cast<std::size_t>(payload.Cap()));
  Result<SniffResultPtr> content = Fail(SniffingTimeout());
  auto budget = std::chrono::duration_cast<std::chrono::nanoseconds>(kSniffBudget);
  int attempts = 0;
  for (;;) {
    if (ctx.IsCancelled()) {
      content = Fail(errors::New("context canceled"));
      break;
    }
    auto start = std::chrono::steady_clock::now();
    std::size_t len = 0;
    std::optional<Error> err = co_await reader->Cache(space, len, budget);
    // A read error ends the pass even when the same read brought bytes; those bytes stay cached
    // but are never sniffed.
    if (err) {
      content = Fail(std::move(*err));
      break;
    }
    budget -= std::chrono::steady_clock::now() - start;
    // A round counts as an attempt when the read brings no data or the sniffers answer NoClue;
    // NeedMoreData does not count, so only the budget stops a sniffer that keeps waiting.
    if (len > 0) {
      auto r = sniffer.Sniff(space.first(len), network);
      if (r) {
        content = std::move(r);
        break;
      }
      if (protocol::IsNoClue(r.error())) {
        ++attempts;
      } else if (!protocol::IsNeedMoreData(r.error())) {
        content = std::move(r);
        break;
      }
    } else {
      ++attempts;
    }
    // For example, two empty reads end the pass as a timeout even with budget left, and so does a
    // first read that takes 150 ms followed by one that takes 60 ms.
    if (attempts >= 2 || budget <= std::chrono::nanoseconds::zero()) {
      content = Fail(SniffingTimeout());
      break;
    }
  }
  payload.Release();
  // The metadata result wins when content fails; when both succeed, the composite takes its domain
  // from metadata and its protocol from content.
  if (!content && metadata) co_return metadata;
  if (content && metadata) {
    co_return SniffResultPtr(std::make_shared<CompositeResult>(*metadata, *content));
  }
  co_return content;
}

}  // namespace ze::dispatcher
