/*
 * Links each service, protocol, transport and security into the program by calling its Register
 * function, all inside one call_once so the list runs a single time per process. The groups are
 * services, proxy protocols, transports with their connection headers, and TLS. No Register call
 * returns anything that is checked here.
 */
#include "agent/protocols.h"

#include <mutex>

#include "app/dispatcher/dispatcher.h"
#include "app/log/log.h"
#include "app/policy/policy.h"
#include "app/proxyman/inbound/manager.h"
#include "app/proxyman/outbound/manager.h"
#include "app/router/router.h"
#include "common/zudp/zudp.h"
#include "infra/conf/format.h"
#include "proxy/blackhole/blackhole.h"
#include "proxy/dns/dns.h"
#include "proxy/dokodemo/dokodemo.h"
#include "proxy/freedom/freedom.h"
#include "proxy/http/server.h"
#include "proxy/loopback/loopback.h"
#include "proxy/shadowsocks/shadowsocks.h"
#include "proxy/shadowsocks_2022/ss2022.h"
#include "proxy/socks/socks.h"
#include "proxy/trojan/trojan.h"
#include "proxy/vless/vless.h"
#include "proxy/vmess/vmess.h"
#include "transport/internet/grpc/grpc.h"
#include "transport/internet/headers/http/http.h"
#include "transport/internet/headers/noop/noop.h"
#include "transport/internet/tcp/tcp.h"
#include "transport/internet/tls/tls.h"
#include "transport/internet/udp/udp.h"
#include "transport/internet/httpupgrade/httpupgrade.h"
#include "transport/internet/websocket/websocket.h"

namespace ze {

void RegisterAll() {
  static std::once_flag once;
  // std::call_once makes any caller that arrives during the first run wait for it to finish, and
  // makes every later caller do nothing. This lets both main() and a test main call RegisterAll.
  // If a Register throws, the flag stays unset and the next call runs the whole list again.
  std::call_once(once, [] {
    // Services.
    app::log::Register();
    dispatcher::Register();
    app::policy::Register();
    app::inbound::Register();
    app::outbound::Register();
    router::Register();
    conf::Register();
    zudp::Register();
    // Protocols.
    freedom::Register();
    blackhole::Register();
    socks::Register();
    vless::Register();
    vmess::Register();
    trojan::Register();
    shadowsocks::Register();
    ss2022::Register();
    proxy::http::Register();
    dokodemo::Register();
    loopback::Register();
    proxy::dns::Register();
    // Transports and their connection headers.
    internet::http::Register();
    internet::noop::Register();
    internet::tcp::Register();
    internet::udp::Register();
    internet::websocket::Register();
    internet::httpupgrade::Register();
    internet::grpc::Register();
    // Securities.
    internet::tls::Register();
  });
}

}  // namespace ze
