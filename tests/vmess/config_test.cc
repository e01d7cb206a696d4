// The "settings" of the VMess inbound and outbound: the forms that build,
// what they build into, and every refusal.
#include <gtest/gtest.h>

#include "infra/conf/loader.h"
#include "proxy/vmess/config.h"
#include "proxy/vmess/vmess.h"
#include "support/settings.h"
#include "zirn/proxy/vmess/account.pb.h"

namespace ze::vmess {
namespace {

namespace ppb = protocol::pb;
// Checks three things: that VMess inbound and outbound settings JSON either builds or fails with
// an expected message, that outbound security names and ids reach the built account in a fixed
// form, and that an inbound's users are keyed by email regardless of case. Settings go through the
// shared loaders via testing::BuildSettings and BuildSettingsAs. The built proto account is turned
// back into an Account with Account::FromProto so its decoded flags can be read. kId is upper case
// so the id test can see it come back lowered.
constexpr const char* kId = "27848739-7E62-4138-9FD3-098A63964B6B";

// An empty account value gives a default Account. A nonempty value that fails to parse fails the
// test through EXPECT_TRUE without aborting it.
pb::Account AccountIn(const zirn::common::protocol::User& u) {
  pb::Account a;
  EXPECT_TRUE(u.account().value().empty() || a.ParseFromString(u.account().value()));
  return a;
}

TEST(VMessJSON, SettingsBuildAndRefuse) {
  struct Row {
    bool inbound;
    std::string json;
    // Matched as a substring of the error text, so a row only needs a distinctive fragment such as
    // "port".
    const char* error;  // "" when it builds
  } const rows[] = {
      {true, std::string(R"({"clients": [{"id": ")") + kId + R"(", "level": 1, "email": "a@x"}], "default": {"level": 2}})", ""},
      {true, R"({"clients": [{"id": ""}]})", "invalid VMess user"},
      {true, R"({"default": {"level": 256}})", "between 0 and 255"},
      {false, std::string(R"({"address": "a.com", "port": 443, "id": ")") + kId + R"(", "security": "zero"})", ""},
      {false, R"({"vnext": []})", "\"vnext\" should have one and only one member"},
      {false, R"({"vnext": [{"port": 1, "users": [{"id": "a"}]}]})", "VMess vnext: \"address\" is not set"},
      {false, R"({"vnext": [{"address": "a", "port": 1, "users": []}]})", "\"users\" should have one and only one member"},
      {false, R"({"vnext": [{"address": "a", "port": 1, "users": [{"id": "an id of more than thirty bytes that is not a UUID"}]}]})", "invalid VMess user"},
      {false, std::string(R"({"vnext": [{"address": "a", "port": 70000, "users": [{"id": ")") + kId + R"("}]}]})", "port"},
  };
  for (const auto& row : rows) {
    // The flag picks the inbound or the outbound loader, so the same JSON is read under that
    // direction's schema.
    auto built = testing::BuildSettings(row.inbound ? conf::InboundConfigLoader() : conf::OutboundConfigLoader(), "vmess",
                                        row.json);
    // Compared through string_view so an empty error is found by content, not by pointer.
    if (std::string_view(row.error).empty()) {
      // gtest evaluates the streamed message only on failure, so error() is never read from a
      // value that built.
      EXPECT_TRUE(built.has_value()) << row.json << ": " << built.error().String();
    } else {
      // ASSERT stops the whole test, so later rows go unchecked once one row wrongly builds; it
      // also keeps error() below from being read on success.
      ASSERT_FALSE(built.has_value()) << row.json;
      EXPECT_NE(built.error().String().find(row.error), std::string::npos) << row.json << ": " << built.error().String();
    }
  }
}

// Security names are case-insensitive and anything unknown means auto;
// ids are kept in canonical form.
TEST(VMessJSON, SecurityNamesAndIds) {
  struct {
    const char* name;
    ppb::SecurityType type;
  } const cases[] = {{"AES-128-GCM", ppb::AES128_GCM}, {"chacha20-poly1305", ppb::CHACHA20_POLY1305},
                     {"none", ppb::NONE},             {"Zero", ppb::ZERO},
                     {"aes-256", ppb::AUTO},          {"", ppb::AUTO}};
  for (const auto& c : cases) {
    // Every case also lists AuthenticatedLength, so each one checks that the experiment reaches
    // the Account.
    auto out = testing::BuildSettingsAs<pb::outbound::Config>(
        conf::OutboundConfigLoader(), "vmess",
        std::string(R"({"vnext": [{"address": "a.com", "port": 443, "users": [{"id": ")") + kId +
            R"(", "security": ")" + c.name + R"(", "experiments": "AuthenticatedLength"}]}]})");
    ASSERT_TRUE(out) << c.name << ": " << out.error().String();
    const pb::Account a = AccountIn(out->receiver().user());
    EXPECT_EQ(a.security_settings().type(), c.type) << c.name;
    // The upper-case kId comes back in lower case.
    EXPECT_EQ(a.id(), "27848739-7e62-4138-9fd3-098a63964b6b");
    auto account = Account::FromProto(a);
    ASSERT_TRUE(account);
    EXPECT_TRUE((*account)->authenticated_length);
    // Only AuthenticatedLength was listed, so the other experiment flag stays off.
    EXPECT_FALSE((*account)->no_termination_signal);
    // Auto resolves by the processor; never to auto itself.
    EXPECT_NE((*account)->security, ppb::AUTO);
  }
}

TEST(VMessInbound, UserManagementByEmail) {
  // A default config starts the inbound with no users.
  auto in = Inbound::New(Context(), pb::inbound::Config());
  ASSERT_TRUE(in);
  auto user = [](const char* id, const char* email) {
    pb::Account a;
    a.set_id(id);
    auto u = std::make_shared<protocol::MemoryUser>();
    u->account = *Account::FromProto(a);
    u->email = email;
    return u;
  };
  ASSERT_TRUE((*in)->AddUser(user("27848739-7e62-4138-9fd3-098a63964b6b", "Alice@x")));
  // The email differs from Alice's only in case and is refused; the message repeats the email as
  // it was given.
  auto dup = (*in)->AddUser(user("11111111-2222-3333-4444-555555555555", "alice@X"));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().String().find("User alice@X already exists."), std::string::npos);
  // The first user's id with a new email is also refused, so the count below stays at one.
  EXPECT_FALSE((*in)->AddUser(user("27848739-7e62-4138-9fd3-098a63964b6b", "bob@x")));
  EXPECT_EQ((*in)->GetUsersCount(), 1u);
  EXPECT_NE((*in)->GetUser("ALICE@x"), nullptr);
  // An empty email is refused with its own message.
  auto empty = (*in)->RemoveUser("");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().String().find("Email must not be empty."), std::string::npos);
  auto missing = (*in)->RemoveUser("carol@x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().String().find("User carol@x not found."), std::string::npos);
  // Removal succeeds with a third casing of the same email.
  EXPECT_TRUE((*in)->RemoveUser("alice@x"));
  EXPECT_EQ((*in)->GetUsersCount(), 0u);
}

}  // namespace
}  // namespace ze::vmess
