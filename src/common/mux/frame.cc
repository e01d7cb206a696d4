/*
 * Encodes and decodes the frames of a mux connection and tracks the sessions that share it.
 * FrameMetadata::WriteTo reserves a 2-byte length and writes the id, status and option. Depending
 * on status and network it then adds a target, source info or a global id, and patches the length
 * last. Unmarshal reads the length and hands the bytes to UnmarshalFromBytes; when HasData is set,
 * the caller then takes the data with ReadStreamData, ReadPacketData or DiscardData. Writer turns
 * one session's writes into whole frames through Metadata and WriteFrame, switching from New to
 * Keep after its first frame, and SerialWriter keeps frames from different sessions apart.
 * SessionManager guards the session map with one mutex; Session::Close leaves it through a weak
 * back pointer, and WaitUntilIdle polls it to close an idle connection.
 */
#include "common/mux/frame.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/mux/session.h"
#include "common/protocol/address.h"
#include "common/session/session.h"
#include "common/signal/async_mutex.h"
#include "common/task/tokens.h"

namespace ze::mux {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace {

// One parser is shared by every frame and built on first use: family byte 0x01 is IPv4, 0x02 a
// domain and 0x03 IPv6, and the port comes before the address on the wire.
const protocol::AddressSerializer& AddressParser() {
  static const protocol::AddressSerializer parser = protocol::NewAddressParser({
      protocol::AddressFamilyByte(0x01, net::AddressFamily::IPv4),
      protocol::AddressFamilyByte(0x02, net::AddressFamily::Domain),
      protocol::AddressFamilyByte(0x03, net::AddressFamily::IPv6),
      protocol::PortThenAddress(),
  });
  return parser;
}

// Big-endian: the bytes {0x01, 0x02} give 0x0102, which is 258; p must point at two readable
// bytes.
std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// out must hold at least two bytes; 258 is stored as {0x01, 0x02}.
void PutBe16(std::span<std::uint8_t> out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}

Status WriteBe16(buf::Buffer& b, std::uint16_t v) {
  std::uint8_t bytes[2];
  PutBe16(bytes, v);
  return b.WriteAll(bytes);
}

// Only TCP and UDP have a wire byte. Every other network maps to None, which WriteNetworkAddress
// refuses and WriteSourcePart writes as an absent part.
TargetNetwork ToTargetNetwork(net::Network n) {
  switch (n) {
    case net::Network::TCP:
      return TargetNetwork::TCP;
    case net::Network::UDP:
      return TargetNetwork::UDP;
    default:
      return TargetNetwork::None;
  }
}

// The network byte and address of a target, a packet destination or a
// source-info part.
Status WriteNetworkAddress(buf::Buffer& b, const net::Destination& d) {
  auto n = ToTargetNetwork(d.network);
  if (n == TargetNetwork::None) return Fail(errors::New("unknown network: ", net::NetworkName(d.network)));
  if (auto st = b.WriteByte(static_cast<std::uint8_t>(n)); !st) return st;
  return AddressParser().WriteAddressPort(b, d.address, d.port);
}

// An absent part, meaning no known network or no address, is a lone zero byte; ReadNetworkAddress
// accepts it only when allow_none is set.
Status WriteSourcePart(buf::Buffer& b, const net::Destination& d) {
  if (ToTargetNetwork(d.network) == TargetNetwork::None || d.address.IsNone()) {
    return b.WriteByte(static_cast<std::uint8_t>(TargetNetwork::None));
  }
  return WriteNetworkAddress(b, d);
}

// Reads a network byte and an address from in[pos...]; `prefix` names the
// part for the error text. A zero network byte is accepted only where
// `allow_none` says so and leaves `out` untouched.
Status ReadNetworkAddress(std::span<const std::uint8_t> in, std::size_t& pos, std::string_view prefix,
                          bool allow_none, net::Destination& out) {
  if (pos >= in.size()) {
    return Fail(errors::New(prefix, "insufficient buffer: ", static_cast<int>(in.size())));
  }
  // The network byte is consumed before it is checked, so pos has already moved when an error is
  // returned.
  std::uint8_t nb = in[pos++];
  net::Network network;
  switch (nb) {
    case static_cast<std::uint8_t>(TargetNetwork::TCP):
      network = net::Network::TCP;
      break;
    case static_cast<std::uint8_t>(TargetNetwork::UDP):
      network = net::Network::UDP;
      break;
    case static_cast<std::uint8_t>(TargetNetwork::None):
      // With allow_none, the zero byte alone is the whole part, and out keeps the value it had
      // before the call.
      if (allow_none) return {};
      [[fallthrough]];
    default:
      return Fail(errors::New(prefix, "unknown network type: ", static_cast<int>(nb)));
  }
  // The parser sees only the bytes after the network byte and reports how many it used, so pos
  // ends just past the port and address.
  auto ap = AddressParser().ReadAddressPort(in.subspan(pos));
  if (!ap) return Fail(errors::New(prefix, "failed to parse address and port").Base(std::move(ap.error())));
  pos += ap->consumed;
  out = net::Destination{ap->address, ap->port, network};
  return {};
}

// Inside a frame, an end of stream means the peer stopped partway through, so it becomes
// UnexpectedEOF; other errors pass through unchanged.
Error InFrame(Error e) { return errors::IsEOF(e) ? errors::UnexpectedEOF() : std::move(e); }

// Reads the 2-byte data length that follows metadata carrying kOptionData; an end of stream here
// is reported as UnexpectedEOF.
buf::Task<Result<std::uint16_t>> ReadLength(buf::BufferedReader& reader) {
  std::uint8_t b[2];
  auto st = co_await reader.ReadFull(b);
  if (!st) co_return Fail(InFrame(std::move(st.error())));
  co_return Be16(b);
}

}  // namespace

// True only when all 8 bytes are zero; WriteTo leaves out such an id.
bool IsZero(const GlobalID& id) {
  for (auto b : id) {
    if (b != 0) return false;
  }
  return true;
}

// For example, an id whose first byte is 1 and the rest 0 gives "[1 0 0 0 0 0 0 0]".
std::string GlobalIDText(const GlobalID& id) {
  std::string s = "[";
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(id[i]);
  }
  return s + "]";
}

