/*
 * Runs every registration function of the engine, at most once per process, so that the creators,
 * handlers and loaders they install exist before any configuration is read. The calls run in the
 * order listed, one after another, on the thread that makes the first call.
 */
#include "core/register_all.h"

#include <mutex>

#include "app/dispatcher/dispatcher.h"
#include "app/log/log.h"
#include "app/policy/policy.h"
#include "app/proxyman/inbound/manager.h"
#include "app/proxyman/outbound/manager.h"
#include "app/router/router.h"
#include "common/zudp/zudp.h"
#include "infra/conf/format.h"
#include "infra/conf/freedom.h"
#include "infra/conf/http.h"
#include "infra/conf/tunnel.h"
#include "infra/conf/socks.h"
#include "proxy/blackhole/blackhole.h"
#include "proxy/dns/dns.h"
#include "proxy/dokodemo/dokodemo.h"
#include "proxy/freedom/freedom.h"
#include "proxy/http/server.h"
#include "proxy/loopback/loopback.h"
#include "proxy/socks/socks.h"
#include "transport/internet/headers/http/http.h"
#include "transport/internet/headers/noop/noop.h"
#include "transport/internet/tcp/tcp.h"
#include "transport/internet/udp_dialer.h"

namespace ze {

void RegisterAll() {
  // A function-local once_flag makes concurrent first callers wait until the lambda finishes. If a
  // registration throws, the flag stays unset and the next call runs the whole list again from the
  // start.
  static std::once_flag once;
  std::call_once(once, [] {
    app::log::Register();
    dispatcher::Register();
    app::policy::Register();
    app::inbound::Register();
    app::outbound::Register();
    router::Register();
    conf::Register();
    conf::RegisterFreedomAndBlackhole();
    freedom::Register();
    blackhole::Register();
    conf::RegisterSocks();
    socks::Register();
    conf::RegisterHTTP();
    proxy::http::Register();
    conf::RegisterTunnelLoopbackAndDNS();
    dokodemo::Register();
    loopback::Register();
    proxy::dns::Register();
    internet::http::Register();
    internet::noop::Register();
    internet::tcp::Register();
    internet::RegisterUdpTransport();
    zudp::Register();
  });
}

}  // namespace ze
