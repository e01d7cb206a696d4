// The direct outbound's writers and its datagram reader.
#include <algorithm>
#include <limits>
#include <random>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/crypto/random.h"
#include "common/net/system.h"
#include "common/task/tokens.h"
#include "features/stats/stats.h"
#include "proxy/freedom/freedom.h"
#include "transport/internet/packet_conn_wrapper.h"
#include "transport/internet/system_dialer.h"

namespace ze::freedom {

namespace asio = boost::asio;
namespace pbi = ::zirn::transport::internet;
using asio::ip::udp;

namespace {

// The largest payload one IPv4 datagram carries.
constexpr std::uint64_t kMaxDatagram = 65507;
// Longer sleeps than this (about 24 days) are configuration mistakes; they
// are cut rather than overflowing the clock.
constexpr std::uint64_t kMaxSleepMs = std::numeric_limits<std::int32_t>::max();

// Caps a 64-bit unsigned configuration value at the largest int64, so RandBetween never receives a
// negative argument. For example, 2^64-1 becomes 2^63-1.
std::int64_t Clamp(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// Draws a value between from and to. It serves every configured range: piece lengths, intervals,
// split counts, noise lengths and delays.
std::uint64_t Rand(std::uint64_t from, std::uint64_t to) {
  return static_cast<std::uint64_t>(crypto::RandBetween(Clamp(from), Clamp(to)));
}

asio::awaitable<void> SleepMs(std::uint64_t ms) {
  // A zero sleep returns without creating a timer.
  if (ms == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::milliseconds(std::min(ms, kMaxSleepMs)));
  // The wait's result is not examined, so a cancelled timer simply ends the sleep.
  co_await timer.async_wait(kTuple);
}

// A piece length of 0 would never advance: such settings (refused by the
// JSON layer, possible in typed configuration) take one byte at a time.
std::size_t PieceLength(const pb::Fragment& f) { return static_cast<std::size_t>(std::max<std::uint64_t>(1, Rand(f.length_min(), f.length_max()))); }

}  // namespace

// --- FragmentWriter ------------------------------------------------------------

FragmentWriter::FragmentWriter(pb::Fragment fragment, std::shared_ptr<net::Connection> conn)
    : fragment_(std::move(fragment)), conn_(std::move(conn)) {}

// Skips none and empty buffers, so the first non-empty buffer is what Write counts as write 1. The
// first failure ends the loop with its status.
asio::awaitable<Status> FragmentWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (auto& b : mb) {
    if (b.is_none() || b.IsEmpty()) continue;
    auto bytes = b.Bytes();
    WriteResult r = co_await Write(bytes);
    if (!r.status) co_return r.status;
  }
  co_return Status{};
}

// count_ numbers Write calls from 1; packets_from and packets_to choose which of them are split.
asio::awaitable<FragmentWriter::WriteResult> FragmentWriter::Write(std::span<const std::uint8_t> b) {
  ++count_;
  // packets_from 0 with packets_to 1 selects the TLS-hello mode.
  if (fragment_.packets_from() == 0 && fragment_.packets_to() == 1) {
    // Only a complete handshake record at the very start is cut.
    if (count_ != 1 || b.size() <= 5 || b[0] != 22) {
      // A TLS record starts with a 5-byte header whose first byte, 22, marks a handshake. Any
      // later write, any write of at most that header, and any other record type goes out whole.
      auto st = co_await buf::WriteAllBytes(*conn_, b);
      co_return WriteResult{st ? b.size() : 0, std::move(st)};
    }
    co_return co_await WriteTLSHello(b);
  }
  // With packets_from set, only writes numbered packets_from through packets_to are split. For
  // example, 2..3 sends write 1 whole, splits writes 2 and 3, then sends the rest whole. With
  // packets_from 0, every write is split.
  if (fragment_.packets_from() != 0 && (count_ < fragment_.packets_from() || count_ > fragment_.packets_to())) {
    auto st = co_await buf::WriteAllBytes(*conn_, b);
    co_return WriteResult{st ? b.size() : 0, std::move(st)};
  }
  co_return co_await WriteSplit(b);
}

asio::awaitable<FragmentWriter::WriteResult> FragmentWriter::WriteTLSHello(std::span<const std::uint8_t> b) {
  // Header bytes 3 and 4 hold the record length, big-endian: 0x01 0x00 gives 256.
  const std::size_t record_len = static_cast<std::size_t>(b[3]) << 8 | b[4];
  // A record cut short by this write, or one with an empty body, is sent unchanged.
  if (b.size() < 5 + record_len || record_len == 0) {
    auto st = co_await buf::WriteAllBytes(*conn_, b);
    co_return WriteResult{st ? b.size() : 0, std::move(st)};
  }
  // max_split 0 puts no limit on the piece count. Otherwise, piece number max_split takes
  // everything that is left.
  const std::uint64_t max_split = Rand(fragment_.max_split_min(), fragment_.max_split_max());
  // A nonzero interval_max writes each piece by itself with a pause in between. Otherwise all
  // piece records are joined and written once.
  const bool one_by_one = fragment_.interval_max() != 0;
  std::span<const std::uint8_t> body = b.subspan(5, record_len);
  std::vector<std::uint8_t> joined;
  // Reserves room for the body plus sixteen 5-byte headers; more pieces just grow the vector.
  if (!one_by_one) joined.reserve(record_len + 5 * 16);
  std::size_t from = 0;
  for (std::uint64_t piece = 1; from < body.size(); ++piece) {
    // For example, a 300-byte body with lengths 100..100 and max_split 0 becomes three records of
    // 100 bytes. Each has its own 5-byte header, 315 bytes in all.
    std::size_t len = std::min(PieceLength(fragment_), body.size() - from);
    if (max_split > 0 && piece == max_split) len = body.size() - from;
    // Each piece is a record of its own: the original type and version,
    // then the piece's length.
    std::vector<std::uint8_t> record;
    std::vector<std::uint8_t>& out = one_by_one ? record : joined;
    out.insert(out.end(), b.begin(), b.begin() + 3);
    // len never exceeds record_len, which came from two bytes, so it always fits the two length
    // bytes.
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len & 0xff));
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(from),
               body.begin() + static_cast<std::ptrdiff_t>(from + len));
    from += len;
    if (one_by_one) {
      auto st = co_await buf::WriteAllBytes(*conn_, record);
      if (!st) co_return WriteResult{0, std::move(st)};
      // The pause follows every piece, the last one included.
      co_await SleepMs(Rand(fragment_.interval_min(), fragment_.interval_max()));
    }
  }
  if (!one_by_one) {
    auto st = co_await buf::WriteAllBytes(*conn_, joined);
    if (!st) co_return WriteResult{0, std::move(st)};
  }
  // Bytes after the first record in this write are sent as they are, after the pieces.
  if (b.size() > 5 + record_len) {
    auto st = co_await buf::WriteAllBytes(*conn_, b.subspan(5 + record_len));
    if (!st) co_return WriteResult{0, std::move(st)};
  }
  // Success reports the whole input; every failure above reports 0.
  co_return WriteResult{b.size(), Status{}};
}

