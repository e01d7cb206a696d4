// The sniffing pass of one dispatched request: metadata sniffers first,
// then content sniffers over the client's first bytes within a small time
// budget.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/net/network.h"
#include "common/protocol/sniff.h"

namespace ze::dispatcher {

using SniffResultPtr = std::shared_ptr<const protocol::SniffResult>;

// A result that takes its domain from one sniff and its protocol from
// another (a metadata result refined by content).
class CompositeResult final : public protocol::SniffResult {
 public:
  CompositeResult(SniffResultPtr domain_result, SniffResultPtr protocol_result)
      : domain_result_(std::move(domain_result)), protocol_result_(std::move(protocol_result)) {}
  std::string Protocol() const override { return protocol_result_->Protocol(); }
  std::string Domain() const override { return domain_result_->Domain(); }
  std::string ProtocolForDomainResult() const { return domain_result_->Protocol(); }

 private:
  SniffResultPtr domain_result_;
  SniffResultPtr protocol_result_;
};

// The protocol a result's domain came from.
std::string ProtocolForDomain(const protocol::SniffResult& r);

// Reads ahead for sniffing and hands what it read to the first reads after.
class CachedReader final : public buf::TimeoutReader {
 public:
  explicit CachedReader(std::shared_ptr<buf::TimeoutReader> reader) : reader_(std::move(reader)) {}
  ~CachedReader() override;

  // One read of at most `timeout`, appended to the cache; then `payload`
  // holds a copy of the whole cache (as much as fits).
  boost::asio::awaitable<std::optional<Error>> Cache(std::span<std::uint8_t> payload, std::size_t& payload_len,
                                                     std::chrono::nanoseconds timeout);
  buf::Task<buf::ReadResult> ReadMultiBuffer() override;
  buf::Task<buf::ReadResult> ReadMultiBufferTimeout(std::chrono::nanoseconds d) override;
  void Interrupt() override;

 private:
  std::optional<buf::MultiBuffer> TakeCache();

  std::shared_ptr<buf::TimeoutReader> reader_;
  std::mutex mu_;
  buf::MultiBuffer cache_;
};

using ProtocolSniffer = std::function<Result<SniffResultPtr>(const Context&, std::span<const std::uint8_t>)>;

struct ProtocolSnifferWithMetadata {
  ProtocolSniffer sniffer;
  bool metadata = false;
  net::Network network = net::Network::Unknown;
};

class Sniffer {
 public:
  // The content sniffers, in order: HTTP/1, TLS, BitTorrent (TCP); QUIC,
  // uTP (UDP).
  explicit Sniffer(const Context& ctx);
  // For tests: any list.
  Sniffer(const Context& ctx, std::vector<ProtocolSnifferWithMetadata> list)
      : ctx_(ctx), sniffers_(std::move(list)) {}

  Result<SniffResultPtr> Sniff(std::span<const std::uint8_t> payload, net::Network network);
  Result<SniffResultPtr> SniffMetadata();

 private:
  Context ctx_;
  std::vector<ProtocolSnifferWithMetadata> sniffers_;
};

// "unknown content", "timeout on sniffing".
Error UnknownContent();
Error SniffingTimeout();

// The whole pass over a cached reader.
boost::asio::awaitable<Result<SniffResultPtr>> Sniff(Context ctx, std::shared_ptr<CachedReader> reader,
                                                     bool metadata_only, net::Network network,
                                                     std::function<Sniffer(const Context&)> make_sniffer = {});

// The content pass's time budget.
inline constexpr std::chrono::milliseconds kSniffBudget{200};

}  // namespace ze::dispatcher
