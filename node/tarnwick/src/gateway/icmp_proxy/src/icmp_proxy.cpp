/*
 * Forwards peers' echo requests through a raw ICMP socket and brings each echo reply back to the
 * peer that asked. offer_from_peer() filters a packet, reassembles fragments, records the request
 * under real destination, identifier and sequence, and sends it. A reply, read right after the
 * send or by the receive task, is matched by that key, uses up the entry and leaves through the
 * reply channel. Pings to the node's own address skip both table and socket. The table is guarded
 * by mutex_, and a periodic task removes requests that got no answer. Both tasks hold weak
 * references while they wait.
 */
#include "tarnwick/gateway/icmp_proxy.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "tarnwick/gateway/cidr_set.hpp"
#include "velmora/log/log.hpp"
#include "velmora/net/socket_addr.hpp"
#include "velmora/log/throttle.hpp"

namespace tarnwick::gateway {

namespace asio = boost::asio;
using asio::ip::icmp;
using velmora::net::Ipv4Addr;

namespace {

constexpr std::string_view kTarget = "tarnwick::gateway::icmp_proxy";
constexpr std::uint8_t kDataType = 1;
// This flag and the next are bits of byte 9 of the peer header, while the data type is compared
// with the whole of byte 8.
constexpr std::uint8_t kExitNodeFlag = 4;
constexpr std::uint8_t kNoProxyFlag = 8;
// This and the next value are ICMP message types, read from the first byte of the message; the 8
// here is unrelated to the flag above.
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;
constexpr std::size_t kReceiveBuffer = 8192;
constexpr std::chrono::seconds kPeriod{1};
constexpr int kRepliesTakenAtOnce = 8;

velmora::log::LogThrottle g_send_log{std::chrono::seconds(1)};

// Built byte by byte, so it works at any alignment and on any host byte order: 01 02 00 00 gives
// 513.
std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
Ipv4Addr address_at(const std::uint8_t* p) { return Ipv4Addr{{p[0], p[1], p[2], p[3]}}; }
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The ICMP message of an IPv4 packet: from the end of its header to its total length (or its end).
std::span<const std::uint8_t> message_of(std::span<const std::uint8_t> ip) {
  // The low four bits count 4-byte words: 0x45 gives 20 bytes, 0x46 gives 24. A smaller count is
  // raised to 20, the shortest IPv4 header.
  const std::size_t header = std::max<std::size_t>(std::size_t{ip[0] & 0x0fu} * 4, 20);
  // The smaller of the two lengths drops padding behind the packet and keeps a too large total
  // length from reaching past the data. A total of 84 in a 100-byte span with a 20-byte header
  // gives a 64-byte message. At least 4 bytes must be present.
  const std::size_t total = std::min<std::size_t>((std::size_t{ip[2]} << 8) | ip[3], ip.size());
  if (total <= header) return {};
  return ip.subspan(header, total - header);
}

}  // namespace

// The reassembler reads its limits from the member config_, because the parameter has been moved
// from by then; config_ must therefore stay declared before it.
IcmpProxy::IcmpProxy(asio::any_io_executor executor, IcmpProxyConfig config, std::function<bool()> cidr_set_empty,
                     IcmpProxiedLookup contains, velmora::async::Clock& clock)
    : executor_(executor),
      clock_(clock),
      config_(std::move(config)),
      cidr_set_empty_(std::move(cidr_set_empty)),
      contains_(std::move(contains)),
      reassembler_(config_.reassembly, clock),
      reply_sender_([&] {
        // A configured queue size of 0 is raised to 1.
        auto [sender, receiver] = velmora::async::channel<IcmpReply>(std::max<std::size_t>(config_.reply_queue, 1));
        reply_receiver_.emplace(std::move(receiver));
        return std::move(sender);
      }()) {}

IcmpProxy::~IcmpProxy() {
  if (socket_) {
    boost::system::error_code ignored;
    // Closing ends the receive task's pending wait; the error goes to a variable because a
    // destructor must not throw.
    socket_->close(ignored);
  }
}

std::shared_ptr<IcmpProxy> IcmpProxy::start(asio::any_io_executor executor, IcmpProxyConfig config,
                                            std::function<bool()> cidr_set_empty, IcmpProxiedLookup contains,
                                            velmora::async::Clock& clock, bool open_socket) {
  // The constructor is private, which std::make_shared cannot reach, so the object is created with
  // new.
  std::shared_ptr<IcmpProxy> proxy(
      new IcmpProxy(executor, std::move(config), std::move(cidr_set_empty), std::move(contains), clock));
  if (open_socket) {
    icmp::socket socket(executor);
    boost::system::error_code error;
    socket.open(icmp::v4(), error);
    // Each step runs only if the one before it succeeded, so the error reported is the first one.
    // A failure is not fatal: the proxy still answers pings to its own address.
    if (!error) socket.bind(icmp::endpoint(icmp::v4(), 0), error);
    // Makes a send that would block return an error instead of stopping the executor's thread.
    if (!error) socket.non_blocking(true, error);
    if (error) {
      proxy->socket_error_ = error.message();
      VELMORA_LOG_WARN(kTarget, "create icmp socket failed: {}", error.message());
    } else {
      // Must come before the receive task is spawned, since that task ends at once when it finds
      // no socket.
      proxy->socket_.emplace(std::move(socket));
      proxy->receive_task_ = velmora::async::spawn(executor, receive_loop(proxy), "icmp proxy receive");
    }
  } else {
    proxy->socket_error_ = "not asked for";
  }
  // Needed without a socket too: requests are entered in the table before the missing socket is
  // noticed.
  proxy->cleaner_ = velmora::async::spawn(executor, cleaner(proxy), "icmp proxy cleaner");
  return proxy;
}

velmora::async::Receiver<IcmpReply> IcmpProxy::take_replies() {
  std::lock_guard lock(mutex_);
  // The receiver can be taken once. Later calls get one whose sender ends with this block, so no
  // reply arrives on it.
  if (!reply_receiver_) {
    auto [sender, receiver] = velmora::async::channel<IcmpReply>(1);
    return std::move(receiver);
  }
  auto receiver = std::move(*reply_receiver_);
  reply_receiver_.reset();
  return receiver;
}

std::size_t IcmpProxy::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// In place: a send loop waiting on this thread sends the reply by a plain call on this stack (the thread that read
// it), rather than at its own next turn.
void IcmpProxy::queue(IcmpReply reply) {
  // Replies are not waited for or retried: one that the channel does not take is dropped and
  // counted.
  if (reply_sender_.try_send_in_place(std::move(reply))) {
    counters_.replies.fetch_add(1, std::memory_order_relaxed);
  } else {
    counters_.replies_dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void IcmpProxy::answer_locally(std::span<const std::uint8_t> message, Ipv4Addr own, Ipv4Addr to,
                               std::uint32_t from_peer, std::uint32_t to_peer) {
  // The first 20 bytes are room for the IPv4 header in front of the message.
  std::vector<std::uint8_t> buffer(20 + message.size(), 0);
  std::uint8_t* reply = buffer.data() + 20;
  std::memcpy(reply, message.data(), message.size());
  reply[0] = kEchoReply;
  reply[1] = 0;
  // The checksum field has to be zero while the sum is taken. A new sum is needed because the type
  // changed from request to reply.
  reply[2] = reply[3] = 0;
  const std::uint16_t checksum = static_cast<std::uint16_t>(~ones_complement_sum({reply, message.size()}));
  reply[2] = static_cast<std::uint8_t>(checksum >> 8);
  reply[3] = static_cast<std::uint8_t>(checksum);
  // One generator per thread needs no lock. The packets of one answer share the identification, by
  // which the receiver puts fragments together.
  static thread_local std::mt19937 random{std::random_device{}()};
  const auto identification = static_cast<std::uint16_t>(random());
  compose_ipv4_packets(buffer, message.size(), config_.reply_piece, own, to, 1, identification,
                       [&](std::span<const std::uint8_t> packet) {
                         queue(IcmpReply{from_peer, to_peer, false, {packet.begin(), packet.end()}});
                       });
  // Counts pings, whereas queue() counts packets: with pieces of 1200 bytes, a 3000-byte message
  // adds 1 here and up to 3 there.
  counters_.local_replies.fetch_add(1, std::memory_order_relaxed);
}

bool IcmpProxy::offer_from_peer(std::span<const std::uint8_t, kIcmpPeerHeaderSize> header,
                                std::span<const std::uint8_t> ip) {
  // The packet's own marks first (cheaper than the node's settings, and most packets are not ICMP).
  const std::uint8_t flags = header[9];
  if (header[8] != kDataType || (flags & kNoProxyFlag) != 0) return false;
  if (!is_ipv4_of_protocol(ip, 1)) return false;
  IcmpProxySettings settings;
  if (config_.current_settings) config_.current_settings(settings);
  const bool empty = cidr_set_empty_ ? cidr_set_empty_() : true;
  // Without proxied networks, exit node role or no-device mode there is nothing to answer for. A
  // missing callback counts as an empty set.
  if (empty && !settings.enable_exit_node && !settings.no_tun) return false;
  if (!settings.virtual_ipv4) return false;
  const Ipv4Addr destination = address_at(ip.data() + 16);
  const Ipv4Addr source = address_at(ip.data() + 12);
  const auto found = contains_ ? contains_(destination) : std::nullopt;
  // The lookup may map the pinged address to another one; the request goes to the mapped address,
  // and the reply must later show the pinged one.
  const Ipv4Addr real = found ? *found : destination;
  const bool own = settings.no_tun && destination == *settings.virtual_ipv4;
  if ((flags & kExitNodeFlag) == 0 && !found && !own) return false;

  std::vector<std::uint8_t> assembled;
  std::span<const std::uint8_t> message;
  // Identifier and sequence are in the first fragment alone, so the key below can be built only
  // from the whole message.
  if (is_ipv4_fragment(ip)) {
    auto whole = reassembler_.add_fragment(source, destination, ip);
    // An echo header is 8 bytes long, and the code below reads up to its last byte.
    if (!whole || whole->size() < 8) return false;
    assembled = std::move(*whole);
    message = assembled;
  } else {
    message = message_of(ip);
    if (message.size() < 8) return false;
  }
  if (message[0] != kEchoRequest) {
    VELMORA_LOG_TRACE(kTarget, "unsupported icmp type: IcmpType({})", message[0]);
    return false;
  }
  const std::uint32_t from_peer = load_le32(header.data());
  const std::uint32_t to_peer = load_le32(header.data() + 4);
  if (own) {
    // The peer ids change places, since the answer travels from this node back to the asker.
    answer_locally(message, destination, source, to_peer, from_peer);
    return true;
  }
  const Key key{real.to_u32(), be16(message.data() + 4), be16(message.data() + 6)};
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() && entries_.size() >= config_.max_entries) {
      counters_.entries_refused.fetch_add(1, std::memory_order_relaxed);
      return true;  // taken and dropped: the ping is lost, as a full table loses it
    }
    // The later of two requests with the same key wins, and the reply goes to its peer alone.
    // Replacing adds no entry, so it is allowed in a full table.
    if (it != entries_.end()) {
      counters_.replaced.fetch_add(1, std::memory_order_relaxed);
      VELMORA_LOG_INFO(kTarget, "icmp nat table entry replaced: src_peer_id={}", it->second.src_peer_id);
    }
    // Stored before the send, because the reply can be there as soon as the send returns. The lock
    // must be released by then: answer_reply() takes the same mutex on this thread.
    entries_[key] = Entry{from_peer, to_peer, source, clock_.now(), destination};
  }
  boost::system::error_code error;
  if (!socket_) {
    error = asio::error::not_connected;
  } else {
    // The kernel writes the IPv4 header, so just the ICMP message is passed, with the peer's
    // identifier, sequence and checksum unchanged.
    socket_->send_to(asio::buffer(message.data(), message.size()),
                     icmp::endpoint(asio::ip::address_v4(real.to_u32()), 0), 0, error);
  }
  if (error) {
    // The entry stays in the table after a failed send until sweep() removes it, and the packet
    // still counts as taken.
    counters_.send_failed.fetch_add(1, std::memory_order_relaxed);
    if (auto count = velmora::log::throttle_tick(g_send_log)) {
      VELMORA_LOG_ERROR(kTarget, "send icmp packet failed: {} (x{})",
                        socket_ ? error.message() : std::string("icmp socket not created"), *count);
    }
  } else {
    counters_.forwarded.fetch_add(1, std::memory_order_relaxed);
    // A destination on a local link has usually answered by the time the send returns (the kernel delivers
    // it within the send): taken here, the answer skips a turn of the receive task.
    take_waiting_replies(key);
  }
  return true;
}

void IcmpProxy::take_waiting_replies(const Key& awaited) {
  if (!socket_) return;
  thread_local std::vector<std::uint8_t> buffer(kReceiveBuffer);
  // A few at most, and none after the awaited one (whatever came behind it is the receive task's): the receive
  // task takes a flood, a turn at a time.
  for (int taken = 0; taken < kRepliesTakenAtOnce; ++taken) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(socket_->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0 && errno == EINTR) {
      // An interrupted call read nothing, so it does not use up one of the tries.
      --taken;
      continue;
    }
    if (n < 0) return;  // nothing waiting (or an error, which the receive task meets and logs)
    const auto sender = velmora::net::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&from), from_length);
    if (!sender || !sender->is_v4()) continue;
    // A message that answered no request gives an empty result, which equals no key, so the loop
    // goes on to the next one.
    if (answer_reply(buffer, static_cast<std::size_t>(n), sender->ip.v4()) == awaited) return;
  }
}

