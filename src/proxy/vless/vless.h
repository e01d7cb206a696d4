// VLESS: a version byte, the user's 16-byte id, optional addons, a command
// and a target ahead of the payload; its security comes from the transport
// underneath (TLS, REALITY). The inbound authenticates by id and hands
// anything that is not VLESS to its fallbacks; the outbound talks to one
// server. Both may run the Vision flow.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/protocol/headers.h"
#include "common/protocol/server_spec.h"
#include "common/protocol/user.h"
#include "common/uuid/uuid.h"
#include "features/policy/policy.h"
#include "proxy/fallback.h"
#include "proxy/proxy.h"
#include "proxy/vision_frames.h"
#include "zirn/proxy/vless/account.pb.h"
#include "zirn/proxy/vless/encoding/addons.pb.h"
#include "zirn/proxy/vless/inbound/config.pb.h"
#include "zirn/proxy/vless/outbound/config.pb.h"

namespace ze::vless {

namespace pb = ::zirn::proxy::vless;

inline constexpr std::uint8_t kVersion = 0;
inline constexpr std::string_view kFlowVision = "qiro-hovn-vision";
inline constexpr std::string_view kFlowVisionUDP443 = "qiro-hovn-vision-udp443";

// Command 4: a reverse tunnel. Only recognised here; the shared command
// type names the three every protocol knows.
inline constexpr protocol::RequestCommand kCommandReverse = static_cast<protocol::RequestCommand>(4);
// The address of reverse requests.
inline constexpr std::string_view kReverseMarker = "reverse.internal.invalid";

// The largest UDP payload in one length-prefixed packet: with its 2-byte
// length it fills one standard buffer.
inline constexpr std::int32_t kMaxPacketPayload = 8190;

class Account final : public protocol::Account {
 public:
  // Fails with "failed to parse ID" when the id does not parse.
  static Result<std::shared_ptr<Account>> FromProto(const pb::Account& a);

  bool Equals(const protocol::Account& other) const override;
  std::unique_ptr<google::protobuf::Message> ToProto() const override;

  uuid::UUID id;
  std::string flow;
  std::string encryption;
  std::uint32_t xor_mode = 0;
  std::uint32_t seconds = 0;
  std::string padding;
  std::optional<pb::Reverse> reverse;
  std::uint32_t testpre = 0;
  std::vector<std::uint32_t> testseed;
};

// The account of a user known to be a VLESS user.
const Account& AccountOf(const protocol::MemoryUser& user);
// How logs name a user: the e-mail, else the first group of the id only,
// since the id is the user's credential.
std::string UserLabel(const protocol::MemoryUser& user);

// The users of an inbound, by e-mail and by id with bytes 6 and 7 zeroed
// (a client may carry a route value there).
class MemoryValidator {
 public:
  // Refuses an e-mail already present (in any case) and an id already
  // present: two users on one id would be one user whose removal removes
  // both.
  Status Add(std::shared_ptr<const protocol::MemoryUser> user);
  Status Del(std::string_view email);
  std::shared_ptr<const protocol::MemoryUser> Get(std::span<const std::uint8_t, 16> id) const;
  std::shared_ptr<const protocol::MemoryUser> GetByEmail(std::string_view email) const;
  std::vector<std::shared_ptr<const protocol::MemoryUser>> GetAll() const;
  std::size_t GetCount() const;

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  static Key KeyOf(std::span<const std::uint8_t, 16> id);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const protocol::MemoryUser>> by_email_;
  std::unordered_map<Key, std::shared_ptr<const protocol::MemoryUser>, KeyHash> by_id_;
};

// --- Wire format ----------------------------------------------------------

// The request header, with the addons when a flow is set. `id` is the id to
// send (the account's, or one with a route value in bytes 6 and 7).
Result<std::string> EncodeRequestHeader(const protocol::RequestHeader& request, std::span<const std::uint8_t, 16> id,
                                        const pb::encoding::Addons& addons);

struct DecodedRequest {
  protocol::RequestHeader request;
  pb::encoding::Addons addons;
  // The id the client sent, route bytes included.
  std::array<std::uint8_t, 16> user_sent_id{};
};

struct DecodeFailure {
  Error error;
  // Nothing was consumed: the connection may still go to a fallback.
  bool fallback_possible = false;
};

// Reads a request header from `reader`, whose held data is the first read.
// With `fallback_possible`, the version and id are looked at in the held
// data without consuming it, and only a known id consumes its 17 bytes.
boost::asio::awaitable<std::expected<DecodedRequest, DecodeFailure>> DecodeRequestHeader(
    bool fallback_possible, std::shared_ptr<buf::BufferedReader> reader, const MemoryValidator* validator);

// The same on bytes already at hand; for decoding tests and fuzzing.
// Input cut short fails as the stream reader would at its end.
std::expected<DecodedRequest, DecodeFailure> DecodeRequestBytes(std::span<const std::uint8_t> bytes,
                                                                const MemoryValidator& validator,
                                                                std::size_t* consumed = nullptr);

// Version and an empty addons length.
std::string EncodeResponseHeader();
boost::asio::awaitable<Status> DecodeResponseHeader(buf::BufferedReader& reader);

// UDP payloads travel as a 2-byte length and the datagram. Empty buffers
// and those longer than kMaxPacketPayload are dropped.
class MultiLengthPacketWriter final : public buf::Writer {
 public:
  explicit MultiLengthPacketWriter(std::shared_ptr<buf::Writer> writer) : writer_(std::move(writer)) {}
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Status Close() override { return writer_->Close(); }
  void Interrupt() override { writer_->Interrupt(); }

