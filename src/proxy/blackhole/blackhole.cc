/*
 * Turns a blackhole pb::Config into an outbound handler and runs it on each link. NewResponse maps
 * the config's typed response message to a NoneResponse or HTTPResponse, Handler::New wraps it,
 * and Register files a creator that does both. Process writes the chosen response, lingers only
 * when bytes were written, then interrupts and closes the writer without ever reading.
 */
#include "proxy/blackhole/blackhole.h"

#include "common/retry/retry.h"
#include "common/serial/typed_message.h"
#include "common/session/session.h"
#include "proxy/blackhole/config.h"

namespace ze::blackhole {

namespace asio = boost::asio;

// Reports zero bytes, so Process cuts the link without lingering.
asio::awaitable<std::int32_t> NoneResponse::WriteTo(buf::Writer&) const { co_return 0; }

asio::awaitable<std::int32_t> HTTPResponse::WriteTo(buf::Writer& w) const {
  buf::MultiBuffer mb;
  mb.push_back(buf::Buffer::New());
  mb.back().WriteString(kHTTPResponse);
  auto st = co_await w.WriteMultiBuffer(std::move(mb));
  // A failed write also reports zero, so no time is spent lingering on a client that got nothing.
  if (!st) co_return 0;
  co_return static_cast<std::int32_t>(kHTTPResponse.size());
}

Result<std::shared_ptr<const Response>> NewResponse(const pb::Config& config) {
  // An absent response behaves exactly like an explicit none.
  if (!config.has_response()) return std::shared_ptr<const Response>(std::make_shared<NoneResponse>());
  auto m = serial::GetInstance(config.response());
  if (!m) return Fail(errors::New("invalid blackhole response").Base(std::move(m.error())));
  // Types are told apart by descriptor identity; a well-formed message of any other type falls
  // through to the unknown-response failure.
  const auto* d = (*m)->GetDescriptor();
  if (d == pb::NoneResponse::descriptor()) return std::shared_ptr<const Response>(std::make_shared<NoneResponse>());
  if (d == pb::HTTPResponse::descriptor()) return std::shared_ptr<const Response>(std::make_shared<HTTPResponse>());
  return Fail(errors::New("unknown blackhole response: ", config.response().type()));
}

Result<std::shared_ptr<Handler>> Handler::New(const pb::Config& config) {
  auto response = NewResponse(config);
  if (!response) return Fail(std::move(response.error()));
  return std::make_shared<Handler>(std::move(*response));
}

asio::awaitable<Status> Handler::Process(Context ctx, buf::Link link, std::shared_ptr<internet::Dialer>) {
  auto outbounds = session::OutboundsFromContext(ctx);
  if (!outbounds.empty()) outbounds.back()->name = "blackhole";
  std::int32_t n = co_await response_->WriteTo(*link.writer);
  if (n > 0) co_await retry::Sleep(ctx, linger_);
  // Writers that cannot be interrupted end by closing.
  link.writer->Interrupt();
  (void)link.writer->Close();
  co_return Status{};
}

void Register() {
  conf::RegisterBlackhole();
  MustRegisterConfig<pb::Config>([](const Context&, const pb::Config& config) -> Result<ObjectPtr> {
    auto h = Handler::New(config);
    if (!h) return Fail(std::move(h.error()));
    return ObjectPtr(std::move(*h));
  });
}

}  // namespace ze::blackhole
