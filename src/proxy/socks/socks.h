// SOCKS 4, 4a and 5: the inbound server (also reachable as "mixed", where
// anything that is not SOCKS goes to the HTTP proxy), the SOCKS 5 outbound
// client, and the wire codecs both share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/buf/io.h"
#include "common/protocol/address.h"
#include "common/protocol/headers.h"
#include "common/protocol/server_spec.h"
#include "common/protocol/user.h"
#include "features/policy/policy.h"
#include "proxy/proxy.h"
#include "zirn/proxy/socks/config.pb.h"

namespace ze::session {
struct Inbound;
}
namespace ze::proxy::http {
class Server;
}

namespace ze::socks {

namespace pb = ::zirn::proxy::socks;

inline constexpr std::uint8_t kSocks4Version = 4;
inline constexpr std::uint8_t kSocks5Version = 5;

inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdBind = 2;
inline constexpr std::uint8_t kCmdUDPAssociate = 3;
// Name-resolution extensions some clients send; served as CONNECT.
inline constexpr std::uint8_t kCmdResolve = 0xF0;
inline constexpr std::uint8_t kCmdResolvePtr = 0xF1;

inline constexpr std::uint8_t kAuthNone = 0;
inline constexpr std::uint8_t kAuthPassword = 2;
inline constexpr std::uint8_t kAuthNoMatch = 0xFF;

inline constexpr std::uint8_t kSocks4Granted = 90;
inline constexpr std::uint8_t kSocks4Rejected = 91;

inline constexpr std::uint8_t kStatusSuccess = 0;
inline constexpr std::uint8_t kStatusCmdNotSupported = 7;

// Longest user id or 4a domain accepted: one standard buffer.
inline constexpr std::size_t kMaxNullTerminated = buf::kSize;

// Type bytes 1 (IPv4), 3 (domain), 4 (IPv6), the port after the address.
const protocol::AddressSerializer& AddressCodec();

// A user's credentials.
class Account final : public protocol::Account {
 public:
  Account(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}
  bool Equals(const protocol::Account& other) const override;
  std::unique_ptr<google::protobuf::Message> ToProto() const override;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

 private:
  std::string username_;
  std::string password_;
};

// The client addresses allowed to send to the UDP relay: one entry per
// open association, counted by IP, so an IP stays allowed exactly as long
// as at least one of its associations' TCP connections is open. It also
// counts the flows (client source ports) the IP's associations carry: at
// most kFlowsPerAssociation for each open association, and all of them end
// with the IP's last association.
class UDPFilter {
 public:
  static constexpr int kFlowsPerAssociation = 64;

  // Holds the IP's allowance; dropping it ends this association's share.
  class Grant {
   public:
    Grant(std::shared_ptr<UDPFilter> filter, std::string ip) : filter_(std::move(filter)), ip_(std::move(ip)) {}
    ~Grant();
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;

   private:
    std::shared_ptr<UDPFilter> filter_;
    std::string ip_;
  };

  // One flow's place among its IP's flows, given back when dropped.
  class Flow {
   public:
    Flow(std::shared_ptr<UDPFilter> filter, std::string ip, std::uint64_t id)
        : filter_(std::move(filter)), ip_(std::move(ip)), id_(id) {}
    ~Flow();
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;

   private:
    std::shared_ptr<UDPFilter> filter_;
    std::string ip_;
    std::uint64_t id_;
  };

  struct Admission {
    // Null when refused: the IP has no open association, or its
    // associations carry their limit of flows.
    std::unique_ptr<Flow> flow;
    // The limit that refused it; set on the first refusal since the IP's
    // flows were last below it, so that a crowd is reported once.
    int warn_limit = 0;
  };

  static std::unique_ptr<Grant> Add(const std::shared_ptr<UDPFilter>& filter, const net::Address& ip);
  bool Check(const net::Address& ip) const;
  // Open associations of this IP.
  int Count(const net::Address& ip) const;
  // A place for one more flow of ip; `end` runs (on whatever thread drops
  // the last grant) when the IP's last association ends.
  static Admission AddFlow(const std::shared_ptr<UDPFilter>& filter, const net::Address& ip,
                           std::function<void()> end);
  // Flows of this IP.
  int Flows(const net::Address& ip) const;

