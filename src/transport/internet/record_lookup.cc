/*
 * Looks up SRV and TXT records through the system resolver library. Each lookup copies the
 * optional override server under a mutex. It then runs the blocking query with its own resolver
 * state on a two-thread pool and awaits the raw answer on the calling coroutine. Answers are
 * walked with ns_initparse and ns_parserr, keeping only class IN records of the requested type.
 * SRV results are ordered by priority, and within each priority by a weighted random draw.
 */
#include "transport/internet/record_lookup.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ze::internet {

namespace asio = boost::asio;

namespace {

// A process-wide override, read once at the start of each lookup; a change affects only lookups
// started after it.
struct ServerSlot {
  std::mutex mu;
  std::optional<asio::ip::udp::endpoint> server;
};
ServerSlot& Slot() {
  // The slot is allocated and never deleted, so it stays valid through static destruction.
  static auto* s = new ServerSlot;
  return *s;
}

// res_nquery blocks for up to the resolver's whole retry schedule; it runs
// here, never on a worker. Lives for the process.
asio::thread_pool& Pool() {
  // The pool is also never deleted, for the same reason; its two threads bound how many queries
  // block at once.
  static auto* p = new asio::thread_pool(2);
  return *p;
}

std::string HErrnoText(int h) {
  switch (h) {
    case HOST_NOT_FOUND:
      return "no such host";
    case NO_DATA:
      return "no answer";
    case TRY_AGAIN:
      return "server misbehaving or timed out";
    case NO_RECOVERY:
      return "server failure";
    default:
      return "lookup failed";
  }
}

// One query through a private resolver state, on the lookup pool.
asio::awaitable<Result<std::vector<std::uint8_t>>> Query(std::string name, int type,
                                                         std::optional<asio::ip::udp::endpoint> server) {
  // Each query gets its own resolver state, so concurrent queries on the pool threads share no
  // settings.
  struct __res_state st {};
  if (res_ninit(&st) != 0) co_return Fail(errors::New("lookup ", name, ": cannot read the resolver configuration"));
  if (server) {
    // nsaddr_list holds sockaddr_in entries only, so an IPv6 server is refused before any query.
    if (!server->address().is_v4()) {
      res_nclose(&st);
      co_return Fail(errors::New("lookup ", name, ": only an IPv4 server can be set"));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server->port());
    auto bytes = server->address().to_v4().to_bytes();
    std::memcpy(&sa.sin_addr, bytes.data(), 4);
    // Replacing the first entry and setting the count to 1 makes the override the only server
    // queried.
    st.nsaddr_list[0] = sa;
    st.nscount = 1;
  }
  // 65536 bytes holds the largest possible DNS message.
  std::vector<std::uint8_t> answer(65536);
  int n = res_nquery(&st, name.c_str(), ns_c_in, type, answer.data(), static_cast<int>(answer.size()));
  // The error code lives in the state, so it must be read before res_nclose.
  int herr = st.res_h_errno;
  res_nclose(&st);
  if (n < 0) co_return Fail(errors::New("lookup ", name, ": ", HErrnoText(herr)));
  // A truncated answer reports its full length.
  answer.resize(std::min<std::size_t>(static_cast<std::size_t>(n), answer.size()));
  co_return answer;
}

asio::awaitable<Result<std::vector<std::uint8_t>>> QueryOffWorker(std::string name, int type) {
  std::optional<asio::ip::udp::endpoint> server;
  {
    std::lock_guard lk(Slot().mu);
    server = Slot().server;
  }
  // co_spawn runs Query on the pool; use_awaitable resumes this coroutine on its own executor with
  // the result.
  co_return co_await asio::co_spawn(Pool(), Query(std::move(name), type, server), asio::use_awaitable);
}

// Walks the answer section, calling fn(rr) for records of `type`.
template <class Fn>
Status ForEachAnswer(std::span<const std::uint8_t> msg, int type, Fn fn) {
  ns_msg handle;
  if (ns_initparse(msg.data(), static_cast<int>(msg.size()), &handle) != 0) {
    return Fail(errors::New("malformed DNS response"));
  }
  // The answer count comes from the message header, and each record is parsed by index.
  int count = ns_msg_count(handle, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) return Fail(errors::New("malformed DNS answer record"));
    // Records of other types, such as CNAMEs in the chain, or of other classes, are skipped
    // without error.
    if (ns_rr_type(rr) != type || ns_rr_class(rr) != ns_c_in) continue;
    if (auto st = fn(handle, rr); !st) return st;
  }
  return {};
}

