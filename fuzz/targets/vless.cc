// The VLESS request header, the Vision frames and inner-TLS detector, and
// the fallback's request-path reading.
#include "fuzz.h"
#include "inputs.h"
#include "proxy/fallback.h"
#include "proxy/vision_frames.h"
#include "proxy/vless/vless.h"

namespace {

using namespace ze;

// Built once on the first call and held by a static pointer that is never freed, so every run
// shares one validator with one user.
const vless::MemoryValidator& Validator() {
  static vless::MemoryValidator* v = [] {
    auto* out = new vless::MemoryValidator();
    vless::pb::Account a;
    a.set_id("27848739-7e62-4138-9fd3-098a63964b6b");
    auto account = vless::Account::FromProto(a);
    auto u = std::make_shared<protocol::MemoryUser>();
    u->account = *account;
    u->email = "fuzz@example.com";
    (void)out->Add(u);
    return out;
  }();
  return *v;
}

ZE_FUZZ_TARGET(vless_request) {
  // Inputs that start with the known id reach every field after it.
  std::vector<std::uint8_t> with_id = {0x00, 0x27, 0x84, 0x87, 0x39, 0x7e, 0x62, 0x41, 0x38,
                                       0x9f, 0xd3, 0x09, 0x8a, 0x63, 0x96, 0x4b, 0x6b};
  // The prefix comes first, then the whole input; `data` itself is also decoded unchanged.
  with_id.insert(with_id.end(), data.begin(), data.end());
  (void)vless::DecodeRequestBytes(data, Validator());
  (void)vless::DecodeRequestBytes(with_id, Validator());
}

ZE_FUZZ_TARGET(vision_frames) {
  // Frames and raw bytes as a reader meets them, cut where the first byte
  // says; the same bytes through the detector.
  static const std::uint8_t kId[16] = {0x27, 0x84, 0x87, 0x39, 0x7e, 0x62, 0x41, 0x38,
                                       0x9f, 0xd3, 0x09, 0x8a, 0x63, 0x96, 0x4b, 0x6b};
  proxy::TrafficState state(kId);
  const Context ctx;
  // The first byte sets the chunk size, from 1 to 8192: 0 gives 1, 1 gives 38, and 255 gives
  // 255*37 = 9435, 9435 % 8192 = 1243, so 1244; empty input gives 1.
  const std::size_t step = data.empty() ? 1 : 1 + data[0] * 37 % 8192;
  // The stream opens with the 16 id bytes, followed by the input without its first byte, which was
  // used for the step.
  std::vector<std::uint8_t> input(kId, kId + 16);
  if (!data.empty()) input.insert(input.end(), data.begin() + 1, data.end());
  // Cuts the stream into step-sized chunks, the last one shorter (40 bytes at step 38 give 38,
  // then 2); `state` is carried from chunk to chunk.
  for (std::size_t i = 0; i < input.size(); i += step) {
    const std::size_t n = std::min(step, input.size() - i);
    buf::Buffer b = buf::Buffer::NewWithSize(static_cast<std::int32_t>(n));
    b.Write(std::span<const std::uint8_t>(input.data() + i, n));
    buf::MultiBuffer mb;
    mb.push_back(proxy::QiroUnpadding(std::move(b), state, state.inbound, ctx));
    proxy::QiroFilterTls(mb, state, ctx);
    buf::ReleaseMulti(mb);
  }
  // This path takes every input byte, the first one included; ReshapeMultiBuffer takes the buffer
  // and returns the one to release.
  buf::MultiBuffer raw = buf::FromBytesCopy(data);
  (void)proxy::IsCompleteRecord(raw);
  raw = proxy::ReshapeMultiBuffer(ctx, std::move(raw));
  buf::ReleaseMulti(raw);
}

ZE_FUZZ_TARGET(fallback_path) {
  // Built once and shared by every run.
  static const proxy::Fallbacks fallbacks({
      proxy::FallbackEntry{"", "", "", "tcp", "localhost:1"},
      proxy::FallbackEntry{"", "", "/ws", "tcp", "localhost:2"},
      proxy::FallbackEntry{"a.example", "h2", "", "tcp", "localhost:3"},
  });
  (void)proxy::Fallbacks::RequestPath(data);
  (void)fallbacks.Select(Context(), "w.a.example", "h2", data);
  (void)fallbacks.Select(Context(), std::string(fuzz::Text(data.first(std::min<std::size_t>(data.size(), 64)))), "",
                         data);
}

}  // namespace