// Cuts the raw bytes into consecutive slices, with a pause after each. For example, 10 bytes with
// lengths 3..3 and max_split 2 go out as 3 bytes, then 7. A failure reports only the bytes written
// before the failed slice.
asio::awaitable<FragmentWriter::WriteResult> FragmentWriter::WriteSplit(std::span<const std::uint8_t> b) {
  const std::uint64_t max_split = Rand(fragment_.max_split_min(), fragment_.max_split_max());
  std::size_t from = 0;
  for (std::uint64_t piece = 1; from < b.size(); ++piece) {
    std::size_t len = std::min(PieceLength(fragment_), b.size() - from);
    if (max_split > 0 && piece == max_split) len = b.size() - from;
    auto st = co_await buf::WriteAllBytes(*conn_, b.subspan(from, len));
    if (!st) co_return WriteResult{from, std::move(st)};
    from += len;
    co_await SleepMs(Rand(fragment_.interval_min(), fragment_.interval_max()));
  }
  co_return WriteResult{from, Status{}};
}

// --- PacketWriter --------------------------------------------------------------

PacketWriter::PacketWriter(std::shared_ptr<net::Connection> conn, internet::PacketConnWrapper* wrapper,
                           stats::Counter* counter, pbi::DomainStrategy strategy, UDPOverride override,
                           net::Address local)
    : conn_(std::move(conn)),
      wrapper_(wrapper),
      counter_(counter),
      strategy_(strategy),
      override_(std::move(override)),
      local_(std::move(local)) {}

