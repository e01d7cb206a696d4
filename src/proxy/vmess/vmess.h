// VMess with AEAD headers: the client authenticates with a time-stamped,
// encrypted id derived from the user's id, sends a sealed request header
// carrying the target and fresh body keys, and both directions travel as
// chunks sealed with AES-128-GCM or ChaCha20-Poly1305 (or plain chunks, or
// a raw stream). The inbound rejects replays and, on a bad header over a
// plain connection, drains a user-set-dependent amount before closing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/antireplay/replay_filter.h"
#include "common/buf/io.h"
#include "common/crypto/chunk.h"
#include "common/drain/drain.h"
#include "common/protocol/headers.h"
#include "common/protocol/server_spec.h"
#include "common/protocol/user.h"
#include "common/uuid/uuid.h"
#include "features/policy/policy.h"
#include "proxy/proxy.h"
#include "zirn/proxy/vmess/account.pb.h"
#include "zirn/proxy/vmess/inbound/config.pb.h"
#include "zirn/proxy/vmess/outbound/config.pb.h"

namespace ze::vmess {

namespace pb = ::zirn::proxy::vmess;
using Bytes = std::span<const std::uint8_t>;
using Key16 = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kOptionChunkStream = 1;
inline constexpr std::uint8_t kOptionChunkMasking = 4;
inline constexpr std::uint8_t kOptionGlobalPadding = 8;
inline constexpr std::uint8_t kOptionAuthenticatedLength = 16;

// How far an authentication id's time may be from ours.
inline constexpr std::chrono::seconds kMaxTimeDifference{120};

class Account final : public protocol::Account {
 public:
  // Fails with "failed to parse ID" when the id does not parse.
  static Result<std::shared_ptr<Account>> FromProto(const pb::Account& a);

  bool Equals(const protocol::Account& other) const override;
  std::unique_ptr<google::protobuf::Message> ToProto() const override;

  uuid::UUID id;
  Key16 cmd_key{};
  // Resolved: never AUTO or UNKNOWN.
  protocol::pb::SecurityType security = protocol::pb::AES128_GCM;
  bool authenticated_length = false;
  bool no_termination_signal = false;
  std::string tests_enabled;
};

const Account* AccountOf(const protocol::MemoryUser& user);
// MD5 of the id followed by a fixed text.
Key16 CommandKey(const uuid::UUID& id);

// --- Key derivation and header sealing ------------------------------------------

// Nested HMAC-SHA256: the innermost HMAC is keyed with "VMess AEAD KDF",
// each path element keys an HMAC over the one before, and `key` is the
// message of the outermost.
std::array<std::uint8_t, 32> KDF(Bytes key, std::initializer_list<Bytes> path);
Key16 KDF16(Bytes key, std::initializer_list<Bytes> path);

// AES-128 of time (8, big-endian), random (4) and their CRC-32 (4).
Key16 CreateAuthID(const Key16& cmd_key, std::int64_t unix_time, std::span<const std::uint8_t, 4> random);

// The client's sealed header: auth id, sealed length, connection nonce,
// sealed header.
std::string SealRequestHeader(const Key16& cmd_key, Bytes plaintext, const Key16& auth_id,
                              std::span<const std::uint8_t, 8> nonce);

// --- Users ----------------------------------------------------------------------

// The replay-protected user store of an inbound.
class TimedUserValidator {
 public:
  using UnixClock = std::int64_t (*)();
  // `now` (tests) replaces the system clock in GetAEAD.
  explicit TimedUserValidator(UnixClock now = nullptr);
  // Fails with "account type is incorrect" for a non-VMess account and
  // refuses an id already present (two users on one id would share one
  // decoder, and removing either would remove both).
  Status Add(std::shared_ptr<const protocol::MemoryUser> user);
  // Case-insensitive e-mail; false when there is no such user.
  bool Remove(std::string_view email);
  // Fixed at first use: users added later no longer change it.
  std::uint64_t GetBehaviorSeed();
  // The user whose key decrypts the id to a valid, fresh, unseen id.
  Result<std::shared_ptr<const protocol::MemoryUser>> GetAEAD(std::span<const std::uint8_t, 16> auth_id);
  Result<std::shared_ptr<const protocol::MemoryUser>> GetAEADAt(std::span<const std::uint8_t, 16> auth_id,
                                                                std::int64_t now_unix);
  std::vector<std::shared_ptr<const protocol::MemoryUser>> GetUsers() const;

