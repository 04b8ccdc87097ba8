#include "tarnwick/tunnel/udp_listener.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tarnwick/tunnel/resolve.hpp"
#include "tarnwick/tunnel/socket_setup.hpp"
#include "tarnwick/tunnel/udp_header.hpp"
#include "tarnwick/tunnel/udp_receive_loop.hpp"
#include "velmora/async/select.hpp"
#include "velmora/base/byte_order.hpp"
#include "velmora/base/percent_encoding.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::tunnel {

using velmora::log::Field;
using velmora::log::Level;
using Fields = std::vector<Field>;

namespace {

constexpr std::string_view kTarget = "tarnwick::tunnel::udp";
// The map is shrunk when it holds room for more than 16 entries beyond its own (room: half its slots, the table's
// most) and could be halved; a table just shrunk never meets that again, so a close event does not rebuild the
// map every time.
constexpr std::size_t kSpareRoomBeforeShrink = 16;

std::string endpoint_text(const UdpEndpoint& ep) {
  std::ostringstream s;
  s << ep;
  return s.str();
}

// At most `rate` requests per second, with a burst of as many.
class TokenBucket {
 public:
  TokenBucket(velmora::async::Clock& clock, double rate) : clock_(clock), rate_(rate), tokens_(rate) {}
  bool take() {
    std::lock_guard lock(mutex_);
    auto now = clock_.now();
    if (last_) {
      double elapsed = std::chrono::duration<double>(now - *last_).count();
      if (elapsed > 0) tokens_ = std::min(rate_, tokens_ + elapsed * rate_);
    }
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  velmora::async::Clock& clock_;
  const double rate_;
  std::mutex mutex_;  // guards tokens_ and last_
  double tokens_;
  std::optional<velmora::async::MonoTime> last_;
};

}  // namespace

// What the listener's tasks share; one object, held by the tasks and the listener.
struct UdpListenerState : std::enable_shared_from_this<UdpListenerState> {
  UdpListenerState(Url u, velmora::async::Clock& c, velmora::async::Sender<TunnelPtr> accept, UdpCloseSender close)
      : url(std::move(u)), clock(c), accept_sender(std::move(accept)), close_sender(std::move(close)),
        drop_log(std::make_shared<UdpDropLog>(c)), hole_punch_bucket(c, kUdpHolePunchRequestsPerSecond) {}

  const Url url;  // as created: the accepted tunnels' local_addr
  velmora::async::Clock& clock;
  std::shared_ptr<UdpConnMap> sock_map = std::make_shared<UdpConnMap>(16);
  velmora::async::Sender<TunnelPtr> accept_sender;
  UdpCloseSender close_sender;
  UdpSocketPtr socket;  // set by listen before the tasks start
  boost::asio::any_io_executor executor;

  std::shared_ptr<UdpDropLog> drop_log;
  // Tunnels admitted by a SYN and not yet taken by accept (the queue's room is checked before the SACK).
  std::atomic<std::size_t> waiting_accept{0};
  // SACKs waiting for room in the socket's send buffer, each in a task of its own.
  std::atomic<std::size_t> sacks_waiting{0};
  std::shared_ptr<std::atomic<std::size_t>> stun_in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  TokenBucket hole_punch_bucket;

  // Set once when the receive loop ends on a broken socket; `accept` then fails with the error.
  std::atomic<bool> broken{false};
  boost::system::error_code broken_error;  // written before `broken` is set
  velmora::async::Notifier broken_notifier;

