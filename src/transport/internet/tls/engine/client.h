// The TLS 1.3 client of our own engine, without I/O: the connection hands
// it whole records and sends what it appends to `out`. It owns both
// directions' record protection, so that the application phase (key
// updates, tickets, alerts) runs through the same object.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/hybrid_share.h"
#include "common/errors/errors.h"
#include "transport/internet/tls/engine/hello.h"
#include "transport/internet/tls/engine/record.h"

namespace ze::internet::tls::engine {

// One key share this hello offers, with its private key.
struct OfferedShare {
  std::uint16_t group = 0;
  std::vector<std::uint8_t> share;
  crypto::hybrid::PKeyPtr ec;                         // X25519 or a NIST curve
  std::optional<crypto::hybrid::ClientKey> hybrid;    // ML-KEM groups
  // The curve key a hook may use: the X25519 half of a hybrid share.
  EVP_PKEY* curve_key() const { return hybrid ? hybrid->ec_key() : ec.get(); }
};

// What a hook sees of the hello before it is sent: every byte is final
// but the session ID, which it may rewrite in place.
struct HelloView {
  std::string& message;  // the handshake message, header included
  std::size_t session_id_offset;
  std::span<const std::uint8_t, 32> random;
  const std::vector<OfferedShare>& shares;
  std::span<std::uint8_t, 32> session_id() {
    return std::span<std::uint8_t, 32>(reinterpret_cast<std::uint8_t*>(message.data()) + session_id_offset, 32);
  }
};

// What a hook sees of the server once its certificates have come.
struct PeerView {
  const std::vector<std::string>& certificates;  // DER, leaf first
  std::string_view client_hello;                 // the hello the server answered
  std::string_view server_hello;                 // handshake messages, headers included
};

struct ClientHooks {
  // Called once per hello (again after a HelloRetryRequest) before it is
  // sent and enters the transcript.
  std::function<Status(HelloView&)> patch_hello;
  // When set, decides about the server's certificates instead of the
  // usual verification.
  std::function<Status(const PeerView&)> verify_peer;
};

struct ClientSettings {
  const HelloTemplate* hello = nullptr;
  std::string server_name;
  std::vector<std::string> alpn;
  // Replaces the template's groups (and its key shares: the first of them).
  std::vector<std::uint16_t> groups;
  // The usual verification of the server's certificates (DER, leaf first);
  // nothing set accepts any.
  std::function<Status(const std::vector<std::string>&)> verify;
  // NSS key log lines: label, secret (client random is known to the caller).
  std::function<void(std::string_view label, std::span<const std::uint8_t> client_random,
                     std::span<const std::uint8_t> secret)>
      key_log;
  ClientHooks hooks;
};

// A message type by name, for error texts.
std::string_view AlertName(std::uint8_t description);

class ClientSession {
 public:
  explicit ClientSession(ClientSettings settings);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // The first flight: the ClientHello record.
  Status Start(std::string& out);

  struct Input {
    // Application data of the record, inside the record's own bytes.
    std::span<std::uint8_t> data;
    // The peer's close_notify came.
    bool closed = false;
  };
  // One whole record (header included), opened in place. During the
  // handshake it advances it (and may append records to send); afterwards
  // it returns application data or handles the post-handshake messages.
  // After a failure, `out` may hold an alert for the peer.
  Result<Input> OnRecord(std::span<std::uint8_t> record, std::string& out);

  bool done() const { return state_ == State::kConnected || state_ == State::kClosed; }
  bool failed() const { return state_ == State::kFailed; }
  // Whether the handshake failed because the server's certificates were
  // refused (its error then is the verification's own text).
  bool certificate_rejected() const { return certificate_rejected_; }

  // Seals application data (split into full records).
  void Seal(std::span<const std::uint8_t> plain, std::string& out);
  // Our own key update; `request` asks the peer to update as well.
  void UpdateKeys(bool request, std::string& out);
  void SealCloseNotify(std::string& out);

  std::string alpn() const { return alpn_; }
  std::uint16_t version() const { return done() ? 0x0304 : 0; }
  std::uint16_t cipher_suite() const { return suite_; }
  std::uint16_t group() const { return group_; }
  bool hello_retried() const { return retried_; }
  std::span<const std::uint8_t, 32> client_random() const { return hello_state_.random; }
  const std::vector<OfferedShare>& offered_shares() const { return shares_; }
  // Key updates seen from the peer and sent by us (tests).
  int peer_key_updates() const { return peer_updates_; }
  int own_key_updates() const { return own_updates_; }

 private:
  enum class State {
    kStart,
    kWaitServerHello,
    kWaitEncryptedExtensions,
    kWaitCertificate,
    kWaitCertificateVerify,
    kWaitFinished,
    kConnected,
    kClosed,
    kFailed,
  };
  struct Secrets;
  struct Transcript;

  Status SendHello(std::string& out, bool retry);
  Status OnHandshakeMessage(std::uint8_t type, std::span<const std::uint8_t> body, std::string_view whole,
                            std::string& out);
  Status OnServerHello(std::span<const std::uint8_t> body, std::string_view whole, std::string& out);
  Status OnEncryptedExtensions(std::span<const std::uint8_t> body);
  Status OnCertificate(std::span<const std::uint8_t> body);
  Status OnCertificateVerify(std::span<const std::uint8_t> body);
  Status OnFinished(std::span<const std::uint8_t> body, std::string& out);
  Status OnPostHandshake(std::uint8_t type, std::span<const std::uint8_t> body, std::string& out);
  friend void FuzzServerRecords(std::span<const std::uint8_t> data);
  Result<std::vector<std::uint8_t>> MakeShare(std::uint16_t group, OfferedShare& offered);
  Result<std::vector<std::uint8_t>> Agree(const OfferedShare& mine, std::span<const std::uint8_t> theirs);
  void SetWrite(std::span<const std::uint8_t> secret);
  void SetRead(std::span<const std::uint8_t> secret);
  void SealPlain(ContentType type, std::span<const std::uint8_t> data, std::string& out);
  void SealAlert(std::uint8_t description, std::string& out);
  Error Fatal(std::uint8_t alert, Error e, std::string& out);

  ClientSettings settings_;
  State state_ = State::kStart;
  HelloState hello_state_;
  BuiltHello built_;
  std::vector<OfferedShare> shares_;
  std::vector<std::uint8_t> cookie_;
  bool retried_ = false;
  std::string client_hello_;  // the last one sent
  std::string server_hello_;

  std::uint16_t suite_ = 0;
  std::uint16_t group_ = 0;
  std::string alpn_;
  std::vector<std::string> certificates_;
  bool certificate_requested_ = false;
  bool certificate_rejected_ = false;
  std::vector<std::uint8_t> cert_request_context_;

  std::unique_ptr<Transcript> transcript_;
  std::unique_ptr<Secrets> secrets_;
  std::optional<RecordCipher> read_;
  std::optional<RecordCipher> write_;
  // Handshake messages may span records: what has come of the next ones.
  std::string hs_buf_;
  int peer_updates_ = 0;
  int own_updates_ = 0;
};

// Records from an untrusted server fed to a fresh session, the first byte
// choosing the state it starts in (fuzzing reaches the decoders of the
// encrypted messages this way without keys).
void FuzzServerRecords(std::span<const std::uint8_t> data);

}  // namespace ze::internet::tls::engine
