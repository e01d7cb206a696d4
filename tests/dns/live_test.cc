// dig against tunnel inbounds routed to DNS outbounds, with dnsmasq as the
// upstream that forwarded questions reach.
#include <gtest/gtest.h>

#include <filesystem>

#include "proxyman/env.h"
#include "tunnel/peers.h"

namespace ze::testing {
namespace {

// Skips instead of failing when either external binary is missing, because the test needs a real
// upstream server and a real client.
class DnsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kDnsmasq)) GTEST_SKIP() << "dnsmasq is not installed";
    if (!std::filesystem::exists(kDig)) GTEST_SKIP() << "dig (dnsutils) is not installed";
  }
};

TEST_F(DnsLive, DigThroughTunnelToDnsOutbound) {
  Dnsmasq upstream({"--mx-host=example.test,mail.example.test,10", "--txt-record=txt.example.test,from upstream"});
  ASSERT_TRUE(upstream.started());
  // Asking dnsmasq directly first means a later failure points at the engine and not at the
  // upstream.
  ASSERT_TRUE(DigAnswers(upstream.port(), "txt.example.test", "TXT"));

  // Each tunnel inbound listens on both TCP and UDP, so its port must be free for both.
  const std::uint16_t fwd = FreeTcpAndUdpPort();
  const std::uint16_t rej = FreeTcpAndUdpPort();
  ASSERT_NE(fwd, rej);
  const std::string tunnel_settings =
      R"({"address": "127.0.0.1", "port": )" + std::to_string(upstream.port()) + R"(, "network": "tcp,udp"})";
  // Both inbounds tunnel to the same dnsmasq. Routing sends fwd to the outbound that forwards
  // non-address questions, and sends rej to the outbound that refuses them and also blocks record
  // type 65.
  Engine engine(R"({
    "inbounds": [
      {"tag": "fwd", "listen": "127.0.0.1", "port": )" + std::to_string(fwd) +
                R"(, "protocol": "tunnel", "settings": )" + tunnel_settings + R"(},
      {"tag": "rej", "listen": "127.0.0.1", "port": )" + std::to_string(rej) +
                R"(, "protocol": "tunnel", "settings": )" + tunnel_settings + R"(}],
    "outbounds": [
      {"tag": "dns-skip", "protocol": "dns", "settings": {"nonIPQuery": "skip"}},
      {"tag": "dns-reject", "protocol": "dns", "settings": {"nonIPQuery": "reject", "blockTypes": [65]}}],
    "routing": {"rules": [
      {"inboundTag": ["fwd"], "outboundTag": "dns-skip"},
      {"inboundTag": ["rej"], "outboundTag": "dns-reject"}]}})");
  ASSERT_TRUE(engine.ok()) << engine.error();

  // Every question is asked once over UDP and once over TCP, so both the datagram and the stream
  // paths of the outbound are covered.
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    // Answered from the engine's DNS client (the system's hosts file),
    // authoritatively, with the client's TTL.
    std::string out = Dig(fwd, "localhost", "A", tcp);
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("flags: qr aa rd ra"), std::string::npos) << out;
    EXPECT_NE(out.find("localhost.\t\t300\tIN\tA\t127.0.0.1"), std::string::npos) << out;

    // Forwarded to dnsmasq and its answer passed back.
    out = Dig(fwd, "example.test", "MX", tcp);
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("MX\t10 mail.example.test."), std::string::npos) << out;

    // Type 65 is in the rej outbound's blockTypes, so it is refused without any lookup.
    out = Dig(rej, "blocked.test", "TYPE65", tcp);
    EXPECT_NE(out.find("status: REFUSED"), std::string::npos) << out;

    // TXT is not an address question, and in reject mode it is refused before reaching dnsmasq, so
    // the upstream's text must not appear.
    out = Dig(rej, "txt.example.test", "TXT", tcp);
    EXPECT_NE(out.find("status: REFUSED"), std::string::npos) << out;
    EXPECT_EQ(out.find("from upstream"), std::string::npos) << out;
  }

  // Garbage ends only its own exchange: the next question is answered.
  {
    // Three bytes are not a valid DNS message; the socket is closed when this scope ends.
    ClientSocket c(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(c.SendTo(std::string("\x01\x02\x03", 3), rej));
  }
  {
    ClientSocket c(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(c.ConnectLoopback(rej));
    // The prefix 0xFFFF announces an oversize message. An empty one-byte receive shows the
    // connection was closed with no reply.
    ASSERT_TRUE(c.Send(std::string("\xff\xff", 2) + "garbage"));
    EXPECT_EQ(c.Receive(1), "");
  }
  // After both bad exchanges, the same inbound still answers a normal question.
  std::string out = Dig(rej, "localhost", "A");
  EXPECT_NE(out.find("127.0.0.1"), std::string::npos) << out;
}

}  // namespace
}  // namespace ze::testing
