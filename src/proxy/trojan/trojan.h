// Trojan: a password-based protocol meant to run inside TLS. The client
// sends the hex SHA-224 of its password, a command and a target, then the
// payload (UDP as framed packets inside the stream); the server answers
// with the payload alone. The inbound hands whatever is not a request of
// one of its users to its fallbacks; the outbound talks to one server.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/net/destination.h"
#include "common/protocol/server_spec.h"
#include "common/protocol/user.h"
#include "features/policy/policy.h"
#include "proxy/fallback.h"
#include "proxy/proxy.h"
#include "zirn/proxy/trojan/config.pb.h"

namespace ze::trojan {

namespace pb = ::zirn::proxy::trojan;

// The hash is 56 hex digits; byte 56 of a request is the CR after it.
inline constexpr std::size_t kKeySize = 56;
// Hash, CRLF, command, the shortest address (type, IPv4, port) and CRLF
// would be 68; the server looks for the hash and its CR.
inline constexpr std::size_t kMinFirstRead = kKeySize + 2;
inline constexpr std::uint8_t kCommandTCP = 1;
inline constexpr std::uint8_t kCommandUDP = 3;
// The largest UDP payload in one packet: one standard buffer.
inline constexpr std::uint32_t kMaxPacketPayload = 8192;

// The lower-case hex SHA-224 of a password.
std::string HexSHA224(std::string_view password);

class Account final : public protocol::Account {
 public:
  explicit Account(std::string password);

  bool Equals(const protocol::Account& other) const override;
  std::unique_ptr<google::protobuf::Message> ToProto() const override;

  std::string password;
  // HexSHA224(password): what the client sends and the server looks up.
  std::string key;
};

const Account& AccountOf(const protocol::MemoryUser& user);
// How logs name a user: the e-mail, never the password.
std::string UserLabel(const protocol::MemoryUser& user);

// The users of a server, by lower-cased e-mail and by key. The key is
// compared byte for byte: an upper-case hash is another hash.
class Validator {
 public:
  // Refuses an e-mail already present (in any case) and a password
  // already present: two users on one password would share one entry, and
  // removing either would remove both.
  Status Add(std::shared_ptr<const protocol::MemoryUser> user);
  Status Del(std::string_view email);
  std::shared_ptr<const protocol::MemoryUser> Get(std::string_view key) const;
  std::shared_ptr<const protocol::MemoryUser> GetByEmail(std::string_view email) const;
  std::vector<std::shared_ptr<const protocol::MemoryUser>> GetAll() const;
  std::size_t GetCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const protocol::MemoryUser>> by_email_;
  std::unordered_map<std::string, std::shared_ptr<const protocol::MemoryUser>> by_key_;
};

// --- Wire format ----------------------------------------------------------

// Hash, CRLF, command (3 for a UDP target, else 1), address, CRLF.
Result<std::string> EncodeRequestHeader(std::string_view key, const net::Destination& target);

struct Request {
  std::shared_ptr<const protocol::MemoryUser> user;
  std::uint8_t command = 0;
  // Network UDP for command 3, TCP for any other.
  net::Destination target;
};

struct DecodeFailure {
  Error error;
  // No user was recognised: the connection may still go to a fallback.
  bool fallback_possible = false;
};

// The server's look at its first read: at least 58 bytes with a CR at
// byte 56 ("not trojan protocol"), and a hash of a known user ("not a
// valid user").
Result<std::shared_ptr<const protocol::MemoryUser>> CheckFirstRead(std::span<const std::uint8_t> first,
                                                                   const Validator& validator);

// Reads the header of a request whose user the first read showed; what
// follows it stays in `reader`.
boost::asio::awaitable<Result<Request>> DecodeRequestHeader(std::shared_ptr<buf::BufferedReader> reader,
                                                            std::shared_ptr<const protocol::MemoryUser> user);

// The first read's check and the header on bytes already at hand; for
// decoding tests and fuzzing. Input cut short fails as the stream reader
// would at its end.
std::expected<Request, DecodeFailure> DecodeRequestBytes(std::span<const std::uint8_t> bytes,
                                                         const Validator& validator,
                                                         std::size_t* consumed = nullptr);

// A UDP packet's header: address (type, address, port), payload length and
// CRLF. "oversize payload" above kMaxPacketPayload.
Result<std::string> EncodePacketHeader(const net::Destination& dest, std::size_t payload_len);

struct Packet {
  net::Destination dest;
  std::span<const std::uint8_t> payload;
};
// One packet from the front of `bytes`, for tests and fuzzing.
Result<Packet> ReadPacketBytes(std::span<const std::uint8_t> bytes, std::size_t* consumed = nullptr);

// Each buffer leaves as one packet addressed to the buffer's UDP
// destination, or to `target` when it has none. On the first failure the
// rest is released.
class PacketWriter final : public buf::Writer {
 public:
  PacketWriter(std::shared_ptr<buf::Writer> writer, net::Destination target)
      : writer_(std::move(writer)), target_(std::move(target)) {}
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Status Close() override { return writer_->Close(); }
  void Interrupt() override { writer_->Interrupt(); }

