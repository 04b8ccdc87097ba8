#include "tarnwick/tunnel/udp_connector.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnwick/tunnel/resolve.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "tarnwick/tunnel/socket_setup.hpp"
#include "tarnwick/tunnel/udp_connection.hpp"
#include "tarnwick/tunnel/udp_header.hpp"
#include "tarnwick/tunnel/udp_receive_loop.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::tunnel {
namespace {

using velmora::log::Field;
using velmora::log::Level;
using Fields = std::vector<Field>;
constexpr std::string_view kTarget = "tarnwick::tunnel::udp";

std::string endpoint_text(const UdpEndpoint& ep) {
  std::ostringstream s;
  s << ep;
  return s.str();
}

std::string url_debug(const Url& url) { return "Url { url: \"" + url.to_string() + "\" }"; }

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (std::uint64_t{std::random_device{}()} << 32)};
  return rng;
}

std::string udp_url(const UdpEndpoint& ep) {
  return build_url_from_endpoint(asio::ip::tcp::endpoint(ep.address(), ep.port()), "udp").to_string();
}

struct Connected {
  TunnelPtr tunnel;
  std::shared_ptr<const UdpDropCounters> drops;
};

// Receives datagrams until one is the SACK of (conn_id, nonce); gives the address it came from.
asio::awaitable<UdpEndpoint> wait_sack(UdpSocket& socket, const UdpEndpoint& addr, std::uint32_t conn_id,
                                       std::uint64_t nonce) {
  for (;;) {
    ByteBuf buf(kUdpSackReceiveRoom);
    UdpEndpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf.spare_room().data(), kUdpSackReceiveRoom),
                                                      from, MSG_TRUNC, asio::as_tuple(asio::use_awaitable));
    co_await rethrow_if_cancelled(ec);
    TunnelResult<ZCPacket> checked = velmora::err(shutdown_error());
    if (ec) {
      checked = velmora::err(io_error(ec));
    } else {
      buf.commit(std::min(n, kUdpSackReceiveRoom));
      if (from != addr) {
        velmora::log::event(Level::Warn, kTarget, "udp wait sack addr not match",
                            {{"recv_addr", endpoint_text(from)}, {"addr", endpoint_text(addr)},
                             {"usize", std::to_string(n)}});
      }
      if (n > kUdpSackReceiveRoom) {
        checked = velmora::err(invalid_packet("udp packet payload len not match: header len: " +
                                              std::to_string(UDPTunnelHeader::read(buf.data()).len) +
                                              ", real len: " + std::to_string(n)));
      } else {
        checked = zc_packet_from_datagram(std::move(buf), false);
      }
    }
    if (checked) {
      const ZCPacket& p = checked.value();
      const UDPTunnelHeader h = udp_header_of(p);
      if (h.conn_id != conn_id) {
        checked = velmora::err(TunnelError::ConnIdNotMatch{.expected = conn_id, .actual = h.conn_id});
      } else if (h.msg_type != static_cast<std::uint8_t>(UdpPacketType::Sack)) {
        checked = velmora::err(invalid_packet("not sack packet"));
      } else if (p.size() - kUdpHeaderSize != 8) {
        checked = velmora::err(invalid_packet("udp sack packet payload len not match"));
      } else if (read_nonce(std::span<const std::uint8_t, kUdpSynSize>(p.bytes().data(), kUdpSynSize)) != nonce) {
        checked = velmora::err(invalid_packet("udp sack magic not match"));
      }
    }
    if (checked) co_return from;
    velmora::log::event(Level::Debug, kTarget, "udp wait sack error", {{"ret", "Err(" + checked.error().debug() + ")"}});
  }
}

// What the connection's receive loop does with each datagram: checked, then into the tunnel's ring by a plain call
// while it has room. A full ring is waited on (this loop serves this connection alone): the datagram is kept as
// `declined` and the loop hands back to the receive task, which finishes it by waiting and then runs the loop
// again, so nothing is lost or reordered and a slow reader holds the socket back.
class ConnectorConsumer final : public UdpBatchConsumer {
 public:
  ConnectorConsumer(UdpConnection& conn, UdpEndpoint sack_source) : conn_(conn), sack_source_(sack_source) {}