  template <class MakeFields>
  void drop(UdpDropReason reason, Level level, std::string_view message, MakeFields&& fields) {
    drop_log->drop(reason, level, kTarget, message, std::forward<MakeFields>(fields));
  }
};

[[gnu::hot]] std::size_t UdpEndpointHash::operator()(const UdpEndpoint& ep) const {
  std::size_t h = ep.port();
  const auto& ip = ep.address();
  if (ip.is_v4()) {
    h = h * 0x9E3779B97F4A7C15ULL ^ ip.to_v4().to_uint();
  } else {
    auto bytes = ip.to_v6().to_bytes();
    std::uint64_t a, b;
    std::memcpy(&a, bytes.data(), 8);
    std::memcpy(&b, bytes.data() + 8, 8);
    h = ((h * 0x9E3779B97F4A7C15ULL ^ a) * 0x9E3779B97F4A7C15ULL ^ b) + ip.to_v6().scope_id();
  }
  return h;
}

[[gnu::hot]] bool UdpEndpointEq::operator()(const UdpEndpoint& a, const UdpEndpoint& b) const {
  if (a.port() != b.port() || a.address() != b.address()) return false;  // address_v6 == compares the scope id
  if (!a.address().is_v6()) return true;
  return reinterpret_cast<const sockaddr_in6*>(a.data())->sin6_flowinfo ==
         reinterpret_cast<const sockaddr_in6*>(b.data())->sin6_flowinfo;
}

std::string UdpTunnelConnCounter::debug_string() const {
  auto n = get();
  return "UdpTunnelConnCounter { sock_map_len: " + (n ? "Some(" + std::to_string(*n) + ")" : std::string("None")) +
         " }";
}

std::optional<std::uint32_t> UdpTunnelConnCounter::get() const {
  auto map = map_.lock();
  if (!map) return std::nullopt;
  return static_cast<std::uint32_t>(map->len());
}

namespace {

// ---- SYN ------------------------------------------------------------------------------------------------------

// After the SACK went out: the connection, its map entry (a new SYN from the address wins) and its tunnel in the
// accept queue, whose place was taken before the SACK.
void make_connection(UdpListenerState& s, std::uint32_t conn_id, std::uint64_t nonce, const UdpEndpoint& from) {
  auto ring_for_send_udp = RingTunnel::create();
  auto ring_for_recv_udp = RingTunnel::create();
  velmora::log::event(Level::Debug, kTarget, "udp build tunnel for listener",
                      {{"ring_for_send_udp", ring_for_send_udp->debug_string()},
                       {"ring_for_recv_udp", ring_for_recv_udp->debug_string()}});
  UdpConnection conn(s.executor, s.socket, conn_id, nonce, from, RingSink(ring_for_recv_udp),
                     std::make_unique<RingStream>(ring_for_send_udp), s.close_sender, s.drop_log);
  auto writer = conn.make_writer(RingSink(ring_for_send_udp));
  // The replaced connection is destroyed here, outside the shard's lock.
  s.sock_map->insert(from, std::move(conn));

  const std::string peer = build_url_from_endpoint(asio::ip::tcp::endpoint(from.address(), from.port()), "udp")
                               .to_string();
  TunnelInfo info = make_tunnel_info("udp", s.url.to_string(), peer, peer);
  velmora::log::event(Level::Info, kTarget, "udp connection accept done", {{"info", debug_string(info)}});
  auto tunnel = std::make_unique<TunnelWrapper>(std::make_unique<RingStream>(ring_for_recv_udp),
                                                std::move(writer), std::move(info));
  if (auto sent = s.accept_sender.try_send(std::move(tunnel)); !sent) {
    // Only when accept's end is gone (the listener is being destroyed): the tunnel's writer closes with it, and
    // the forward task's close event removes the entry.
    s.waiting_accept.fetch_sub(1);
    velmora::log::event(Level::Warn, kTarget, "udp send conn to accept channel error", {{"e", "SendError { .. }"}});
  }
}

void sack_failed(UdpListenerState& s, const boost::system::error_code& ec) {
  s.drop(UdpDropReason::SackSendFailed, Level::Error, "udp send sack packet error",
         [&] { return Fields{{"e", io_debug(ec)}}; });
}

// A SACK that found the socket's send buffer full waits for room in a task of its own (the receive loop never
// waits), then the connection is made unless `replay`. At most kUdpAcceptQueue of them wait at once.
asio::awaitable<void> send_sack_when_room(std::shared_ptr<UdpListenerState> state, std::uint32_t conn_id,
                                          std::uint64_t nonce, UdpEndpoint from, bool replay) {
  const auto sack = make_sack(conn_id, nonce);
  const auto ec = co_await send_to(*state->socket, sack, from);
  state->sacks_waiting.fetch_sub(1);
  if (ec) {
    sack_failed(*state, ec);
    if (!replay) state->waiting_accept.fetch_sub(1);
    co_return;
  }
  if (!replay) make_connection(*state, conn_id, nonce, from);
}

// Sends the SACK of (conn_id, nonce) to `from` and then makes the connection unless `replay`. Gives false when the
// SACK could not be sent (counted and logged); a SACK that has to wait for room is sent by a task of its own.
bool answer_syn(UdpListenerState& s, std::uint32_t conn_id, std::uint64_t nonce, const UdpEndpoint& from,
                bool replay) {
  const auto ec = try_send_to(*s.socket, make_sack(conn_id, nonce), from);
  if (!ec) {
    if (!replay) make_connection(s, conn_id, nonce, from);
    return true;
  }
  if (would_block(ec)) {
    if (s.sacks_waiting.fetch_add(1) < kUdpAcceptQueue) {
      velmora::async::spawn_detached(
          s.executor, send_sack_when_room(s.shared_from_this(), conn_id, nonce, from, replay), "accept_udp_syn");
      return true;
    }
    s.sacks_waiting.fetch_sub(1);
  }
  sack_failed(s, ec);
  return false;
}

void handle_syn(UdpListenerState& s, ZCPacket packet, const UdpEndpoint& from) {
  const std::size_t payload = packet.size() - kUdpHeaderSize;
  if (payload != 8) {
    s.drop(UdpDropReason::BadSyn, Level::Warn,
           "udp syn packet payload len not match: " + std::to_string(payload) + ", packet: " + debug_string(packet),
           [] { return Fields{}; });
    return;
  }
  const std::uint32_t conn_id = udp_header_of(packet).conn_id;
  const std::uint64_t nonce = read_nonce(std::span<const std::uint8_t, kUdpSynSize>(packet.bytes().data(), kUdpSynSize));
  velmora::log::event(Level::Info, kTarget, "udp connection accept handling",
                      {{"conn_id", std::to_string(conn_id)}, {"remote_addr", endpoint_text(from)}});

  // A repeat of the live connection's SYN (its SACK was lost): the same SACK again, nothing else changes.
  bool replay = false;
  s.sock_map->update(from, [&](UdpConnection& conn) {
    replay = conn.conn_id() == conn_id && conn.nonce() == nonce;
  });
  if (replay) {
    velmora::log::event(Level::Debug, kTarget, "udp syn repeated, sack sent again",
                        {{"conn_id", std::to_string(conn_id)}, {"remote_addr", endpoint_text(from)}});
    answer_syn(s, conn_id, nonce, from, true);
    return;
  }

  // Room in the accept queue is taken before the SACK, so a SYN flood cannot pile up connections nobody accepts.
  if (s.waiting_accept.fetch_add(1) >= kUdpAcceptQueue) {
    s.waiting_accept.fetch_sub(1);
    s.drop(UdpDropReason::AcceptQueueFull, Level::Warn, "udp syn dropped, accept queue full",
           [&] { return Fields{{"remote_addr", endpoint_text(from)}}; });
    return;
  }
  if (!answer_syn(s, conn_id, nonce, from, false)) s.waiting_accept.fetch_sub(1);
}

// ---- local hole-punch requests -----------------------------------------------------------------------------------

bool is_v4_loopback(const boost::asio::ip::address& ip) { return ip.is_v4() && ip.to_v4().is_loopback(); }
bool is_v6_loopback(const boost::asio::ip::address& ip) { return ip.is_v6() && ip.to_v6().is_loopback(); }

void send_hole_punch(UdpListenerState& s, const UdpEndpoint& target) {
  if (!s.hole_punch_bucket.take()) {
    s.drop(UdpDropReason::HolePunchRate, Level::Warn, "udp hole punch request over rate bound",
           [&] { return Fields{{"dst_addr", endpoint_text(target)}}; });
    return;
  }
  ZCPacket punch = new_hole_punch_packet(1, 32);
  auto ec = try_send_to(*s.socket, punch.bytes(), target);
  if (ec) {
    s.drop(UdpDropReason::HolePunchSendFailed, Level::Error, "udp send hole punch packet error",
           [&] { return Fields{{"e", io_debug(ec)}}; });
  }
  velmora::log::event(Level::Debug, kTarget, "udp forward packet send hole punch packet",
                      {{"dst_addr", endpoint_text(target)}});
}

void handle_v4_hole_punch(UdpListenerState& s, const ZCPacket& packet, const UdpEndpoint& from) {
  const auto& ip = from.address();
  if (is_v4_loopback(ip)) {
    if (packet.size() - kUdpHeaderSize < kV4HolePunchPayload) {
      s.drop(UdpDropReason::HolePunchShort, Level::Warn, "invalid v4 hole punch packet", [] { return Fields{}; });
      return;
    }
    const std::uint8_t* p = packet.bytes().data() + kUdpHeaderSize;
    boost::asio::ip::address_v4::bytes_type addr;
    std::memcpy(addr.data(), p, 4);
    send_hole_punch(s, UdpEndpoint(boost::asio::ip::address_v4(addr), velmora::load_le16(p + 4)));
  } else if (is_v6_loopback(ip)) {
    s.drop(UdpDropReason::HolePunchWrongFamily, Level::Warn, "v4 hole punch packet should be sent from ipv4",
           [&] { return Fields{{"addr", endpoint_text(from)}}; });
  } else {
    s.drop(UdpDropReason::HolePunchNotLoopback, Level::Warn, "v4 hole punch packet should be from loopback",
           [&] { return Fields{{"addr", endpoint_text(from)}}; });
  }
}

void handle_v6_hole_punch(UdpListenerState& s, const ZCPacket& packet, const UdpEndpoint& from) {
  const auto& ip = from.address();
  if (is_v6_loopback(ip)) {
    if (packet.size() - kUdpHeaderSize < kV6HolePunchPayload) {
      s.drop(UdpDropReason::HolePunchShort, Level::Warn, "invalid v6 hole punch packet", [] { return Fields{}; });
      return;
    }
    const std::uint8_t* p = packet.bytes().data() + kUdpHeaderSize;
    boost::asio::ip::address_v6::bytes_type addr;
    std::memcpy(addr.data(), p, 16);
    send_hole_punch(s, UdpEndpoint(boost::asio::ip::address_v6(addr), velmora::load_le16(p + 16)));
  } else if (is_v4_loopback(ip)) {
    s.drop(UdpDropReason::HolePunchWrongFamily, Level::Warn, "v6 hole punch packet should be sent from ipv6",
           [&] { return Fields{{"addr", endpoint_text(from)}}; });
  } else {
    s.drop(UdpDropReason::HolePunchNotLoopback, Level::Warn, "v6 hole punch packet should be from loopback",
           [&] { return Fields{{"addr", endpoint_text(from)}}; });
  }
}

// ---- STUN ---------------------------------------------------------------------------------------------------------

void start_stun_responder(UdpListenerState& s, ZCPacket packet, const UdpEndpoint& from) {
  velmora::log::event(Level::Debug, kTarget, "udp forward packet ignore stun packet");
  if (s.stun_in_flight->fetch_add(1) >= kUdpStunAnswersInFlight) {
    s.stun_in_flight->fetch_sub(1);
    s.drop(UdpDropReason::StunInFlight, Level::Warn, "udp stun request dropped, too many answers in flight",
           [&] { return Fields{{"addr", endpoint_text(from)}}; });
    return;
  }
  auto task = [](UdpSocketPtr socket, ZCPacket p, UdpEndpoint source, std::shared_ptr<std::atomic<std::size_t>> in_flight,
                 std::shared_ptr<UdpDropLog> drop_log) -> asio::awaitable<void> {
    struct Release {
      std::atomic<std::size_t>& count;
      ~Release() { count.fetch_sub(1); }
    } release{*in_flight};
    auto answered = co_await respond_stun_packet(std::move(socket), std::move(p), source);
    if (answered) co_return;
    const std::string message = answered.error().message();
    UdpDropReason reason = UdpDropReason::StunAnswerFailed;
    if (message.rfind("stun decode", 0) == 0) reason = UdpDropReason::StunDecode;
    if (message == "stun req tid not from tarnwick") reason = UdpDropReason::StunNotMarked;
    if (message == "stun response not answered") reason = UdpDropReason::StunResponse;
    // With its causes: the context of a failed send does not say why it failed.
    drop_log->drop(reason, Level::Error, kTarget, "udp respond stun packet error",
                   [&] { return Fields{{"e", answered.error().debug_text()}}; });
  };
  velmora::async::spawn_detached(s.executor, task(s.socket, std::move(packet), from, s.stun_in_flight, s.drop_log),
                                 "respond_stun_packet");
}

// ---- dispatch -----------------------------------------------------------------------------------------------------

// `in_place`: a lone datagram, which goes to its connection's reader right here once the map's lock is released.
void dispatch_udp_packet(UdpListenerState& s, ZCPacket packet, const UdpEndpoint& from, bool in_place) {
  const UDPTunnelHeader header = udp_header_of(packet);
  if (header.msg_type == static_cast<std::uint8_t>(UdpPacketType::Syn)) {
    handle_syn(s, std::move(packet), from);
    return;
  }
  if (is_stun_datagram(packet.bytes())) {
    start_stun_responder(s, std::move(packet), from);
    return;
  }
  switch (static_cast<UdpPacketType>(header.msg_type)) {
    case UdpPacketType::HolePunch:
      if (velmora::log::level_enabled(Level::Trace)) {
        velmora::log::event(Level::Trace, kTarget, "udp forward packet ignore hole punch packet",
                            {{"header", debug_string(header)}});
      }
      return;
    case UdpPacketType::V6HolePunch: handle_v6_hole_punch(s, packet, from); return;
    case UdpPacketType::V4HolePunch: handle_v4_hole_punch(s, packet, from); return;
    default: break;
  }
  std::optional<VoidResult> fed;
  std::shared_ptr<UdpDropCounters> conn_drops;
  FedDatagramWake wake(in_place, packet);  // declared before the lock is taken: wakes the reader after it is released
  // The shard stays locked while the packet goes into the ring; try_feed never waits.
  s.sock_map->update(from, [&](UdpConnection& conn) {
    fed = conn.try_feed(std::move(packet), wake.wake());
    if (!*fed) conn_drops = conn.drops();
  });
  wake.resume();
  if (!fed) {
    s.drop(UdpDropReason::NoConnection, Level::Trace, "udp forward packet error, connection not found",
           [&] { return Fields{{"header", debug_string(header)}}; });
    return;
  }
  if (!*fed) {
    const TunnelError& e = fed->error();
    const UdpDropReason reason = UdpConnection::drop_reason(e);
    conn_drops->add(reason);
    s.drop(reason, Level::Trace, "udp forward packet error", [&] { return Fields{{"e", e.debug()}}; });
  }
}

// ---- tasks --------------------------------------------------------------------------------------------------------

// What the listener's receive loop does with each datagram: checked, then dispatched by its kind. Nothing here
// waits (a full ring drops the datagram instead of stalling the loop), so the loop never hands back for it.
class ListenerConsumer final : public UdpBatchConsumer {
 public:
  explicit ListenerConsumer(UdpListenerState& s) : s_(s) {}

