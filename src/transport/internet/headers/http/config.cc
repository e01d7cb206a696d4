/*
 * Turns the JSON "header" object of type "http" into the request and response messages of the HTTP
 * header config. Each part's Build starts from fixed browser-like request and download-like
 * response defaults. A non-empty version, method, path, status, reason or headers entry then
 * replaces the matching default. HTTPHeaderConfig decodes both parts through DecodeRecord and
 * builds both, failing as soon as either part fails. RegisterHTTPHeader files it under "http" with
 * the TCP header loader.
 */
#include "transport/internet/headers/http/config.h"

#include "infra/conf/handlers.h"
#include "transport/internet/browser_headers.h"

namespace ze::conf {

namespace hpb = ::zirn::transport::internet::headers::http;

namespace {

// Appends one header carrying every given value; RequestHeaderBytes and ResponseHeaderBytes later
// pick one of them at random per connection.
void AddHeader(google::protobuf::RepeatedPtrField<hpb::Header>& out, std::string_view name,
               std::initializer_list<std::string_view> values) {
  hpb::Header* h = out.Add();
  h->set_name(std::string(name));
  for (auto v : values) h->add_value(std::string(v));
}

// A non-empty "headers" object replaces the defaults, in ascending order of
// the names.
Status BuildHeaders(const std::map<std::string, std::optional<StringList>>& headers,
                    google::protobuf::RepeatedPtrField<hpb::Header>& out) {
  // Clearing first drops every default header, so a configured object is the whole header list
  // rather than additions to it.
  out.Clear();
  // std::map iterates in ascending key order, so {"User-Agent", "Host"} comes out with Host first.
  for (const auto& [name, values] : headers) {
    // A JSON null leaves the optional empty and fails the whole build, naming the offending
    // header.
    if (!values) return Fail(errors::New("empty HTTP header value: ", name).AtError());
    hpb::Header* h = out.Add();
    h->set_name(name);
    for (const auto& v : values->values) h->add_value(v);
  }
  return {};
}

}  // namespace

Status HTTPRequestConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<HTTPRequestConfig> kFields[] = {
      Bind<&HTTPRequestConfig::version>("version"),
      Bind<&HTTPRequestConfig::method>("method"),
      Bind<&HTTPRequestConfig::path>("path"),
      Bind<&HTTPRequestConfig::headers>("headers"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<hpb::RequestConfig> HTTPRequestConfig::Build() const {
  hpb::RequestConfig config;
  // Default URI "/", replaced below when path lists at least one entry.
  config.add_uri("/");
  auto& h = *config.mutable_header();
  AddHeader(h, "Host", {"www.bing.com", "www.wikipedia.org"});
  AddHeader(h, "User-Agent", {internet::browser::kChromeUserAgent});
  AddHeader(h, "Sec-CH-UA", {internet::browser::kChromeSecCHUA});
  AddHeader(h, "Sec-CH-UA-Mobile", {"?0"});
  AddHeader(h, "Sec-CH-UA-Platform", {"Windows"});
  AddHeader(h, "Sec-Fetch-Mode", {"no-cors", "cors", "same-origin"});
  AddHeader(h, "Sec-Fetch-Dest", {"empty"});
  AddHeader(h, "Sec-Fetch-Site", {"none"});
  AddHeader(h, "Sec-Fetch-User", {"?1"});
  AddHeader(h, "Accept-Encoding", {"gzip, deflate"});
  AddHeader(h, "Connection", {"keep-alive"});
  AddHeader(h, "Pragma", {"no-cache"});

  // Unset version and method stay absent from the message; the header writer reads absence as
  // "1.1" and "GET".
  if (!version.empty()) config.mutable_version()->set_value(version);
  if (!method.empty()) config.mutable_method()->set_value(method);
  if (!path.values.empty()) {
    config.clear_uri();
    for (const auto& p : path.values) config.add_uri(p);
  }
  if (!headers.empty()) {
    // h is the list already filled with defaults, which BuildHeaders clears before adding the
    // configured names.
    if (auto st = BuildHeaders(headers, h); !st) return Fail(std::move(st.error()));
  }
  return config;
}

Status HTTPResponseConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<HTTPResponseConfig> kFields[] = {
      Bind<&HTTPResponseConfig::version>("version"),
      Bind<&HTTPResponseConfig::status>("status"),
      Bind<&HTTPResponseConfig::reason>("reason"),
      Bind<&HTTPResponseConfig::headers>("headers"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<hpb::ResponseConfig> HTTPResponseConfig::Build() const {
  hpb::ResponseConfig config;
  auto& h = *config.mutable_header();
  AddHeader(h, "Content-Type", {"application/octet-stream", "video/mpeg"});
  AddHeader(h, "Transfer-Encoding", {"chunked"});
  AddHeader(h, "Connection", {"keep-alive"});
  AddHeader(h, "Pragma", {"no-cache"});
  AddHeader(h, "Cache-Control", {"private", "no-cache"});

  if (!version.empty()) config.mutable_version()->set_value(version);
  // Giving only one of the two fills the other with its default, e.g. status "404" alone becomes
  // code "404" with reason "OK". Giving neither leaves status unset, and the writer emits "200
  // OK".
  if (!status.empty() || !reason.empty()) {
    hpb::Status* s = config.mutable_status();
    s->set_code(status.empty() ? "200" : status);
    s->set_reason(reason.empty() ? "OK" : reason);
  }
  if (!headers.empty()) {
    if (auto st = BuildHeaders(headers, h); !st) return Fail(std::move(st.error()));
  }
  return config;
}

Status HTTPHeaderConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<HTTPHeaderConfig> kFields[] = {
      Bind<&HTTPHeaderConfig::request>("request"),
      Bind<&HTTPHeaderConfig::response>("response"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> HTTPHeaderConfig::Build() const {
  // Both parts are set even when their JSON keys were absent, so a config built here always has a
  // request and a response.
  auto config = std::make_unique<hpb::Config>();
  auto req = request.Build();
  if (!req) return Fail(std::move(req.error()));
  *config->mutable_request() = std::move(*req);
  auto resp = response.Build();
  if (!resp) return Fail(std::move(resp.error()));
  *config->mutable_response() = std::move(*resp);
  return config;
}

void RegisterHTTPHeader() {
  // A failed registration ends the process.
  if (auto st = TCPHeaderLoader().Register<HTTPHeaderConfig>("http"); !st) Fatal(st.error().String());
}

}  // namespace ze::conf
