#include "tarnwick/gateway/udp_proxy.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <string>

#include "tarnwick/gateway/cidr_set.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"
#include "velmora/log/throttle.hpp"

namespace tarnwick::gateway {

namespace asio = boost::asio;
using asio::ip::udp;
using velmora::net::Ipv4Addr;

namespace {

constexpr std::string_view kTarget = "tarnwick::gateway::udp_proxy";
constexpr std::uint8_t kDataType = 1;
constexpr std::uint8_t kExitNodeFlag = 4;
constexpr std::uint8_t kNoProxyFlag = 8;
constexpr std::size_t kHeadRoom = 28;  // IPv4 and UDP headers in front of a received payload
constexpr std::size_t kReceiveBuffer = 65'536 + kHeadRoom;
constexpr std::chrono::seconds kExpiryPeriod{1};

velmora::log::LogThrottle g_refusal_log{std::chrono::seconds(1)};

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
Ipv4Addr address_at(const std::uint8_t* p) { return Ipv4Addr{{p[0], p[1], p[2], p[3]}}; }
std::string text(const UdpEndpoint& e) { return velmora::net::to_string(e.addr) + ":" + std::to_string(e.port); }

}  // namespace

struct UdpProxy::Entry {
  std::uint32_t src_peer_id = 0;
  std::uint32_t my_peer_id = 0;
  UdpEndpoint src;
  std::optional<udp::socket> socket;  // none when denied
  bool denied = false;
  bool forwarding = false;
  std::atomic<bool> stopped{false};
  std::atomic<velmora::async::MonoTime::rep> last_active{0};
  velmora::async::TaskCanceller forward_task;
  // The last refusal answer (destination address << 16 | port, bit 48 the answer; set when the entry is made),
  // and when.
  std::atomic<std::uint64_t> refusal{0};
  std::atomic<velmora::async::MonoTime::rep> refusal_at{0};
  // Cleared once the kernel refused to cut one send into this flow's datagrams.
  std::atomic<bool> segmenting{true};

