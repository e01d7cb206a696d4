// Shadowsocks 2022: pre-shared keys instead of passwords, BLAKE3-derived
// session keys, time-stamped request and response headers bound to each
// other by the request salt, a replay store of salts, identity headers that
// let one port serve many users (and relays pick the next hop), and UDP
// sessions with packet counters and a sliding replay window.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/net/destination.h"
#include "common/protocol/user.h"
#include "features/policy/policy.h"
#include "proxy/proxy.h"
#include "proxy/shadowsocks/shadowsocks.h"
#include "zirn/proxy/shadowsocks_2022/config.pb.h"

namespace ze::ss2022 {

namespace pb = ::zirn::proxy::shadowsocks_2022;
using Bytes = std::span<const std::uint8_t>;
using Key = std::vector<std::uint8_t>;
using Hash16 = std::array<std::uint8_t, 16>;

enum class Method : std::uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

inline constexpr std::int64_t kMaxTimeDifference = 30;
inline constexpr std::uint16_t kMaxPadding = 900;
inline constexpr std::size_t kFixedHeaderSize = 11;
inline constexpr std::size_t kTagSize = 16;
// The largest payload this engine seals into one chunk; readers take up to
// 65535.
inline constexpr std::uint16_t kMaxChunkPayload = 0xFFFF;
// The most of the first payload a client sends with its request header.
inline constexpr std::size_t kMaxFirstPayload = 32768;

// "unsupported method <name>" for anything but the three 2022 methods.
Result<Method> MethodOf(std::string_view name);
std::size_t KeySize(Method m);
inline bool IsAES(Method m) { return m != Method::ChaCha20Poly1305; }
shadowsocks::CipherKind CipherOf(Method m);

// Keys in standard Base64 joined by ":", each exactly the method's key size.
Result<std::vector<Key>> ParseKeys(std::string_view text, Method m);

Key SessionSubkey(const Key& psk, Bytes salt);
Key IdentitySubkey(const Key& ipsk, Bytes salt);
// The first 16 bytes of the plain BLAKE3 hash of a key.
Hash16 KeyHash(const Key& key);

// One AES block, encrypted or decrypted under a 16- or 32-byte key.
void AesBlockEncrypt(const Key& key, Bytes in, std::span<std::uint8_t> out);
void AesBlockDecrypt(const Key& key, Bytes in, std::span<std::uint8_t> out);

// Seconds since the epoch; tests replace it.
using UnixClock = std::int64_t (*)();
std::int64_t SystemUnixTime();
// Within 30 seconds either way, the bounds included. Written so that a
// hostile time near the ends of the range cannot overflow.
inline bool FreshTimestamp(std::int64_t ts, std::int64_t now) {
  return ts >= now - kMaxTimeDifference && ts <= now + kMaxTimeDifference;
}

// --- TCP ------------------------------------------------------------------------

// What the client draws; fixed in tests.
struct ClientRandom {
  std::vector<std::uint8_t> salt;
  // Padding used when the request carries no payload (1..900).
  std::uint16_t padding = 0;
};
ClientRandom DrawClientRandom(Method m);

// The client's request direction: salt, identity headers (one per key
// before the last), the fixed and variable headers with the target and the
// first payload, then chunks. Everything up to the first payload leaves in
// one write.
class RequestWriter final : public buf::Writer {
 public:
  RequestWriter(Method m, std::vector<Key> keys, net::Destination target, ClientRandom random,
                std::shared_ptr<buf::Writer> writer, UnixClock clock = nullptr);
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Sends the headers with padding and no payload.
  buf::Task<Status> Start();
  Status Close() override { return writer_->Close(); }
  void Interrupt() override { writer_->Interrupt(); }
  const std::vector<std::uint8_t>& salt() const { return random_.salt; }

 private:
  buf::Task<Status> WriteFirst(std::span<const std::uint8_t> payload);
  Method method_;
  std::vector<Key> keys_;
  net::Destination target_;
  ClientRandom random_;
  std::shared_ptr<buf::Writer> writer_;
  UnixClock clock_;
  std::shared_ptr<crypto::Authenticator> auth_;
  std::shared_ptr<buf::Writer> chunks_;
};

// The client's response direction: checks the header (type, time, the
// request's salt) and decrypts.
class ResponseReader final : public buf::Reader {
 public:
  ResponseReader(Method m, Key user_key, std::vector<std::uint8_t> request_salt,
                 std::shared_ptr<buf::BufferedReader> reader, UnixClock clock = nullptr);
  buf::Task<buf::ReadResult> ReadMultiBuffer() override;
  void Interrupt() override { reader_->Interrupt(); }

