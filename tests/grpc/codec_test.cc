// The "grpc" transport's wire pieces: method paths from "serviceName",
// the tunnel messages and their framing, and "grpcSettings".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/settings.h"
#include "infra/conf/handlers.h"
#include "transport/internet/grpc/encoding.h"
#include "transport/internet/internet.h"
#include "zirn/transport/internet/grpc/encoding/config.pb.h"
#include "zirn/transport/internet/grpc/encoding/stream.pb.h"

namespace ze::internet::grpc {
namespace {

namespace gpb = ::zirn::transport::internet::grpc::encoding;

// Checks the gRPC transport's wire pieces against references: the method paths made from a service
// name, the hand-built Hunk and MultiHunk prefixes against what the protobuf library serializes,
// the decoder in one call and fed piece by piece, its refusal of malformed frames, and the JSON
// settings that build the typed Config and select the transport. Framed makes reference bytes with
// the protobuf library and Decode runs the one-shot decoder over a string, so most tests compare
// library output with this code's own encoding or decoding. Table tests stream the case's input or
// name after each failure, so a mismatch names its case.
TEST(GrpcNames, ServiceNameForms) {
  struct Case {
    std::string service_name, tun, multi;
  } cases[] = {
      {"abc", "/abc/Tun", "/abc/TunMulti"},
      {"", "//Tun", "//TunMulti"},
      {"/my/sub/T1|M1", "/my/sub/T1", "/my/sub/M1"},
      {"/my/svc/X", "/my/svc/X", "/my/svc/X"},
      {"/X", "//X", "//X"},
      // Escaped as path segments: a space, a slash and a question mark in
      // a plain name; each piece of a custom path on its own.
      {"a b/c?d", "/a%20b%2Fc%3Fd/Tun", "/a%20b%2Fc%3Fd/TunMulti"},
      {"/s p/q;r/T u|M,v", "/s%20p/q%3Br/T%20u", "/s%20p/q%3Br/M%2Cv"},
      {"/svc/A|B|C", "/svc/A", "/svc/B"},
      {"name.v1$&+:=@~-_", "/name.v1$&+:=@~-_/Tun", "/name.v1$&+:=@~-_/TunMulti"},
  };
  for (const auto& c : cases) {
    // As the table shows, a name without a leading slash becomes the first path segment, followed
    // by Tun or TunMulti. A name with a leading slash is a whole path whose last segment may hold
    // two method names split by '|'. A single name serves both modes, extra '|' parts are dropped,
    // and "/X" keeps an empty service segment.
    MethodNames n = NamesOf(c.service_name);
    EXPECT_EQ(n.TunPath(), c.tun) << c.service_name;
    EXPECT_EQ(n.TunMultiPath(), c.multi) << c.service_name;
  }
}

std::string Bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A message as the protobuf library writes it, in gRPC framing.
std::string Framed(const google::protobuf::Message& m, std::uint8_t flag = 0) {
  std::string body = m.SerializeAsString();
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  // The length is written big-endian over four bytes after the flag byte: a 300-byte body gives 0,
  // 0, 1, 44 in out[1] to out[4].
  out[1] = static_cast<char>(body.size() >> 24);
  out[2] = static_cast<char>(body.size() >> 16);
  out[3] = static_cast<char>(body.size() >> 8);
  out[4] = static_cast<char>(body.size());
  return out + body;
}

// Runs DecodeMessages over the string's bytes. When complete is given, a truncated stream sets it
// to false while the call still succeeds, as the split test's last check shows; max caps the body
// size the receiver accepts.
Result<std::string> Decode(const std::string& in, bool* complete = nullptr, std::size_t max = kMaxMessageSize) {
  return DecodeMessages({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()}, complete, max);
}

TEST(GrpcMessages, OurFramingMatchesTheProtobufLibrary) {
  // The sizes straddle the points where a protobuf varint length grows: 127/128 go from one to two
  // bytes, and 16383/16384 from two to three.
  for (std::size_t size : {1u, 127u, 128u, 300u, 16383u, 16384u, 70000u}) {
    std::string data(size, 'x');
    // Bytes i*7 vary along the data, so a shifted or reordered copy cannot match by chance.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
    gpb::Hunk h;
    h.set_data(data);
    std::uint8_t prefix[kMaxPrefix];
    // The prefix followed by the untouched data must equal the library's framed Hunk, so the data
    // can be sent as it is, without being copied into a message.
    std::size_t n = HunkPrefix(prefix, size);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(prefix), n) + data, Framed(h)) << size;