  bool consume(std::vector<ReceivedDatagram>& batch, std::size_t& next, const UdpReceiver& receiver) override {
    const bool lone = receiver.lone_after_quiet();
    for (; next < batch.size(); ++next) {
      ReceivedDatagram& d = batch[next];
      if (velmora::log::level_enabled(Level::Trace)) {
        velmora::log::event(Level::Trace, kTarget,
                            "udp recv packet: " + endpoint_text(d.from) + ", buf: " + byte_string_literal(d.bytes.bytes()) +
                                ", size: " + std::to_string(d.real_size));
      }
      if (d.truncated()) {
        // A datagram cut by the receive room is refused like any other whose length does not match.
        s_.drop(UdpDropReason::Truncated, Level::Warn, "udp get zc packet from buf error", [&] {
          const std::string len = std::to_string(UDPTunnelHeader::read(d.bytes.data()).len);
          return Fields{{"e", invalid_packet("udp packet payload len not match: header len: " + len +
                                             ", real len: " + std::to_string(d.real_size))
                                  .debug()}};
        });
        continue;
      }
      const std::size_t size = d.bytes.size();
      auto packet = zc_packet_from_datagram(std::move(d.bytes), true);
      if (!packet) {
        s_.drop(size < kUdpHeaderSize ? UdpDropReason::TooShort : UdpDropReason::LengthMismatch, Level::Warn,
                "udp get zc packet from buf error", [&] { return Fields{{"e", packet.error().debug()}}; });
        continue;
      }
      dispatch_udp_packet(s_, std::move(packet).value(), d.from, lone);
    }
    return true;
  }