net::Address PacketWriter::Remember(const std::string& domain, net::Address ip) {
  std::lock_guard lk(mu_);
  // try_emplace keeps the first address stored for a domain. A later Remember drops its ip and
  // returns the stored one, so concurrent resolutions agree.
  return resolved_.try_emplace(domain, std::move(ip)).first->second;
}

net::Address PacketWriter::Resolved(const std::string& domain) const {
  // Copies the entry under the lock, so a concurrent Remember cannot invalidate what is returned.
  std::lock_guard lk(mu_);
  auto it = resolved_.find(domain);
  return it == resolved_.end() ? net::Address() : it->second;
}

asio::awaitable<net::Address> PacketWriter::Resolve(std::string domain, net::Port port) {
  // A strategy lookup picks a random IP. An empty or failed answer falls back to the system
  // resolver, unless the strategy forces IP, which yields none.
  if (internet::HasStrategy(strategy_)) {
    std::optional<net::Address> local;
    if (!local_.IsNone()) local = local_;
    auto ips = co_await internet::LookupForIP(domain, strategy_, local);
    if (ips && !ips->empty()) {
      static thread_local std::mt19937 rng{std::random_device{}()};
      std::size_t pick = std::uniform_int_distribution<std::size_t>(0, ips->size() - 1)(rng);
      co_return (*ips)[pick];
    }
    if (internet::ForceIP(strategy_)) co_return net::Address();
  }
  // The port goes to the system resolver only as its service string.
  udp::resolver resolver(co_await asio::this_coro::executor);
  std::string service = port.String();
  auto [ec, results] = co_await resolver.async_resolve(domain, service, kTuple);
  if (ec || results.empty()) co_return net::Address();
  // An address the socket's family can reach, when the resolver has one.
  const bool v6_socket = wrapper_->dest().address().is_v6();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v6() == v6_socket) co_return net::AddressFromAsio(entry.endpoint().address());
  }
  // When no entry matches the socket's family, the first one is returned. WriteMultiBuffer then
  // decides whether it can be sent.
  co_return net::AddressFromAsio(results.begin()->endpoint().address());
}

// Sends each buffer as one datagram: to its own UDP target after override and resolution, or else
// to the socket's default destination. The first send error ends the call.
asio::awaitable<Status> PacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  const bool v6_socket = wrapper_->dest().address().is_v6();
  for (auto& b : mb) {
    if (b.is_none()) continue;
    // A buffer without a UDP target goes to the address the socket was set up with.
    udp::endpoint ep = wrapper_->dest();
    if (const net::Destination* d = b.UDP()) {
      net::Destination target = *d;
      if (!override_.address.IsNone()) target.address = override_.address;
      if (override_.port.Value() != 0) target.port = override_.port;
      if (target.address.IsDomain()) {
        const std::string domain = target.address.Domain();
        net::Address ip = Resolved(domain);
        // Only a missing cache entry triggers a lookup. A failed lookup drops just this datagram
        // and stores nothing, so the next datagram to that domain tries again.
        if (ip.IsNone()) {
          ip = co_await Resolve(domain, target.port);
          if (ip.IsNone()) {
            b.Release();
            continue;
          }
          // Stores the address, and adopts whichever one another resolution stored first.
          ip = Remember(domain, std::move(ip));
        }
        target.address = std::move(ip);
      }
      if (!target.address.IsIP()) {
        b.Release();
        continue;
      }
      auto addr = net::ToAsioAddress(target.address);
      if (addr.is_v4() && v6_socket) {
        addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
      } else if (addr.is_v6() && !v6_socket) {
        // An IPv4 socket cannot send there: dropped like any other datagram
        // without a usable address.
        b.Release();
        continue;
      }
      ep = udp::endpoint(addr, target.port.Value());
    }
    auto payload = asio::buffer(b.Bytes().data(), b.Bytes().size());
    auto [ec, n] = co_await wrapper_->socket().async_send_to(payload, ep, kTuple);
    // Released before the error check, so a failed send does not keep the buffer.
    b.Release();
    if (ec) co_return Fail(buf::FromAsio(ec));
    // Counts the bytes actually sent, not the payload size.
    if (counter_ != nullptr) counter_->Add(static_cast<std::int64_t>(n));
  }
  co_return Status{};
}

