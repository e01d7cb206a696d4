// The direct outbound: connects to the session's target itself, after
// optional resolution, redirection, a PROXY protocol header, fragmentation
// of the first TCP bytes and noise datagrams ahead of UDP traffic.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "common/buf/io.h"
#include "features/policy/policy.h"
#include "proxy/proxy.h"
#include "zirn/proxy/freedom/config.pb.h"

namespace ze::stats {
class Counter;
}
namespace ze::internet {
class PacketConnWrapper;
}

namespace ze::freedom {

namespace pb = ::zirn::proxy::freedom;

class Handler final : public proxy::Outbound {
 public:
  Handler() = default;
  void Init(pb::Config config, std::shared_ptr<policy::Manager> policy_manager);

  boost::asio::awaitable<Status> Process(Context ctx, buf::Link link,
                                         std::shared_ptr<internet::Dialer> dialer) override;

  const pb::Config& config() const { return config_; }

 private:
  pb::Config config_;
  std::shared_ptr<policy::Manager> policy_manager_;
};

// The address and port that replace those of every UDP datagram's target
// when a redirect is configured; either may be unset.
struct UDPOverride {
  net::Address address;
  net::Port port;
  bool IsSet() const { return !address.IsNone() || port.Value() != 0; }
};

// Splits writes to a stream into pieces, each written by itself, so that
// middle boxes that read the first bytes of a connection in one segment
// (the TLS client hello above all) see only part of them.
class FragmentWriter final : public buf::Writer {
 public:
  FragmentWriter(pb::Fragment fragment, std::shared_ptr<net::Connection> conn);

  // Bytes of b written; on failure, with the error.
  struct WriteResult {
    std::size_t n = 0;
    Status status;
  };
  boost::asio::awaitable<WriteResult> Write(std::span<const std::uint8_t> b);
  // One Write per buffer, in order.
  boost::asio::awaitable<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Status Close() override { return conn_->CloseWrite(); }

  std::uint64_t count() const { return count_; }

 private:
  boost::asio::awaitable<WriteResult> WriteTLSHello(std::span<const std::uint8_t> b);
  boost::asio::awaitable<WriteResult> WriteSplit(std::span<const std::uint8_t> b);

  pb::Fragment fragment_;
  std::shared_ptr<net::Connection> conn_;
  std::uint64_t count_ = 0;
};

// Writes datagrams to the targets their buffers carry, resolving domain
// targets once per session and applying the redirect.
class PacketWriter final : public buf::Writer {
 public:
  // `conn` keeps the stack alive; `wrapper` is the datagram socket inside
  // it. `counter` (may be null) receives the bytes sent.
  PacketWriter(std::shared_ptr<net::Connection> conn, internet::PacketConnWrapper* wrapper,
               stats::Counter* counter, ::zirn::transport::internet::DomainStrategy strategy,
               UDPOverride override, net::Address local);

  boost::asio::awaitable<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;

  // The address that domain stands for from now on, unless one is stored
  // already; returns the stored one.
  net::Address Remember(const std::string& domain, net::Address ip);
  // The stored address for domain, or none.
  net::Address Resolved(const std::string& domain) const;

 private:
  boost::asio::awaitable<net::Address> Resolve(std::string domain, net::Port port);

  std::shared_ptr<net::Connection> conn_;
  internet::PacketConnWrapper* wrapper_;
  stats::Counter* counter_;
  ::zirn::transport::internet::DomainStrategy strategy_;
  UDPOverride override_;
  net::Address local_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, net::Address> resolved_;
};

// Reads one datagram per call and labels it with its sender, so that the
// inbound side can answer each flow; replies from the address a domain
// target resolved to appear to come from that domain.
class PacketReader final : public buf::Reader {
 public:
  // `unchanged` is the dialled address (possibly a domain), `changed` the
  // IP the socket actually sends to. With `overridden` no sender is
  // attached: the client must not learn where the redirect went.
  PacketReader(std::shared_ptr<net::Connection> conn, internet::PacketConnWrapper* wrapper,
               stats::Counter* counter, bool overridden, net::Address unchanged, net::Address changed);

  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<net::Connection> conn_;
  internet::PacketConnWrapper* wrapper_;
  stats::Counter* counter_;
  bool overridden_;
  net::Address unchanged_;
  net::Address changed_;
};

// Sends the configured noise datagrams before the first real write.
class NoisePacketWriter final : public buf::Writer {
 public:
  NoisePacketWriter(std::shared_ptr<buf::Writer> inner, std::vector<pb::Noise> noises, UDPOverride override,
                    net::Address remote);

  boost::asio::awaitable<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<buf::Writer> inner_;
  std::vector<pb::Noise> noises_;
  UDPOverride override_;
  net::Address remote_;
  bool first_ = true;
};

// Registers the typed configuration's creator; once, at start-up.
void Register();

}  // namespace ze::freedom
