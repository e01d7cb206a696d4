// The HTTP proxy server's request head (and what follows it), and the
// header camouflage's request and response heads.
#include "fuzz.h"
#include "inputs.h"
#include "proxy/http/server.h"
#include "transport/internet/headers/http/http.h"

namespace {

using namespace ze;

ZE_FUZZ_TARGET(http_proxy_request) {
  boost::asio::io_context io;
  auto conn = fuzz::ConnectionOf(io, data);
  ::zirn::proxy::http::ServerConfig config;
  if (!data.empty() && (data[0] & 0x80) != 0) (*config.mutable_accounts())["user"] = "pass";
  auto server = proxy::http::Server::New(Context(), config);
  if (!server) return;
  auto dispatcher = std::make_shared<fuzz::RefusingDispatcher>();
  fuzz::RunToEnd(io, (*server)->Process(fuzz::InboundContext(), net::Network::TCP, conn, dispatcher));
}

ZE_FUZZ_TARGET(header_camouflage) {
  const std::string_view text = fuzz::Text(data);
  (void)internet::http::CheckHeader(text, internet::http::MessageKind::Request);
  (void)internet::http::CheckHeader(text, internet::http::MessageKind::Response);
}

}  // namespace