// An echo reply received from `sender`: to the peer whose request it answers (the first reply only). The key of
// the request it answered, if any.
std::optional<IcmpProxy::Key> IcmpProxy::answer_reply(std::vector<std::uint8_t>& buffer, std::size_t n,
                                                      Ipv4Addr sender) {
  // A raw IPv4 socket delivers the IP header with the message, so anything shorter than that
  // header is ignored.
  if (n < 20) return std::nullopt;
  const std::span<const std::uint8_t> ip(buffer.data(), n);
  const std::size_t header = std::max<std::size_t>(std::size_t{ip[0] & 0x0fu} * 4, 20);
  if (n <= header) return std::nullopt;
  const auto message = message_of(ip);
  if (message.size() < 8 || message[0] != kEchoReply) return std::nullopt;
  const Key key{sender.to_u32(), be16(message.data() + 4), be16(message.data() + 6)};
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    // The socket also sees replies to pings that other programs on this host sent; they have no
    // entry and are left alone.
    if (it == entries_.end()) return std::nullopt;
    // Copied out so that the lock is free before queue(), which may run a send loop on this stack.
    // Erasing the entry makes a second reply find nothing.
    entry = it->second;
    entries_.erase(it);
  }
  // Read now, because the packets are composed in the receive buffer, over the header that holds
  // it.
  const std::uint16_t identification = be16(ip.data() + 4);
  const std::size_t message_at = static_cast<std::size_t>(message.data() - buffer.data());
  // Starts 20 bytes before the message. As the header counts as at least 20 bytes, this stays
  // inside the buffer: with a 24-byte header it starts at byte 4.
  compose_ipv4_packets(std::span<std::uint8_t>(buffer.data() + message_at - 20, 20 + message.size()),
                       message.size(), config_.reply_piece, entry->mapped_dst, entry->src_ip, 1, identification,
                       [&](std::span<const std::uint8_t> packet) {
                         queue(IcmpReply{entry->my_peer_id, entry->src_peer_id, true, {packet.begin(), packet.end()}});
                       });
  return key;
}

