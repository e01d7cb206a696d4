// Route picking over a rule list of mixed conditions.
#include <benchmark/benchmark.h>

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/router/router.h"
#include "features/routing/session_context.h"

namespace {

namespace asio = boost::asio;
namespace pb = ::zirn::app::router;

// 1,000 rules: inbound tags, ports, networks, users, domains (full,
// suffix, keyword), CIDRs and protocols, none of which the probe requests
// match until the last rule, so every rule is evaluated.
pb::Config Rules() {
  pb::Config c;
  // Fixed seed 7 makes the random CIDRs identical on every run.
  std::mt19937 rng(7);
  // The 999 rules cycle through six kinds by i % 6; remainders 0–2 get 167 rules each and 3–5 get
  // 166.
  for (int i = 0; i < 999; ++i) {
    auto* r = c.add_rule();
    r->set_tag("out-" + std::to_string(i));
    r->set_rule_tag("rule-" + std::to_string(i));
    switch (i % 6) {
      case 0:
        r->add_inbound_tag("in-" + std::to_string(i));
        break;
      case 1: {
        // A single-port range from 10000 + i to itself, paired with UDP.
        auto* range = r->mutable_port_list()->add_range();
        range->set_from(10000 + i);
        range->set_to(10000 + i);
        r->add_networks(::zirn::common::net::UDP);
        break;
      }
      case 2:
        r->add_user_email("user" + std::to_string(i) + "@x");
        break;
      case 3:
        for (int d = 0; d < 20; ++d) {
          auto* dom = r->add_domain();
          // d % 3 cycles through Full, RootDomain and Plain, giving values such as "site3-0.test".
          dom->set_type(d % 3 == 0 ? pb::Domain::Full : (d % 3 == 1 ? pb::Domain::RootDomain : pb::Domain::Plain));
          dom->set_value("site" + std::to_string(i) + "-" + std::to_string(d) + ".test");
        }
        break;
      case 4: {
        auto* g = r->add_geoip();
        for (int k = 0; k < 10; ++k) {
          auto* cidr = g->add_cidr();
          std::uint32_t ip = rng() | 0x0b000000u;  // never 10/8
          // Clearing the top bit keeps the first byte below 128; the address is packed high byte
          // first into a 4-byte string with a /24 prefix.
          ip &= 0x7fffffffu;
          std::string bytes = {static_cast<char>(ip >> 24), static_cast<char>(ip >> 16), static_cast<char>(ip >> 8),
                               static_cast<char>(ip)};
          cidr->set_ip(bytes);
          cidr->set_prefix(24);
        }
        break;
      }
      case 5:
        r->add_protocol("bittorrent");
        // A /16 source CIDR, together with a protocol condition, on every sixth rule.
        r->add_source_geoip()->add_cidr()->set_ip(std::string("\xc0\xa8\x00\x00", 4));
        r->mutable_source_geoip(0)->mutable_cidr(0)->set_prefix(16);
        break;
    }
  }
  // The last rule needs only TCP, and the probe's destination is TCP, so this is the rule expected
  // to match.
  auto* last = c.add_rule();
  last->set_tag("hit");
  last->add_networks(::zirn::common::net::TCP);
  return c;
}

void BM_PickRoute1000Rules(benchmark::State& state) {
  // On a build failure the error text is reported and the benchmark stops.
  auto router = ze::router::Router::NewWith(ze::Context(), Rules(), nullptr, nullptr);
  if (!router) {
    state.SkipWithError(router.error().String().c_str());
    return;
  }
  // A fixed probe: inbound tag "socks", a TCP source and target, and protocol "tls", none of which
  // the earlier rules match.
  auto in = std::make_shared<ze::session::Inbound>();
  in->tag = "socks";
  in->source = *ze::net::ParseDestination("tcp:10.0.0.7:50000");
  auto out = std::make_shared<ze::session::Outbound>();
  out->target = *ze::net::ParseDestination("tcp:www.example.com:443");
  auto content = std::make_shared<ze::session::Content>();
  content->protocol = "tls";
  auto ctx = std::make_shared<ze::routing::SessionContext>(in, out, content);
  asio::io_context io;
  std::int64_t hits = 0;
  for (auto _ : state) {
    // Each PickRoute runs to completion inside run(); restart() is needed because run() leaves the
    // context stopped once it runs out of work.
    asio::co_spawn(io, (*router)->PickRoute(ctx), [&](std::exception_ptr, auto r) { hits += r.has_value(); });
    io.run();
    io.restart();
  }
  // Every iteration must have reached the last rule.
  if (hits != state.iterations()) state.SkipWithError("the last rule did not match");
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("routes");
}
BENCHMARK(BM_PickRoute1000Rules);

}  // namespace
