// Shadowsocks with AEAD ciphers. Each direction of a TCP connection is a
// random salt followed by chunks (a sealed two-byte length, then the sealed
// payload) under a subkey of the user's master key and that salt; the
// client's first plaintext is the target address. A UDP datagram is a salt
// and one sealed address-and-payload. The server finds the user by trying
// each user's key on the first bytes, and drains connections it cannot
// match so that a prober learns nothing from when they close.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/crypto/aead.h"
#include "common/crypto/chunk.h"
#include "common/crypto/xchacha.h"
#include "common/net/destination.h"
#include "common/protocol/address.h"
#include "common/protocol/server_spec.h"
#include "common/protocol/user.h"
#include "features/policy/policy.h"
#include "proxy/proxy.h"
#include "zirn/proxy/shadowsocks/config.pb.h"

namespace ze::shadowsocks {

namespace pb = ::zirn::proxy::shadowsocks;
using Bytes = std::span<const std::uint8_t>;

enum class CipherKind : std::uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305, XChaCha20Poly1305, None };

// Fails with "failed to get cipher" > "Unsupported cipher." for a type
// without a cipher.
Result<CipherKind> CipherOf(pb::CipherType type);
std::size_t KeySize(CipherKind kind);
// The salt is as long as the key.
inline std::size_t SaltSize(CipherKind kind) { return KeySize(kind); }
std::size_t NonceSize(CipherKind kind);
inline bool IsAEAD(CipherKind kind) { return kind != CipherKind::None; }

// The password-to-key derivation with MD5 (D1 = MD5(password), Di =
// MD5(Di-1 password), concatenated and cut to `size`).
std::vector<std::uint8_t> PasswordToKey(std::string_view password, std::size_t size);
// HKDF-SHA1 of the master key with the salt and "ss-subkey", as long as
// the master key.
std::vector<std::uint8_t> SessionSubkey(Bytes master_key, Bytes salt);

// One AEAD of any of the ciphers, with a nonce of the cipher's size.
class AeadCipher {
 public:
  static constexpr std::size_t kOverhead = 16;
  static Result<AeadCipher> New(CipherKind kind, Bytes key);
  // This thread's cipher of the kind, re-keyed: for packets, each of which
  // has a key of its own. Valid until the thread's next call for the kind;
  // fails as New does.
  static Result<AeadCipher*> ForPacket(CipherKind kind, Bytes key);
  std::size_t NonceSize() const;
  void Seal(Bytes nonce, Bytes plain, std::span<std::uint8_t> out);
  [[nodiscard]] bool Open(Bytes nonce, Bytes sealed, std::span<std::uint8_t> out);

 private:
  explicit AeadCipher(std::variant<crypto::Aead, crypto::XChaCha20Poly1305> impl) : impl_(std::move(impl)) {}
  std::variant<crypto::Aead, crypto::XChaCha20Poly1305> impl_;
};

// Seals and opens with a little-endian counter nonce from zero, one step
// per operation, of whatever size the cipher's nonce is.
class CountingAuthenticator final : public crypto::Authenticator {
 public:
  explicit CountingAuthenticator(AeadCipher aead) : aead_(std::move(aead)) {}
  std::int32_t Overhead() const override { return AeadCipher::kOverhead; }
  Status Seal(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) override;
  Status Open(std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) override;
  // Nonces used so far (tests).
  std::uint64_t used() const { return used_; }

 private:
  Status Step();
  AeadCipher aead_;
  std::array<std::uint8_t, 24> nonce_{};
  std::uint64_t used_ = 0;
};

// The length field of a chunk: two bytes big-endian, sealed by the same
// authenticator as the payload. A length of zero or above `max_payload` is
// refused.
class SealedLength final : public crypto::ChunkSizeCodec {
 public:
  SealedLength(std::shared_ptr<crypto::Authenticator> auth, std::uint16_t max_payload)
      : auth_(std::move(auth)), max_(max_payload) {}
  std::int32_t SizeBytes() const override { return 2 + auth_->Overhead(); }
  Status Encode(std::uint16_t size, std::span<std::uint8_t> out) override;
  Result<std::uint16_t> Decode(std::span<const std::uint8_t> in) override;

 private:
  std::shared_ptr<crypto::Authenticator> auth_;
  std::uint16_t max_;
};

// The largest chunk payload a reader takes.
inline constexpr std::uint16_t kMaxChunkPayload = 0x3FFF;

// A stream of chunks under `key` (a session subkey). The writer cuts so
// that every chunk fits one standard buffer.
std::shared_ptr<crypto::ChunkWriter> NewChunkWriter(CipherKind kind, Bytes subkey, std::shared_ptr<buf::Writer> w,
                                                    std::uint16_t max_payload = kMaxChunkPayload);
std::shared_ptr<crypto::ChunkReader> NewChunkReader(CipherKind kind, Bytes subkey,
                                                    std::shared_ptr<buf::BufferedReader> r,
                                                    std::uint16_t max_payload = kMaxChunkPayload);