// Echo replies arriving on the raw socket go to the peer whose request they answer (the first reply only).
asio::awaitable<void> IcmpProxy::receive_loop(std::weak_ptr<IcmpProxy> weak) {
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  for (;;) {
    auto self = weak.lock();
    if (!self || !self->socket_) co_return;
    icmp::socket& socket = *self->socket_;
    self.reset();  // the wait keeps no proxy alive; its end closes the socket and ends the wait
    icmp::endpoint from;
    boost::system::error_code error;
    auto receiving = socket.async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, error));
    const std::size_t n = co_await std::move(receiving);
    // These two errors mean that the socket was closed, so the task ends; other errors are logged
    // and the loop goes on.
    if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) co_return;
    // The proxy may have been destroyed during the wait, so it is locked again before use.
    self = weak.lock();
    if (!self) co_return;
    if (error) {
      VELMORA_LOG_ERROR(kTarget, "recv icmp packet failed: {}", error.message());
      continue;
    }
    if (!from.address().is_v4()) continue;
    (void)self->answer_reply(buffer, n, Ipv4Addr::from_u32(from.address().to_v4().to_uint()));
  }
}

std::size_t IcmpProxy::sweep() {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  std::size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry exactly entry_life old is removed. One with a start time after now is kept, because
    // subtracting would give a negative age.
    if (now >= it->second.start_time && now - it->second.start_time >= config_.entry_life) {
      it = entries_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

asio::awaitable<void> IcmpProxy::cleaner(std::weak_ptr<IcmpProxy> weak) {
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    // The clock outlives the proxy, so the sleep below can use it after the proxy is released.
    velmora::async::Clock& clock = self->clock_;
    (void)self->sweep();
    (void)self->reassembler_.remove_expired();
    // Without this release the sleeping task would keep the proxy alive, and its destructor would
    // not run.
    self.reset();
    co_await clock.sleep_for(kPeriod);
  }
}

}  // namespace tarnwick::gateway
