// The HTTP proxy outbound: reaches the session's target through one
// upstream HTTP proxy with a CONNECT request, the client's first bytes
// riding right behind it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/buf/buffer.h"
#include "common/net/destination.h"
#include "common/protocol/server_spec.h"
#include "common/protocol/user.h"
#include "features/policy/policy.h"
#include "proxy/proxy.h"
#include "zirn/proxy/http/config.pb.h"

namespace ze::proxy::http {

namespace pb = ::zirn::proxy::http;

// How long the outbound waits for the client's first bytes so that they
// travel with the CONNECT request. Protocols in which the server speaks
// first send nothing; after this the tunnel opens without them. The same
// order as the multiplexer's wait for its first frame.
inline constexpr std::chrono::milliseconds kFirstPayloadWait{100};

// Credentials for an upstream proxy. Two are the same account when their
// user names are: the password is a secret, not an identity.
class Account final : public protocol::Account {
 public:
  explicit Account(pb::Account account) : account_(std::move(account)) {}
  bool Equals(const protocol::Account& other) const override;
  std::unique_ptr<google::protobuf::Message> ToProto() const override;
  const pb::Account& proto() const { return account_; }

 private:
  pb::Account account_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Evaluates one header value template against the session's two ends:
// text is copied, "{{.Target.Address}}", "{{.Target.Port}}",
// "{{.Source.Network}}" and the like insert that field, "{{.Target}}" the
// whole destination; "{{/* ... */}}" is a comment and "{{-"/"-}}" trim the
// white space beside the action. Anything else fails, naming the template.
Result<std::string> EvaluateHeaderTemplate(std::string_view name, std::string_view text,
                                           const net::Destination& source, const net::Destination& target);

// The configured headers with their values evaluated, in order. Needs the
// session's inbound record and at least one outbound record.
Result<HeaderList> FillRequestHeader(const Context& ctx, const std::vector<pb::Header>& headers);

// "Accept-Encoding" for "accept-encoding": what the upstream sees.
std::string CanonicalHeaderKey(std::string_view key);

// The headers of a CONNECT request: the user's credentials, then the
// configured headers, each replacing an earlier one of the same name.
HeaderList TunnelHeaders(const protocol::MemoryUser* user, const HeaderList& headers);

// The CONNECT request for `target` ("host:port", IPv6 bracketed): Host,
// the user's credentials, then the headers, each replacing an earlier one
// of the same name.
std::string ConnectRequest(const std::string& target, const protocol::MemoryUser* user, const HeaderList& headers);

class Client final : public proxy::Outbound {
 public:
  static Result<std::shared_ptr<Client>> New(const Context& ctx, const pb::ClientConfig& config);
  Client(protocol::ServerSpec server, std::vector<pb::Header> headers,
         std::shared_ptr<policy::Manager> policy_manager);

  boost::asio::awaitable<Status> Process(Context ctx, buf::Link link,
                                         std::shared_ptr<internet::Dialer> dialer) override;

  const protocol::ServerSpec& server() const { return server_; }

 private:
  protocol::ServerSpec server_;
  std::vector<pb::Header> headers_;
  std::shared_ptr<policy::Manager> policy_manager_;
};

// Registers the account message's creator; part of Register().
void RegisterAccount();

}  // namespace ze::proxy::http