// --- PacketReader --------------------------------------------------------------

PacketReader::PacketReader(std::shared_ptr<net::Connection> conn, internet::PacketConnWrapper* wrapper,
                           stats::Counter* counter, bool overridden, net::Address unchanged, net::Address changed)
    : conn_(std::move(conn)),
      wrapper_(wrapper),
      counter_(counter),
      overridden_(overridden),
      unchanged_(std::move(unchanged)),
      changed_(std::move(changed)) {}

// Returns one datagram in one buffer per call, or the receive error; the loop only skips empty
// datagrams.
asio::awaitable<buf::ReadResult> PacketReader::ReadMultiBuffer() {
  for (;;) {
    buf::Buffer b = buf::Buffer::New();
    udp::endpoint sender;
    // Receives into the free space after the buffer's current end.
    auto space = asio::buffer(b.data() + b.end(), static_cast<std::size_t>(b.Available()));
    auto [ec, n] = co_await wrapper_->socket().async_receive_from(space, sender, kTuple);
    if (ec) co_return buf::ReadResult{{}, buf::FromAsio(ec)};
    // An empty datagram carries nothing to relay.
    if (n == 0) continue;
    b.SetEnd(b.end() + static_cast<std::int32_t>(n));
    if (counter_ != nullptr) counter_->Add(static_cast<std::int64_t>(n));
    // With a redirect, no source is attached at all.
    if (!overridden_) {
      net::Destination source = net::DestinationFromAddr(sender);
      source.network = net::Network::UDP;
      if (!changed_.IsNone() && source.address == changed_) source.address = unchanged_;
      b.SetUDP(source);
    }
    buf::ReadResult r;
    r.mb.push_back(std::move(b));
    co_return r;
  }
}

// --- NoisePacketWriter ---------------------------------------------------------

NoisePacketWriter::NoisePacketWriter(std::shared_ptr<buf::Writer> inner, std::vector<pb::Noise> noises,
                                     UDPOverride override, net::Address remote)
    : inner_(std::move(inner)),
      noises_(std::move(noises)),
      override_(std::move(override)),
      remote_(std::move(remote)) {}

asio::awaitable<Status> NoisePacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (first_) {
    // first_ is cleared before any noise is written, so a failure during the noise never makes a
    // later call send it again.
    first_ = false;
    // DNS servers answer the first datagram they can parse; noise there
    // would only cost a failed query.
    if (override_.port.Value() != 53) {
      for (const auto& noise : noises_) {
        // apply_to filters noise by the remote's family; any other value sends the noise either
        // way.
        if (noise.apply_to() == "ipv4" && remote_.IsIPv6()) continue;
        if (noise.apply_to() == "ipv6" && remote_.IsIPv4()) continue;
        buf::Buffer b;
        // A fixed packet is sent as configured, cut to kMaxDatagram. Otherwise the noise is random
        // bytes of a random length in range, also capped.
        if (!noise.packet().empty()) {
          const auto& p = noise.packet();
          b = buf::Buffer::NewWithSize(static_cast<std::int32_t>(std::min<std::size_t>(p.size(), kMaxDatagram)));
          b.Write({reinterpret_cast<const std::uint8_t*>(p.data()), std::min<std::size_t>(p.size(), kMaxDatagram)});
        } else {
          auto len = static_cast<std::int32_t>(std::min(Rand(noise.length_min(), noise.length_max()), kMaxDatagram));
          b = buf::Buffer::NewWithSize(len);
          crypto::RandomBytes(b.Extend(len));
        }
        buf::MultiBuffer one;
        one.push_back(std::move(b));
        // The noise buffer carries no UDP target, so a PacketWriter sends it to the socket's
        // default destination.
        auto st = co_await inner_->WriteMultiBuffer(std::move(one));
        if (!st) co_return st;
        // A delay follows a noise only when its range is not all zero.
        if (noise.delay_min() != 0 || noise.delay_max() != 0) {
          co_await SleepMs(Rand(noise.delay_min(), noise.delay_max()));
        }
      }
    }
  }
  // Every call, the first included, ends with the real data going to the inner writer.
  co_return co_await inner_->WriteMultiBuffer(std::move(mb));
}

}  // namespace ze::freedom