  void transient_error(const boost::system::error_code& ec) override {
    s_.drop(UdpDropReason::ReceiveTransient, Level::Warn, "udp recv from socket error",
            [&] { return Fields{{"e", io_debug(ec)}}; });
  }

 private:
  UdpListenerState& s_;
};

asio::awaitable<void> udp_listener_recv_loop(std::shared_ptr<UdpListenerState> state) {
  UdpListenerState& s = *state;
  auto loop = std::make_unique<UdpReceiveLoop>(s.socket, std::make_unique<ListenerConsumer>(s), s.clock);
  loop = co_await UdpReceiveLoop::run(std::move(loop), asio::use_awaitable);
  loop->rethrow_if_cancelled_or_threw();
  const boost::system::error_code ec = loop->error();
  velmora::log::event(Level::Error, kTarget, "udp recv from socket error", {{"e", io_debug(ec)}});
  velmora::log::event(Level::Error, kTarget, "udp recv packet error", {{"e", io_debug(ec)}});
  s.broken_error = ec;
  s.broken.store(true);
  s.broken_notifier.notify_one();
}

asio::awaitable<void> udp_close_event_loop(UdpCloseReceiver events, std::weak_ptr<UdpConnMap> weak_map) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    if (event->error) {
      velmora::log::event(Level::Error, kTarget, "udp close event error", {{"err", event->error->debug()}});
    }
    auto map = weak_map.lock();
    if (!map) continue;
    // Only the connection that ended: a later SYN may have replaced it under the same address.
    auto removed = map->remove_if(event->addr, [&](const UdpConnection& conn) {
      return conn.conn_id() == event->conn_id;
    });
    removed.reset();
    const auto room = map->room();
    const std::size_t capacity = room.buckets / 2;
    if (capacity > std::max(room.entries + kSpareRoomBeforeShrink, 2 * room.entries)) map->shrink();
  }
}

