/*
 * Keeps process-wide registries of transport default configs, dialers and listeners, keyed by
 * name. It also turns StreamConfig messages into shared MemoryStreamConfig objects. Dial,
 * ListenTCP and ListenUnix fill in default "tcp" settings when given none, then look up the
 * transport by the settings' protocol name. The maps have no lock, so registration must finish
 * before lookups from other threads begin.
 */
#include "transport/internet/internet.h"

#include <atomic>
#include <map>

#include "common/serial/typed_message.h"

namespace ze::internet {

namespace {

struct Registries {
  std::map<std::string, ConfigCreator> creators;
  std::map<std::string, DialFunc> dialers;
  std::map<std::string, ListenFunc> listeners;
};

Registries& Reg() {
  // Never destroyed, so lookups stay valid even during static destruction at exit.
  static auto* r = new Registries;
  return *r;
}

}  // namespace

std::uint64_t NextStreamSettingsId() {
  // Starts at 1, so the field's default id of 0 never names real settings. Relaxed order suffices
  // because only uniqueness is needed.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void RegisterProtocolConfigCreator(const std::string& name, ConfigCreator creator) {
  // emplace keeps an existing entry and reports false, which is turned into a fatal stop.
  if (!Reg().creators.emplace(name, creator).second) {
    Fatal(errors::New("protocol ", name, " is already registered").AtError().String());
  }
}

void RegisterTransportDialer(const std::string& name, DialFunc dialer) {
  if (!Reg().dialers.emplace(name, dialer).second) {
    Fatal(errors::New(name, " dialer already registered").AtError().String());
  }
}

void RegisterTransportListener(const std::string& name, ListenFunc listener) {
  if (!Reg().listeners.emplace(name, listener).second) {
    Fatal(errors::New(name, " listener already registered.").AtError().String());
  }
}

std::unique_ptr<google::protobuf::Message> CreateTransportConfig(const std::string& name) {
  auto it = Reg().creators.find(name);
  // An unknown name gives nullptr rather than an error; ToMemoryStreamConfig turns that into
  // "unknown transport protocol".
  if (it == Reg().creators.end()) return nullptr;
  return it->second();
}

// Each call builds a new settings object with a new id. Example: a null config yields protocol
// "tcp" with the default config from CreateTransportConfig, no destination, no security and no
// masks.
Result<StreamSettings> ToMemoryStreamConfig(const pb::StreamConfig* config) {
  auto m = std::make_shared<MemoryStreamConfig>();
  m->id = NextStreamSettingsId();
  // A null config is read as an empty message, so the steps below need no null checks.
  pb::StreamConfig empty;
  const pb::StreamConfig& c = config ? *config : empty;

  if (c.has_address()) {
    auto a = net::AsAddress(&c.address());
    if (!a) return Fail(std::move(a.error()));
    m->destination = net::TCPDestination(std::move(*a), net::Port(static_cast<std::uint16_t>(c.port())));
  }
  m->protocol_name = c.protocol_name().empty() ? "tcp" : c.protocol_name();

  // Only the first transport_settings entry whose protocol matches is used. With no match, the
  // protocol's registered default config is created, and an unregistered protocol fails.
  for (const auto& t : c.transport_settings()) {
    if (t.protocol_name() != m->protocol_name) continue;
    auto inst = serial::GetInstance(t.settings());
    if (!inst) return Fail(std::move(inst.error()));
    m->protocol_settings = std::shared_ptr<const google::protobuf::Message>(std::move(*inst));
    break;
  }
  if (!m->protocol_settings) {
    auto def = CreateTransportConfig(m->protocol_name);
    if (!def) return Fail(errors::New("unknown transport protocol: ", m->protocol_name).AtError());
    m->protocol_settings = std::shared_ptr<const google::protobuf::Message>(std::move(def));
  }

  // Security is set only when some security settings are listed. The first entry whose type equals
  // security_type is used; otherwise an empty message of that type is instantiated. With none
  // listed, security_type stays empty.
  if (!c.security_settings().empty()) {
    m->security_type = c.security_type();
    for (const auto& s : c.security_settings()) {
      if (s.type() != c.security_type()) continue;
      auto inst = serial::GetInstance(s);
      if (!inst) return Fail(std::move(inst.error()));
      m->security_settings = std::shared_ptr<const google::protobuf::Message>(std::move(*inst));
      break;
    }
    if (!m->security_settings) {
      serial::TypedMessage fresh;
      fresh.set_type(c.security_type());
      auto inst = serial::GetInstance(fresh);
      if (!inst) return Fail(std::move(inst.error()));
      m->security_settings = std::shared_ptr<const google::protobuf::Message>(std::move(*inst));
    }
  }
  // Every mask is instantiated in order, and one failure fails the whole conversion.
  for (const auto& t : c.tcpmasks()) {
    auto inst = serial::GetInstance(t);
    if (!inst) return Fail(std::move(inst.error()));
    m->tcpmasks.emplace_back(std::move(*inst));
  }
  for (const auto& t : c.udpmasks()) {
    auto inst = serial::GetInstance(t);
    if (!inst) return Fail(std::move(inst.error()));
    m->udpmasks.emplace_back(std::move(*inst));
  }
  if (c.has_quic_params()) m->quic_params = c.quic_params();
  if (c.has_socket_settings()) m->socket_settings = c.socket_settings();
  return StreamSettings(std::move(m));
}

boost::asio::awaitable<Result<ConnPtr>> Dial(Context ctx, net::Destination dest, StreamSettings settings) {
  // TCP goes to the dialer named by the settings. UDP always goes to the "udp" dialer, with the
  // settings passed unchanged even when null, and any other network fails.
  if (dest.network == net::Network::TCP) {
    if (!settings) {
      auto def = ToMemoryStreamConfig(nullptr);
      if (!def) co_return Fail(errors::New("failed to create default stream settings").Base(def.error()));
      settings = *def;
    }
    auto it = Reg().dialers.find(settings->protocol_name);
    if (it == Reg().dialers.end()) {
      co_return Fail(errors::New(settings->protocol_name, " dialer not registered").AtError());
    }
    co_return co_await it->second(std::move(ctx), std::move(dest), std::move(settings));
  }
  if (dest.network == net::Network::UDP) {
    auto it = Reg().dialers.find("udp");
    if (it == Reg().dialers.end()) co_return Fail(errors::New("UDP dialer not registered").AtError());
    co_return co_await it->second(std::move(ctx), std::move(dest), std::move(settings));
  }
  co_return Fail(errors::New("unknown network ", net::NetworkName(dest.network)));
}

Result<std::shared_ptr<Listener>> ListenTCP(Context ctx, net::Address address, net::Port port,
                                            StreamSettings settings, ConnHandler handler) {
  if (!settings) {
    auto def = ToMemoryStreamConfig(nullptr);
    if (!def) return Fail(errors::New("failed to create default stream settings").Base(def.error()));
    settings = *def;
  }
  if (address.IsDomain()) {
    if (address.Domain() != "localhost") {
      return Fail(errors::New("domain address is not allowed for listening: ", address.Domain()));
    }
    address = net::Address::IPv4(127, 0, 0, 1);
  }
  auto it = Reg().listeners.find(settings->protocol_name);
  if (it == Reg().listeners.end()) {
    return Fail(errors::New(settings->protocol_name, " listener not registered.").AtError());
  }
  auto l = it->second(std::move(ctx), address, port, std::move(settings), std::move(handler));
  if (!l) {
    // Listener errors are wrapped with the address and port.
    return Fail(errors::New("failed to listen on address: ", address.String(), ":", port.String())
                    .Base(l.error()));
  }
  return l;
}

Result<std::shared_ptr<Listener>> ListenUnix(Context ctx, net::Address address, StreamSettings settings,
                                             ConnHandler handler) {
  if (!settings) {
    auto def = ToMemoryStreamConfig(nullptr);
    if (!def) return Fail(errors::New("failed to create default unix stream settings").Base(def.error()));
    settings = *def;
  }
  auto it = Reg().listeners.find(settings->protocol_name);
  if (it == Reg().listeners.end()) {
    return Fail(errors::New(settings->protocol_name, " unix listener not registered.").AtError());
  }
  // Passes port 0, by which a listener such as httpupgrade takes the address as a Unix-domain
  // socket path.
  auto l = it->second(std::move(ctx), address, net::Port(0), std::move(settings), std::move(handler));
  if (!l) return Fail(errors::New("failed to listen on unix address: ", address.String()).Base(l.error()));
  return l;
}

}  // namespace ze::internet
