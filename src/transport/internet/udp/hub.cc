/*
 * Receives datagrams on one listening UDP socket and sends replies from it. A single reader task
 * on the socket's worker reads each datagram, either with an asynchronous receive or, when
 * original destinations are wanted, with a readiness wait followed by recvmsg. It pushes each
 * datagram into a bounded PacketQueue that consumers drain with Next. The reader, the Hub and
 * writers on other threads share one Hub::State. Close marks that state closed and then closes the
 * socket on its owner thread; the reader's failed read then closes the queue, so consumers drain
 * what is left and then see the end.
 */
#include "transport/internet/udp/hub.h"
#include "common/task/tokens.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/io.h"
#include "common/net/system.h"
#include "common/runtime/worker_pool.h"
#include "common/task/spawn.h"
#include "transport/internet/run_on_owner.h"
#include "transport/internet/system_listener.h"

namespace ze::internet::udp {

namespace asio = boost::asio;
using boost::system::error_code;

bool PacketQueue::TryPush(Packet p) {
  {
    // The notifier is signalled only after this lock is released, and only when a packet was
    // actually queued.
    std::lock_guard lk(mu_);
    // A full or closed queue refuses the packet; Deliver counts the refusal as a drop.
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(p));
  }
  ready_.Signal();
  return true;
}

void PacketQueue::Close() {
  {
    std::lock_guard lk(mu_);
    // A second Close returns without signalling again.
    if (closed_) return;
    closed_ = true;
  }
  ready_.Signal();
}

std::size_t PacketQueue::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

// The queue is drained before the end is reported, because closed_ is only consulted when no item
// is left. The loop retries because a wake-up may find the queue already emptied by another
// consumer.
asio::awaitable<std::optional<Packet>> PacketQueue::Next() {
  for (;;) {
    std::optional<Packet> next;
    bool ended = false;
    {
      std::lock_guard lk(mu_);
      if (!items_.empty()) {
        next.emplace(std::move(items_.front()));
        items_.pop_front();
      } else {
        ended = closed_;
      }
    }
    if (next) co_return next;
    if (ended) {
      // One wake-up ends one waiter; pass it on to the next.
      ready_.Signal();
      co_return std::nullopt;
    }
    // With kTuple a cancelled wait yields an error code rather than an exception, and that ends
    // this consumer with nothing.
    auto [ec] = co_await ready_.AsyncWait(kTuple);
    if (ec) co_return std::nullopt;
  }
}

// Owned jointly by the Hub, the reader coroutine and the closure that Close posts, so the socket
// outlives whichever of them finishes last.
struct Hub::State {
  State(asio::io_context& owner, std::size_t capacity, Context c)
      : io(owner), socket(owner), queue(std::make_shared<PacketQueue>(capacity)), ctx(std::move(c)) {}

  asio::io_context& io;
  asio::ip::udp::socket socket;
  std::shared_ptr<PacketQueue> queue;
  Context ctx;
  net::Destination addr;
  bool recv_orig_dest = false;
  // Atomic because the reader increments it while dropped() may read it from any thread.
  std::atomic<std::uint64_t> dropped{0};
  // Set once, by Close. WriteTo checks it under fd_mu before each send.
  std::atomic<bool> closed{false};
  // Writers send on the descriptor from their own threads; closing takes
  // this exclusively so that nobody sends on a reused descriptor.
  std::shared_mutex fd_mu;
  // The descriptor, copied at open time. WriteTo sends through this copy and never through the
  // socket object, which lives on the owner thread.
  int fd = -1;
  // The socket's family; WriteTo uses it to map IPv4 peers or to refuse IPv6 peers.
  bool v6 = false;
};

namespace {

// The original destination a transparent socket reports with a datagram
// (IP_ORIGDSTADDR or IPV6_ORIGDSTADDR); nothing when it sent none.
net::Destination OriginalDestination(msghdr& msg) {
  // The first IPv4 or IPv6 original-destination message whose length holds a full address wins;
  // every other message is skipped.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    asio::ip::udp::endpoint ep;
    if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR && c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in))) {
      // The address is copied into the endpoint's storage, then resized so the endpoint reads it
      // as that family.
      std::memcpy(ep.data(), CMSG_DATA(c), sizeof(sockaddr_in));
      ep.resize(sizeof(sockaddr_in));
    } else if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR &&
               c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in6))) {
      std::memcpy(ep.data(), CMSG_DATA(c), sizeof(sockaddr_in6));
      ep.resize(sizeof(sockaddr_in6));
    } else {
      continue;
    }
    return net::DestinationFromAddr(ep);
  }
  return {};
}

