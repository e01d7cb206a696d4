// Accounts, the user store with its replay protection, and the history of
// request body keys.
#include <openssl/evp.h>

#include <cstring>

#include "common/crypto/hash.h"
#include "common/crypto/random.h"
#include "common/text/text.h"
#include "proxy/vmess/vmess.h"

namespace ze::vmess {

namespace {

// Labels of the two behaviour seeds. They never travel; they only make the
// seeds differ from a plain hash of the ids.
constexpr std::string_view kServerSeedLabel = "VMessDrain";
constexpr std::string_view kClientSeedLabel = "VMessCS";

}  // namespace

// Besides the id, the command key is derived from it, and AUTO or UNKNOWN security is replaced by
// what GetSecurityType gives with no settings. Test flags are matched as substrings, so
// "AuthenticatedLength" anywhere in tests_enabled turns that flag on.
Result<std::shared_ptr<Account>> Account::FromProto(const pb::Account& a) {
  auto id = uuid::ParseString(a.id());
  if (!id) return Fail(errors::New("failed to parse ID").Base(std::move(id.error())));
  auto out = std::make_shared<Account>();
  out->id = *id;
  out->cmd_key = CommandKey(*id);
  out->security = protocol::GetSecurityType(a.has_security_settings() ? &a.security_settings() : nullptr);
  if (out->security == protocol::pb::AUTO || out->security == protocol::pb::UNKNOWN) {
    out->security = protocol::GetSecurityType(nullptr);
  }
  out->tests_enabled = a.tests_enabled();
  out->authenticated_length = a.tests_enabled().find("AuthenticatedLength") != std::string::npos;
  out->no_termination_signal = a.tests_enabled().find("NoTerminationSignal") != std::string::npos;
  return out;
}

// Accounts are equal by id alone; security and test flags are ignored, and an account of another
// type is never equal.
bool Account::Equals(const protocol::Account& other) const {
  const auto* o = dynamic_cast<const Account*>(&other);
  return o != nullptr && o->id == id;
}

std::unique_ptr<google::protobuf::Message> Account::ToProto() const {
  auto m = std::make_unique<pb::Account>();
  m->set_id(id.String());
  m->mutable_security_settings()->set_type(security);
  m->set_tests_enabled(tests_enabled);
  return m;
}

// Null when the user's account is not a VMess account.
const Account* AccountOf(const protocol::MemoryUser& user) { return dynamic_cast<const Account*>(user.account.get()); }

std::uint64_t ClientBehaviorSeed(const uuid::UUID& id) {
  const auto mac = crypto::HmacSha256(crypto::AsBytes(kClientSeedLabel), id.Bytes());
  return crypto::Crc64Update(0, crypto::Crc64Table::Iso, mac);
}

// --- TimedUserValidator -----------------------------------------------------------

// The authentication-id cipher of one user. The cipher context is not safe
// to share between threads, hence its own lock.
struct TimedUserValidator::Decoder {
  Key16 cmd_key{};
  std::shared_ptr<const protocol::MemoryUser> user;
  std::mutex mu;
  EVP_CIPHER_CTX* ctx = nullptr;

  Decoder(const Key16& key, std::shared_ptr<const protocol::MemoryUser> u) : cmd_key(key), user(std::move(u)) {
    // The authentication-id cipher uses a key derived from the command key, not the command key
    // itself.
    const Key16 k = KDF16(cmd_key, {crypto::AsBytes("AES Auth ID Encryption")});
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr || EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, k.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
      Fatal("vmess: AES-128 is not available");
    }
  }
  ~Decoder() { EVP_CIPHER_CTX_free(ctx); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  Key16 Decrypt(std::span<const std::uint8_t, 16> in) {
    Key16 out{};
    int n = 0;
    std::lock_guard lk(mu);
    // A cipher failure aborts the process instead of returning an error.
    if (EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), 16) != 1 || n != 16) Fatal("vmess: AES-128 failed");
    return out;
  }
};

TimedUserValidator::TimedUserValidator(UnixClock now) : now_(now), filter_(kMaxTimeDifference) {}

// Uniqueness is checked on command keys, which are derived from ids. Until the seed is first read,
// each added user's id is folded into it; once it has been read, adds leave it as it is.
Status TimedUserValidator::Add(std::shared_ptr<const protocol::MemoryUser> user) {
  const Account* account = AccountOf(*user);
  if (account == nullptr) return Fail(errors::New("account type is incorrect"));
  std::unique_lock lk(mu_);
  for (const auto& d : decoders_) {
    if (d->cmd_key == account->cmd_key) {
      return Fail(errors::New("User ", user->email, ": the id is already used by another user"));
    }
  }
  if (!fused_) {
    const auto mac = crypto::HmacSha256(crypto::AsBytes(kServerSeedLabel), account->id.Bytes());
    seed_ = crypto::Crc64Update(seed_, crypto::Crc64Table::Ecma, mac);
  }
  decoders_.push_back(std::make_shared<Decoder>(account->cmd_key, user));
  users_.push_back(std::move(user));
  return {};
}