net::Destination MarkerDestination() {
  return net::TCPDestination(net::DomainAddress(kMarkerName), net::Port(kMarkerPort));
}

bool IsMarker(const net::Destination& d) { return d.address.IsDomain() && d.address.Domain() == kMarkerName; }

// --- metadata -------------------------------------------------------------------

Status FrameMetadata::WriteTo(buf::Buffer& b) const {
  // The two length bytes are reserved first so the length can be filled in once the body is
  // written, and start marks where the body begins. For example, a Keep frame of a TCP session
  // writes only the id, status and option, so len is 4 and the prefix becomes {0x00, 0x04}.
  auto len_bytes = b.Extend(2);
  const std::int32_t start = b.Len();
  if (auto st = WriteBe16(b, session_id); !st) return st;
  if (auto st = b.WriteByte(static_cast<std::uint8_t>(session_status)); !st) return st;
  if (auto st = b.WriteByte(option); !st) return st;
  // New frames always carry the target. Source info follows only when inbound is set; otherwise a
  // UDP session may append its 8-byte global id. Keep frames carry a target only for UDP, as the
  // destination of that packet.
  if (session_status == SessionStatus::New) {
    if (auto st = WriteNetworkAddress(b, target); !st) return st;
    if (inbound != nullptr) {
      if (auto st = WriteSourcePart(b, inbound->source); !st) return st;
      if (auto st = WriteSourcePart(b, inbound->local); !st) return st;
    } else if (target.network == net::Network::UDP && !IsZero(global_id)) {
      if (auto st = b.WriteAll(global_id); !st) return st;
    }
  } else if (session_status == SessionStatus::Keep && target.network == net::Network::UDP) {
    if (auto st = WriteNetworkAddress(b, target); !st) return st;
  }
  const std::int32_t len = b.Len() - start;
  // The peer refuses longer metadata and would drop the whole connection.
  if (len > kMaxMetadataLen) return Fail(errors::New("metadata too long: ", len));
  PutBe16(len_bytes, static_cast<std::uint16_t>(len));
  return {};
}

