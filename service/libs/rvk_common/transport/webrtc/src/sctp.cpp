#include "service/webrtc/sctp.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <variant>

#include "velmora/base/byte_order.hpp"

namespace service::webrtc {

using transport::IoError;
using transport::IoErrorKind;
using transport::io_error;
using velmora::Result;

struct SctpAssociation::Native {
  // Shared with the thread handing out events: an association destroyed meanwhile (its owner's thread, while the
  // timer tick hands out its events) leaves that thread callbacks that still exist.
  std::shared_ptr<const SctpCallbacks> callbacks;
  std::size_t max_message_size = kDefaultMaxMessageSize;
  struct socket* socket = nullptr;
  bool connected = false;
  bool closed = false;
  // Filled inside usrsctp calls, emptied by deliver() outside them.
  struct Message {
    std::uint16_t stream;
    std::uint32_t ppid;
    velmora::Bytes bytes;
  };
  struct Reset {
    std::uint16_t stream;
  };
  struct Connected {};
  struct Closed {};
  using Event = std::variant<velmora::Bytes, Message, Reset, Connected, Closed>;  // Bytes: an outgoing packet
  std::deque<Event> events;
  // One thread at a time hands the events out (the strand after conninput, a sender, the timer tick): two
  // draining together could pass two messages, or two packets, on in the wrong order.
  bool draining = false;
  velmora::Bytes partial;  // a message that usrsctp handed over in pieces
};

namespace {

constexpr std::uint32_t kHeartbeatIntervalMs = 1000;

// usrsctp is one instance per process; its calls and our per-association state go under this lock. Both are
// never destroyed: the runtime's threads tick the timers until the process is gone.
std::recursive_mutex& library_lock() {
  static auto* lock = new std::recursive_mutex();
  return *lock;
}

std::set<SctpAssociation::Native*>& live() {
  static auto* associations = new std::set<SctpAssociation::Native*>();
  return *associations;
}

bool congestion_control_off = true;
// usrsctp counts the path MTU without the SCTP common header.
constexpr std::size_t kCommonHeader = 12;

// Where the checksum sits in the common header (source port, destination port, verification tag, checksum).
constexpr std::size_t kChecksumOffset = 8;

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_by_instruction(std::span<const std::uint8_t> bytes) {
  std::uint64_t crc = 0xFFFFFFFFu;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    crc = __builtin_ia32_crc32di(crc, word);
  }
  auto crc32 = static_cast<std::uint32_t>(crc);
  for (; i < bytes.size(); ++i) crc32 = __builtin_ia32_crc32qi(crc32, bytes[i]);
  return ~crc32;
}
#endif

int conn_output(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  auto* native = static_cast<SctpAssociation::Native*>(address);
  if (live().contains(native)) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    velmora::Bytes packet(bytes, bytes + length);
    // usrsctp leaves the checksum to us (see ensure_library).
    if (packet.size() >= kChecksumOffset + 4) {
      std::memset(packet.data() + kChecksumOffset, 0, 4);
      // The header holds the CRC's low byte first.
      const std::uint32_t checksum = sctp_crc32c(packet);
      for (std::size_t i = 0; i < 4; ++i) packet[kChecksumOffset + i] = static_cast<std::uint8_t>(checksum >> (8 * i));
    }
    native->events.emplace_back(std::move(packet));
  }
  return 0;
}

void ensure_library() {
  static bool started = [] {
    usrsctp_init_nothreads(0, conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    // Our packets get their checksum in conn_output, by the processor's CRC32C instruction where there is one
    // (usrsctp's table-driven one was a tenth of a busy connection's time on each side). With the checksum left to
    // the layer below, usrsctp also trusts the ones it receives: every packet it gets has passed DTLS, whose
    // record authentication already covers each of its bytes.
    usrsctp_enable_crc32c_offload();
    return true;
  }();
  (void)started;
}

void on_notification(SctpAssociation::Native& native, const union sctp_notification& note) {
  switch (note.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      if (note.sn_assoc_change.sac_state == SCTP_COMM_UP) {
        native.connected = true;
        native.events.emplace_back(SctpAssociation::Native::Connected{});
      } else if (note.sn_assoc_change.sac_state == SCTP_COMM_LOST ||
                 note.sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP ||
                 note.sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC) {
        native.connected = false;
        if (!native.closed) native.events.emplace_back(SctpAssociation::Native::Closed{});
        native.closed = true;
      }
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& reset = note.sn_strreset_event;
      if ((reset.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) == 0) break;
      const std::size_t count = (reset.strreset_length - sizeof(reset)) / sizeof(std::uint16_t);
      for (std::size_t i = 0; i < count; ++i) {
        native.events.emplace_back(SctpAssociation::Native::Reset{reset.strreset_stream_list[i]});
      }
      break;
    }
    default:
      break;
  }
}