  bool consume(std::vector<ReceivedDatagram>& batch, std::size_t& next, const UdpReceiver& receiver) override {
    for (; next < batch.size(); ++next) {
      ReceivedDatagram& d = batch[next];
      auto packet = checked_packet(d);
      if (!packet) continue;
      // A lone datagram goes to the tunnel's reader right here; any other wakes it through the queue.
      FedDatagramWake wake(receiver.lone_after_quiet(), *packet);
      std::optional<VoidResult> fed = conn_.feed_now(*packet, wake.wake());
      if (!fed) {
        declined_.emplace(std::move(*packet));
        declined_from_ = d.from;
        ++next;
        return false;
      }
      wake.resume();
      count_feed(*fed, d.from);
    }
    return true;
  }

  void transient_error(const boost::system::error_code& ec) override {
    conn_.drop(UdpDropReason::ReceiveTransient, Level::Warn, kTarget, "udp recv from socket error",
               [&] { return Fields{{"e", io_debug(ec)}}; });
  }

  // The datagram the last consume() stopped at, fed by waiting for room in the ring.
  asio::awaitable<void> feed_declined(bool lone) {
    ZCPacket packet = std::move(*declined_);
    declined_.reset();
    FedDatagramWake wake(lone, packet);
    const VoidResult fed = co_await conn_.feed(std::move(packet), wake.wake());
    wake.resume();
    count_feed(fed, declined_from_);
  }

 private:
  // The datagram as a packet of this connection, or nothing when it is dropped (counted and logged).
  std::optional<ZCPacket> checked_packet(ReceivedDatagram& d) {
    if (d.truncated()) {
      conn_.drop(UdpDropReason::Truncated, Level::Warn, kTarget, "udp get zc packet from buf error", [&] {
        return Fields{{"e", invalid_packet("udp packet payload len not match: header len: " +
                                           std::to_string(UDPTunnelHeader::read(d.bytes.data()).len) +
                                           ", real len: " + std::to_string(d.real_size))
                                .debug()}};
      });
      return std::nullopt;
    }
    const std::size_t size = d.bytes.size();
    auto packet = zc_packet_from_datagram(std::move(d.bytes), false);
    if (!packet) {
      conn_.drop(size < kUdpHeaderSize ? UdpDropReason::TooShort : UdpDropReason::LengthMismatch, Level::Warn,
                 kTarget, "udp get zc packet from buf error", [&] { return Fields{{"e", packet.error().debug()}}; });
      return std::nullopt;
    }
    if (velmora::log::level_enabled(Level::Trace)) {
      velmora::log::event(Level::Trace, kTarget, "connector udp forward task done", {{"addr", endpoint_text(d.from)}});
    }
    if (d.from != conn_.dst_addr() && d.from != sack_source_) {
      conn_.drop(UdpDropReason::WrongSource, Level::Trace, kTarget, "udp forward packet error", [&] {
        return Fields{{"e", invalid_packet("udp packet from unexpected source").debug()},
                      {"addr", endpoint_text(d.from)}};
      });
      return std::nullopt;
    }
    return std::move(packet).value();
  }

  void count_feed(const VoidResult& fed, const UdpEndpoint& from) {
    if (fed) return;
    conn_.drop(UdpConnection::drop_reason(fed.error()), Level::Trace, kTarget, "udp forward packet error",
               [&] { return Fields{{"e", fed.error().debug()}, {"addr", endpoint_text(from)}}; });
  }

  UdpConnection& conn_;
  const UdpEndpoint sack_source_;
  std::optional<ZCPacket> declined_;
  UdpEndpoint declined_from_;
};