 private:
  std::shared_ptr<buf::Writer> writer_;
};

// One datagram per read.
class LengthPacketReader final : public buf::Reader {
 public:
  explicit LengthPacketReader(std::shared_ptr<buf::BufferedReader> reader) : reader_(std::move(reader)) {}
  buf::Task<buf::ReadResult> ReadMultiBuffer() override;
  void Interrupt() override { reader_->Interrupt(); }

 private:
  std::shared_ptr<buf::BufferedReader> reader_;
};

// --- Handlers ---------------------------------------------------------------

class Inbound final : public proxy::Inbound {
 public:
  // Fails on a user that does not convert, a duplicate user, or a
  // fallback table that does not build.
  static Result<std::shared_ptr<Inbound>> New(const Context& ctx, const pb::inbound::Config& config);
  explicit Inbound(std::shared_ptr<const proxy::Fallbacks> fallbacks) : fallbacks_(std::move(fallbacks)) {}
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
  // What follows the handshake (the dispatch or the fallback), and whether
  // it is a dispatch, whose failure is worded so.
  struct Next {
    boost::asio::awaitable<Status> step;
    bool dispatched = false;
  };
  boost::asio::awaitable<Result<Next>> Accept(Context ctx, std::shared_ptr<net::Connection> conn,
                                              std::shared_ptr<routing::Dispatcher> dispatcher);
  policy::Session PolicyFor(std::uint32_t level) const;

  MemoryValidator validator_;
  std::shared_ptr<const proxy::Fallbacks> fallbacks_;
  std::shared_ptr<policy::Manager> policy_manager_;
};

class Outbound final : public proxy::Outbound, public std::enable_shared_from_this<Outbound> {
 public:
  static Result<std::shared_ptr<Outbound>> New(const Context& ctx, const pb::outbound::Config& config);
  explicit Outbound(protocol::ServerSpec server) : server_(std::move(server)) {}
  ~Outbound() override;
  void Init(std::shared_ptr<policy::Manager> policy_manager) { policy_manager_ = std::move(policy_manager); }

  boost::asio::awaitable<Status> Process(Context ctx, buf::Link link,
                                         std::shared_ptr<internet::Dialer> dialer) override;
  Status Close() override;

  const protocol::ServerSpec& server() const { return server_; }

  // Connections dialled ahead of use ("testpre").
  struct PreConnections;

 private:
  protocol::ServerSpec server_;
  std::shared_ptr<policy::Manager> policy_manager_;
  std::shared_ptr<PreConnections> pre_;
};

void Register();

}  // namespace ze::vless