    // A MultiHunk of three entries, made entry by entry.
    gpb::MultiHunk m;
    std::string body;
    // The pieces have different lengths (the full data, 2 bytes, and half plus one) so that each
    // entry prefix is checked at its own length.
    for (const std::string& piece : {data, std::string("ab"), data.substr(0, size / 2 + 1)}) {
      m.add_data(piece);
      std::size_t e = EntryPrefix(prefix, piece.size());
      body += std::string(reinterpret_cast<char*>(prefix), e) + piece;
    }
    // Only the 5-byte gRPC header is compared here, because the body already holds each entry's
    // own prefix.
    MessagePrefix(prefix, body.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(prefix), 5) + body, Framed(m)) << size;
  }
}

TEST(GrpcMessages, DecodesWhatTheProtobufLibraryWritesAtEverySplit) {
  gpb::Hunk a;
  a.set_data("first chunk");
  gpb::MultiHunk b;
  b.add_data("one");
  b.add_data("");
  b.add_data(std::string(200, 'z'));
  gpb::Hunk empty;
  // The empty Hunk serializes to a zero-length body, and the MultiHunk holds an empty entry, so
  // the decoder must pass through messages and entries that carry no data.
  std::string stream = Framed(a) + Framed(empty) + Framed(b);
  const std::string want = "first chunk" + std::string("one") + std::string(200, 'z');
  auto whole = Decode(stream);
  ASSERT_TRUE(whole) << whole.error().String();
  EXPECT_EQ(*whole, want);

  // Fed in two pieces split anywhere, through the decoder the connection uses.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    MessageDecoder d;
    std::string out;
    for (std::string part : {stream.substr(0, cut), stream.substr(cut)}) {
      std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
      while (!in.empty()) {
        // Advance consumes framing bytes and returns how many it used. DataAvailable then gives
        // how much of the current entry's data may be copied out as it is, and TookData records
        // that count before the loop goes on.
        auto used = d.Advance(in);
        ASSERT_TRUE(used) << cut;
        in = in.subspan(*used);
        std::size_t take = std::min(d.DataAvailable(), in.size());
        out.append(reinterpret_cast<const char*>(in.data()), take);
        d.TookData(take);
        in = in.subspan(take);
      }
    }
    EXPECT_EQ(out, want) << cut;
    // After the whole stream the decoder must sit between messages, with no header or entry left
    // open.
    EXPECT_TRUE(d.AtMessageBoundary());
  }

  // Starting from true proves that Decode itself writes false for a stream that stops early.
  bool complete = true;
  // Dropping the last 3 bytes cuts into the final 200-byte entry: the decode still succeeds but
  // reports the message as unfinished.
  auto partial = Decode(stream.substr(0, stream.size() - 3), &complete);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(complete);
}

TEST(GrpcMessages, OtherFieldsAreSkipped) {
  // Field 2 as a varint, field 3 fixed32, field 4 fixed64, field 5 bytes,
  // around field 1.
  std::string body = std::string("\x10\x96\x01", 3) + std::string("\x1d\x01\x02\x03\x04", 5) +
                     std::string("\x21", 1) + std::string(8, '\x07') + "\x0a\x02hi" + "\x2a\x03xyz";
  // A flag byte, three zero length bytes and one length byte are enough because the body is 26
  // bytes; only field 1's data should come out.
  std::string msg = std::string(1, '\0') + std::string("\0\0\0", 3) + static_cast<char>(body.size()) + body;
  auto r = Decode(msg);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(*r, "hi");
}

