/*
 * Error keeps its message, source file, code, severity, prefixes, offset and inner cause in one
 * shared record. Copies share that record until a builder such as Base, At, WithPrefix or
 * WithOffset calls Mutable, which gives the changed copy its own record. String prints the
 * prefixes, then the component taken from the source path, then the message, then each inner error
 * after " > ". The io category and its predicates test an error's root cause, DoLog builds and
 * records a logged error, and Fatal ends the process.
 */
#include "common/errors/errors.h"

#include <cstdio>
#include <cstdlib>

#include "common/context/context.h"
#include "common/log/log.h"
#include "common/session/session.h"

namespace ze {

std::string_view SeverityName(Severity s) {
  switch (s) {
    case Severity::Unknown: return "Unknown";
    case Severity::Error: return "Error";
    case Severity::Warning: return "Warning";
    case Severity::Info: return "Info";
    case Severity::Debug: return "Debug";
  }
  // Reached only for a value outside the named enumerators.
  return "Unknown";
}

Error::Error(const char* file, std::vector<std::string> message)
    : rep_(std::make_shared<Rep>()) {
  rep_->message = std::move(message);
  rep_->file = file;
}

// There is no file here, so Component is empty and String starts at the code's message.
Error Error::FromCode(std::error_code ec) {
  Error e(nullptr, {ec.message()});
  e.rep_->code = ec;
  return e;
}

Error Error::Plain(std::string text) { return Error(nullptr, {std::move(text)}); }

Error::Rep& Error::Mutable() {
  // Copies share their record until one of them is changed.
  if (rep_.use_count() > 1) rep_ = std::make_shared<Rep>(*rep_);
  return *rep_;
}

Error& Error::Base(Error inner) & {
  Mutable().inner = std::make_shared<const Error>(std::move(inner));
  return *this;
}
// Forwards to the lvalue overload and moves *this out, so chains on a temporary keep returning an
// rvalue.
Error&& Error::Base(Error inner) && { return std::move(Base(std::move(inner))); }

Error& Error::At(Severity s) & {
  Mutable().severity = s;
  return *this;
}

Error& Error::WithPrefix(std::string value) & {
  Mutable().prefix.push_back(std::move(value));
  return *this;
}

Error& Error::WithOffset(std::int64_t offset) & {
  Mutable().offset = offset;
  return *this;
}

// "/x/src/proxy/vless/inbound.cc" gives "proxy/vless", "src/proxy/vless/config.cc" gives
// "infra/conf", and "src/main.cc" gives an empty string because no slash remains. A path outside
// src also gives an empty string.
std::string Error::Component() const {
  if (rep_->file == nullptr) return {};
  std::string_view f = rep_->file;
  std::size_t pos = f.rfind("/src/");
  if (pos != std::string_view::npos) {
    f.remove_prefix(pos + 5);
  } else if (f.starts_with("src/")) {
    f.remove_prefix(4);
  } else {
    return {};
  }
  // A protocol's or transport's JSON builder lives with its code but speaks
  // for the configuration language: its errors keep the component users
  // and controllers know them by.
  if ((f.starts_with("proxy/") || f.starts_with("transport/")) && f.ends_with("/config.cc")) return "infra/conf";
  std::size_t slash = f.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(f.substr(0, slash));
}

std::string Error::Message() const {
  std::string out;
  for (const auto& m : rep_->message) out += m;
  return out;
}

std::string Error::String() const {
  std::string out;
  for (const auto& p : rep_->prefix) {
    out += '[';
    out += p;
    out += "] ";
  }
  std::string comp = Component();
  if (!comp.empty()) {
    out += comp;
    out += ": ";
  }
  out += Message();
  if (rep_->inner) {
    out += " > ";
    out += rep_->inner->String();
  }
  return out;
}

// The smallest enumerator value anywhere along the inner chain wins, so wrapping an error cannot
// make it report a larger value than its cause.
Severity Error::severity() const {
  Severity s = rep_->severity;
  if (rep_->inner) {
    Severity in = rep_->inner->severity();
    if (static_cast<int>(in) < static_cast<int>(s)) s = in;
  }
  return s;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->inner() != nullptr) e = e->inner();
  return *e;
}

namespace errors {

// Empty input gives nothing. Otherwise the result is one plain error, and every part, the last
// included, is followed by " | ". The parts' codes, severities and causes are not kept.
std::optional<Error> Combine(const std::vector<Error>& errs) {
  if (errs.empty()) return std::nullopt;
  std::string text = "multierr: ";
  for (const auto& e : errs) {
    text += e.String();
    text += " | ";
  }
  return Error::Plain(std::move(text));
}

namespace {
class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "io"; }
  std::string message(int c) const override {
    switch (static_cast<io_errc>(c)) {
      case io_errc::eof: return "EOF";
      case io_errc::unexpected_eof: return "unexpected EOF";
      case io_errc::closed_pipe: return "io: read/write on closed pipe";
      case io_errc::timeout: return "IO timeout";
    }
    return "io error";
  }
};
}  // namespace

const std::error_category& io_category() {
  // Never destroyed: the engine's worker loops outlive static objects at
  // exit, and a connection ending then still forms these errors.
  static const IoCategory* cat = new IoCategory;
  return *cat;
}

Error Eof() { return Error::FromCode(make_error_code(io_errc::eof)); }
Error UnexpectedEOF() { return Error::FromCode(make_error_code(io_errc::unexpected_eof)); }
Error ClosedPipe() { return Error::FromCode(make_error_code(io_errc::closed_pipe)); }
Error Timeout() { return Error::FromCode(make_error_code(io_errc::timeout)); }
// The check uses the root's code, so an EOF wrapped by any number of Base calls still matches.
bool Is(const Error& e, io_errc code) { return e.Root().code() == make_error_code(code); }
bool IsEOF(const Error& e) { return Is(e, io_errc::eof); }
bool IsBenignEnd(const Error& e) {
  if (IsEOF(e) || Is(e, io_errc::closed_pipe)) return true;
  const Error& root = e.Root();
  // Cancellation also counts as a benign end, found either by its code or by the exact message
  // text.
  return root.code() == std::errc::operation_canceled || root.Message() == "context canceled";
}
bool IsUnexpectedEOF(const Error& e) { return Is(e, io_errc::unexpected_eof); }

void DoLog(const Context* ctx, Severity s, const Error* inner, const char* file,
           std::vector<std::string> message) {
  Error e(file, std::move(message));
  e.At(s);
  if (inner != nullptr) e.Base(*inner);
  if (ctx != nullptr) {
    // A session ID of zero adds no prefix.
    if (session::ID id = session::IDFromContext(*ctx); id != 0) e.WithPrefix(std::to_string(id));
  }
  // The record gets the effective severity from the whole chain, not only s.
  Severity eff = e.severity();
  log::Record(std::make_unique<log::GeneralMessage>(eff, std::move(e)));
}

}  // namespace errors

void Fatal(std::string_view message) {
  // The message is written and flushed before abort, which runs no exit handlers.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ze