int receive(struct socket*, union sctp_sockstore, void* data, std::size_t length, struct sctp_rcvinfo info, int flags,
            void* ulp) {
  auto* native = static_cast<SctpAssociation::Native*>(ulp);
  if (data == nullptr) return 1;
  if (live().contains(native)) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if ((flags & MSG_NOTIFICATION) != 0) {
      on_notification(*native, *static_cast<const union sctp_notification*>(data));
    } else {
      const std::size_t room = kOwnMaxMessageSize + 1 - std::min(native->partial.size(), kOwnMaxMessageSize + 1);
      native->partial.insert(native->partial.end(), bytes, bytes + std::min(length, room));
      if ((flags & MSG_EOR) != 0) {
        native->events.emplace_back(SctpAssociation::Native::Message{info.rcv_sid, ntohl(info.rcv_ppid),
                                                                     std::move(native->partial)});
        native->partial.clear();
      }
    }
  }
  std::free(data);
  return 1;
}

}  // namespace

std::uint32_t sctp_crc32c(std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
  static const bool instruction = __builtin_cpu_supports("sse4.2");
  if (instruction) return crc32c_by_instruction(bytes);
#endif
  // usrsctp's own is the one every other processor uses; it returns the value as the header stores it.
  const std::uint32_t stored = usrsctp_crc32c(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
  return velmora::load_le32(reinterpret_cast<const std::uint8_t*>(&stored));
}

namespace {

IoError sctp_error(std::string_view what) {
  return io_error(IoErrorKind::Other, std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::size_t peer_message_limit(std::optional<std::size_t> max_message_size) {
  if (!max_message_size) return kDefaultMaxMessageSize;
  if (*max_message_size == 0) return std::numeric_limits<std::size_t>::max();
  return *max_message_size;
}

void set_sctp_congestion_control_off(bool off) {
  std::lock_guard lock(library_lock());
  congestion_control_off = off;
}

bool sctp_congestion_control_off() {
  std::lock_guard lock(library_lock());
  return congestion_control_off;
}

Result<std::unique_ptr<SctpAssociation>, IoError> SctpAssociation::create(SctpCallbacks callbacks,
                                                                         std::size_t max_message_size) {
  std::lock_guard lock(library_lock());
  ensure_library();
  std::unique_ptr<SctpAssociation> association(new SctpAssociation());
  association->native_ = std::make_unique<Native>();
  Native& native = *association->native_;
  native.callbacks = std::make_shared<const SctpCallbacks>(std::move(callbacks));
  native.max_message_size = max_message_size;
  live().insert(&native);
  usrsctp_register_address(&native);
  native.socket = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receive, nullptr, 0, &native);
  if (native.socket == nullptr) return velmora::err(sctp_error("SCTP socket failed"));
  struct socket* s = native.socket;
  usrsctp_set_non_blocking(s, 1);
  const int on = 1;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  linger no_linger{1, 0};
  usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
  const int receive_buffer = kSctpReceiveBuffer;
  usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &receive_buffer, sizeof receive_buffer);
  sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  if (congestion_control_off) {
    sctp_assoc_value burst{SCTP_ALL_ASSOC, 0};
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_MAX_BURST, &burst, sizeof burst);
  }
  sctp_initmsg streams{};
  streams.sinit_num_ostreams = 1024;
  streams.sinit_max_instreams = 1024;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &streams, sizeof streams);
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_on = 1;
    event.se_type = type;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
  }
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(kSctpPort);
  local.sconn_addr = &native;
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return velmora::err(sctp_error("SCTP bind failed"));
  }
  return association;
}

SctpAssociation::~SctpAssociation() {
  if (!native_) return;
  std::lock_guard lock(library_lock());
  live().erase(native_.get());
  if (native_->socket != nullptr) usrsctp_close(native_->socket);
  usrsctp_deregister_address(native_.get());
}