// The device named by the URL's path ("" or "/": the interface owning the address), percent-decoded.
TunnelResult<DeviceChoice> device_of(const Url& url) {
  std::string path = url.path();
  if (path.empty() || path == "/") return DeviceChoice::automatic();
  if (path.front() == '/') path.erase(0, 1);
  std::string name = velmora::percent_decode(path);
  if (!velmora::is_valid_utf8(name)) {
    return velmora::err(invalid_addr("udp listener device name is not UTF-8: " + url.to_string()));
  }
  return DeviceChoice::named(std::move(name));
}

}  // namespace

UdpTunnelListener::UdpTunnelListener(Url url, velmora::async::Clock& clock) : url_(url) {
  auto [accept_tx, accept_rx] = velmora::async::channel<TunnelPtr>(kUdpAcceptQueue);
  auto [close_tx, close_rx] = velmora::async::unbounded_channel<UdpCloseEvent>();
  state_ = std::make_shared<UdpListenerState>(std::move(url), clock, std::move(accept_tx), std::move(close_tx));
  accept_receiver_.emplace(std::move(accept_rx));
  close_receiver_.emplace(std::move(close_rx));
}

UdpTunnelListener::~UdpTunnelListener() {
  receive_task_.reset();
  tasks_.reset();
  accept_receiver_->close();
}

