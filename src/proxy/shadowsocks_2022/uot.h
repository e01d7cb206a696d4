// UDP over TCP: datagrams framed inside a stream. Version 1 frames every
// datagram with its address (the destination from the client, the source
// from the server); version 2 starts the stream with a connect request
// naming one destination, after which frames carry only a length. The
// marker destinations tell a server that a request is one of these.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/net/connection.h"
#include "common/net/destination.h"
#include "proxy/shadowsocks/shadowsocks.h"

namespace ze::ss2022 {

inline constexpr std::string_view kUoTMarkerV1 = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kUoTMarkerV2 = "sp.v2.udp-over-tcp.arpa";
// The largest datagram a frame carries.
inline constexpr std::size_t kMaxUoTPacket = 0xFFFF;

// The version a marker names; 0 for any other destination.
inline std::uint32_t UoTVersionOf(const net::Destination& dest) {
  if (!dest.address.IsDomain()) return 0;
  if (dest.address.Domain() == kUoTMarkerV2) return 2;
  if (dest.address.Domain() == kUoTMarkerV1) return 1;
  return 0;
}

// UDP over TCP, version 2 in connect mode: the stream starts with the
// target, then every datagram is a length and the data, both ways.
class UoTWriter final : public buf::Writer {
 public:
  UoTWriter(std::shared_ptr<buf::Writer> w, std::vector<std::uint8_t> prefix, std::uint32_t version,
            net::Destination target)
      : writer_(std::move(w)), prefix_(std::move(prefix)), version_(version), target_(std::move(target)) {}
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override {
    std::vector<std::uint8_t> out = std::move(prefix_);
    prefix_.clear();
    Status result;
    for (auto& b : mb) {
      if (b.is_none()) continue;
      auto bytes = b.Bytes();
      if (bytes.size() > kMaxUoTPacket) {
        result = Fail(errors::New("datagram too large for UDP over TCP"));
        break;
      }
      if (version_ == 1) {
        const net::Destination dest = b.UDP() != nullptr ? *b.UDP() : target_;
        if (auto st = shadowsocks::WriteAddress(out, dest); !st) {
          result = std::move(st);
          break;
        }
      }
      out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(bytes.size()));
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    buf::ReleaseMulti(mb);
    if (!result) co_return result;
    if (out.empty()) co_return Status{};
    buf::MultiBuffer framed = buf::FromBytesCopy(out);
    co_return co_await writer_->WriteMultiBuffer(std::move(framed));
  }
  Status Close() override { return writer_->Close(); }
  void Interrupt() override { writer_->Interrupt(); }

 private:
  std::shared_ptr<buf::Writer> writer_;
  std::vector<std::uint8_t> prefix_;
  std::uint32_t version_;
  net::Destination target_;
};

class UoTReader final : public buf::Reader {
 public:
  UoTReader(std::shared_ptr<buf::BufferedReader> r, std::uint32_t version, net::Destination target)
      : reader_(std::move(r)), version_(version), target_(std::move(target)) {}
  buf::Task<buf::ReadResult> ReadMultiBuffer() override {
    buf::ReadResult r;
    net::Destination source = target_;
    if (version_ == 1) {
      std::vector<std::uint8_t> raw;
      auto type = co_await reader_->ReadByte();
      if (!type) {
        r.err = std::move(type.error());
        co_return r;
      }
      raw.push_back(*type);
      std::size_t rest = (*type & 0x0F) == 1 ? 6 : (*type & 0x0F) == 4 ? 18 : 0;
      if ((*type & 0x0F) == 3) {
        auto len = co_await reader_->ReadByte();
        if (!len) {
          r.err = std::move(len.error());
          co_return r;
        }
        raw.push_back(*len);
        rest = *len + 2u;
      }
      const std::size_t at = raw.size();
      raw.resize(at + rest);
      const std::span<std::uint8_t> into(raw.data() + at, rest);
      if (auto st = co_await reader_->ReadFull(into); !st) {
        r.err = std::move(st.error());
        co_return r;
      }
      auto a = shadowsocks::ParseAddress(raw);
      if (!a) {
        r.err = std::move(a.error());
        co_return r;
      }
      source = net::UDPDestination(a->address, a->port);
    }
    std::uint8_t len[2];
    const std::span<std::uint8_t> len_into(len, 2);
    if (auto st = co_await reader_->ReadFull(len_into); !st) {
      r.err = std::move(st.error());
      co_return r;
    }
    const std::int32_t n = (len[0] << 8) | len[1];
    buf::Buffer b = buf::Buffer::NewWithSize(n);
    if (n > 0) {
      const std::span<std::uint8_t> data = b.Extend(n);
      if (auto st = co_await reader_->ReadFull(data); !st) {
        r.err = errors::IsEOF(st.error()) ? errors::UnexpectedEOF() : std::move(st.error());
        co_return r;
      }
    }
    b.SetUDP(source);
    r.mb.push_back(std::move(b));
    co_return r;
  }
  void Interrupt() override { reader_->Interrupt(); }

 private:
  std::shared_ptr<buf::BufferedReader> reader_;
  std::uint32_t version_;
  net::Destination target_;
};

// The connect request that starts a version 2 stream: the framing that
// follows (2 in connect mode, else 1) and the target.
boost::asio::awaitable<Result<std::pair<std::uint32_t, net::Destination>>> ReadUoTConnect(
    std::shared_ptr<buf::BufferedReader> stream);

// The server side for an outbound that dials a marker destination: a
// stream connection over one UDP socket bound to 0.0.0.0 (version 1 or 2
// framing, by the marker).
boost::asio::awaitable<Result<std::shared_ptr<net::Connection>>> NewUoTServerConnection(Context ctx,
                                                                                       std::uint32_t version);

}  // namespace ze::ss2022