  void touch(velmora::async::MonoTime now) { last_active.store(now.time_since_epoch().count()); }
};

namespace {

constexpr std::uint64_t kRefused = std::uint64_t{1} << 48;

std::uint64_t refusal_key(const UdpEndpoint& e) { return (std::uint64_t{e.addr.to_u32()} << 16) | e.port; }

// One datagram held for the end of its receive burst. The buffers stay for the next bursts of this thread.
struct HeldDatagram {
  std::shared_ptr<UdpProxy> proxy;
  std::shared_ptr<UdpProxy::Entry> entry;
  sockaddr_in to{};
  std::vector<std::uint8_t> payload;
};
struct HeldDatagrams {
  std::vector<HeldDatagram> items;
  std::size_t count = 0;
};
thread_local HeldDatagrams t_held;

constexpr std::size_t kSendBatch = 64;
constexpr std::size_t kYieldAfter = 8;  // datagrams of a burst that let a waiting receiver run before the next

}  // namespace

std::uint16_t udp_checksum(Ipv4Addr source, Ipv4Addr destination, std::span<const std::uint8_t> datagram) {
  std::uint8_t pseudo[12];
  std::memcpy(pseudo, source.octets.data(), 4);
  std::memcpy(pseudo + 4, destination.octets.data(), 4);
  pseudo[8] = 0;
  pseudo[9] = 17;
  pseudo[10] = static_cast<std::uint8_t>(datagram.size() >> 8);
  pseudo[11] = static_cast<std::uint8_t>(datagram.size());
  const std::uint16_t partial = ones_complement_sum(pseudo);
  const std::uint16_t sum = static_cast<std::uint16_t>(~ones_complement_sum(datagram, partial));
  return sum == 0 ? 0xffff : sum;
}

UdpProxy::UdpProxy(asio::any_io_executor executor, UdpProxyConfig config, std::function<bool()> cidr_set_empty,
                   UdpProxiedLookup contains, velmora::async::Clock& clock)
    : executor_(executor),
      clock_(clock),
      config_(std::move(config)),
      cidr_set_empty_(std::move(cidr_set_empty)),
      contains_(std::move(contains)),
      reassembler_(config_.reassembly, clock),
      reply_sender_([&] {
        auto [sender, receiver] = velmora::async::channel<UdpReply>(std::max<std::size_t>(config_.reply_queue, 1));
        reply_receiver_.emplace(std::move(receiver));
        return std::move(sender);
      }()),
      flows_(executor) {}

UdpProxy::~UdpProxy() = default;

std::shared_ptr<UdpProxy> UdpProxy::start(asio::any_io_executor executor, UdpProxyConfig config,
                                          std::function<bool()> cidr_set_empty, UdpProxiedLookup contains,
                                          velmora::async::Clock& clock) {
  std::shared_ptr<UdpProxy> proxy(
      new UdpProxy(executor, std::move(config), std::move(cidr_set_empty), std::move(contains), clock));
  proxy->cleaner_ = velmora::async::spawn(executor, cleaner(proxy), "udp proxy cleaner");
  return proxy;
}

velmora::async::Receiver<UdpReply> UdpProxy::take_replies() {
  std::lock_guard lock(mutex_);
  if (!reply_receiver_) {
    auto [sender, receiver] = velmora::async::channel<UdpReply>(1);
    return std::move(receiver);
  }
  auto receiver = std::move(*reply_receiver_);
  reply_receiver_.reset();
  return receiver;
}

std::size_t UdpProxy::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool UdpProxy::offer_from_peer(std::span<const std::uint8_t, kUdpPeerHeaderSize> header,
                               std::span<const std::uint8_t> ip, bool more_follows) {
  // The packet's own marks first: every other protocol's packet passes this filter, and reading the node's
  // settings costs more than looking at a byte.
  const std::uint8_t type = header[8];
  const std::uint8_t flags = header[9];
  if (type != kDataType || (flags & kNoProxyFlag) != 0) return false;
  if (!is_ipv4_of_protocol(ip, 17)) return false;
  UdpProxySettings settings;
  if (config_.current_settings) config_.current_settings(settings);
  const bool empty = cidr_set_empty_ ? cidr_set_empty_() : true;
  if (empty && !settings.enable_exit_node && !settings.no_tun) return false;
  if (!settings.virtual_ipv4) return false;
  const Ipv4Addr destination = address_at(ip.data() + 16);
  const Ipv4Addr source = address_at(ip.data() + 12);
  Ipv4Addr real = destination;
  const auto found = contains_ ? contains_(destination) : std::nullopt;
  if (found) real = *found;
  const bool own = settings.no_tun && destination == *settings.virtual_ipv4;
  if ((flags & kExitNodeFlag) == 0 && !found && !own) return false;

  std::vector<std::uint8_t> assembled;
  std::span<const std::uint8_t> datagram;
  if (is_ipv4_fragment(ip)) {
    auto whole = reassembler_.add_fragment(source, destination, ip);
    if (!whole || whole->size() < 8) return false;
    assembled = std::move(*whole);
    datagram = assembled;
  } else {
    const std::size_t header_length = std::max<std::size_t>(std::size_t{ip[0] & 0x0fu} * 4, 20);
    const std::size_t total = std::min<std::size_t>((std::size_t{ip[2]} << 8) | ip[3], ip.size());
    if (total < header_length + 8) return false;
    datagram = ip.subspan(header_length, total - header_length);
  }
  const std::uint16_t src_port = static_cast<std::uint16_t>((datagram[0] << 8) | datagram[1]);
  const std::uint16_t dst_port = static_cast<std::uint16_t>((datagram[2] << 8) | datagram[3]);
  UdpEndpoint target{real, dst_port};
  if (config_.is_local_virtual_ip && config_.is_local_virtual_ip(real)) target.addr = Ipv4Addr{{127, 0, 0, 1}};
  const std::uint32_t from_peer = load_le32(header.data());
  const std::uint32_t to_peer = load_le32(header.data() + 4);
  const UdpEndpoint key{source, src_port};
  const UdpEndpoint refusal_target{real, dst_port};
  const auto now = clock_.now();
  // Asked for a new flow, and again once the flow's answer for this destination is older than deny_recheck.
  auto ask_refusal = [&] { return config_.should_deny && config_.should_deny(refusal_target); };

  std::shared_ptr<Entry> entry;
  std::shared_ptr<Entry> evicted;
  // Stopped outside the table's lock, whichever way this returns.
  struct StopEvicted {
    std::shared_ptr<Entry>& entry;
    ~StopEvicted() {
      if (!entry) return;
      VELMORA_LOG_INFO(kTarget, "udp nat table entry removed: src={}", text(entry->src));
      entry->stopped.store(true);
      entry->forward_task.cancel();
    }
  } stop_evicted{evicted};
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      entry = it->second;
    } else {
      if (entries_.size() >= config_.max_entries && config_.max_entries > 0) evicted = take_idlest_locked();
      if (entries_.size() >= config_.max_entries) {
        counters_.entries_refused.fetch_add(1, std::memory_order_relaxed);
        if (auto count = velmora::log::throttle_tick(g_refusal_log)) {
          VELMORA_LOG_WARN(kTarget, "udp nat table full, datagram handed on: src={} (x{})", text(key), *count);
        }
        return false;
      }
      entry = std::make_shared<Entry>();
      entry->src_peer_id = from_peer;
      entry->my_peer_id = to_peer;
      entry->src = key;
      entry->denied = ask_refusal();
      entry->refusal.store(refusal_key(refusal_target) | (entry->denied ? kRefused : 0));
      entry->refusal_at.store(now.time_since_epoch().count());
      entry->touch(now);
      if (!entry->denied) {
        udp::socket socket(executor_);
        boost::system::error_code error;
        socket.open(udp::v4(), error);
        if (!error) socket.bind(udp::endpoint(udp::v4(), 0), error);
        if (!error) socket.non_blocking(true, error);
        if (error) {
          VELMORA_LOG_WARN(kTarget, "udp nat socket failed for src={}: {}", text(key), error.message());
          return false;
        }
        entry->socket.emplace(std::move(socket));
      }
      VELMORA_LOG_INFO(kTarget, "udp nat table entry created: src={} dst={} peer={}", text(key),
                       text(refusal_target), from_peer);
      entries_.emplace(key, entry);
    }
  }
  // A flow answers the peer that opened it; another peer's packet for it is not ours to send.
  if (entry->src_peer_id != from_peer) {
    counters_.other_peer.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  bool refused_now = entry->denied;
  if (!refused_now) {
    const std::uint64_t known = entry->refusal.load();
    const velmora::async::MonoTime asked_at{velmora::async::Duration(entry->refusal_at.load())};
    const bool fresh =
        (known & (kRefused - 1)) == refusal_key(refusal_target) && now - asked_at < config_.deny_recheck;
    if (fresh) {
      refused_now = (known & kRefused) != 0;
    } else {
      refused_now = ask_refusal();
      entry->refusal.store(refusal_key(refusal_target) | (refused_now ? kRefused : 0));
      entry->refusal_at.store(now.time_since_epoch().count());
    }
  }
  if (refused_now) {
    counters_.denied.fetch_add(1, std::memory_order_relaxed);
    VELMORA_LOG_DEBUG(kTarget, "dst socket is in running listeners, ignore it: dst_port={}", dst_port);
    return true;
  }
  if (!entry->forwarding) {
    entry->forwarding = true;
    entry->forward_task = flows_.spawn_cancellable(
        forward(weak_from_this(), entry, *settings.virtual_ipv4, real, destination), "udp proxy flow");
  }
  entry->touch(now);
  const std::span<const std::uint8_t> payload = datagram.subspan(8);
  if (more_follows || t_held.count > 0) {
    // Held: sent with the rest of the burst, in order (this one last when the burst ends here).
    if (t_held.count == t_held.items.size()) t_held.items.emplace_back();
    HeldDatagram& held = t_held.items[t_held.count++];
    held.proxy = shared_from_this();
    held.entry = entry;
    held.to = sockaddr_in{};
    held.to.sin_family = AF_INET;
    held.to.sin_port = htons(target.port);
    held.to.sin_addr.s_addr = htonl(target.addr.to_u32());
    held.payload.assign(payload.begin(), payload.end());
    if (!more_follows) send_held_udp_datagrams();
    return true;
  }
  boost::system::error_code error;
  entry->socket->send_to(asio::buffer(payload.data(), payload.size()),
                         udp::endpoint(asio::ip::address_v4(target.addr.to_u32()), target.port), 0, error);
  count_send(error, key);
  return true;
}