// Reads one waiting datagram with its original destination; false when
// none is waiting (or the read failed with `ec` set).
bool ReceiveWithDestination(Hub::State& st, buf::Buffer& b, Packet& p, error_code& ec) {
  asio::ip::udp::endpoint from;
  // Room for what other socket options may add beside the destination.
  alignas(cmsghdr) unsigned char control[256];
  iovec iov{b.data(), static_cast<std::size_t>(buf::kSize)};
  msghdr msg{};
  msg.msg_name = from.data();
  // The kernel overwrites msg_namelen with the sender address's real length, which then sizes
  // `from`.
  msg.msg_namelen = static_cast<socklen_t>(from.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  // This runs only after a readiness wait, so it does not block. EAGAIN here means another wake-up
  // consumed the datagram, and the caller simply waits again.
  ssize_t n = ::recvmsg(st.socket.native_handle(), &msg, MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ec = error_code(errno, boost::system::system_category());
    return false;
  }
  from.resize(msg.msg_namelen);
  b.SetEnd(static_cast<std::int32_t>(n));
  p.source = net::DestinationFromAddr(from);
  p.target = OriginalDestination(msg);
  // The packet is still delivered, with an invalid target; the loss is only logged.
  if ((msg.msg_flags & MSG_CTRUNC) != 0 && !p.target.IsValid()) {
    errors::LogDebug(st.ctx, "a datagram's control messages did not fit; its original destination is unknown");
  }
  return true;
}

void Deliver(Hub::State& st, Packet p) {
  // The reader never waits on a slow consumer: a refused packet is dropped and counted.
  if (!st.queue->TryPush(std::move(p))) st.dropped.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> ReadLoop(std::shared_ptr<Hub::State> st) {
  asio::ip::udp::endpoint from;
  for (;;) {
    // Each datagram gets a fresh buffer because the queued packet takes ownership of it.
    buf::Buffer b = buf::Buffer::New();
    if (st->recv_orig_dest) {
      // The original destination comes in a control message, which the
      // asynchronous receive drops: wait, then read with recvmsg.
      auto [ec] = co_await st->socket.async_wait(asio::socket_base::wait_read, kTuple);
      Packet p;
      // A failed wait or recvmsg sets ec and falls through to the error exit. A successful wait
      // that reads nothing waits again.
      if (!ec && !ReceiveWithDestination(*st, b, p, ec) && !ec) continue;
      if (ec) {
        errors::LogInfoInner(st->ctx, buf::FromAsio(ec), "failed to read UDP msg");
        break;
      }
      // Empty datagrams are skipped on both paths.
      if (b.Len() == 0) continue;
      p.payload = std::move(b);
      Deliver(*st, std::move(p));
      continue;
    }
    auto [ec, n] = co_await st->socket.async_receive_from(asio::buffer(b.data(), buf::kSize), from, kTuple);
    if (ec) {
      errors::LogInfoInner(st->ctx, buf::FromAsio(ec), "failed to read UDP msg");
      break;
    }
    if (n == 0) continue;
    b.SetEnd(static_cast<std::int32_t>(n));
    // The target is left empty on this path: without original destinations every datagram was
    // addressed to the socket itself.
    Deliver(*st, Packet{std::move(b), net::DestinationFromAddr(from), {}});
  }
  // Any read error ends the loop, including the one caused by Close. Consumers then drain the
  // queue and see its end.
  st->queue->Close();
}

}  // namespace

// Close's status is discarded; a hub that is already closed is left as it is.
Hub::~Hub() { (void)Close(); }

std::shared_ptr<PacketQueue> Hub::Receive() const { return st_->queue; }

asio::any_io_executor Hub::executor() const { return st_->io.get_executor(); }

net::Destination Hub::Addr() const { return st_->addr; }

std::uint64_t Hub::dropped() const { return st_->dropped.load(std::memory_order_relaxed); }

Result<std::size_t> Hub::WriteTo(std::span<const std::uint8_t> payload, const net::Destination& dest) {
  if (!dest.address.IsIP()) {
    return Fail(errors::New("cannot send a datagram to ", dest.String(), ": not an IP address"));
  }
  asio::ip::address ip = net::ToAsioAddress(dest.address);
  // A dual-stack socket reaches IPv4 peers through mapped addresses.
  if (st_->v6 && ip.is_v4()) ip = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4());
  if (!st_->v6 && ip.is_v6()) {
    return Fail(errors::New("cannot send to ", dest.String(), " from IPv4 socket ", st_->addr.String()));
  }
  asio::ip::udp::endpoint ep(ip, dest.port.Value());
  // The shared lock lets writers send concurrently and excludes them only while Close holds the
  // lock exclusively.
  std::shared_lock lk(st_->fd_mu);
  if (st_->closed.load(std::memory_order_acquire)) return Fail(errors::New("UDP hub is closed"));
  // MSG_DONTWAIT turns a full send buffer into an error instead of a wait, and MSG_NOSIGNAL
  // suppresses SIGPIPE.
  ssize_t n = ::sendto(st_->fd, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL, ep.data(), ep.size());
  if (n < 0) {
    return Fail(errors::New("failed to write UDP msg to ", dest.String())
                    .Base(Error::FromCode(std::error_code(errno, std::system_category()))));
  }
  return static_cast<std::size_t>(n);
}

