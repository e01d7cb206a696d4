// The VMess request header (its plaintext, and the whole server path of a
// header sealed for a known user) and the body chunk streams of every
// security and option set.
#include "fuzz.h"
#include "inputs.h"
#include "common/crypto/hash.h"
#include "proxy/vmess/vmess.h"

namespace {

using namespace ze;

constexpr std::int64_t kNow = 1700000000;
std::int64_t FixedClock() { return kNow; }

std::shared_ptr<const protocol::MemoryUser> FuzzUser() {
  static auto user = [] {
    vmess::pb::Account a;
    a.set_id("27848739-7e62-4138-9fd3-098a63964b6b");
    auto u = std::make_shared<protocol::MemoryUser>();
    u->account = *vmess::Account::FromProto(a);
    u->email = "fuzz@example.com";
    return u;
  }();
  return user;
}

ZE_FUZZ_TARGET(vmess_header) {
  (void)vmess::ParseHeaderPlaintext(data);
  // The same bytes as the plaintext of a header that authenticates: the
  // server opens it and meets them as a client would send them.
  if (data.size() > 0xFFFF) return;
  const auto& cmd_key = vmess::AccountOf(*FuzzUser())->cmd_key;
  const std::uint8_t random[4] = {1, 2, 3, 4};
  const std::uint8_t nonce[8] = {5, 6, 7, 8, 9, 10, 11, 12};
  const vmess::Key16 auth_id = vmess::CreateAuthID(cmd_key, kNow, random);
  const std::string sealed = vmess::SealRequestHeader(cmd_key, data, auth_id, nonce);
  vmess::TimedUserValidator validator(&FixedClock);
  (void)validator.Add(FuzzUser());
  vmess::SessionHistory history;
  vmess::ServerSession session(&validator, &history);
  boost::asio::io_context io;
  auto conn = fuzz::ConnectionOf(io, crypto::AsBytes(std::string(1, '\x07') + sealed));
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  fuzz::RunToEnd(io, session.DecodeRequestHeader(reader, true));
}

boost::asio::awaitable<Status> ReadAll(std::shared_ptr<buf::Reader> r) {
  for (int i = 0; i < 4096; ++i) {
    buf::ReadResult got = co_await r->ReadMultiBuffer();
    buf::ReleaseMulti(got.mb);
    if (got.err) break;
  }
  co_return Status{};
}

ZE_FUZZ_TARGET(vmess_body) {
  // The first byte chooses the security (low two bits) and the options
  // (the rest); the remaining bytes are the stream, cut where the next
  // byte says.
  if (data.empty()) return;
  static const protocol::pb::SecurityType kSecurity[] = {protocol::pb::AES128_GCM, protocol::pb::CHACHA20_POLY1305,
                                                         protocol::pb::NONE, protocol::pb::NONE};
  protocol::RequestHeader request;
  request.security = kSecurity[data[0] & 3];
  request.option = protocol::OptionBits(static_cast<std::uint8_t>(data[0] >> 2));
  request.command = (data[0] & 0x80) != 0 ? protocol::RequestCommand::UDP : protocol::RequestCommand::TCP;
  vmess::Key16 key{};
  vmess::Key16 iv{};
  for (std::size_t i = 0; i < 16; ++i) {
    key[i] = static_cast<std::uint8_t>(i);
    iv[i] = static_cast<std::uint8_t>(16 + i);
  }
  boost::asio::io_context io;
  auto conn = fuzz::ConnectionOf(io, data.subspan(1));
  auto body = vmess::NewBodyReader(request, key, iv, std::make_shared<buf::BufferedReader>(buf::NewReader(conn)));
  if (!body) return;
  fuzz::RunToEnd(io, ReadAll(std::move(*body)));
}

}  // namespace