Status FrameMetadata::UnmarshalFromBytes(std::span<const std::uint8_t> in, bool read_source_info) {
  // The four fixed bytes are a 2-byte session id, the status and the option. Every optional field
  // is reset before parsing so a reused object keeps nothing from an earlier frame.
  if (in.size() < 4) return Fail(errors::New("insufficient buffer: ", static_cast<int>(in.size())));
  session_id = Be16(in.data());
  session_status = static_cast<SessionStatus>(in[2]);
  option = in[3];
  target = {};
  global_id = {};
  inbound = nullptr;
  std::size_t pos = 4;
  if (session_status == SessionStatus::New) {
    // A New frame also needs a network byte, an address and a port, so anything shorter than 8
    // bytes is refused before parsing.
    if (in.size() < 8) return Fail(errors::New("insufficient buffer: ", static_cast<int>(in.size())));
    if (auto st = ReadNetworkAddress(in, pos, "", false, target); !st) return st;
    // Source info is optional even when asked for: with no bytes left, inbound stays null.
    if (read_source_info) {
      if (pos < in.size()) {
        auto info = std::make_shared<session::Inbound>();
        if (auto st = ReadNetworkAddress(in, pos, "reading source: ", true, info->source); !st) return st;
        if (auto st = ReadNetworkAddress(in, pos, "reading local: ", true, info->local); !st) return st;
        inbound = std::move(info);
      }
    } else if (HasData() && target.network == net::Network::UDP && in.size() - pos >= global_id.size()) {
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(pos), global_id.size(), global_id.begin());
      pos += global_id.size();
    }
  } else if (session_status == SessionStatus::Keep && pos < in.size()) {
    if (auto st = ReadNetworkAddress(in, pos, "", false, target); !st) return st;
  }
  return {};
}

buf::Task<Status> FrameMetadata::Unmarshal(buf::BufferedReader& reader, bool read_source_info) {
  std::uint8_t len_bytes[2];
  // A clean end of the stream falls between frames: it stays EOF.
  auto st = co_await reader.ReadFull(len_bytes);
  if (!st) co_return st;
  std::uint16_t len = Be16(len_bytes);
  // A length above kMaxMetadataLen is refused before any body is read, and one below 4 cannot hold
  // the fixed fields.
  if (len > kMaxMetadataLen) co_return Fail(errors::New("invalid metalen ", len).AtError());
  if (len < 4) co_return Fail(errors::New("insufficient buffer: ", len));
  // The stack array fits any accepted metadata; only the first len bytes are filled and parsed.
  std::array<std::uint8_t, kMaxMetadataLen> bytes;
  std::span<std::uint8_t> meta(bytes.data(), len);
  st = co_await reader.ReadFull(meta);
  if (!st) co_return Fail(InFrame(std::move(st.error())));
  co_return UnmarshalFromBytes(meta, read_source_info);
}

// --- frame data ------------------------------------------------------------------

buf::Task<Result<buf::MultiBuffer>> ReadStreamData(buf::BufferedReader& reader) {
  // Reads in chunks of at most buf::kSize and merges them into mb. An error that arrives with the
  // read that completes the length is ignored, and a zero length returns an empty MultiBuffer
  // without reading.
  auto len = co_await ReadLength(reader);
  if (!len) co_return Fail(std::move(len.error()));
  std::int32_t left = *len;
  buf::MultiBuffer mb;
  while (left > 0) {
    auto r = co_await reader.ReadAtMost(std::min(left, buf::kSize));
    left -= r.mb.Len();
    buf::MergeMulti(mb, r.mb);
    if (left > 0 && r.err) co_return Fail(InFrame(std::move(*r.err)));
  }
  co_return mb;
}

