/*
 * Checks the config loaders against each other and against their failures. The JSON, YAML and TOML
 * documents below describe one configuration and must build equal messages. The format registry is
 * probed by name and by extension. The YAML and TOML converters are driven through tables of
 * scalars and bad input. ReadSource is exercised against files and against small in-process HTTP
 * servers on TCP and Unix sockets. TempDir gives a test its own directory. CannedServer answers a
 * fixed list of requests on a background thread and records what it received, so a test can
 * inspect the requests after Join.
 */
#include "infra/conf/format.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace ze::conf {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using google::protobuf::util::MessageDifferencer;

// The reference document. The YAML and TOML texts that follow spell the same keys and values, so
// any difference in the built message comes from a converter, not from the input.
const char* kJSONDoc = R"({
  "log": {"loglevel": "debug", "access": "none", "dnsLog": true},
  "policy": {"levels": {"0": {"handshake": 4, "bufferSize": 64}},
             "system": {"statsInboundUplink": true}},
  "routing": {"domainStrategy": "IPOnDemand", "rules": []}
})";

// Here the level key 0 is a plain scalar, which the core schema reads as an integer. The equality
// check below therefore holds only if YAMLToJSON writes map keys as JSON strings, as the JSON
// document does with "0".
const char* kYAMLDoc = R"(# the same document
log:
  loglevel: debug
  access: none
  dnsLog: true
policy:
  levels:
    0:
      handshake: 4
      bufferSize: 64
  system: {statsInboundUplink: true}
routing:
  domainStrategy: IPOnDemand
  rules: []
)";

// TOML reaches the nested level through the dotted table header policy.levels.0, and gives system
// its own table instead of an inline table.
const char* kTOMLDoc = R"(
[log]
loglevel = "debug"
access = "none"
dnsLog = true

[policy.levels.0]
handshake = 4
bufferSize = 64

[policy.system]
statsInboundUplink = true

[routing]
domainStrategy = "IPOnDemand"
rules = []
)";

::zirn::core::Config MustLoad(std::string_view format, std::string text) {
  // A failed load is recorded with EXPECT rather than aborting, so the other comparisons in the
  // test still run. On failure an empty Config is returned, which cannot equal the six-app JSON
  // build.
  auto c = LoadConfig(format, ConfigInput(std::move(text)));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().String());
  return c ? *c : ::zirn::core::Config();
}

TEST(ConfigFormats, YAMLAndTOMLBuildLikeJSON) {
  auto json = MustLoad("JSON", kJSONDoc);
  // Pins the size of the JSON build. If a section were silently dropped in every format, the
  // equality checks below could pass on their own.
  ASSERT_EQ(json.app_size(), 6);
  // Format names are matched without regard to case: "JSON", "yaml", "TOML", "Protobuf" and
  // "protobuf" all resolve.
  EXPECT_TRUE(MessageDifferencer::Equals(json, MustLoad("yaml", kYAMLDoc)));
  EXPECT_TRUE(MessageDifferencer::Equals(json, MustLoad("TOML", kTOMLDoc)));

  // The Protobuf format takes the wire bytes of an already built Config, so a round trip through
  // SerializeAsString must give back an equal message.
  auto wire = LoadConfig("Protobuf", ConfigInput(json.SerializeAsString()));
  ASSERT_TRUE(wire.has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(json, *wire));
  // Bytes that do not parse as a Config must make the Protobuf loader report a failure, not yield
  // an empty message.
  EXPECT_FALSE(LoadConfig("protobuf", ConfigInput(std::string("\xff\xff"))).has_value());
}

