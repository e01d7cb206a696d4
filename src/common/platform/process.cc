/*
 * Finds which local process owns a TCP or UDP source endpoint by reading Linux's /proc tables.
 * FindProcess first checks the address against a minute-long cache of interface addresses.
 * PlanScans then builds the kernel's hex text for the endpoint, FindInode looks it up in each
 * table for a socket inode, FindOwner searches every /proc/<pid>/fd for a link to that inode, and
 * ReadExeLink reads the owner's executable path. The interface cache is the only shared state and
 * is guarded by its own mutex.
 */
#include "common/platform/process.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace ze::platform {

namespace {

// IsNotLocal compares the root error's message to this exact text, so changing it changes what
// callers treat as an ordinary non-match.
constexpr std::string_view kNotLocal = "the source address is not from local machine.";
constexpr auto kLocalAddressTTL = std::chrono::seconds(60);

Error ErrnoError(int err) { return Error::FromCode(std::error_code(err, std::generic_category())); }

// Interface addresses change rarely, while lookups run per connection.
class LocalAddresses {
 public:
  // Refreshes under the lock when nothing is cached or the list is 60 seconds old. A failed
  // refresh leaves valid_ and fetched_ unchanged, so the next call retries. Matching is plain
  // Address equality against the forms built in Refresh.
  Result<bool> Contains(const net::Address& ip) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (!valid_ || now - fetched_ >= kLocalAddressTTL) {
      if (auto st = Refresh(); !st) return Fail(std::move(st.error()));
      fetched_ = now;
      valid_ = true;
    }
    for (const auto& a : addrs_) {
      if (a == ip) return true;
    }
    return false;
  }

 private:
  Status Refresh() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      return Fail(errors::New("failed to determine if address is local").Base(ErrnoError(errno)));
    }
    // Cleared only after getifaddrs succeeds, so a failure keeps the previous list.
    addrs_.clear();
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      // Entries without an address are skipped, as are families other than IPv4 and IPv6.
      if (it->ifa_addr == nullptr) continue;
      if (it->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
        addrs_.push_back(net::Address::IPv4(std::span<const std::uint8_t, 4>(b, 4)));
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
        addrs_.push_back(net::IPAddress(std::span<const std::uint8_t>(sin6->sin6_addr.s6_addr, 16)));
      }
    }
    ::freeifaddrs(list);
    return {};
  }

  std::mutex mu_;
  bool valid_ = false;
  std::chrono::steady_clock::time_point fetched_;
  std::vector<net::Address> addrs_;
};

// A function-local static, built on first use and shared by FindProcess and IsLocalAddress.
LocalAddresses& LocalAddressCache() {
  static LocalAddresses cache;
  return cache;
}

// The kernel prints an address as its 32-bit words in host order, "%08X"
// each, and the port in plain hexadecimal.
std::string ProcAddressText(std::span<const std::uint8_t> ip, std::uint16_t port) {
  std::string out;
  for (std::size_t i = 0; i + 4 <= ip.size(); i += 4) {
    std::uint32_t word;
    std::memcpy(&word, ip.data() + i, 4);
    out += fmt::format("{:08X}", word);
  }
  out += fmt::format(":{:04X}", port);
  return out;
}

// One table file and the local endpoints that count as the source there.
struct TableScan {
  const char* path;
  std::vector<std::string> locals;
};

// For an IPv4 address the IPv4 table comes first, and the IPv6 table is always planned, so
// FindProcess reads them in that order.
std::vector<TableScan> PlanScans(net::Network network, const net::Address& ip, std::uint16_t port) {
  const bool tcp = network == net::Network::TCP;
  // A UDP socket bound to the unspecified address shows an all-zero local address, so for UDP that
  // form with the same port also matches.
  const std::uint8_t zero[16] = {};
  std::vector<TableScan> scans;
  if (ip.IsIPv4()) {
    TableScan v4{tcp ? "/proc/net/tcp" : "/proc/net/udp", {ProcAddressText(ip.IP(), port)}};
    if (!tcp) v4.locals.push_back(ProcAddressText(std::span(zero, 4), port));
    scans.push_back(std::move(v4));
  }
  // Dual-stack sockets hold IPv4 endpoints in IPv4-mapped form.
  std::uint8_t v6[16] = {};
  if (ip.IsIPv4()) {
    // IPv4-mapped form ::ffff:a.b.c.d: bytes 10 and 11 are 0xFF and the four IPv4 bytes go last.
    v6[10] = v6[11] = 0xFF;
    std::memcpy(v6 + 12, ip.IP().data(), 4);
  } else {
    // Any address that is not IPv4 is copied as 16 bytes; FindProcess passes only IP addresses.
    std::memcpy(v6, ip.IP().data(), 16);
  }
  TableScan t6{tcp ? "/proc/net/tcp6" : "/proc/net/udp6", {ProcAddressText(std::span(v6, 16), port)}};
  if (!tcp) t6.locals.push_back(ProcAddressText(std::span(zero, 16), port));
  scans.push_back(std::move(t6));
  return scans;
}