asio::awaitable<VoidResult> UdpTunnelListener::listen() {
  if (!close_receiver_) co_return velmora::err(internal_error("udp listener is already listening"));
  auto executor = co_await asio::this_coro::executor;
  // The receive loop must run where the socket waits for readiness (see udp_receive_loop.hpp).
  std::optional<asio::any_io_executor> receive_executor = socket_ ? std::nullopt : receive_executor_;
  if (!socket_) {
    auto addr = co_await pick_url_socket_addr(url_, IpVersion::Both);
    if (!addr) co_return velmora::err(std::move(addr).error());
    auto device = device_of(url_);
    if (!device) co_return velmora::err(std::move(device).error());
    auto bound = bind_udp_socket(receive_executor.value_or(executor), UdpEndpoint(addr->address(), addr->port()),
                                 *device, true, Ipv6BindFailure::Returned);
    if (!bound) co_return velmora::err(io_error(bound.error()));
    socket_ = std::make_shared<UdpSocket>(std::move(bound).value());
    if (receive_executor) {
      // Waits of the receive loop and of the send tasks then start from two threads: the socket's mode is set
      // once here (the descriptor is non-blocking already), not by whichever of them comes first.
      boost::system::error_code mode_ec;
      socket_->non_blocking(true, mode_ec);
      if (mode_ec) co_return velmora::err(io_error(mode_ec));
    }
  }
  state_->socket = socket_;
  state_->executor = executor;
  boost::system::error_code ec;
  auto local = socket_->local_endpoint(ec);
  if (ec) co_return velmora::err(io_error(ec));
  url_.set_port(local.port());
  tasks_ = std::make_unique<velmora::async::ReapedTaskSet>(executor);
  if (receive_executor) {
    receive_task_ = velmora::async::spawn(*receive_executor, udp_listener_recv_loop(state_), "udp_listener_recv_loop");
  } else {
    tasks_->spawn(udp_listener_recv_loop(state_), "udp_listener_recv_loop");
  }
  tasks_->spawn(udp_close_event_loop(std::move(*close_receiver_), state_->sock_map), "udp_close_event_loop");
  close_receiver_.reset();
  co_return VoidResult{};
}