TEST(GrpcMessages, MalformedInputIsRefused) {
  struct Case {
    std::string name, input, error;
  } cases[] = {
      {"compressed", std::string("\x01\0\0\0\x02\x0a\x00", 7), "compressed"},
      {"bad flag", std::string("\x02\0\0\0\x00", 5), "flag"},
      {"over the limit", std::string("\x00\x00\x40\x00\x01", 5), "over the limit"},
      {"length past the message", std::string("\0\0\0\0\x03\x0a\x05x", 8), "longer"},
      {"wire type 3", std::string("\0\0\0\0\x01\x0b", 6), "wire type"},
      {"field 0", std::string("\0\0\0\0\x02\x02\x00", 7), "invalid field"},
      {"varint cut by the message end", std::string("\0\0\0\0\x02\x10\x80", 7), "truncated"},
      {"fixed64 past the message", std::string("\0\0\0\0\x03\x09\x01\x02", 8), "truncated"},
      {"overlong varint", std::string("\0\0\0\0\x0c\x10", 6) + std::string(11, '\xff'), "varint"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.input);
    ASSERT_FALSE(r) << c.name;
    // Each case only needs its error text to contain the expected word, so wording around it may
    // change.
    EXPECT_NE(r.error().String().find(c.error), std::string::npos) << c.name << ": " << r.error().String();
  }
  // The limit is the receiver's: the same message passes a larger one.
  std::string big = std::string("\0\0\0\x10\x04", 5) + "\x0a\x81\x20" + std::string(0x1001, 'q');
  // The body is 3 + 0x1001 = 4100 bytes, which is above a 4096 limit and below an 8192 one.
  EXPECT_FALSE(Decode(big, nullptr, 4096));
  EXPECT_TRUE(Decode(big, nullptr, 8192));
}

TEST(GrpcSettings, JSONBuildsTheTypedConfig) {
  // The JSON mixes camelCase and snake_case keys, and both spellings must reach the matching typed
  // fields.
  auto built = testing::BuildSettingsAs<gpb::Config>(conf::TransportSettingsLoader(), "grpc", R"({
      "authority": "cdn.example.com", "serviceName": "/my/svc/T|M", "multiMode": true,
      "idle_timeout": 60, "health_check_timeout": 20, "permit_without_stream": true,
      "initial_windows_size": 65536, "user_agent": "firefox"})");
  ASSERT_TRUE(built) << built.error().String();
  EXPECT_EQ(built->DebugString(), testing::FromText<gpb::Config>(R"(
      authority: "cdn.example.com" service_name: "/my/svc/T|M" multi_mode: true idle_timeout: 60
      health_check_timeout: 20 permit_without_stream: true initial_windows_size: 65536
      user_agent: "firefox")").DebugString());

  // Negative timeouts and window size still build; each comes out as 0 rather than causing an
  // error.
  auto negative = testing::BuildSettingsAs<gpb::Config>(
      conf::TransportSettingsLoader(), "grpc",
      R"({"idle_timeout": -5, "health_check_timeout": -1, "initial_windows_size": -100})");
  ASSERT_TRUE(negative) << negative.error().String();
  EXPECT_EQ(negative->idle_timeout(), 0);
  EXPECT_EQ(negative->health_check_timeout(), 0);
  EXPECT_EQ(negative->initial_windows_size(), 0);

  // A string where a boolean belongs makes the build fail.
  auto wrong = testing::BuildSettings(conf::TransportSettingsLoader(), "grpc", R"({"multiMode": "yes"})");
  EXPECT_FALSE(wrong);
}

TEST(GrpcSettings, StreamSettingsSelectTheTransport) {
  conf::StreamConfig sc;
  // "gRPC" in mixed case must still select the transport whose protocol name is "grpc".
  ASSERT_TRUE(conf::DecodeText(R"({"network": "gRPC", "grpcSettings": {"serviceName": "x"}})", sc));
  auto built = sc.Build();
  ASSERT_TRUE(built) << built.error().String();
  EXPECT_EQ(built->protocol_name(), "grpc");
  // The in-memory stream config carries the built gRPC Config as its protocol settings, and the
  // cast checks its type.
  auto mem = ToMemoryStreamConfig(&*built);
  ASSERT_TRUE(mem) << mem.error().String();
  const auto* config = dynamic_cast<const gpb::Config*>((*mem)->protocol_settings.get());
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->service_name(), "x");
  EXPECT_NE(CreateTransportConfig("grpc"), nullptr);
}

}  // namespace
}  // namespace ze::internet::grpc
