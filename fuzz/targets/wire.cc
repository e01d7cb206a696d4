// Small wire decoders: the PROXY protocol header, the address codec, the
// DNS message codec, the mux frame metadata and the ZUDP packet reader.
#include "common/mux/frame.h"
#include "common/protocol/dns/message.h"
#include "common/zudp/zudp.h"
#include "fuzz.h"
#include "inputs.h"
#include "proxy/socks/socks.h"
#include "transport/internet/proxy_protocol.h"

namespace {

using namespace ze;

ZE_FUZZ_TARGET(proxy_protocol) { (void)internet::proxy_protocol::Parse(data); }

ZE_FUZZ_TARGET(address) { (void)socks::AddressCodec().ReadAddressPort(data); }

ZE_FUZZ_TARGET(dns_message) {
  auto m = protocol::dns::ParseMessage(data);
  (void)protocol::dns::ParseFirstQuestion(data);
  (void)m;
}

ZE_FUZZ_TARGET(mux_frame) {
  mux::FrameMetadata meta;
  (void)meta.UnmarshalFromBytes(data, false);
  mux::FrameMetadata reverse;
  (void)reverse.UnmarshalFromBytes(data, true);
}

boost::asio::awaitable<void> ReadAll(std::shared_ptr<buf::Reader> reader) {
  for (;;) {
    buf::ReadResult r = co_await reader->ReadMultiBuffer();
    buf::ReleaseMulti(r.mb);
    if (r.err) co_return;
  }
}

ZE_FUZZ_TARGET(zudp_packet) {
  auto source = std::make_shared<buf::MultiBufferContainer>();
  source->mb = buf::FromBytesCopy(data);
  boost::asio::io_context io;
  fuzz::RunToEnd(io, ReadAll(std::make_shared<zudp::PacketReader>(source)));
}

}  // namespace
