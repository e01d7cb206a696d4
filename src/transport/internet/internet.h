// The layer between the proxy protocols and the sockets: stream settings in
// their ready-to-use form, the registries of transports by name, and the
// Dial / Listen entry points that pick the registered transport.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <google/protobuf/message.h>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/connection.h"
#include "common/net/destination.h"
#include "zirn/transport/internet/config.pb.h"

namespace ze::internet {

namespace pb = ::zirn::transport::internet;

using ConnPtr = std::shared_ptr<net::Connection>;
// Takes one accepted connection; called on the worker the connection
// lives on.
using ConnHandler = std::function<void(ConnPtr)>;

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Status Close() = 0;
  virtual net::Destination Addr() const = 0;
};

// The immutable, shared form of a handler's stream settings.
struct MemoryStreamConfig {
  // Unique per settings object: caches keyed by stream settings use this,
  // never the object's address, which may be reused after it is freed.
  std::uint64_t id = 0;
  std::optional<net::Destination> destination;
  std::string protocol_name;
  std::shared_ptr<const google::protobuf::Message> protocol_settings;
  std::string security_type;
  std::shared_ptr<const google::protobuf::Message> security_settings;
  std::vector<std::shared_ptr<const google::protobuf::Message>> tcpmasks;
  std::vector<std::shared_ptr<const google::protobuf::Message>> udpmasks;
  std::optional<pb::QuicParams> quic_params;
  std::optional<pb::SocketConfig> socket_settings;
  // The second settings of split-HTTP downloads.
  std::shared_ptr<const MemoryStreamConfig> download_settings;

  const pb::SocketConfig* sockopt() const { return socket_settings ? &*socket_settings : nullptr; }
};
using StreamSettings = std::shared_ptr<const MemoryStreamConfig>;

// nullptr gives the default "tcp" settings.
Result<StreamSettings> ToMemoryStreamConfig(const pb::StreamConfig* config);
std::uint64_t NextStreamSettingsId();

using DialFunc = boost::asio::awaitable<Result<ConnPtr>> (*)(Context ctx, net::Destination dest,
                                                             StreamSettings settings);
using ListenFunc = Result<std::shared_ptr<Listener>> (*)(Context ctx, net::Address address, net::Port port,
                                                         StreamSettings settings, ConnHandler handler);
using ConfigCreator = std::unique_ptr<google::protobuf::Message> (*)();

// Start-up registration; a duplicate stops the process with the messages
// "protocol <name> is already registered", "<name> dialer already
// registered", "<name> listener already registered.".
void RegisterProtocolConfigCreator(const std::string& name, ConfigCreator creator);
void RegisterTransportDialer(const std::string& name, DialFunc dialer);
void RegisterTransportListener(const std::string& name, ListenFunc listener);
std::unique_ptr<google::protobuf::Message> CreateTransportConfig(const std::string& name);

// Dials dest through the transport of the settings ("udp" for UDP
// destinations whatever the settings name).
boost::asio::awaitable<Result<ConnPtr>> Dial(Context ctx, net::Destination dest, StreamSettings settings);
Result<std::shared_ptr<Listener>> ListenTCP(Context ctx, net::Address address, net::Port port,
                                            StreamSettings settings, ConnHandler handler);
Result<std::shared_ptr<Listener>> ListenUnix(Context ctx, net::Address address, StreamSettings settings,
                                             ConnHandler handler);

}  // namespace ze::internet