std::shared_ptr<crypto::ChunkReader> NewChunkReader(AeadCipher aead, std::shared_ptr<buf::BufferedReader> r,
                                                    std::uint16_t max_payload = kMaxChunkPayload);

// --- Accounts and users ---------------------------------------------------------

class Account final : public protocol::Account {
 public:
  // Fails as CipherOf does.
  static Result<std::shared_ptr<Account>> FromProto(const pb::Account& a);

  bool Equals(const protocol::Account& other) const override;
  std::unique_ptr<google::protobuf::Message> ToProto() const override;

  std::string password;
  pb::CipherType cipher_type = pb::UNKNOWN;
  CipherKind kind = CipherKind::None;
  bool iv_check = false;
  // The master key: empty for "none".
  std::vector<std::uint8_t> key;
};

const Account* AccountOf(const protocol::MemoryUser& user);

enum class Command : std::uint8_t { TCP = 1, UDP = 2 };

// Salts of recent sessions: two generations that swap after `interval` or
// when the newer one holds `capacity` salts, so a salt is remembered for up
// to two intervals and memory stays bounded even under a flood.
class SaltFilter {
 public:
  using Clock = std::chrono::steady_clock;
  SaltFilter(std::chrono::seconds interval, std::size_t capacity) : interval_(interval), capacity_(capacity) {}
  // True the first time a salt is seen.
  bool Check(Bytes salt) { return CheckAt(salt, Clock::now()); }
  bool CheckAt(Bytes salt, Clock::time_point now);

 private:
  using Key = std::array<std::uint8_t, 33>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  std::mutex mu_;
  std::chrono::seconds interval_;
  std::size_t capacity_;
  Clock::time_point last_swap_{};
  std::unordered_set<Key, KeyHash> a_;
  std::unordered_set<Key, KeyHash> b_;
};

// The users of a server, tried in order.
class Validator {
 public:
  // Refuses "none" next to any other user ("The cipher is not support
  // Single-port Multi-user"), a second user with the same e-mail, and an
  // account that is not a Shadowsocks one.
  Status Add(std::shared_ptr<const protocol::MemoryUser> user);
  Status Del(std::string_view email);
  std::shared_ptr<const protocol::MemoryUser> GetByEmail(std::string_view email) const;
  std::vector<std::shared_ptr<const protocol::MemoryUser>> GetAll() const;
  std::size_t GetCount() const;
  // Fixed at first use.
  std::uint64_t GetBehaviorSeed();
  // Whether the only user is "none".
  bool IsPlain() const;

  struct Match {
    std::shared_ptr<const protocol::MemoryUser> user;
    // Where the sealed data starts.
    std::size_t salt_size = 0;
    // The session's cipher that opened it (TCP), for the stream to go on
    // with instead of deriving the same key again.
    std::optional<AeadCipher> aead;
  };
  // Trial decryption: for TCP the first sealed length after the salt, for
  // UDP everything after the salt (whose plaintext goes to `opened`, when
  // given). "Not Found" when no user opens it.
  Result<Match> Get(Bytes data, Command command, std::vector<std::uint8_t>* opened = nullptr) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const protocol::MemoryUser>> users_;
  std::uint64_t seed_ = 0;
  bool fused_ = false;
};

// --- Wire format ----------------------------------------------------------------

// Address types 1 (IPv4), 3 (domain) and 4 (IPv6); on reading only the low
// four bits of the type byte count.
Status WriteAddress(std::vector<std::uint8_t>& out, const net::Destination& dest);
Result<protocol::AddressPort> ParseAddress(Bytes in);

// What the server reads at once before it tries the users' keys.
inline constexpr std::size_t kFirstRead = 50;

struct TCPRequest {
  std::shared_ptr<const protocol::MemoryUser> user;
  net::Destination target;
  // The rest of the client's stream, decrypted.
  std::shared_ptr<buf::Reader> body;
};

// The server's side of a new connection: the first read, the user, the
// salt's freshness, the address. A failure before the address drains the
// connection.
boost::asio::awaitable<Result<TCPRequest>> ReadTCPSession(Validator* validator, SaltFilter* salts,
                                                          std::shared_ptr<buf::BufferedReader> reader);

// One direction's writer: `prefix` (the salt) goes raw into the
// connection's buffered writer, `first` (the client's address) and the
// first payload through `body`, and all of it leaves in one write; later
// writes pass through `body`.
class SessionWriter final : public buf::Writer {
 public:
  SessionWriter(std::shared_ptr<buf::BufferedWriter> head, std::vector<std::uint8_t> prefix,
                std::shared_ptr<buf::Writer> body, std::vector<std::uint8_t> first)
      : head_(std::move(head)), prefix_(std::move(prefix)), body_(std::move(body)), first_(std::move(first)) {}
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Sends what the first write would carry, without payload.
  buf::Task<Status> Start();
  Status Close() override { return body_->Close(); }
  void Interrupt() override { body_->Interrupt(); }

