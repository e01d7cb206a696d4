#include "infra/conf/geodata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "common/platform/env.h"
#include "common/platform/process.h"
#include "common/text/text.h"

namespace ze::conf {

namespace rpb = ::zirn::app::router;

namespace {

constexpr std::size_t kScanBufferSize = 64 * 1024;

// Sequential reads through one fixed buffer, with skips that seek instead of
// reading when the file is seekable: a site file can be tens of megabytes
// and only one record of it is wanted.
class RecordScanner {
 public:
  RecordScanner(int fd, bool seekable, std::uint64_t size)
      : fd_(fd), seekable_(seekable), size_(size), buf_(new char[kScanBufferSize]) {}
  ~RecordScanner() { ::close(fd_); }
  RecordScanner(const RecordScanner&) = delete;
  RecordScanner& operator=(const RecordScanner&) = delete;

  // -1 at the end of the file or on a read error.
  int ReadByte() {
    if (pos_ == end_ && !Fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  // False when the file ends (or fails) first.
  bool ReadFull(char* dst, std::size_t n) {
    while (n > 0) {
      if (pos_ == end_ && !Fill()) return false;
      std::size_t take = std::min(n, end_ - pos_);
      std::memcpy(dst, buf_.get() + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return true;
  }

  // False when the file ends (or fails) first.
  bool Skip(std::uint64_t n) {
    std::size_t buffered = end_ - pos_;
    if (n <= buffered) {
      pos_ += n;
      return true;
    }
    n -= buffered;
    pos_ = end_;
    if (seekable_) {
      if (n > Remaining()) return false;
      off_t off = static_cast<off_t>(n);
      if (::lseek(fd_, off, SEEK_CUR) < 0) return false;
      offset_ += n;
      return true;
    }
    while (n > 0) {
      if (!Fill()) return false;
      std::size_t take = std::min<std::uint64_t>(n, end_ - pos_);
      pos_ += take;
      n -= take;
    }
    return true;
  }

  bool SizeKnown() const { return seekable_; }

  // Bytes left after the read position, when the size is known; otherwise
  // as many as could be.
  std::uint64_t Remaining() const {
    if (!seekable_) return std::numeric_limits<std::uint64_t>::max();
    std::uint64_t consumed = offset_ - (end_ - pos_);
    return consumed >= size_ ? 0 : size_ - consumed;
  }

 private:
  bool Fill() {
    for (;;) {
      ssize_t n = ::read(fd_, buf_.get(), kScanBufferSize);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      offset_ += static_cast<std::uint64_t>(n);
      return true;
    }
  }

  int fd_;
  bool seekable_;
  std::uint64_t size_;
  // File offset of the kernel's read position (the end of the buffer).
  std::uint64_t offset_ = 0;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

enum class Varint { kOk, kEnd, kOverflow };

Varint ReadUvarint(RecordScanner& in, std::uint64_t& out) {
  out = 0;
  for (int shift = 0;; shift += 7) {
    int b = in.ReadByte();
    if (b < 0) return Varint::kEnd;
    // The tenth byte may only carry the 64th bit.
    if (shift == 63 && b > 1) return Varint::kOverflow;
    out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return Varint::kOk;
  }
}

}  // namespace

std::string AssetPath(std::string_view file) {
  std::filesystem::path dir;
  if (auto env = platform::LookupEnv("zirn.location.asset")) {
    dir = *env;
  } else if (auto exe = platform::SelfExecutablePath()) {
    dir = std::filesystem::path(*exe).parent_path();
  }
  return (dir / std::filesystem::path(file)).string();
}

Result<std::string> LoadFile(std::string_view file, std::string_view code) {
  std::string path = AssetPath(file);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(errors::New("failed to open file: ", file)
                    .Base(Error::FromCode(std::error_code(errno, std::generic_category()))));
  }
  struct stat st {};
  bool seekable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  RecordScanner in(fd, seekable, seekable ? static_cast<std::uint64_t>(st.st_size) : 0);

  const std::size_t want = code.size() + 2;
  std::string head(want, '\0');
  for (;;) {
    if (in.ReadByte() < 0) break;  // field tag of the list entry
    std::uint64_t len = 0;
    Varint v = ReadUvarint(in, len);
    if (v == Varint::kOverflow) return Fail(errors::New("varint overflow"));
    if (v == Varint::kEnd || len == 0 ||
        len > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      break;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, want));
    if (!in.ReadFull(head.data(), n)) break;
    bool match = n == want && static_cast<unsigned char>(head[1]) == code.size() &&
                 std::string_view(head).substr(2) == code;
    if (!match) {
      if (!in.Skip(len - n)) break;
      continue;
    }
    // The length comes from the file: never trust it beyond what the file
    // still holds.
    std::uint64_t rest = len - n;
    if (rest > in.Remaining()) {
      return Fail(errors::New("truncated record in ", file, ": ", code));
    }
    std::string record(head.data(), n);
    // Bounded by the size check above; a file of unknown size grows the
    // record only as its bytes arrive.
    if (in.SizeKnown()) record.reserve(static_cast<std::size_t>(len));
    while (rest > 0) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(rest, kScanBufferSize));
      std::size_t old = record.size();
      record.resize(old + take);
      if (!in.ReadFull(record.data() + old, take)) {
        return Fail(errors::New("truncated record in ", file, ": ", code));
      }
      rest -= take;
    }
    return record;
  }
  return Fail(errors::New("code not found in ", file, ": ", code));
}

Result<CidrList> LoadIP(std::string_view file, std::string_view code) {
  auto record = LoadFile(file, code);
  if (!record) return Fail(std::move(record.error()));
  rpb::GeoIP geoip;
  if (!geoip.ParseFromString(*record)) {
    return Fail(errors::New("error unmarshal IP in ", file, ": ", code));
  }
  return std::move(*geoip.mutable_cidr());
}

Result<DomainList> LoadSite(std::string_view file, std::string_view code) {
  if (platform::LookupEnv("zirn.mph.cache")) {
    DomainList out;
    out.Add();
    return out;
  }
  auto record = LoadFile(file, code);
  if (!record) return Fail(std::move(record.error()));
  rpb::GeoSite site;
  if (!site.ParseFromString(*record)) {
    return Fail(errors::New("error unmarshal Site in ", file, ": ", code));
  }
  return std::move(*site.mutable_domain());
}

Result<DomainList> LoadGeositeWithAttr(std::string_view file, std::string_view code_with_attrs) {
  std::vector<std::string> attrs;
  std::string_view code = code_with_attrs;
  if (auto at = code_with_attrs.find('@'); at != std::string_view::npos) {
    code = code_with_attrs.substr(0, at);
    std::string_view rest = code_with_attrs.substr(at + 1);
    for (;;) {
      auto next = rest.find('@');
      attrs.push_back(text::ToLower(rest.substr(0, next)));
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  auto domains = LoadSite(file, text::ToUpper(code));
  // The cache's placeholder entry stands for the whole list: filtering it
  // away would leave the rule without its domain condition.
  if (!domains || attrs.empty() || platform::LookupEnv("zirn.mph.cache")) return domains;

  auto carries = [](const rpb::Domain& d, const std::string& key) {
    for (const auto& a : d.attribute()) {
      if (a.key() == key) return true;
    }
    return false;
  };
  DomainList& list = *domains;
  int kept = 0;
  for (int i = 0; i < list.size(); ++i) {
    bool keep = true;
    for (const auto& key : attrs) {
      if (!carries(list.Get(i), key)) {
        keep = false;
        break;
      }
    }
    if (!keep) continue;
    if (kept != i) list.SwapElements(kept, i);
    ++kept;
  }
  list.DeleteSubrange(kept, list.size() - kept);
  return domains;
}

}  // namespace ze::conf
