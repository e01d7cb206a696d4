/*
 * Decodes the records two outbounds' settings share and reduces either written form to one
 * ProxyServer. ProxyServerEntry checks its port after decoding; PickProxyServer then chooses
 * between the flat address, port and user and a one-entry "servers" list. For a list entry it
 * decodes each raw user twice, as a UserRecord for level and email and as a PasswordAccount, and
 * it fails unless the chosen form names an address.
 */
#include "infra/conf/proxy_server.h"

namespace ze::conf {

namespace {

// Level and email of one user; the same JSON object also decodes as a PasswordAccount.
struct UserRecord {
  std::uint32_t level = 0;
  std::string email;

  Status DecodeJSON(const json::Value& v) {
    static constexpr Field<UserRecord> kFields[] = {
        Bind<&UserRecord::level>("level"),
        Bind<&UserRecord::email>("email"),
    };
    return DecodeRecord(*this, v, kFields);
  }
};

}  // namespace

Status CheckPort(std::uint32_t port) {
  // 65535 passes and 65536 fails; 0 is not rejected here.
  if (port > 65535) return Fail(errors::New("invalid port: ", port));
  return {};
}

Status PasswordAccount::DecodeJSON(const json::Value& v) {
  static constexpr Field<PasswordAccount> kFields[] = {
      Bind<&PasswordAccount::username>("user"),
      Bind<&PasswordAccount::password>("pass"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status ProxyServerEntry::DecodeJSON(const json::Value& v) {
  static constexpr Field<ProxyServerEntry> kFields[] = {
      Bind<&ProxyServerEntry::address>("address"),
      Bind<&ProxyServerEntry::port>("port"),
      Bind<&ProxyServerEntry::users>("users"),
  };
  // The port is checked only after the whole record decoded, so a decode error is reported before
  // a range error.
  if (auto st = DecodeRecord(*this, v, kFields); !st) return st;
  return CheckPort(port);
}

Result<ProxyServer> PickProxyServer(const std::optional<Address>& address, std::uint32_t port,
                                    const ProxyServerUser& flat_user, const std::vector<ProxyServerEntry>& servers,
                                    const ProxyServerTexts& texts) {
  const std::string protocol = texts.protocol;
  // Without a flat address the list must hold exactly one entry; an empty list fails here too,
  // which keeps front() below from running on it.
  if (!address && servers.size() != 1) {
    return Fail(errors::New(protocol,
                            " settings: \"servers\" should have one and only one member. Multiple endpoints in "
                            "\"servers\" should use multiple ",
                            protocol, " outbounds and routing balancer instead"));
  }
  // A flat address wins even when "servers" is also given; the list is then ignored whole.
  const ProxyServerEntry* entry = address ? nullptr : &servers.front();
  if (entry && entry->users.size() > 1) {
    return Fail(errors::New(protocol, " servers: \"users\" should have one member at most. Multiple members in "
                            "\"users\" should use multiple ", protocol, " outbounds and routing balancer instead"));
  }

  ProxyServer server;
  if (entry) {
    // At most one pass after the check above; an entry with no users leaves the server without a
    // user.
    for (const json::Value& raw : entry->users) {
      UserRecord user;
      if (auto st = Decode(user, raw); !st) {
        return Fail(errors::New(texts.user_error).Base(std::move(st.error())).AtError());
      }
      PasswordAccount account;
      if (auto st = Decode(account, raw); !st) {
        return Fail(errors::New(texts.account_error).Base(std::move(st.error())).AtError());
      }
      server.user = ProxyServerUser{user.level, std::move(user.email), std::move(account)};
    }
  } else if (!flat_user.account.username.empty()) {
    server.user = flat_user;
  }
  const std::optional<Address>& chosen = entry ? entry->address : address;
  // An address that is present but of family kNone counts as missing.
  if (!chosen || chosen->family == Address::Family::kNone) {
    return Fail(errors::New(protocol, " settings: the server has no \"address\""));
  }
  server.address = *chosen;
  // The port comes from the same form as the address.
  server.port = entry ? entry->port : port;
  return server;
}

}  // namespace ze::conf