TEST(ConfigFormats, RegistryRefusesDuplicates) {
  // Extension lookup ignores case and an optional leading dot: ".YML" and "pb" both resolve.
  EXPECT_EQ(FindConfigFormatByExtension(".YML")->name, "YAML");
  EXPECT_EQ(FindConfigFormatByExtension("pb")->name, "Protobuf");
  EXPECT_EQ(FindConfigFormat("toml")->name, "TOML");
  // An unknown extension yields a null pointer, not an error value.
  EXPECT_EQ(FindConfigFormatByExtension("ini"), nullptr);

  // "json" clashes with the registered "JSON", so names are compared without case. The name clash
  // is refused even though the extension is new, and its message differs in wording from the
  // extension clash below.
  auto dup = RegisterConfigLoader({"json", {"jsn"}, nullptr});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().String(), "infra/conf: json already registered.");
  // This name is new, but one of its extensions, "YML", already belongs to YAML, so the whole
  // registration fails.
  dup = RegisterConfigLoader({"Other", {"other", "YML"}, nullptr});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().String(), "infra/conf: YML already registered to YAML");
  // A refused format leaves nothing behind.
  EXPECT_EQ(FindConfigFormat("Other"), nullptr);
  // The refused format's other extension, "other", was not registered either, so every extension
  // is checked before anything is added.
  EXPECT_EQ(FindConfigFormatByExtension("other"), nullptr);

  // Loading through an unregistered format name fails even with empty input.
  auto unknown = LoadConfig("ini", ConfigInput(std::string()));
  ASSERT_FALSE(unknown.has_value());
}

TEST(YAMLToJSON, PlainScalarsResolveByTheCoreSchema) {
  struct Case {
    std::string yaml;
    std::string json;
  } cases[] = {
      {"1", "1"},           {"+1", "1"},           {"007", "7"},
      {"-0", "0"},          {"-12", "-12"},        {"0o17", "15"},
      {"0x1F", "31"},       {"1.5", "1.5"},        {".5", "0.5"},
      {"1.", "1"},          {"-1.5e3", "-1.5e3"},  {"1E+3", "1e+3"},
      {"00.10", "0.10"},    {"true", "true"},      {"False", "false"},
      {"TRUE", "true"},     {"null", "null"},      {"~", "null"},
      {"", "null"},         {"yes", "\"yes\""},    {"on", "\"on\""},
      {"\"1\"", "\"1\""},   {"'true'", "\"true\""}, {"!!str 12", "\"12\""},
      {"0b1", "\"0b1\""},   {"1_000", "\"1_000\""}, {"12:30", "\"12:30\""},
      {"0x", "\"0x\""},     {"1.2.3", "\"1.2.3\""}, {"|\n  12\n", "\"12\\n\""},
      {"[a, 1]", "[\"a\",1]"},
      {"{k: v}", "{\"k\":\"v\"}"},
      {"18446744073709551616", "18446744073709551616"},
  };
  // Each value is placed under key v, and the converter must emit compact JSON. Integers in
  // decimal, 0o octal and 0x hex become decimal: "0o17" gives 15 and "0x1F" gives 31. Leading
  // zeros and plus signs are dropped. Only true/false/null in their three spellings, and ~ or
  // nothing, are special. yes, on, 0b1, 1_000 and 12:30 stay strings. Block scalars keep their
  // final newline. The decimal 2^64 passes through as its digits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto j = YAMLToJSON("v: " + c.yaml);
    ASSERT_TRUE(j.has_value()) << j.error().String();
    EXPECT_EQ(*j, "{\"v\":" + c.json + "}");
  }
  // Values JSON cannot hold are refused: infinities, NaN, and the hex integer 0x10000000000000000,
  // which is 2^64. An unclosed flow sequence is refused, and so are complex keys, here a flow map
  // and an explicit ? sequence key.
  for (std::string bad : {"v: .inf", "v: -.Inf", "v: .nan", "v: 0x10000000000000000",
                          "v: [1", "{a: 1, b}: 2", "? [a]\n: 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(YAMLToJSON(bad).has_value());
  }
}