asio::awaitable<TunnelResult<TunnelPtr>> UdpTunnelListener::accept() {
  velmora::log::event(Level::Info, kTarget, "start udp accept: Url { url: \"" + url_.to_string() + "\" }");
  if (state_->broken.load()) co_return velmora::err(io_error(state_->broken_error));
  auto next = co_await velmora::async::select(accept_receiver_->recv(), state_->broken_notifier.wait());
  if (next.index() == 1) co_return velmora::err(io_error(state_->broken_error));
  auto tunnel = std::move(std::get<0>(next));
  if (!tunnel) co_return velmora::err(internal_error("udp accept error"));
  state_->waiting_accept.fetch_sub(1);
  co_return std::move(tunnel).value();
}

TunnelConnCounterPtr UdpTunnelListener::get_conn_counter() const {
  return std::make_shared<UdpTunnelConnCounter>(state_->sock_map);
}

UdpDropCounts UdpTunnelListener::drop_counts() const { return state_->drop_log->counts().snapshot(); }

std::optional<UdpDropCounts> UdpTunnelListener::connection_drop_counts(const UdpEndpoint& addr) const {
  std::optional<UdpDropCounts> counts;
  state_->sock_map->update(addr, [&](UdpConnection& conn) { counts = conn.drops()->snapshot(); });
  return counts;
}

}  // namespace tarnwick::tunnel