// Removes only the first user whose e-mail matches case-insensitively, together with the decoder
// holding the same command key. Each removal swaps the last element into the gap, so the order of
// the users is not kept.
bool TimedUserValidator::Remove(std::string_view email) {
  const std::string want = text::ToLower(email);
  std::unique_lock lk(mu_);
  for (std::size_t i = 0; i < users_.size(); ++i) {
    if (text::ToLower(users_[i]->email) != want) continue;
    const Key16 key = AccountOf(*users_[i])->cmd_key;
    for (std::size_t j = 0; j < decoders_.size(); ++j) {
      if (decoders_[j]->cmd_key == key) {
        decoders_[j] = std::move(decoders_.back());
        decoders_.pop_back();
        break;
      }
    }
    users_[i] = std::move(users_.back());
    users_.pop_back();
    return true;
  }
  return false;
}

// Reading fixes the seed for good. If it is still zero, for instance because no user was added
// before the first read, random bytes are used instead.
std::uint64_t TimedUserValidator::GetBehaviorSeed() {
  std::unique_lock lk(mu_);
  fused_ = true;
  if (seed_ == 0) {
    std::uint8_t b[8];
    crypto::RandomBytes(b);
    std::memcpy(&seed_, b, sizeof(b));
  }
  return seed_;
}

std::vector<std::shared_ptr<const protocol::MemoryUser>> TimedUserValidator::GetUsers() const {
  std::shared_lock lk(mu_);
  return users_;
}

Result<std::shared_ptr<const protocol::MemoryUser>> TimedUserValidator::GetAEAD(
    std::span<const std::uint8_t, 16> auth_id) {
  // A test clock, when set, replaces the system time.
  if (now_ != nullptr) return GetAEADAt(auth_id, now_());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return GetAEADAt(auth_id, now);
}

Result<std::shared_ptr<const protocol::MemoryUser>> TimedUserValidator::GetAEADAt(
    std::span<const std::uint8_t, 16> auth_id, std::int64_t now_unix) {
  std::shared_lock lk(mu_);
  // Each user's decoder is tried in turn: the id decrypts to an 8-byte big-endian time, 4 random
  // bytes, and a big-endian CRC-32 of the first 12 bytes. The first user whose CRC matches decides
  // the result, so a bad time or a replay then fails without trying other users.
  for (const auto& d : decoders_) {
    const Key16 plain = d->Decrypt(auth_id);
    const std::uint32_t crc = crypto::Crc32(std::span<const std::uint8_t>(plain.data(), 12));
    const std::uint32_t sent = (static_cast<std::uint32_t>(plain[12]) << 24) |
                               (static_cast<std::uint32_t>(plain[13]) << 16) |
                               (static_cast<std::uint32_t>(plain[14]) << 8) | plain[15];
    if (crc != sent) continue;
    std::uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t = (t << 8) | plain[i];
    const auto time = static_cast<std::int64_t>(t);
    // A time whose top bit is set reads as negative and is rejected.
    if (time < 0) return Fail(errors::New("timestamp is negative"));
    // Worked example: with now at 1000, a time of 1121 gives a diff of 121, which is over the 120
    // s limit and rejected; 1120 still passes.
    const std::int64_t diff = time > now_unix ? time - now_unix : now_unix - time;
    if (diff > kMaxTimeDifference.count()) return Fail(errors::New("invalid timestamp, perhaps unsynchronized time"));
    // The replay filter is consulted only after the CRC and the time check have passed.
    if (!filter_.Check(auth_id)) return Fail(errors::New("replayed request"));
    return d->user;
  }
  return Fail(errors::New("user do not exist"));
}

// --- SessionHistory ---------------------------------------------------------------

namespace {
constexpr std::chrono::minutes kSessionLife{3};
constexpr std::chrono::seconds kCleanupInterval{30};
}  // namespace

bool SessionHistory::AddIfNotExistsAt(const Key16& user_id, const Key16& key, const Key16& iv,
                                      Clock::time_point now) {
  // The user id, key and IV are packed in that order into one 48-byte map key.
  Triple t{};
  std::memcpy(t.data(), user_id.data(), 16);
  std::memcpy(t.data() + 16, key.data(), 16);
  std::memcpy(t.data() + 32, iv.data(), 16);
  std::lock_guard lk(mu_);
  // Expired entries go at most every half minute, when requests come: an
  // idle inbound holds at most what arrived in its last three minutes.
  if (now - last_cleanup_ >= kCleanupInterval) {
    last_cleanup_ = now;
    std::erase_if(entries_, [now](const auto& e) { return e.second <= now; });
  }
  auto it = entries_.find(t);
  // An entry that has expired but not yet been swept counts as unseen, and it is overwritten with
  // a fresh three-minute life.
  if (it != entries_.end() && it->second > now) return false;
  // Worked example: a triple added at time t is refused at t+2 min, but accepted again at exactly
  // t+3 min, because the expiry must be strictly later than now.
  entries_[t] = now + kSessionLife;
  return true;
}

std::size_t SessionHistory::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace ze::vmess
