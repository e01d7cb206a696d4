/*
 * Provides the "udp" transport by registering a config creator and a dialer that opens a system
 * UDP connection with the stream's socket options.
 */
#include "transport/internet/udp/udp.h"

#include "transport/internet/system_dialer.h"
#include "zirn/transport/internet/udp/config.pb.h"

namespace ze::internet::udp {

namespace {

boost::asio::awaitable<Result<ConnPtr>> DialUDP(Context ctx, net::Destination dest, StreamSettings settings) {
  // Configured masks cause a refusal rather than sending without them.
  if (settings && !settings->udpmasks.empty()) {
    // Sending the datagrams unmasked would expose what the masks hide.
    co_return Fail(errors::New("UDP packet masks are not supported yet").AtError());
  }
  const pb::SocketConfig* sockopt = settings ? settings->sockopt() : nullptr;
  co_return co_await DialSystem(std::move(ctx), std::move(dest), sockopt);
}

std::unique_ptr<google::protobuf::Message> NewConfig() {
  return std::make_unique<::zirn::transport::internet::udp::Config>();
}

}  // namespace

// Both registrations use the name "udp".
void Register() {
  RegisterProtocolConfigCreator("udp", &NewConfig);
  RegisterTransportDialer("udp", &DialUDP);
}

}  // namespace ze::internet::udp