 private:
  std::shared_ptr<buf::BufferedWriter> head_;
  std::vector<std::uint8_t> prefix_;
  std::shared_ptr<buf::Writer> body_;
  std::vector<std::uint8_t> first_;
  bool started_ = false;
};

// The client's side: the salt, then the encrypted stream, whose first
// plaintext is the target's address. `salt` (tests) replaces the random
// one.
Result<std::shared_ptr<SessionWriter>> WriteTCPRequest(const Account& account, const net::Destination& target,
                                                       std::shared_ptr<buf::BufferedWriter> head, Bytes salt = {});
// The server's direction: a fresh salt, then the encrypted stream.
std::shared_ptr<SessionWriter> WriteTCPResponse(const Account& account, std::shared_ptr<buf::BufferedWriter> head);
// Reads the server's salt at the first read, then decrypts.
std::shared_ptr<buf::Reader> NewTCPResponseReader(const Account& account, std::shared_ptr<buf::BufferedReader> r);

// One datagram: a fresh salt (or `salt`) and the sealed address and payload.
Result<std::vector<std::uint8_t>> EncodeUDPPacket(const Account& account, const net::Destination& dest,
                                                  Bytes payload, Bytes salt = {});
struct UDPPacket {
  std::shared_ptr<const protocol::MemoryUser> user;
  net::Destination source;  // the address in the packet
  std::vector<std::uint8_t> payload;
};
// With the validator's users, or with `user` alone when set.
Result<UDPPacket> DecodeUDPPacket(const Validator& validator, Bytes packet);
Result<UDPPacket> DecodeUDPPacketFor(std::shared_ptr<const protocol::MemoryUser> user, Bytes packet);

// Each buffer becomes one datagram addressed to the buffer's UDP
// destination or `target`.
class UDPWriter final : public buf::Writer {
 public:
  UDPWriter(std::shared_ptr<buf::Writer> writer, std::shared_ptr<const protocol::MemoryUser> user,
            net::Destination target)
      : writer_(std::move(writer)), user_(std::move(user)), target_(std::move(target)) {}
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Status Close() override { return writer_->Close(); }
  void Interrupt() override { writer_->Interrupt(); }

 private:
  std::shared_ptr<buf::Writer> writer_;
  std::shared_ptr<const protocol::MemoryUser> user_;
  net::Destination target_;
};

// One datagram per read, decoded for `user`, its source as the buffer's
// UDP destination; datagrams that do not decode are skipped.
class UDPReader final : public buf::Reader {
 public:
  UDPReader(std::shared_ptr<buf::Reader> reader, std::shared_ptr<const protocol::MemoryUser> user)
      : reader_(std::move(reader)), user_(std::move(user)) {}
  buf::Task<buf::ReadResult> ReadMultiBuffer() override;
  void Interrupt() override { reader_->Interrupt(); }

 private:
  std::shared_ptr<buf::Reader> reader_;
  std::shared_ptr<const protocol::MemoryUser> user_;
};

// --- Handlers ---------------------------------------------------------------

class Server final : public proxy::Inbound {
 public:
  static Result<std::shared_ptr<Server>> New(const Context& ctx, const pb::ServerConfig& config);
  Server(std::vector<net::Network> networks, bool cone);
  void Init(std::shared_ptr<policy::Manager> policy_manager) { policy_manager_ = std::move(policy_manager); }

  std::vector<net::Network> Network() const override { return networks_; }
  boost::asio::awaitable<Status> Process(Context ctx, net::Network network, std::shared_ptr<net::Connection> conn,
                                         std::shared_ptr<routing::Dispatcher> dispatcher) override;

  Status AddUser(std::shared_ptr<const protocol::MemoryUser> user) { return validator_.Add(std::move(user)); }
  Status RemoveUser(std::string_view email) { return validator_.Del(email); }
  std::shared_ptr<const protocol::MemoryUser> GetUser(std::string_view email) const {
    return validator_.GetByEmail(email);
  }
  std::vector<std::shared_ptr<const protocol::MemoryUser>> GetUsers() const { return validator_.GetAll(); }
  std::size_t GetUsersCount() const { return validator_.GetCount(); }
  Validator& validator() { return validator_; }

 private:
  struct Next {
    boost::asio::awaitable<Status> step;
  };
  boost::asio::awaitable<Result<Next>> Accept(Context ctx, std::shared_ptr<net::Connection> conn,
                                              std::shared_ptr<routing::Dispatcher> dispatcher);
  boost::asio::awaitable<Status> ServePackets(Context ctx, std::shared_ptr<net::Connection> conn,
                                              std::shared_ptr<routing::Dispatcher> dispatcher);
  policy::Session PolicyFor(std::uint32_t level) const;

  std::vector<net::Network> networks_;
  bool cone_ = false;
  Validator validator_;
  SaltFilter salts_;
  std::atomic<bool> warned_plain_{false};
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

}  // namespace ze::shadowsocks
