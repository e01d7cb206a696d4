// The engine's error record: message values, a severity, the component in
// which it arose and an optional inner error; its one-line text joins the
// chain with " > ".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/serial/string.h"

namespace ze {

class Context;

enum class Severity : int { Unknown = 0, Error = 1, Warning = 2, Info = 3, Debug = 4 };

std::string_view SeverityName(Severity s);

class Error {
 public:
  // `file` is the source file that created the error; the component is the
  // file's directory below src/, except that the JSON builders of protocols
  // and transports (proxy/**/config.cc, transport/**/config.cc) report as
  // "infra/conf", the configuration language they are part of.
  Error(const char* file, std::vector<std::string> message);

  // An error that only carries a system error code (text: its message).
  static Error FromCode(std::error_code ec);
  // An error with a fixed text and no component, like a library's own error.
  static Error Plain(std::string text);

  Error& Base(Error inner) &;
  Error&& Base(Error inner) &&;
  Error& AtError() & { return At(Severity::Error); }
  Error&& AtError() && { return std::move(At(Severity::Error)); }
  Error& AtWarning() & { return At(Severity::Warning); }
  Error&& AtWarning() && { return std::move(At(Severity::Warning)); }
  Error& AtInfo() & { return At(Severity::Info); }
  Error&& AtInfo() && { return std::move(At(Severity::Info)); }
  Error& AtDebug() & { return At(Severity::Debug); }
  Error&& AtDebug() && { return std::move(At(Severity::Debug)); }
  Error& At(Severity s) &;
  Error&& At(Severity s) && { return std::move(At(s)); }
  Error& WithPrefix(std::string value) &;
  Error&& WithPrefix(std::string value) && { return std::move(WithPrefix(std::move(value))); }
  // Byte offset in decoded text, for decoders that know where they failed.
  Error& WithOffset(std::int64_t offset) &;
  Error&& WithOffset(std::int64_t offset) && { return std::move(WithOffset(offset)); }

  // The one-line text of the whole chain.
  std::string String() const;
  // The message values joined, without prefix, component or inner error.
  std::string Message() const;
  std::string Component() const;
  // Own severity, or the inner error's effective severity when more severe.
  Severity severity() const;
  Severity own_severity() const { return rep_->severity; }
  const Error* inner() const { return rep_->inner.get(); }
  // The innermost error of the chain (this error when it has no inner).
  const Error& Root() const;
  std::error_code code() const { return rep_->code; }
  // -1 when the error carries no offset.
  std::int64_t offset() const { return rep_->offset; }

 private:
  struct Rep {
    std::vector<std::string> prefix;
    std::vector<std::string> message;
    Severity severity = Severity::Info;
    const char* file = nullptr;
    std::shared_ptr<const Error> inner;
    std::error_code code;
    std::int64_t offset = -1;
  };
  Rep& Mutable();
  std::shared_ptr<Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace errors {

// errors::New("failed to ", what).Base(cause).AtWarning(): the component is
// taken from the caller's source file.
template <class... A>
struct New : Error {
  New(const A&... values, std::source_location loc = std::source_location::current())
      : Error(loc.file_name(), std::vector<std::string>{serial::ToString(values)...}) {}
};
template <class... A>
New(const A&...) -> New<A...>;

// Nothing when there is no error; otherwise one error whose text lists
// each: "multierr: a | b | ".
std::optional<Error> Combine(const std::vector<Error>& errs);

// Sentinel stream errors; compare with IsEOF / IsUnexpectedEOF / Is.
enum class io_errc { eof = 1, unexpected_eof = 2, closed_pipe = 3, timeout = 4 };
const std::error_category& io_category();
Error Eof();
Error UnexpectedEOF();
// "io: read/write on closed pipe"
Error ClosedPipe();
// "IO timeout"
Error Timeout();
bool IsEOF(const Error& e);
bool IsUnexpectedEOF(const Error& e);
// Whether the root cause of e is the given stream error.
bool Is(const Error& e, io_errc code);
// The ends of a request that are no failure: the stream ended, a pipe was
// closed under it, or its work was cancelled because it was ending.
bool IsBenignEnd(const Error& e);

// Whether a message of this severity would be taken by the current log
// handler; lets log calls skip forming messages nobody writes.
bool LogEnabled(Severity s);

void DoLog(const Context* ctx, Severity s, const Error* inner, const char* file,
           std::vector<std::string> message);

#define ZE_DEFINE_LOG_FN(Name, Sev)                                                        \
  template <class... A>                                                                    \
  struct Name {                                                                            \
    Name(const Context& ctx, const A&... values,                                           \
         std::source_location loc = std::source_location::current()) {                     \
      if (LogEnabled(Sev))                                                                 \
        DoLog(&ctx, Sev, nullptr, loc.file_name(),                                         \
              std::vector<std::string>{serial::ToString(values)...});                      \
    }                                                                                      \
  };                                                                                       \
  template <class... A>                                                                    \
  Name(const Context&, const A&...) -> Name<A...>;                                         \
  template <class... A>                                                                    \
  struct Name##Inner {                                                                     \
    Name##Inner(const Context& ctx, const Error& inner, const A&... values,                \
                std::source_location loc = std::source_location::current()) {              \
      Severity s = inner.severity() < Sev ? inner.severity() : Sev;                        \
      if (LogEnabled(s))                                                                   \
        DoLog(&ctx, Sev, &inner, loc.file_name(),                                          \
              std::vector<std::string>{serial::ToString(values)...});                      \
    }                                                                                      \
  };                                                                                       \
  template <class... A>                                                                    \
  Name##Inner(const Context&, const Error&, const A&...) -> Name##Inner<A...>;

ZE_DEFINE_LOG_FN(LogDebug, Severity::Debug)
ZE_DEFINE_LOG_FN(LogInfo, Severity::Info)
ZE_DEFINE_LOG_FN(LogWarning, Severity::Warning)
ZE_DEFINE_LOG_FN(LogError, Severity::Error)
#undef ZE_DEFINE_LOG_FN

}  // namespace errors

// Stops the process: only a programming error can lead here.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace ze

template <>
struct std::is_error_code_enum<ze::errors::io_errc> : std::true_type {};

namespace ze::errors {
inline std::error_code make_error_code(io_errc e) { return {static_cast<int>(e), io_category()}; }
}  // namespace ze::errors