// The connection's receive task: data from the target (or the SACK's source) into the tunnel, until the socket
// fails or the forward task ends.
// `clock` outlives the task, as the connection's drop log's does.
asio::awaitable<void> connector_receive_task(UdpSocketPtr socket, std::shared_ptr<UdpConnection> conn,
                                             UdpCloseReceiver close_events, UdpEndpoint sack_source,
                                             velmora::async::Clock& clock) {
  auto receive_branch = [](UdpSocketPtr sock, UdpConnection& c, UdpEndpoint alt,
                           velmora::async::Clock& time) -> asio::awaitable<void> {
    auto loop = std::make_unique<UdpReceiveLoop>(sock, std::make_unique<ConnectorConsumer>(c, alt), time);
    for (;;) {
      loop = co_await UdpReceiveLoop::run(std::move(loop), asio::use_awaitable);
      loop->rethrow_if_cancelled_or_threw();
      if (loop->stop() != UdpReceiveLoop::Stop::Declined) break;
      co_await static_cast<ConnectorConsumer&>(loop->consumer()).feed_declined(loop->receiver().lone_after_quiet());
    }
    velmora::log::event(Level::Trace, kTarget, "udp forward task error", {{"e", io_debug(loop->error())}});
  };
  auto close_branch = [](UdpCloseReceiver& events) -> asio::awaitable<void> { (void)co_await events.recv(); };
  auto which = co_await velmora::async::select(receive_branch(socket, *conn, sack_source, clock), close_branch(close_events));
  velmora::log::event(Level::Debug, kTarget,
                      which.index() == 0 ? "connector udp forward task done" : "connector udp close event");
  conn.reset();  // aborts the forward task; the tunnel's reader ends after what is queued
}

// `own_socket`: the socket was made for this attempt alone (not one shared with a listener or a punch).
asio::awaitable<TunnelResult<Connected>> handshake(const Url& url, velmora::async::Clock& clock, UdpSocketPtr socket,
                                                   UdpEndpoint addr, bool own_socket) {
  velmora::log::event(Level::Warn, kTarget, "udp connect: " + url_debug(url));
  const auto conn_id = static_cast<std::uint32_t>(thread_rng()());
  const std::uint64_t nonce = thread_rng()();
  const auto syn = make_syn(conn_id, nonce);
  auto ec = co_await send_to(*socket, syn, addr);
  if (ec) co_return velmora::err(io_error(ec));
  velmora::log::event(Level::Warn, kTarget, "udp send syn",
                      {{"udp_packet", byte_string_literal(syn)}, {"ret", "Ok(" + std::to_string(syn.size()) + ")"}});

  auto waited = co_await velmora::async::timeout(clock, kUdpSackWait, wait_sack(*socket, addr, conn_id, nonce));
  if (!waited) co_return velmora::err(timeout_error());
  const UdpEndpoint sack_source = waited.value();
  if (sack_source != addr) {
    velmora::log::event(Level::Debug, kTarget, "udp connect addr not match",
                        {{"recv_addr", endpoint_text(sack_source)}, {"addr", endpoint_text(addr)}});
  }

  // The local address as bound, read before the connect below narrows it to the address the route gave.
  boost::system::error_code lec;
  auto local = socket->local_endpoint(lec);
  // A socket of its own that hears its peer at the target's address is connected to it: the kernel then keeps the
  // route with the socket instead of looking it up for every datagram sent and received, and nothing from another
  // address reaches the socket (the receive task refuses that anyway).
  bool connected = false;
  if (!lec && own_socket && sack_source == addr) {
    boost::system::error_code cec;
    socket->connect(addr, cec);
    connected = !cec;
    if (cec) velmora::log::event(Level::Debug, kTarget, "udp connect socket error", {{"e", io_debug(cec)}});
  }

  auto ring_for_send_udp = RingTunnel::create();
  auto ring_for_recv_udp = RingTunnel::create();
  velmora::log::event(Level::Debug, kTarget, "udp build tunnel for connector",
                      {{"ring_for_send_udp", ring_for_send_udp->debug_string()},
                       {"ring_for_recv_udp", ring_for_recv_udp->debug_string()}});
  auto [close_tx, close_rx] = velmora::async::unbounded_channel<UdpCloseEvent>();
  auto executor = co_await asio::this_coro::executor;
  auto conn = std::make_shared<UdpConnection>(executor, socket, conn_id, nonce, addr, RingSink(ring_for_recv_udp),
                                              std::make_unique<RingStream>(ring_for_send_udp), std::move(close_tx),
                                              std::make_shared<UdpDropLog>(clock), connected);
  std::shared_ptr<const UdpDropCounters> drops = conn->drops();
  auto writer = conn->make_writer(RingSink(ring_for_send_udp));
  velmora::async::spawn_detached(
      executor, connector_receive_task(socket, std::move(conn), std::move(close_rx), sack_source, clock),
      "udp forward from udp to ring");
  if (lec) co_return velmora::err(io_error(lec));
  TunnelInfo info = make_tunnel_info("udp", udp_url(local), url.to_string(), udp_url(addr));
  TunnelPtr tunnel = std::make_unique<TunnelWrapper>(std::make_unique<RingStream>(ring_for_recv_udp),
                                                     std::move(writer), std::move(info));
  co_return Connected{std::move(tunnel), std::move(drops)};
}

}  // namespace