 private:
  Method method_;
  Key key_;
  std::vector<std::uint8_t> request_salt_;
  std::shared_ptr<buf::BufferedReader> reader_;
  UnixClock clock_;
  std::shared_ptr<buf::Reader> body_;
};

// The server's response direction: nothing until the first payload, then
// salt, header and payload in one write, then chunks.
class ResponseWriter final : public buf::Writer {
 public:
  ResponseWriter(Method m, Key user_key, std::vector<std::uint8_t> request_salt,
                 std::shared_ptr<buf::Writer> writer, UnixClock clock = nullptr,
                 std::vector<std::uint8_t> salt = {});
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Status Close() override { return writer_->Close(); }
  void Interrupt() override { writer_->Interrupt(); }

 private:
  Method method_;
  Key key_;
  std::vector<std::uint8_t> request_salt_;
  std::shared_ptr<buf::Writer> writer_;
  UnixClock clock_;
  std::vector<std::uint8_t> salt_;
  std::shared_ptr<buf::Writer> chunks_;
};

// Who a server takes requests from: its own key (the identity key of a
// multi-user server), and the users by the hash of their keys. A
// single-user server has one user under its own key and no identity keys.
struct UserEntry {
  std::shared_ptr<const protocol::MemoryUser> user;
  Key key;
  // Relays: where this key's connections go.
  net::Destination relay_to;
};
class UserTable {
 public:
  UserTable(Method m, Key server_key, bool identity) : method_(m), server_key_(std::move(server_key)), identity_(identity) {}
  Method method() const { return method_; }
  const Key& server_key() const { return server_key_; }
  // Whether requests carry an identity header.
  bool identity() const { return identity_; }
  // Replaces every user (refusing two users with one key).
  Status Set(std::vector<UserEntry> users);
  std::optional<UserEntry> Find(const Hash16& hash) const;
  std::optional<UserEntry> Single() const;

 private:
  Method method_;
  Key server_key_;
  bool identity_;
  mutable std::shared_mutex mu_;
  std::map<Hash16, UserEntry> users_;
};

// Salts seen in the last minute (to two), exact.
using SaltStore = shadowsocks::SaltFilter;

struct ServerRequest {
  UserEntry entry;
  net::Destination target;
  std::vector<std::uint8_t> request_salt;
  std::shared_ptr<buf::Reader> body;
};

// The server's reading of a request. `first` is the connection's first
// read, which must hold the salt, any identity header and the fixed header;
// what follows it comes from `reader`.
boost::asio::awaitable<Result<ServerRequest>> ReadRequest(const UserTable* users, SaltStore* salts,
                                                          std::vector<std::uint8_t> first,
                                                          std::shared_ptr<buf::BufferedReader> reader,
                                                          UnixClock clock = nullptr);

// A relay's reading: the salt and the identity header; returns the entry
// and what the next hop gets (the salt and the rest of the first read,
// without the header).
Result<std::pair<UserEntry, std::vector<std::uint8_t>>> ReadRelayHeader(const UserTable& users, Bytes first);

// --- UDP ------------------------------------------------------------------------

struct UDPHeader {
  std::uint64_t session_id = 0;
  std::uint64_t packet_id = 0;
  std::uint8_t type = 0;
  std::int64_t timestamp = 0;
  std::uint64_t client_session_id = 0;  // server to client only
  net::Destination address;
  std::vector<std::uint8_t> payload;
};

// Client to server: separate header under the first key, identity headers
// for every key but the last, the body under the last (the user key).
Result<std::vector<std::uint8_t>> EncodeClientPacket(Method m, const std::vector<Key>& keys,
                                                     const UDPHeader& h, std::uint16_t padding = 0);
// Server to client, under the user key.
Result<std::vector<std::uint8_t>> EncodeServerPacket(Method m, const Key& user_key, const UDPHeader& h,
                                                     std::uint16_t padding = 0);
// The server's reading: the user (by identity header, or the only one),
// then the body under the user's key. The timestamp is checked; the packet
// id is left to the session's window.
struct DecodedClientPacket {
  UserEntry entry;
  UDPHeader header;
};
Result<DecodedClientPacket> DecodeClientPacket(const UserTable& users, Bytes packet, UnixClock clock = nullptr);
Result<UDPHeader> DecodeServerPacket(Method m, const Key& user_key, Bytes packet, UnixClock clock = nullptr);
// A relay's reading of a client packet: the separate header and the first
// identity header opened with the relay's key name the next hop; what it
// gets is the separate header sealed again under that hop's key, then
// everything after the consumed identity header (16 bytes shorter). The
// relay cannot open the body: time and packet ids are the server's to check.
Result<std::pair<UserEntry, std::vector<std::uint8_t>>> RewriteRelayPacket(const UserTable& users, Bytes packet);

// A sliding window of packet ids: duplicates and ids that fell behind it
// are refused. Check before opening is allowed; Add only after the packet
// proved good.
class ReplayWindow {
 public:
  static constexpr std::uint64_t kSize = 1024;
  bool Check(std::uint64_t id) const;
  void Add(std::uint64_t id);