// The first fields of one table line, split at white space; how many.
template <std::size_t N>
std::size_t Fields(std::string_view line, std::array<std::string_view, N>& out) {
  // getline keeps the line's '\n', hence newline counts as white space.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  std::size_t n = 0;
  std::size_t i = 0;
  while (n < N && i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out[n++] = line.substr(start, i - start);
  }
  return n;
}

// The socket inode of the first row whose local endpoint is one of
// scan.locals (and, for TCP, whose state is established); 0 when none.
unsigned long FindInode(const TableScan& scan, bool tcp) {
  // The 'e' mode flag sets close-on-exec. An unreadable table gives 0, and the caller moves on to
  // the next table.
  std::FILE* f = std::fopen(scan.path, "re");
  if (f == nullptr) return 0;
  char* line = nullptr;
  std::size_t cap = 0;
  unsigned long inode = 0;
  // The first line holds the column names.
  bool header = true;
  while (::getline(&line, &cap, f) > 0) {
    if (header) {
      header = false;
      continue;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::array<std::string_view, 10> fields;
    // Rows with fewer than ten fields are skipped; fields[1] is the local endpoint and fields[9]
    // the inode.
    if (Fields(line, fields) < fields.size()) continue;
    // State "01" is established, so for TCP a listening socket on the same port is not taken.
    if (tcp && fields[3] != "01") continue;
    bool local = false;
    for (const auto& want : scan.locals) local = local || fields[1] == want;
    if (!local) continue;
    unsigned long v = std::strtoul(std::string(fields[9]).c_str(), nullptr, 10);
    // A row with inode 0 names no descriptor to follow, so the scan goes on.
    if (v == 0) continue;
    inode = v;
    break;
  }
  std::free(line);
  std::fclose(f);
  return inode;
}

// Each link is read into 64 bytes without a terminating NUL. "socket:[N]" fits, since a 64-bit
// inode has at most 20 digits.
bool HasSocket(int pid, std::string_view link) {
  char dir[64];
  std::snprintf(dir, sizeof dir, "/proc/%d/fd", pid);
  DIR* d = ::opendir(dir);
  if (d == nullptr) return false;  // gone, or another user's
  int dfd = ::dirfd(d);
  char buf[64];
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..".
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dfd, e->d_name, buf, sizeof buf);
    if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)) == link) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Returns the first numeric /proc entry, in directory order, whose descriptors hold the socket. It
// returns -1 when /proc cannot be opened or no process matches.
int FindOwner(unsigned long inode) {
  const std::string link = fmt::format("socket:[{}]", inode);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  int owner = -1;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Non-numeric entries such as "self" are skipped.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    if (HasSocket(static_cast<int>(pid), link)) {
      owner = static_cast<int>(pid);
      break;
    }
  }
  ::closedir(proc);
  return owner;
}

// readlink neither terminates nor reports truncation. A result that fills the buffer may be cut,
// so the buffer doubles (256, 512, ...) until the length is below its size.
Result<std::string> ReadExeLink(const char* link) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link, buf.data(), buf.size());
    if (n < 0) return Fail(errors::New("failed to read ", link).Base(ErrnoError(errno)));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // An executable replaced while running (a package upgrade) still names
  // the same program.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

}  // namespace

Result<ProcessInfo> FindProcess(net::Network network, const net::Address& src_ip,
                                std::uint16_t src_port) {
  if (network != net::Network::TCP && network != net::Network::UDP) {
    return Fail(errors::New("process lookup needs a TCP or UDP network, not ",
                            net::SystemString(network)));
  }
  if (!src_ip.IsIP()) return Fail(errors::New("process lookup needs an IP source address"));
  // The lookup and table text use a fresh IP address built from src_ip's bytes.
  const net::Address ip = net::IPAddress(src_ip.IP());

  auto local = LocalAddressCache().Contains(ip);
  if (!local) return Fail(std::move(local.error()));
  // Refused before any /proc scan, since only an endpoint on this machine can appear in its
  // tables.
  if (!*local) return Fail(errors::New(kNotLocal));

  const bool tcp = network == net::Network::TCP;
  unsigned long inode = 0;
  // The first table with a matching row wins.
  for (const auto& scan : PlanScans(network, ip, src_port)) {
    inode = FindInode(scan, tcp);
    if (inode != 0) break;
  }
  int pid = inode == 0 ? -1 : FindOwner(inode);
  // No matching row and no owning process both give "not found".
  if (pid < 0) return Fail(errors::New("not found"));

  auto path = ReadExeLink(fmt::format("/proc/{}/exe", pid).c_str());
  if (!path) return Fail(std::move(path.error()));
  ProcessInfo info;
  info.pid = pid;
  info.path = std::move(*path);
  std::string_view name = info.path;
  // Example: "/opt/app/bin/proxy.exe" gives the name "proxy".
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.ends_with(".exe")) name.remove_suffix(4);
  info.name = std::string(name);
  return info;
}

bool IsNotLocal(const Error& e) { return e.Root().Message() == kNotLocal; }

Result<bool> IsLocalAddress(const net::Address& ip) { return LocalAddressCache().Contains(ip); }

Result<std::string> SelfExecutablePath() { return ReadExeLink("/proc/self/exe"); }

}  // namespace ze::platform