TEST(YAMLToJSON, HostileInputFailsCleanly) {
  // Both 5000 unclosed brackets and 1200 balanced ones fail. The second is valid YAML, so nesting
  // itself is limited to some depth below 1200, and the converter does not recurse without bound.
  std::string deep(5000, '[');
  EXPECT_FALSE(YAMLToJSON(deep).has_value());
  deep = std::string(1200, '[') + std::string(1200, ']');
  EXPECT_FALSE(YAMLToJSON(deep).has_value());
  // Every level multiplies the expansion of the aliases by eight.
  std::string laughs = "a: &a [" + std::string(4096, 'x') + "]\n";
  // The anchor a holds one 4096-character scalar. Each of the 25 letters b to z adds an anchor
  // whose list holds eight aliases of the one before, so z would expand to about 4096 × 8^25
  // characters. The converter must stop with its expansion error instead of producing that text.
  char prev = 'a';
  for (char c = 'b'; c <= 'z'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    // Only the first alias has no comma, giving "[*a, *a, ...]".
    for (int i = 0; i < 8; ++i) laughs += std::string(i ? ", *" : "*") + prev;
    laughs += "]\n";
    prev = c;
  }
  auto r = YAMLToJSON(laughs);
  ASSERT_FALSE(r.has_value());
  // Only this phrase of the message is matched, so the limit figure in it can change without
  // breaking the test.
  EXPECT_NE(r.error().String().find("expands to more than"), std::string::npos);
}