buf::Task<Result<buf::MultiBuffer>> ReadPacketData(buf::BufferedReader& reader, net::Destination dest) {
  auto len = co_await ReadLength(reader);
  if (!len) co_return Fail(std::move(len.error()));
  // Unlike stream data, a packet is read whole into one buffer, so its length is checked against
  // kMaxChunkSize before reading.
  if (*len > kMaxChunkSize) co_return Fail(errors::New("packet size too large: ", *len));
  buf::Buffer b = buf::Buffer::New();
  auto st = co_await reader.ReadFull(b.Extend(*len));
  if (!st) co_return Fail(InFrame(std::move(st.error())));
  if (dest.network == net::Network::UDP) b.SetUDP(dest);
  buf::MultiBuffer mb;
  mb.push_back(std::move(b));
  co_return mb;
}

// Runs the same loop as ReadStreamData but drops each chunk, so the data of a frame can be skipped
// without keeping it.
buf::Task<Status> DiscardData(buf::BufferedReader& reader) {
  auto len = co_await ReadLength(reader);
  if (!len) co_return Fail(std::move(len.error()));
  std::int32_t left = *len;
  while (left > 0) {
    auto r = co_await reader.ReadAtMost(std::min(left, buf::kSize));
    left -= r.mb.Len();
    if (left > 0 && r.err) co_return Fail(InFrame(std::move(*r.err)));
  }
  co_return Status{};
}

// --- writers -------------------------------------------------------------------------

struct SerialWriter::State {
  signal::AsyncMutex mu;
};

SerialWriter::SerialWriter(std::shared_ptr<buf::Writer> inner)
    : inner_(std::move(inner)), state_(std::make_unique<State>()) {}

SerialWriter::~SerialWriter() = default;

buf::Task<Status> SerialWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  // The lock result comes back as an error code rather than an exception, and any failure to lock
  // is reported as a closed pipe.
  auto [ec] = co_await state_->mu.AsyncLock(kTuple);
  if (ec) co_return Fail(errors::ClosedPipe());
  // The lock is held across the whole inner write, so one frame goes out completely before another
  // caller's frame starts.
  signal::AsyncMutexLock lock(state_->mu);
  co_return co_await inner_->WriteMultiBuffer(std::move(mb));
}

Writer::Writer(std::uint16_t id, net::Destination dest, std::shared_ptr<buf::Writer> writer, TransferType type,
               GlobalID global_id, std::shared_ptr<const session::Inbound> inbound, bool response)
    : id_(id),
      dest_(std::move(dest)),
      writer_(std::move(writer)),
      type_(type),
      global_id_(global_id),
      inbound_(std::move(inbound)),
      followup_(response) {}

// Until followup_ is set, the writer sends New frames with the target and inbound info; after that
// it sends Keep frames with only the id. The option stays zero, and callers add kOptionData.
FrameMetadata Writer::Metadata() const {
  FrameMetadata meta;
  meta.session_id = id_;
  if (followup_) {
    meta.session_status = SessionStatus::Keep;
  } else {
    meta.session_status = SessionStatus::New;
    meta.target = dest_;
    meta.inbound = inbound_;
  }
  return meta;
}

// The header buffer holds the metadata and, for data frames, the 2-byte data length. The data
// buffers follow in the same MultiBuffer, so one inner call carries the whole frame.
// WriteMultiBuffer keeps each piece within kMaxChunkSize, so the length fits in 16 bits.
buf::Task<Status> Writer::WriteFrame(FrameMetadata meta, buf::MultiBuffer data) {
  buf::Buffer header = buf::Buffer::New();
  if (auto st = meta.WriteTo(header); !st) co_return st;
  if (meta.HasData()) {
    if (auto st = WriteBe16(header, static_cast<std::uint16_t>(data.Len())); !st) co_return st;
  }
  buf::MultiBuffer frame;
  frame.reserve(data.size() + 1);
  frame.push_back(std::move(header));
  buf::MergeMulti(frame, data);
  co_return co_await writer_->WriteMultiBuffer(std::move(frame));
}