 private:
  std::shared_ptr<buf::Writer> writer_;
  net::Destination target_;
};

// One packet per read, in one buffer whose UDP destination is the
// packet's address. The stream's end between packets is a clean end.
class PacketReader final : public buf::Reader {
 public:
  explicit PacketReader(std::shared_ptr<buf::BufferedReader> reader) : reader_(std::move(reader)) {}
  buf::Task<buf::ReadResult> ReadMultiBuffer() override;
  void Interrupt() override { reader_->Interrupt(); }

 private:
  std::shared_ptr<buf::BufferedReader> reader_;
};

// --- Handlers ---------------------------------------------------------------

class Server final : public proxy::Inbound {
 public:
  // Fails on a user that does not convert, a duplicate user, or a
  // fallback table that does not build.
  static Result<std::shared_ptr<Server>> New(const Context& ctx, const pb::ServerConfig& config);
  Server(std::shared_ptr<const proxy::Fallbacks> fallbacks, bool cone)
      : fallbacks_(std::move(fallbacks)), cone_(cone) {}
  void Init(std::shared_ptr<policy::Manager> policy_manager) { policy_manager_ = std::move(policy_manager); }

  std::vector<net::Network> Network() const override;
  boost::asio::awaitable<Status> Process(Context ctx, net::Network network, std::shared_ptr<net::Connection> conn,
                                         std::shared_ptr<routing::Dispatcher> dispatcher) override;

  Status AddUser(std::shared_ptr<const protocol::MemoryUser> user) { return validator_.Add(std::move(user)); }
  Status RemoveUser(std::string_view email) { return validator_.Del(email); }
  std::shared_ptr<const protocol::MemoryUser> GetUser(std::string_view email) const {
    return validator_.GetByEmail(email);
  }
  std::vector<std::shared_ptr<const protocol::MemoryUser>> GetUsers() const { return validator_.GetAll(); }
  std::size_t GetUsersCount() const { return validator_.GetCount(); }

 private:
  // What follows the handshake (the dispatch, the UDP session or the
  // fallback), and whether it is a TCP dispatch, whose failure is worded so.
  struct Next {
    boost::asio::awaitable<Status> step;
    std::string dispatched_to;
  };
  boost::asio::awaitable<Result<Next>> Accept(Context ctx, std::shared_ptr<net::Connection> conn,
                                              std::shared_ptr<routing::Dispatcher> dispatcher);
  policy::Session PolicyFor(std::uint32_t level) const;

  Validator validator_;
  std::shared_ptr<const proxy::Fallbacks> fallbacks_;
  bool cone_ = false;
  std::shared_ptr<policy::Manager> policy_manager_;
};

class Client final : public proxy::Outbound {
 public:
  static Result<std::shared_ptr<Client>> New(const Context& ctx, const pb::ClientConfig& config);
  explicit Client(protocol::ServerSpec server) : server_(std::move(server)) {}
  void Init(std::shared_ptr<policy::Manager> policy_manager) { policy_manager_ = std::move(policy_manager); }

  boost::asio::awaitable<Status> Process(Context ctx, buf::Link link,
                                         std::shared_ptr<internet::Dialer> dialer) override;

 private:
  protocol::ServerSpec server_;
  std::shared_ptr<policy::Manager> policy_manager_;
};

void Register();

}  // namespace ze::trojan