// Reads a big-endian 16-bit field.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void SortSrv(std::vector<SrvRecord>& v) {
  // The stable sort keeps answer order among equal priorities before the weighted shuffle.
  std::stable_sort(v.begin(), v.end(), [](const SrvRecord& a, const SrvRecord& b) { return a.priority < b.priority; });
  static thread_local std::mt19937 rng{std::random_device{}()};
  for (std::size_t i = 0; i < v.size();) {
    std::size_t j = i;
    while (j < v.size() && v[j].priority == v[i].priority) ++j;
    // Weighted order within one priority: repeatedly draw by weight and move
    // the drawn record to the front of what is left.
    std::uint32_t sum = 0;
    for (std::size_t k = i; k < j; ++k) sum += v[k].weight;
    for (std::size_t start = i; sum > 0 && start < j; ++start) {
      // With weights 10, 0 and 30, the sum is 40 and s is drawn from 0 to 39. Below 10 picks the
      // first record; otherwise s drops by 10, and values below 40 pick the third. A zero-weight
      // record is never drawn and stays behind the others once the sum reaches 0.
      std::uint32_t s = std::uniform_int_distribution<std::uint32_t>(0, sum - 1)(rng);
      for (std::size_t k = start; k < j; ++k) {
        if (s < v[k].weight) {
          std::rotate(v.begin() + static_cast<std::ptrdiff_t>(start), v.begin() + static_cast<std::ptrdiff_t>(k),
                      v.begin() + static_cast<std::ptrdiff_t>(k + 1));
          // The drawn record now sits at start, so its weight leaves the sum before the next draw.
          sum -= v[start].weight;
          break;
        }
        s -= v[k].weight;
      }
    }
    i = j;
  }
}

}  // namespace

void SetRecordLookupServer(std::optional<asio::ip::udp::endpoint> server) {
  std::lock_guard lk(Slot().mu);
  Slot().server = std::move(server);
}

Result<std::vector<SrvRecord>> ParseSrvResponse(std::span<const std::uint8_t> msg) {
  std::vector<SrvRecord> out;
  auto st = ForEachAnswer(msg, ns_t_srv, [&](const ns_msg& handle, const ns_rr& rr) -> Status {
    const std::uint8_t* rd = ns_rr_rdata(rr);
    // Seven bytes is the three 16-bit fields plus at least the one-byte root name.
    if (ns_rr_rdlen(rr) < 7) return Fail(errors::New("malformed SRV record"));
    SrvRecord r;
    r.priority = Get16(rd);
    r.weight = Get16(rd + 2);
    r.port = Get16(rd + 4);
    char name[NS_MAXDNAME];
    // The target may point back into the message (compression); dn_expand
    // checks every pointer against the end of the message.
    if (dn_expand(ns_msg_base(handle), ns_msg_end(handle), rd + 6, name, sizeof(name)) < 0) {
      return Fail(errors::New("malformed SRV target"));
    }
    r.target = name;
    out.push_back(std::move(r));
    return {};
  });
  if (!st) return Fail(std::move(st.error()));
  return out;
}

Result<std::vector<std::string>> ParseTxtResponse(std::span<const std::uint8_t> msg) {
  std::vector<std::string> out;
  auto st = ForEachAnswer(msg, ns_t_txt, [&](const ns_msg&, const ns_rr& rr) -> Status {
    const std::uint8_t* p = ns_rr_rdata(rr);
    std::size_t len = ns_rr_rdlen(rr);
    std::string text;
    for (std::size_t i = 0; i < len;) {
      std::size_t n = p[i];
      // Each character-string is a length byte followed by that many bytes. The strings of one
      // record are joined with no separator, and a length running past rdlen is refused.
      if (n > len - i - 1) return Fail(errors::New("malformed TXT record"));
      text.append(reinterpret_cast<const char*>(p + i + 1), n);
      i += 1 + n;
    }
    out.push_back(std::move(text));
    return {};
  });
  if (!st) return Fail(std::move(st.error()));
  return out;
}

asio::awaitable<Result<std::vector<SrvRecord>>> LookupSRV(std::string service, std::string proto,
                                                          std::string name) {
  std::string target = name;
  // Service "sip" and proto "tcp" with name "example.com" query "_sip._tcp.example.com"; with both
  // empty, the name is queried as given.
  if (!service.empty() || !proto.empty()) target = "_" + service + "._" + proto + "." + name;
  auto answer = co_await QueryOffWorker(target, ns_t_srv);
  if (!answer) co_return Fail(std::move(answer.error()));
  auto records = ParseSrvResponse(*answer);
  if (!records) co_return Fail(errors::New("lookup ", target).Base(records.error()));
  // An SRV lookup with no matching records fails, while an empty TXT answer gives an empty list.
  if (records->empty()) co_return Fail(errors::New("lookup ", target, ": no answer"));
  SortSrv(*records);
  co_return std::move(*records);
}

asio::awaitable<Result<std::vector<std::string>>> LookupTXT(std::string name) {
  auto answer = co_await QueryOffWorker(name, ns_t_txt);
  if (!answer) co_return Fail(std::move(answer.error()));
  auto records = ParseTxtResponse(*answer);
  if (!records) co_return Fail(errors::New("lookup ", name).Base(records.error()));
  co_return std::move(*records);
}

}  // namespace ze::internet