buf::Task<Status> Writer::WriteMultiBuffer(buf::MultiBuffer mb) {
  // An empty write still sends a frame with metadata only; for a new session this opens it at the
  // peer before any data, and it moves the writer to Keep.
  if (mb.IsEmpty()) {
    buf::ReleaseMulti(mb);
    FrameMetadata meta = Metadata();
    followup_ = true;
    buf::MultiBuffer none;
    co_return co_await WriteFrame(std::move(meta), std::move(none));
  }
  while (!mb.empty()) {
    buf::MultiBuffer piece;
    if (type_ == TransferType::Packet) {
      // Each buffer is its own packet. Empty buffers, and buffers over kMaxChunkSize, are skipped
      // and the loop moves on to the next.
      buf::Buffer b = buf::SplitFirst(mb);
      // The reader refuses larger packets and would end the whole
      // connection; losing the one packet is the lesser harm.
      if (b.IsEmpty() || b.Len() > kMaxChunkSize) continue;
      piece.push_back(std::move(b));
    } else {
      // For example, 20000 bytes of stream data go out as three frames of 8192, 8192 and 3616
      // bytes.
      piece = buf::SplitSize(mb, kMaxChunkSize);
      if (piece.IsEmpty()) continue;
    }
    FrameMetadata meta = Metadata();
    meta.option |= kOptionData;
    // For UDP packets, the New frame carries the global id, and each later Keep frame carries the
    // packet's own destination as target, which WriteTo writes for UDP Keep frames.
    if (type_ == TransferType::Packet && piece.front().UDP() != nullptr) {
      if (meta.session_status == SessionStatus::New) {
        meta.global_id = global_id_;
      } else {
        meta.target = *piece.front().UDP();
      }
    }
    // Set before the write, so later frames use Keep even if this write fails.
    followup_ = true;
    if (auto st = co_await WriteFrame(std::move(meta), std::move(piece)); !st) co_return st;
  }
  co_return Status{};
}

// End frames never carry data; kOptionError tells the peer the session ended with an error.
buf::Task<Status> Writer::WriteEnd() {
  FrameMetadata meta;
  meta.session_id = id_;
  meta.session_status = SessionStatus::End;
  if (has_error_) meta.option |= kOptionError;
  buf::MultiBuffer none;
  co_return co_await WriteFrame(std::move(meta), std::move(none));
}

std::shared_ptr<Writer> NewWriter(std::uint16_t id, net::Destination dest, std::shared_ptr<buf::Writer> writer,
                                  TransferType type, GlobalID global_id,
                                  std::shared_ptr<const session::Inbound> inbound) {
  return std::make_shared<Writer>(id, std::move(dest), std::move(writer), type, global_id, std::move(inbound),
                                  false);
}

// Response writers start in followup mode, so every frame they send is Keep or End, with no target
// and no inbound info.
std::shared_ptr<Writer> NewResponseWriter(std::uint16_t id, std::shared_ptr<buf::Writer> writer, TransferType type) {
  return std::make_shared<Writer>(id, net::Destination{}, std::move(writer), type, GlobalID{}, nullptr, true);
}

// Unlike Writer::WriteEnd, this never sets kOptionError.
buf::Task<Status> WriteEndFrame(buf::Writer& writer, std::uint16_t id) {
  FrameMetadata meta;
  meta.session_id = id;
  meta.session_status = SessionStatus::End;
  buf::Buffer header = buf::Buffer::New();
  if (auto st = meta.WriteTo(header); !st) co_return st;
  buf::MultiBuffer frame;
  frame.push_back(std::move(header));
  co_return co_await writer.WriteMultiBuffer(std::move(frame));
}

// --- sessions ----------------------------------------------------------------------------