asio::awaitable<TunnelResult<TunnelPtr>> UdpTunnelConnector::connect_with_socket(UdpSocketPtr socket,
                                                                                UdpEndpoint addr) {
  auto connected = co_await handshake(url_, clock_, std::move(socket), addr, false);
  if (!connected) co_return velmora::err(std::move(connected).error());
  last_drops_ = connected.value().drops;
  co_return std::move(connected.value().tunnel);
}

asio::awaitable<TunnelResult<TunnelPtr>> UdpTunnelConnector::connect() {
  SocketAddr target_tcp;
  if (resolved_) {
    target_tcp = *resolved_;
  } else {
    auto r = co_await pick_url_socket_addr(url_, ip_version_);
    if (!r) co_return velmora::err(std::move(r).error());
    target_tcp = *r;
  }
  const UdpEndpoint target(target_tcp.address(), target_tcp.port());
  if (!bind_addrs_.empty() && target.address().is_v4()) co_return co_await connect_from_bind_addrs(target);

  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<UdpSocket>(executor);
  const UdpEndpoint local = target.address().is_v6() ? UdpEndpoint(asio::ip::address_v6::any(), 0)
                                                     : UdpEndpoint(asio::ip::address_v4::any(), 0);
  boost::system::error_code ec;
  // Made here rather than by the runtime's open, so that it is close-on-exec from the start.
  int fd = create_datagram_socket(target.address().is_v6() ? AF_INET6 : AF_INET, ec);
  if (fd >= 0) {
    socket->assign(local.protocol(), fd, ec);
    if (ec) ::close(fd);
  }
  if (!ec) socket->bind(local, ec);
  if (ec) co_return velmora::err(io_error(ec));
  auto connected = co_await handshake(url_, clock_, std::move(socket), target, true);
  if (!connected) co_return velmora::err(std::move(connected).error());
  last_drops_ = connected.value().drops;
  co_return std::move(connected.value().tunnel);
}

asio::awaitable<TunnelResult<TunnelPtr>> UdpTunnelConnector::connect_from_bind_addrs(const UdpEndpoint& target) {
  auto executor = co_await asio::this_coro::executor;
  velmora::async::TaskSet<TunnelResult<Connected>> attempts(executor);
  for (const auto& bind_addr : bind_addrs_) {
    const UdpEndpoint local(bind_addr.address(), bind_addr.port());
    velmora::log::event(Level::Info, kTarget, "bind addr",
                        {{"bind_addr", endpoint_text(local)}, {"addr", endpoint_text(target)}});
    auto bound = bind_udp_socket(executor, local, DeviceChoice::automatic(), true);
    if (!bound) {
      velmora::log::event(Level::Error, kTarget, "bind addr fail",
                          {{"error", io_debug(bound.error())}, {"bind_addr", endpoint_text(local)},
                           {"addr", endpoint_text(target)}});
      continue;
    }
    attempts.spawn(handshake(url_, clock_, std::make_shared<UdpSocket>(std::move(bound).value()), target, true),
                   "udp connect attempt");
  }
  if (attempts.empty()) co_return velmora::err(shutdown_error());
  std::optional<TunnelError> last_error;
  while (auto outcome = co_await attempts.join_next()) {
    if (!*outcome) continue;  // cancelled or failed by exception: reported by the set
    auto& result = outcome->value();
    if (result) {
      last_drops_ = result.value().drops;
      co_return std::move(result.value().tunnel);  // the set's destruction cancels the other attempts
    }
    last_error = std::move(result).error();
  }
  co_return velmora::err(last_error ? std::move(*last_error) : shutdown_error());
}

}  // namespace tarnwick::tunnel