 private:
  struct Decoder;
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const protocol::MemoryUser>> users_;
  std::vector<std::shared_ptr<Decoder>> decoders_;
  std::uint64_t seed_ = 0;
  bool fused_ = false;
  UnixClock now_;
  antireplay::ReplayFilter filter_;
};

// Request body keys and IVs seen in the last three minutes, per user.
class SessionHistory {
 public:
  using Clock = std::chrono::steady_clock;
  // False when the triple was seen and has not expired.
  bool AddIfNotExists(const Key16& user_id, const Key16& key, const Key16& iv) {
    return AddIfNotExistsAt(user_id, key, iv, Clock::now());
  }
  bool AddIfNotExistsAt(const Key16& user_id, const Key16& key, const Key16& iv, Clock::time_point now);
  std::size_t Size() const;

 private:
  using Triple = std::array<std::uint8_t, 48>;
  mutable std::mutex mu_;
  std::map<Triple, Clock::time_point> entries_;
  Clock::time_point last_cleanup_{};
};

// --- Sessions -------------------------------------------------------------------

// A body writer, and the chunk writer inside it when the body is chunked
// (null for a raw stream), which writes the end-of-stream chunk.
struct BodyWriter {
  std::shared_ptr<buf::Writer> writer;
  std::shared_ptr<crypto::ChunkWriter> chunks;
};

// The chunk framing of one direction. Fails on an option set the protocol
// does not allow.
Result<BodyWriter> NewBodyWriter(const protocol::RequestHeader& request, const Key16& key, const Key16& iv,
                                 std::shared_ptr<buf::Writer> writer);
Result<std::shared_ptr<buf::Reader>> NewBodyReader(const protocol::RequestHeader& request, const Key16& key,
                                                   const Key16& iv, std::shared_ptr<buf::BufferedReader> reader);

// What the client draws at random for one request; fixed in tests.
struct ClientRandom {
  std::array<std::uint8_t, 33> body{};  // key, IV, V
  std::int64_t time = 0;
  std::array<std::uint8_t, 4> auth_random{};
  std::array<std::uint8_t, 8> nonce{};
  // Header padding; zero-filled when empty.
  std::vector<std::uint8_t> padding;
};
ClientRandom DrawClientRandom();

class ClientSession {
 public:
  ClientSession(const ClientRandom& r, std::uint64_t behavior_seed);

  Result<std::string> EncodeRequestHeader(const protocol::RequestHeader& request) const;
  Result<BodyWriter> EncodeRequestBody(const protocol::RequestHeader& request, std::shared_ptr<buf::Writer> w) const;
  boost::asio::awaitable<Status> DecodeResponseHeader(std::shared_ptr<buf::BufferedReader> reader) const;
  Result<std::shared_ptr<buf::Reader>> DecodeResponseBody(const protocol::RequestHeader& request,
                                                          std::shared_ptr<buf::BufferedReader> r) const;

  const Key16& request_key() const { return request_key_; }
  const Key16& request_iv() const { return request_iv_; }

 private:
  ClientRandom random_;
  Key16 request_key_{};
  Key16 request_iv_{};
  Key16 response_key_{};
  Key16 response_iv_{};
  std::uint8_t response_v_ = 0;
  std::uint64_t behavior_seed_;
};

// The header plaintext: the fixed 38 bytes, the address, the padding and
// the FNV-1a checksum. Bytes that do not form one are an error.
struct HeaderPlaintext {
  std::uint8_t version = 0;
  Key16 iv{};
  Key16 key{};
  std::uint8_t response_v = 0;
  protocol::OptionBits option;
  std::uint8_t padding = 0;
  protocol::pb::SecurityType security = protocol::pb::UNKNOWN;
  protocol::RequestCommand command = protocol::RequestCommand::TCP;
  net::Address address;
  net::Port port;
};
Result<HeaderPlaintext> ParseHeaderPlaintext(Bytes plain);
// The plaintext of a request; `padding` bytes follow the address.
Result<std::string> EncodeHeaderPlaintext(const protocol::RequestHeader& request, const Key16& key, const Key16& iv,
                                          std::uint8_t response_v, Bytes padding);

// The server's response header, sealed.
std::string SealResponseHeader(const Key16& response_key, const Key16& response_iv, std::uint8_t v);
// Response key and IV: the first 16 bytes of SHA-256 of the request's.
Key16 ResponseKeyOf(const Key16& request_key);

class ServerSession {
 public:
  ServerSession(TimedUserValidator* validator, SessionHistory* history) : validator_(validator), history_(history) {}