Result<void, IoError> SctpAssociation::connect() {
  {
    std::lock_guard lock(library_lock());
    sockaddr_conn remote{};
    remote.sconn_family = AF_CONN;
    remote.sconn_port = htons(kSctpPort);
    remote.sconn_addr = native_.get();
    const int done = usrsctp_connect(native_->socket, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    if (done != 0 && errno != EINPROGRESS) return velmora::err(sctp_error("SCTP connect failed"));
    // The path MTU is fixed: the DTLS records below must fit one datagram. Heartbeats on an idle path about once
    // a second: their answers are how a quiet connection knows its peer is still there.
    sctp_paddrparams params{};
    std::memcpy(&params.spp_address, &remote, sizeof remote);
    params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
    params.spp_pathmtu = static_cast<std::uint32_t>(kSctpPacketLimit - kCommonHeader);
    params.spp_hbinterval = kHeartbeatIntervalMs;
    usrsctp_setsockopt(native_->socket, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
  }
  deliver();
  return {};
}

void SctpAssociation::receive_packet(std::span<const std::uint8_t> packet) {
  {
    std::lock_guard lock(library_lock());
    usrsctp_conninput(native_.get(), packet.data(), packet.size(), 0);
  }
  deliver();
}

Result<void, IoError> SctpAssociation::send(std::uint16_t stream, std::uint32_t ppid,
                                           std::span<const std::uint8_t> message, bool ordered) {
  if (message.size() > native_->max_message_size) {
    return velmora::err(io_error(IoErrorKind::InvalidInput, "message larger than the peer's max-message-size"));
  }
  ssize_t sent = 0;
  {
    std::lock_guard lock(library_lock());
    if (!native_->connected) return velmora::err(io_error(IoErrorKind::BrokenPipe, "SCTP association is not up"));
    sctp_sndinfo info{};
    info.snd_sid = stream;
    info.snd_ppid = htonl(ppid);
    info.snd_flags = SCTP_EOR | (ordered ? 0 : SCTP_UNORDERED);
    sent = usrsctp_sendv(native_->socket, message.data(), message.size(), nullptr, 0, &info, sizeof info,
                         SCTP_SENDV_SNDINFO, 0);
  }
  const int error = errno;
  deliver();
  if (sent < 0) {
    if (error == EWOULDBLOCK || error == EAGAIN) return velmora::err(io_error(IoErrorKind::WriteZero, "would block"));
    errno = error;
    return velmora::err(sctp_error("SCTP send failed"));
  }
  return {};
}

Result<void, IoError> SctpAssociation::reset_stream(std::uint16_t stream) {
  int done = 0;
  {
    std::lock_guard lock(library_lock());
    const std::size_t size = sizeof(sctp_reset_streams) + sizeof(std::uint16_t);
    std::vector<std::uint8_t> buffer(size);
    auto* reset = reinterpret_cast<sctp_reset_streams*>(buffer.data());
    reset->srs_assoc_id = SCTP_ALL_ASSOC;
    reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    reset->srs_number_streams = 1;
    reset->srs_stream_list[0] = stream;
    done = usrsctp_setsockopt(native_->socket, IPPROTO_SCTP, SCTP_RESET_STREAMS, reset, static_cast<socklen_t>(size));
  }
  deliver();
  if (done != 0) return velmora::err(sctp_error("SCTP stream reset failed"));
  return {};
}

bool SctpAssociation::connected() const {
  std::lock_guard lock(library_lock());
  return native_->connected;
}

std::size_t SctpAssociation::buffered() const {
  std::lock_guard lock(library_lock());
  sctp_status status{};
  socklen_t length = sizeof status;
  if (usrsctp_getsockopt(native_->socket, IPPROTO_SCTP, SCTP_STATUS, &status, &length) != 0) return 0;
  return static_cast<std::size_t>(status.sstat_unackdata);
}

namespace {

// Hands out what usrsctp queued for one association, with the library unlocked; stops if it goes meanwhile.
// While another thread is at it, that thread hands out these events too (it stops only once it found the queue
// empty under the lock, after which new events find no drainer and this call takes them).
void drain(SctpAssociation::Native* native) {
  using Native = SctpAssociation::Native;
  {
    std::lock_guard lock(library_lock());
    if (!live().contains(native) || native->draining) return;
    native->draining = true;
  }
  for (;;) {
    Native::Event event;
    std::shared_ptr<const SctpCallbacks> callbacks;
    {
      std::lock_guard lock(library_lock());
      if (!live().contains(native)) return;
      if (native->events.empty()) {
        native->draining = false;
        return;
      }
      event = std::move(native->events.front());
      native->events.pop_front();
      callbacks = native->callbacks;
    }
    const SctpCallbacks& cb = *callbacks;
    if (auto* packet = std::get_if<velmora::Bytes>(&event)) {
      if (cb.send_packet) cb.send_packet(*packet);
    } else if (auto* message = std::get_if<Native::Message>(&event)) {
      if (cb.on_message) cb.on_message(message->stream, message->ppid, std::move(message->bytes));
    } else if (auto* reset = std::get_if<Native::Reset>(&event)) {
      if (cb.on_stream_reset) cb.on_stream_reset(reset->stream);
    } else if (std::holds_alternative<Native::Connected>(event)) {
      if (cb.on_connected) cb.on_connected();
    } else if (cb.on_closed) {
      cb.on_closed();
    }
  }
}

}  // namespace

void SctpAssociation::deliver() { drain(native_.get()); }

void SctpAssociation::tick(std::uint32_t elapsed_ms) {
  std::vector<Native*> pending;
  {
    std::lock_guard lock(library_lock());
    ensure_library();
    usrsctp_handle_timers(elapsed_ms);
    for (auto* native : live()) {
      if (!native->events.empty()) pending.push_back(native);
    }
  }
  for (auto* native : pending) drain(native);
}

}  // namespace service::webrtc