Status Hub::Close() {
  auto st = st_;
  {
    std::unique_lock lk(st->fd_mu);
    // Setting the flag under the exclusive lock means sends already in progress have finished, and
    // every later writer sees the flag before touching fd.
    if (st->closed.exchange(true, std::memory_order_acq_rel)) return {};
  }
  // The reader sees the socket fail and closes the queue.
  RunOnOwner(st->io, [st] {
    std::unique_lock lk(st->fd_mu);
    error_code ec;
    st->socket.close(ec);
  });
  return {};
}

Result<std::shared_ptr<Hub>> ListenUDP(Context ctx, net::Address address, net::Port port, StreamSettings settings,
                                       HubOptions options) {
  // A capacity of 0 falls back to 256.
  if (options.capacity == 0) options.capacity = 256;
  if (address.IsDomain()) {
    if (address.Domain() != "localhost") {
      return Fail(errors::New("domain address is not allowed for listening: ", address.Domain()));
    }
    address = net::LocalHostIP();
  }
  if (!address.IsIP()) return Fail(errors::New("no address to listen on for UDP"));
  const pb::SocketConfig* sockopt = settings ? settings->sockopt() : nullptr;
  // Outside TPROXY a datagram's destination is this socket's own address.
  if (sockopt != nullptr && sockopt->receive_original_dest_address() && sockopt->tproxy() == pb::SocketConfig::TProxy) {
    options.recv_orig_dest = true;
  }
  if (settings && !settings->udpmasks.empty()) {
    // Listening without them would put unmasked datagrams on the wire.
    return Fail(errors::New("mask err").Base(errors::New("UDP packet masks are not supported yet")));
  }

  // The socket and its reader belong to the next worker of the pool.
  auto st = std::make_shared<Hub::State>(runtime::Workers().Next(), options.capacity, std::move(ctx));
  st->recv_orig_dest = options.recv_orig_dest;
  asio::ip::udp::endpoint ep(net::ToAsioAddress(address), port.Value());
  error_code ec;
  st->socket.open(ep.protocol(), ec);
  if (ec) return Fail(errors::New("failed to open UDP socket").Base(buf::FromAsio(ec)));
  st->fd = st->socket.native_handle();
  st->v6 = ep.address().is_v6();
  // A failure to apply options is logged and listening goes ahead anyway.
  if (sockopt != nullptr) {
    auto applied = ApplyListenSocketOptions(st->ctx, "udp", st->fd, st->v6, *sockopt);
    if (!applied) {
      errors::LogInfoInner(st->ctx, applied.error(), "failed to apply socket options to incoming connection");
    }
  }
  // Bind comes after the options, which include ones that must be set before binding.
  st->socket.bind(ep, ec);
  if (ec) {
    error_code ignored;
    st->socket.close(ignored);
    return Fail(errors::New("failed to listen UDP on ", address.String(), ":", port.String())
                    .Base(buf::FromAsio(ec)));
  }
  auto local = st->socket.local_endpoint(ec);
  // The bound endpoint gives the real port when port 0 was asked for; if it cannot be read, the
  // requested address and port are used instead.
  st->addr = ec ? net::UDPDestination(address, port) : net::DestinationFromAddr(local);
  errors::LogInfo(st->ctx, "listening UDP on ", st->addr.NetAddr());
  // The reader starts only after addr is set and the socket is bound.
  task::Spawn(st->socket.get_executor(), ReadLoop(st), "UDP hub reader");
  return std::make_shared<Hub>(std::move(st));
}

}  // namespace ze::internet::udp