  // With `drain_allowed`, a header that fails before it is opened makes the
  // session read the drain size before the error is returned.
  boost::asio::awaitable<Result<protocol::RequestHeader>> DecodeRequestHeader(
      std::shared_ptr<buf::BufferedReader> reader, bool drain_allowed);
  Result<std::shared_ptr<buf::Reader>> DecodeRequestBody(const protocol::RequestHeader& request,
                                                         std::shared_ptr<buf::BufferedReader> reader) const;
  std::string EncodeResponseHeader() const;
  Result<BodyWriter> EncodeResponseBody(const protocol::RequestHeader& request,
                                        std::shared_ptr<buf::Writer> writer) const;

 private:
  TimedUserValidator* validator_;
  SessionHistory* history_;
  Key16 request_key_{};
  Key16 request_iv_{};
  Key16 response_key_{};
  Key16 response_iv_{};
  std::uint8_t response_v_ = 0;
};

// --- Handlers ---------------------------------------------------------------

class Inbound final : public proxy::Inbound {
 public:
  static Result<std::shared_ptr<Inbound>> New(const Context& ctx, const pb::inbound::Config& config);
  void Init(std::shared_ptr<policy::Manager> policy_manager) { policy_manager_ = std::move(policy_manager); }

  std::vector<net::Network> Network() const override;
  boost::asio::awaitable<Status> Process(Context ctx, net::Network network, std::shared_ptr<net::Connection> conn,
                                         std::shared_ptr<routing::Dispatcher> dispatcher) override;

  Status AddUser(std::shared_ptr<const protocol::MemoryUser> user);
  Status RemoveUser(std::string_view email);
  std::shared_ptr<const protocol::MemoryUser> GetUser(std::string_view email) const;
  std::vector<std::shared_ptr<const protocol::MemoryUser>> GetUsers() const { return validator_.GetUsers(); }
  std::size_t GetUsersCount() const;

  TimedUserValidator& validator() { return validator_; }

 private:
  struct Next {
    boost::asio::awaitable<Status> step;
  };
  boost::asio::awaitable<Result<Next>> Accept(Context ctx, std::shared_ptr<net::Connection> conn,
                                              std::shared_ptr<routing::Dispatcher> dispatcher);
  policy::Session PolicyFor(std::uint32_t level) const;

  TimedUserValidator validator_;
  SessionHistory history_;
  mutable std::mutex emails_mu_;
  std::unordered_map<std::string, std::shared_ptr<const protocol::MemoryUser>> by_email_;
  std::uint32_t default_level_ = 0;
  std::shared_ptr<policy::Manager> policy_manager_;
};

class Outbound final : public proxy::Outbound {
 public:
  static Result<std::shared_ptr<Outbound>> New(const Context& ctx, const pb::outbound::Config& config);
  explicit Outbound(protocol::ServerSpec server) : server_(std::move(server)) {}
  void Init(std::shared_ptr<policy::Manager> policy_manager) { policy_manager_ = std::move(policy_manager); }

  boost::asio::awaitable<Status> Process(Context ctx, buf::Link link,
                                         std::shared_ptr<internet::Dialer> dialer) override;

 private:
  protocol::ServerSpec server_;
  std::shared_ptr<policy::Manager> policy_manager_;
};

// The request the client sends to `target`: the command, and the options
// its account's security asks for ("zero" becomes "none" without chunks).
// `padding_switch` turns global padding on for "none" as well.
protocol::RequestHeader ClientRequest(const net::Destination& target,
                                      std::shared_ptr<const protocol::MemoryUser> user, bool padding_switch);

// The client's behaviour seed for an account: stable for a given id.
std::uint64_t ClientBehaviorSeed(const uuid::UUID& id);

void Register();

}  // namespace ze::vmess