 private:
  std::uint64_t last_ = 0;
  bool any_ = false;
  std::array<std::uint64_t, kSize / 64> bits_{};
};

// --- Handlers -------------------------------------------------------------------

// A multi-user server's user: the key as configured (Base64). Two are equal
// when their keys are.
class Account final : public protocol::Account {
 public:
  explicit Account(std::string k) : key(std::move(k)) {}
  bool Equals(const protocol::Account& other) const override;
  std::unique_ptr<google::protobuf::Message> ToProto() const override;
  std::string key;
};

class Inbound final : public proxy::Inbound {
 public:
  enum class Kind { Single, Multi, Relay };
  static Result<std::shared_ptr<Inbound>> NewSingle(const Context& ctx, const pb::ServerConfig& config);
  static Result<std::shared_ptr<Inbound>> NewMulti(const Context& ctx, const pb::MultiUserServerConfig& config);
  static Result<std::shared_ptr<Inbound>> NewRelay(const Context& ctx, const pb::RelayServerConfig& config);
  Inbound(Kind kind, std::shared_ptr<UserTable> users, std::vector<net::Network> networks);
  void Init(std::shared_ptr<policy::Manager> policy_manager) { policy_manager_ = std::move(policy_manager); }

  std::vector<net::Network> Network() const override { return networks_; }
  boost::asio::awaitable<Status> Process(Context ctx, net::Network network, std::shared_ptr<net::Connection> conn,
                                         std::shared_ptr<routing::Dispatcher> dispatcher) override;

  // Multi-user management.
  Status AddUser(std::shared_ptr<const protocol::MemoryUser> user);
  Status RemoveUser(std::string_view email);
  std::shared_ptr<const protocol::MemoryUser> GetUser(std::string_view email) const;
  std::vector<std::shared_ptr<const protocol::MemoryUser>> GetUsers() const;
  std::size_t GetUsersCount() const;

  // Tests fix the clock.
  void SetClock(UnixClock clock) { clock_ = clock; }

  struct Sessions;

 private:
  boost::asio::awaitable<Status> ServeTCP(Context ctx, std::shared_ptr<net::Connection> conn,
                                          std::shared_ptr<routing::Dispatcher> dispatcher);
  boost::asio::awaitable<Status> ServeUDP(Context ctx, std::shared_ptr<net::Connection> conn,
                                          std::shared_ptr<routing::Dispatcher> dispatcher);
  boost::asio::awaitable<Status> ServeRelayUDP(Context ctx, std::shared_ptr<net::Connection> conn,
                                               std::shared_ptr<routing::Dispatcher> dispatcher);
  boost::asio::awaitable<Status> ServeUoT(Context ctx, std::shared_ptr<buf::Reader> body,
                                          std::shared_ptr<buf::Writer> response, std::uint32_t version,
                                          std::shared_ptr<routing::Dispatcher> dispatcher);
  boost::asio::awaitable<Status> Relay(Context ctx, std::shared_ptr<net::Connection> conn, UserEntry entry,
                                       std::vector<std::uint8_t> head, std::shared_ptr<buf::BufferedReader> reader);
  Status InstallUsers();
  policy::Session PolicyFor(std::uint32_t level) const;

  Kind kind_;
  std::shared_ptr<UserTable> users_;
  std::vector<net::Network> networks_;
  SaltStore salts_;
  std::shared_ptr<Sessions> sessions_;
  UnixClock clock_ = nullptr;
  mutable std::mutex users_mu_;
  std::vector<std::shared_ptr<const protocol::MemoryUser>> user_list_;
  std::shared_ptr<policy::Manager> policy_manager_;
};

class Outbound final : public proxy::Outbound {
 public:
  static Result<std::shared_ptr<Outbound>> New(const Context& ctx, const pb::ClientConfig& config);
  Outbound(net::Destination server, Method m, std::vector<Key> keys, bool uot, std::uint32_t uot_version);
  void Init(std::shared_ptr<policy::Manager> policy_manager) { policy_manager_ = std::move(policy_manager); }

  boost::asio::awaitable<Status> Process(Context ctx, buf::Link link,
                                         std::shared_ptr<internet::Dialer> dialer) override;

 private:
  net::Destination server_;
  Method method_;
  std::vector<Key> keys_;
  bool uot_;
  std::uint32_t uot_version_;
  std::shared_ptr<policy::Manager> policy_manager_;
};

void Register();

}  // namespace ze::ss2022