 private:
  struct Entry {
    int associations = 0;
    bool warned = false;
    std::unordered_map<std::uint64_t, std::function<void()>> flows;
  };
  void Remove(const std::string& ip);
  void RemoveFlow(const std::string& ip, std::uint64_t id);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> allowed_;
  std::uint64_t next_flow_ = 0;
};

// What the server side of one TCP connection needs for its handshake.
struct ServerSession {
  const pb::ServerConfig* config = nullptr;
  // The inbound's listening address and port, announced in replies.
  net::Address response_address;
  net::Port response_port;
  // The local address of the client's TCP connection.
  net::Address local_ip;
  // Runs right before a UDP ASSOCIATE is answered with success: a client
  // may send its first datagram as soon as it reads the reply, so it must
  // be allowed by then.
  std::function<void()> on_udp_associate;
};

// Reads a SOCKS 4/4a/5 request from `reader` and answers on `conn`; every
// refusal is answered with the version's refusal reply before the error
// returns. Hostile input ends in an error, never beyond a length check.
boost::asio::awaitable<Result<protocol::RequestHeader>> ServerHandshake(ServerSession session,
                                                                        std::shared_ptr<buf::BufferedReader> reader,
                                                                        std::shared_ptr<net::Connection> conn);

// The SOCKS 5 client exchange for `request` (a user in it means password
// authentication). For UDP, the relay's address and port as a request
// header; for TCP, nothing.
boost::asio::awaitable<Result<std::optional<protocol::RequestHeader>>> ClientHandshake(
    protocol::RequestHeader request, std::shared_ptr<buf::BufferedReader> reader,
    std::shared_ptr<net::Connection> conn);

// Parses the datagram header in place, leaving the payload in `b`.
Result<protocol::RequestHeader> DecodeUDPPacket(buf::Buffer& b);
// Header and payload in one standard buffer; a payload that does not fit is
// an error, never a truncated or empty datagram.
Result<buf::Buffer> EncodeUDPPacket(const protocol::RequestHeader& request, std::span<const std::uint8_t> payload);
// The header alone, appended.
Status AppendUDPHeader(std::vector<std::uint8_t>& out, const net::Address& address, net::Port port);

// One datagram per read, decoded; its source becomes the buffer's UDP
// destination. A datagram that does not decode ends the reading.
class UDPReader final : public buf::Reader {
 public:
  explicit UDPReader(std::shared_ptr<net::Connection> conn) : conn_(std::move(conn)) {}
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<net::Connection> conn_;
};

// Each buffer becomes one datagram to its UDP destination, or to the
// default request's address and port when it has none.
class UDPWriter final : public buf::Writer {
 public:
  UDPWriter(std::shared_ptr<net::Connection> conn, protocol::RequestHeader request)
      : conn_(std::move(conn)), request_(std::move(request)) {}
  boost::asio::awaitable<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<net::Connection> conn_;
  protocol::RequestHeader request_;
};

class Server final : public proxy::Inbound {
 public:
  // `http` serves connections that do not start with a SOCKS version byte;
  // without it they are refused. `cone`: UDP relays keep one outbound flow.
  Server(pb::ServerConfig config, bool cone, std::shared_ptr<proxy::http::Server> http);
  // Until set, the default policies serve.
  void Init(std::shared_ptr<policy::Manager> policy_manager);

  std::vector<net::Network> Network() const override;
  boost::asio::awaitable<Status> Process(Context ctx, net::Network network, std::shared_ptr<net::Connection> conn,
                                         std::shared_ptr<routing::Dispatcher> dispatcher) override;

  const pb::ServerConfig& config() const { return config_; }
  // Null unless password authentication is on.
  const std::shared_ptr<UDPFilter>& udp_filter() const { return udp_filter_; }

 private:
  policy::Session PolicyFor() const;
  // A stream connection: SOCKS, or the HTTP proxy when the first byte says
  // so.
  boost::asio::awaitable<Status> ProcessTCP(Context ctx, std::shared_ptr<net::Connection> conn,
                                            std::shared_ptr<routing::Dispatcher> dispatcher);
  // The first byte tells SOCKS (4 or 5) from an HTTP request. `reader`
  // then holds the SOCKS bytes; `head` holds what the probe read of an HTTP
  // request. Empty when the client left without a byte.
  struct Opening {
    std::shared_ptr<buf::BufferedReader> reader;
    bool socks = false;
    std::string head;
  };
  boost::asio::awaitable<Result<std::optional<Opening>>> ReadOpening(const Context& ctx,
                                                                    std::shared_ptr<net::Connection> conn);
  // What a TCP client asked for once its handshake is answered; the user
  // it named is filed on `inbound`.
  struct Accepted {
    protocol::RequestCommand command;
    net::Destination dest;
    // A UDP association's allowance for the client, held while the TCP
    // connection lasts.
    std::unique_ptr<UDPFilter::Grant> grant;
  };
  // What a stream connection does once its handshake is over, and whether
  // that is a dispatch (whose failure is worded so).
  struct Next {
    boost::asio::awaitable<Status> step;
    bool dispatched = false;
  };
  boost::asio::awaitable<Result<Next>> Accept(Context ctx, std::shared_ptr<net::Connection> conn,
                                              std::shared_ptr<routing::Dispatcher> dispatcher);
  boost::asio::awaitable<Result<Accepted>> Handshake(session::Inbound& inbound, std::shared_ptr<net::Connection> conn,
                                                     std::shared_ptr<buf::BufferedReader> reader);
  boost::asio::awaitable<Status> ProcessUDP(Context ctx, std::shared_ptr<net::Connection> conn,
                                            std::shared_ptr<routing::Dispatcher> dispatcher);

  pb::ServerConfig config_;
  std::shared_ptr<policy::Manager> policy_manager_;
  bool cone_ = true;
  std::shared_ptr<UDPFilter> udp_filter_;
  std::shared_ptr<proxy::http::Server> http_;
};

class Client final : public proxy::Outbound {
 public:
  explicit Client(protocol::ServerSpec server) : server_(std::move(server)) {}
  // Until set, the default policies serve.
  void Init(std::shared_ptr<policy::Manager> policy_manager) { policy_manager_ = std::move(policy_manager); }

  boost::asio::awaitable<Status> Process(Context ctx, buf::Link link,
                                         std::shared_ptr<internet::Dialer> dialer) override;

  const protocol::ServerSpec& server() const { return server_; }

 private:
  protocol::ServerSpec server_;
  std::shared_ptr<policy::Manager> policy_manager_;
};

// Registers the creators of the server, client and account configurations;
// once, at start-up.
void Register();

}  // namespace ze::socks