void UdpProxy::count_send(const boost::system::error_code& error, const UdpEndpoint& key) {
  if (error) {
    counters_.send_failed.fetch_add(1, std::memory_order_relaxed);
    if (auto count = velmora::log::throttle_tick(g_refusal_log)) {
      VELMORA_LOG_ERROR(kTarget, "udp nat send failed: send_err={} nat_key={} (x{})", error.message(), text(key),
                        *count);
    }
  } else {
    counters_.sent.fetch_add(1, std::memory_order_relaxed);
  }
}

namespace {

// The largest UDP payload of one IPv4 datagram, and the most segments the kernel cuts one send into.
constexpr std::size_t kLargestSegmentedSend = 65'507;
constexpr std::size_t kMostSegments = 64;

bool same_destination(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The end of the run from `at` (before `end`) that one segmented send can carry: datagrams to one destination of
// one size, the last of them maybe shorter (as the kernel cuts a send). Just past `at` when there is no such run.
std::size_t segmented_run_end(const HeldDatagrams& held, std::size_t at, std::size_t end) {
  const HeldDatagram& first = held.items[at];
  const std::size_t size = first.payload.size();
  if (size == 0 || !first.entry->segmenting.load(std::memory_order_relaxed)) return at + 1;
  std::size_t total = size;
  std::size_t next = at + 1;
  while (next < end && next - at < kMostSegments) {
    const HeldDatagram& item = held.items[next];
    const std::size_t length = item.payload.size();
    if (length == 0 || length > size || !same_destination(item.to, first.to) || total + length > kLargestSegmentedSend) {
      break;
    }
    total += length;
    ++next;
    if (length < size) break;  // a shorter one ends the run
  }
  return next;
}

// Datagrams [at, end) of one flow's socket to one destination, one size, as one send the kernel cuts into them
// (one pass through the stack for the run instead of one a datagram). False when nothing was sent: the buffer
// was full, or the kernel refuses segmented sends for this flow (then the flow stops asking).
bool send_segmented(int fd, HeldDatagrams& held, std::size_t at, std::size_t end) {
  std::array<iovec, kMostSegments> pieces{};
  for (std::size_t i = at; i < end; ++i) pieces[i - at] = iovec{held.items[i].payload.data(), held.items[i].payload.size()};
  HeldDatagram& first = held.items[at];
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr message{};
  message.msg_name = &first.to;
  message.msg_namelen = sizeof first.to;
  message.msg_iov = pieces.data();
  message.msg_iovlen = end - at;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* option = CMSG_FIRSTHDR(&message);
  option->cmsg_level = SOL_UDP;
  option->cmsg_type = UDP_SEGMENT;
  option->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto segment = static_cast<std::uint16_t>(first.payload.size());
  std::memcpy(CMSG_DATA(option), &segment, sizeof segment);
  ssize_t sent = -1;
  do {
    sent = ::sendmsg(fd, &message, MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return true;
  // A full buffer is handled datagram by datagram below; any other refusal (a path whose MTU is below the size, a
  // kernel or route without segmentation) is the flow's for good.
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) first.entry->segmenting.store(false, std::memory_order_relaxed);
  return false;
}

}  // namespace

// Datagrams [at, end) of the socket `fd`, each its own message (one system call for up to a batch); a full send
// buffer is waited out for the datagram that met it, as a lone datagram's send does.
void UdpProxy::send_held_one_by_one(int fd, std::size_t at, std::size_t end) {
  HeldDatagrams& held = t_held;
  std::array<mmsghdr, kSendBatch> messages{};
  std::array<iovec, kSendBatch> pieces{};
  while (at < end) {
    const std::size_t count = std::min(end - at, kSendBatch);
    for (std::size_t i = 0; i < count; ++i) {
      HeldDatagram& item = held.items[at + i];
      pieces[i] = iovec{item.payload.data(), item.payload.size()};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &item.to;
      messages[i].msg_hdr.msg_namelen = sizeof item.to;
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = -1;
    do {
      sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // A failure is the first unsent datagram's; the ones after it get their own try, as one send each would.
    const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    for (std::size_t i = at; i < at + done; ++i) held.items[i].proxy->count_send({}, held.items[i].entry->src);
    at += done;
    if (sent < 0) {
      HeldDatagram& failed = held.items[at];
      boost::system::error_code error(errno, boost::system::system_category());
      if (error == asio::error::would_block || error == asio::error::try_again) {
        error.clear();
        failed.entry->socket->send_to(
            asio::buffer(failed.payload.data(), failed.payload.size()),
            udp::endpoint(asio::ip::address_v4(ntohl(failed.to.sin_addr.s_addr)), ntohs(failed.to.sin_port)), 0,
            error);
      }
      failed.proxy->count_send(error, failed.entry->src);
      ++at;
    }
  }
}

void send_held_udp_datagrams() {
  HeldDatagrams& held = t_held;
  std::size_t at = 0;
  while (at < held.count) {
    // A run of datagrams from one socket, up to a batch.
    const int fd = held.items[at].entry->socket->native_handle();
    std::size_t end = at;
    while (end < held.count && end - at < kSendBatch && held.items[end].entry->socket->native_handle() == fd) ++end;
    // Within it, what one segmented send carries goes as one; the rest (and a refused run) one by one.
    std::size_t plain_from = at;
    while (at < end) {
      const std::size_t run_end = segmented_run_end(held, at, end);
      if (run_end - at >= 2) {
        if (plain_from < at) UdpProxy::send_held_one_by_one(fd, plain_from, at);
        if (!send_segmented(fd, held, at, run_end)) {
          UdpProxy::send_held_one_by_one(fd, at, run_end);
        } else {
          for (std::size_t i = at; i < run_end; ++i) held.items[i].proxy->count_send({}, held.items[i].entry->src);
        }
        plain_from = run_end;
      }
      at = run_end;
    }
    if (plain_from < end) UdpProxy::send_held_one_by_one(fd, plain_from, end);
  }
  const std::size_t sent = held.count;
  for (std::size_t i = 0; i < held.count; ++i) {
    held.items[i].proxy.reset();
    held.items[i].entry.reset();
  }
  held.count = 0;
  // A local receiver (a program on this host behind the proxied network) is woken by these sends and often waits
  // for this very CPU; while the tunnel holds a backlog, the next bursts would follow at once and overflow its
  // socket before it ran. Letting it drain first keeps the backlog in the tunnel, which loses nothing (returns at
  // once when nothing else waits here).
  if (sent >= kYieldAfter) sched_yield();
}

// Receives on the flow's socket and turns each datagram into answer packets; ends after the receive limit
// without a datagram, on a receive error or when the flow is stopped, and then the flow leaves the table (a flow
// left in it without its task would never be answered again).
asio::awaitable<void> UdpProxy::forward(std::weak_ptr<UdpProxy> weak, std::shared_ptr<Entry> entry,
                                        Ipv4Addr virtual_ipv4, Ipv4Addr real_dst, Ipv4Addr mapped_dst) {
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  std::uint16_t identification = 1;
  for (;;) {
    if (entry->stopped.load()) break;
    auto self = weak.lock();
    if (!self) co_return;
    velmora::async::Clock& clock = self->clock_;
    const auto limit = self->config_.receive_limit;
    self.reset();
    udp::endpoint from;
    boost::system::error_code error;
    auto receiving = entry->socket->async_receive_from(
        asio::buffer(buffer.data() + kHeadRoom, buffer.size() - kHeadRoom), from,
        asio::redirect_error(asio::use_awaitable, error));
    auto received = co_await velmora::async::timeout(clock, limit, std::move(receiving));
    if (!received) {
      VELMORA_LOG_ERROR(kTarget, "udp nat recv timeout: src={}", text(entry->src));
      break;
    }
    if (error) {
      // A flow stopped by the sweep or the proxy's end is cancelled here; that is no failure.
      if (error != asio::error::operation_aborted) VELMORA_LOG_ERROR(kTarget, "udp nat recv failed: {}", error.message());
      break;
    }
    const std::size_t n = received.value();
    self = weak.lock();
    if (!self) co_return;
    if (!from.address().is_v4()) continue;
    entry->touch(self->clock_.now());
    Ipv4Addr reply_source = Ipv4Addr::from_u32(from.address().to_v4().to_uint());
    if (reply_source.octets[0] == 127) reply_source = virtual_ipv4;
    if (reply_source == real_dst) reply_source = mapped_dst;
    std::uint8_t* udp_header = buffer.data() + 20;
    const std::size_t udp_length = 8 + n;
    const std::uint16_t sport = from.port();
    udp_header[0] = static_cast<std::uint8_t>(sport >> 8);
    udp_header[1] = static_cast<std::uint8_t>(sport);
    udp_header[2] = static_cast<std::uint8_t>(entry->src.port >> 8);
    udp_header[3] = static_cast<std::uint8_t>(entry->src.port);
    udp_header[4] = static_cast<std::uint8_t>(udp_length >> 8);
    udp_header[5] = static_cast<std::uint8_t>(udp_length);
    udp_header[6] = udp_header[7] = 0;
    const std::uint16_t checksum =
        udp_checksum(reply_source, entry->src.addr, std::span<const std::uint8_t>(udp_header, udp_length));
    udp_header[6] = static_cast<std::uint8_t>(checksum >> 8);
    udp_header[7] = static_cast<std::uint8_t>(checksum);
    UdpProxy& proxy = *self;
    compose_ipv4_packets(std::span<std::uint8_t>(buffer.data(), 20 + udp_length), udp_length,
                         proxy.config_.reply_piece, reply_source, entry->src.addr, 17, identification,
                         [&](std::span<const std::uint8_t> packet) {
                           UdpReply reply{entry->my_peer_id, entry->src_peer_id,
                                          std::vector<std::uint8_t>(packet.begin(), packet.end())};
                           if (proxy.reply_sender_.try_send(std::move(reply))) {
                             proxy.counters_.replies.fetch_add(1, std::memory_order_relaxed);
                           } else {
                             proxy.counters_.replies_dropped.fetch_add(1, std::memory_order_relaxed);
                           }
                         });
    ++identification;
  }
  entry->stopped.store(true);
  if (auto self = weak.lock()) self->remove(entry);
}

std::shared_ptr<UdpProxy::Entry> UdpProxy::take_idlest_locked() {
  auto idlest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (idlest == entries_.end() || it->second->last_active.load() < idlest->second->last_active.load()) idlest = it;
  }
  if (idlest == entries_.end()) return nullptr;
  const velmora::async::MonoTime last{velmora::async::Duration(idlest->second->last_active.load())};
  const auto now = clock_.now();
  if (now < last || now - last < config_.evictable_after) return nullptr;
  auto entry = std::move(idlest->second);
  entries_.erase(idlest);
  counters_.entries_evicted.fetch_add(1, std::memory_order_relaxed);
  return entry;
}

void UdpProxy::remove(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(entry->src);
  if (it != entries_.end() && it->second == entry) entries_.erase(it);
}

std::size_t UdpProxy::sweep() {
  const auto now = clock_.now();
  std::vector<std::shared_ptr<Entry>> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const velmora::async::MonoTime last{velmora::async::Duration(it->second->last_active.load())};
      if (now >= last && now - last >= config_.idle_limit) {
        gone.push_back(it->second);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& entry : gone) {
    VELMORA_LOG_INFO(kTarget, "udp nat table entry removed: src={}", text(entry->src));
    entry->stopped.store(true);
    entry->forward_task.cancel();
  }
  return gone.size();
}

asio::awaitable<void> UdpProxy::cleaner(std::weak_ptr<UdpProxy> weak) {
  velmora::async::Duration since_sweep{};
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    velmora::async::Clock& clock = self->clock_;
    (void)self->reassembler_.remove_expired();
    since_sweep += kExpiryPeriod;
    if (since_sweep >= self->config_.cleaner_period) {
      since_sweep = {};
      (void)self->sweep();
    }
    self.reset();
    co_await clock.sleep_for(kExpiryPeriod);
  }
}

}  // namespace tarnwick::gateway