void Session::Close() {
  // The exchange lets only the first of several calls, even concurrent ones, do the work. Later
  // calls return at once. done fires before input and output are ended.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  done.Close();
  // When release is set, it runs instead of interrupting input and closing output; the status of
  // the output's Close is ignored.
  if (release) {
    release();
  } else {
    input->Interrupt();
    (void)output->Close();
  }
  // Nothing is removed if the manager is already gone. Remove also checks the pointer, so a
  // session that took over the same id stays in the map.
  if (auto m = parent_.lock()) m->Remove(id, this);
}

// Each tick compares against the previous one. Closing needs no open session at both ticks and an
// unchanged count, meaning no session was opened during the period. A session opened and closed
// within one period changes the count, so the manager stays open. CloseIfNoSession checks again
// under the lock.
asio::awaitable<bool> WaitUntilIdle(asio::any_io_executor ex, signal::DoneEvent& done, SessionManager& sessions,
                                    std::chrono::nanoseconds period) {
  asio::steady_timer timer(ex);
  std::size_t last_size = 0;
  std::uint16_t last_count = sessions.Count();
  while (!done.IsDone()) {
    timer.expires_after(period);
    auto which = co_await (timer.async_wait(kTuple) || done.AsyncWait(kTuple));
    // Index 1 means done fired before the timer.
    if (which.index() == 1) break;
    const std::size_t size = sessions.Size();
    const std::uint16_t count = sessions.Count();
    if (size == 0 && last_size == 0 && count == last_count && sessions.CloseIfNoSession()) co_return true;
    last_size = size;
    last_count = count;
  }
  co_return false;
}

std::size_t SessionManager::Size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

std::uint16_t SessionManager::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

bool SessionManager::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::shared_ptr<Session> SessionManager::Allocate(const ClientStrategy& strategy, TransferType type,
                                                  std::shared_ptr<buf::Reader> input,
                                                  std::shared_ptr<buf::Writer> output) {
  std::lock_guard lk(mu_);
  // max_concurrency caps the sessions open at once and max_connection caps count_; either limit
  // makes the result null.
  if (closed_) return nullptr;
  if (strategy.max_concurrency > 0 && sessions_.size() >= strategy.max_concurrency) return nullptr;
  if (strategy.max_connection > 0 && count_ >= strategy.max_connection) return nullptr;
  // Without a limit on the count the numbers wrap; skip 0 and numbers
  // still in use.
  std::uint16_t id = count_;
  do {
    ++id;
  } while (id == 0 || sessions_.contains(id));
  count_ = id;
  auto s = std::make_shared<Session>(id, type, std::move(input), std::move(output));
  s->parent_ = weak_from_this();
  sessions_[id] = s;
  return s;
}

bool SessionManager::Add(std::shared_ptr<Session> s) {
  std::shared_ptr<Session> replaced;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    // Every added session counts, including one that replaces another.
    ++count_;
    s->parent_ = weak_from_this();
    auto& slot = sessions_[s->id];
    replaced = std::exchange(slot, std::move(s));
  }
  // A session the map no longer holds would never be closed with the
  // connection.
  if (replaced) replaced->Close();
  // The replaced session is closed outside the lock because its Close calls Remove, which takes
  // mu_. Its pointer differs from the one in the map, so the new session stays.
  return true;
}

std::shared_ptr<Session> SessionManager::Get(std::uint16_t id) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Once this returns true, Allocate and Add refuse new sessions; it also returns true when the
// manager was already closed.
bool SessionManager::CloseIfNoSession() {
  std::lock_guard lk(mu_);
  if (closed_) return true;
  if (!sessions_.empty()) return false;
  closed_ = true;
  return true;
}

// The map is taken out under the lock and the sessions are closed after it is released, because
// each Session::Close calls Remove, which takes mu_ and then finds nothing.
void SessionManager::Close() {
  std::unordered_map<std::uint16_t, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    sessions.swap(sessions_);
  }
  for (auto& [id, s] : sessions) s->Close();
}

// The pointer check keeps a newer session that reuses the same id.
void SessionManager::Remove(std::uint16_t id, const Session* s) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
}

}  // namespace ze::mux