TEST(TOMLToJSON, ValuesAndErrors) {
  auto j = TOMLToJSON(
      "s = \"x\\ty\"\ni = -3\nf = 2.5\nb = false\nd = 1979-05-27\n"
      "dt = 1979-05-27T07:32:00Z\narr = [1, 2]\n[t]\nk = \"v\"\n");
  ASSERT_TRUE(j.has_value()) << j.error().String();
  // The result is parsed back as JSON so the checks look at values, not at spacing or key order.
  auto v = json::Parse(*j);
  ASSERT_TRUE(v.has_value()) << *j;
  // The TOML basic-string escape \t arrives as a real tab character.
  EXPECT_EQ(v->Get("s")->text(), "x\ty");
  EXPECT_EQ(v->Get("i")->text(), "-3");
  EXPECT_EQ(v->Get("f")->text(), "2.5");
  EXPECT_FALSE(v->Get("b")->bool_value());
  EXPECT_EQ(v->Get("d")->text(), "1979-05-27");
  // The local date comes out as its text. The offset datetime is matched only on its prefix, which
  // leaves open how the zone suffix is written.
  EXPECT_TRUE(v->Get("dt")->text().starts_with("1979-05-27T07:32:00")) << v->Get("dt")->text();
  EXPECT_EQ(v->Get("arr")->Raw(), "[1,2]");
  EXPECT_EQ(v->Get("t")->Get("k")->text(), "v");

  // The two failure stages carry different wrappers. A syntax error is reported as failing to
  // convert toml to map, while inf is valid TOML with no JSON form and fails at the map to json
  // step.
  auto bad = TOMLToJSON("a = ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().String().starts_with("infra/conf: failed to convert toml to map > "));
  auto inf = TOMLToJSON("a = inf");
  ASSERT_FALSE(inf.has_value());
  EXPECT_TRUE(inf.error().String().starts_with("infra/conf: failed to convert map to json > "));
}

// Makes a new directory under the system temp path and removes it, with its contents, on
// destruction. The name combines the process id with a per-process counter, so several TempDirs in
// one run get distinct paths.
class TempDir {
 public:
  TempDir() {
    static int n = 0;
    path_ = fs::temp_directory_path() /
            ("zirn-conf-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, std::string_view content) const {
    // Binary mode keeps the content byte for byte, embedded NULs included. The temporary stream is
    // flushed and closed at the end of this statement, before the path is returned.
    std::ofstream(path_ / name, std::ios::binary) << content;
    return (path_ / name).string();
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

TEST(LoadDocuments, MergesSourcesInOrder) {
  TempDir dir;
  std::string a = dir.Write("a.json", R"({"log": {"loglevel": "debug"},
      "outbounds": [{"tag": "x"}], "inbounds": [{"tag": "i", "port": 1}]})");
  std::string b = dir.Write("b.json", R"(// comment
      {"outbounds": [{"tag": "new"}, {"tag": "x", "v": 2}], "inbounds": [{"tag": "i", "port": 2}]})");
  std::string t = dir.Write("c-tail.json", R"({"outbounds": [{"tag": "last"}], "log": {}})");

  // The callback hands each file's text back unchanged, so the documents are read as written,
  // including the comment line that opens b.json.
  auto merged = LoadDocuments({a, b, t}, [](std::string_view s) -> Result<std::string> {
    return std::string(s);
  });
  ASSERT_TRUE(merged.has_value()) << merged.error().String();
  std::vector<std::string> tags;
  for (const auto& o : merged->outbounds) tags.push_back(HandlerTag(o));
  // From a = [x], b = [new, x] and the tail file = [last], the merged list reads new, x, last. The
  // tag x appears once, and the next check shows it holds b's entry.
  EXPECT_EQ(tags, (std::vector<std::string>{"new", "x", "last"}));
  EXPECT_EQ(merged->outbounds[1].Raw(), R"({"tag": "x", "v": 2})");
  ASSERT_EQ(merged->inbounds.size(), 1u);
  EXPECT_EQ(merged->inbounds[0].Raw(), R"({"tag": "i", "port": 2})");
  // The last file's empty log object wins over a.json's loglevel, so a later section replaces the
  // earlier one as a whole rather than merging field by field.
  EXPECT_EQ(merged->log->loglevel, "");

  // One missing file stops the whole load. The error names the path and nests the cause after " >
  // ".
  auto missing = LoadDocuments({a, dir.Path("none.json")}, [](std::string_view s) -> Result<std::string> {
    return std::string(s);
  });
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().String().starts_with("infra/conf: failed to read config: " +
                                                   dir.Path("none.json") + " > "));

  std::string broken = dir.Write("broken.yaml", "log: [\n");
  // Given file paths, LoadConfig reads the files itself, and a syntax error in one is reported as
  // a decode failure naming that file.
  auto bad = LoadConfig("YAML", ConfigInput(std::vector<std::string>{broken}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().String().starts_with("infra/conf: failed to decode config: " + broken +
                                               " > "));

  std::string y = dir.Write("ok.yml", "log: {loglevel: info}\ninbounds: [{tag: z}]\n");
  auto built = LoadConfig("YAML", ConfigInput(std::vector<std::string>{y}));
  // Valid YAML can still fail when the config is built. The error wraps the handler's failure and
  // names the inbound's tag z.
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().String().starts_with(
      "infra/conf: failed to parse json config > infra/conf: failed to build inbound config with "
      "tag z"));
}

// Serves canned responses, one connection each, and records the requests.
template <class Protocol>
class CannedServer {
 public:
  CannedServer(typename Protocol::endpoint ep, std::vector<std::string> responses)
      : acceptor_(io_, ep), responses_(std::move(responses)) {
    // The thread serves the responses strictly in order, one accepted connection per response, and
    // exits after the last. A client that opens fewer connections than there are responses leaves
    // it blocked in accept, and Join would then wait.
    thread_ = std::thread([this] {
      for (const auto& resp : responses_) {
        typename Protocol::socket s(io_);
        acceptor_.accept(s);
        asio::streambuf buf;
        // Reads only up to the blank line that ends the request headers, which covers the
        // body-less GET requests sent here. Whatever was buffered, including any bytes past the
        // delimiter, is stored.
        asio::read_until(s, buf, "\r\n\r\n");
        requests_.emplace_back(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        asio::write(s, asio::buffer(resp));
        boost::system::error_code ec;
        // A shutdown error is ignored through ec. Closing both directions, together with
        // Connection: close, tells the client the response has ended.
        s.shutdown(Protocol::socket::shutdown_both, ec);
      }
    });
  }
  ~CannedServer() { Join(); }
  // Must be called before requests() is read, because requests_ is filled by the server thread
  // without a lock.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // When the endpoint was given port 0, this reports the port the system actually bound.
  typename Protocol::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  asio::io_context io_;
  typename Protocol::acceptor acceptor_;
  std::vector<std::string> responses_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Content-Length is taken from the body's size. extra must consist of complete header lines ending
// in CRLF, as with the Location header below.
std::string Reply(std::string_view status, std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}", status,
                     body.size(), extra, body);
}

TEST(ReadSource, HTTPFollowsRedirectsAndChecksTheStatus) {
  using tcp = asio::ip::tcp;
  // The first request gets a 302 to /real.json, which ReadSource must follow on a new connection.
  // The 404 then answers the second ReadSource call.
  CannedServer<tcp> server(tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                           {Reply("302 Found", "", "Location: /real.json\r\n"),
                            Reply("200 OK", R"({"log": {}})"), Reply("404 Not Found", "gone")});
  std::string base = "http://127.0.0.1:" + std::to_string(server.endpoint().port());
  auto body = ReadSource(base + "/conf.json?v=1");
  ASSERT_TRUE(body.has_value()) << body.error().String();
  EXPECT_EQ(*body, R"({"log": {}})");

  auto missing = ReadSource(base + "/missing");
  ASSERT_FALSE(missing.has_value());
  // Only the status code appears in the error; the body "gone" is not included.
  EXPECT_EQ(missing.error().String(), "infra/conf: unexpected HTTP status code: 404");
  server.Join();
  ASSERT_EQ(server.requests().size(), 3u);
  // The path and query go out unchanged with a Host header carrying the port. The path-only
  // Location is requested against the same server.
  EXPECT_TRUE(server.requests()[0].starts_with("GET /conf.json?v=1 HTTP/1.1\r\n"));
  EXPECT_NE(server.requests()[0].find("Host: 127.0.0.1:"), std::string::npos);
  EXPECT_TRUE(server.requests()[1].starts_with("GET /real.json HTTP/1.1\r\n"));
}

TEST(ReadSource, HTTPOverUnixSocket) {
  using local = asio::local::stream_protocol;
  TempDir dir;
  std::string sock = dir.Path("api.sock");
  CannedServer<local> server(local::endpoint(sock),
                             {Reply("200 OK", "log: {}\n"), Reply("200 OK", "x")});
  // Everything after the path ending in .sock is the request path and query.
  auto body = ReadSource("http+unix://" + sock + "/v1/conf.yaml?pretty=1");
  ASSERT_TRUE(body.has_value()) << body.error().String();
  EXPECT_EQ(*body, "log: {}\n");
  // With nothing after the socket path, the request path defaults to "/".
  body = ReadSource("http+unix://" + sock);
  ASSERT_TRUE(body.has_value()) << body.error().String();
  server.Join();
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /v1/conf.yaml?pretty=1 HTTP/1.1\r\n"));
  EXPECT_TRUE(server.requests()[1].starts_with("GET / HTTP/1.1\r\n"));

  // All three fail the same path rule: one is relative, one has no .sock at all, and one ends in
  // .socks rather than exactly .sock.
  for (std::string bad : {"http+unix://relative.sock/x", "http+unix:///tmp/nosocket/x",
                          "http+unix:///tmp/a.socks/x"}) {
    SCOPED_TRACE(bad);
    auto r = ReadSource(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().String().find("must be absolute and end in .sock"), std::string::npos)
        << r.error().String();
  }
}

TEST(ReadSource, FilesAndFailures) {
  TempDir dir;
  // An embedded NUL checks that reading does not stop at the first zero byte.
  std::string f = dir.Write("x.json", std::string("a\0b", 3));
  auto r = ReadSource(f);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::string("a\0b", 3));
  EXPECT_FALSE(ReadSource(dir.Path("absent")).has_value());
}

}  // namespace
}  // namespace ze::conf
