#include "tarnwick/udp_hole_punch/request_checks.hpp"
#include "tarnwick/udp_hole_punch/socket_array.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/connector/connector_factory.hpp"
#include "tarnwick/network/p2p_bind.hpp"
#include "tarnwick/tunnel/udp_connector.hpp"
#include "tarnwick/tunnel/udp_header.hpp"
#include "velmora/base/byte_order.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::udp_hole_punch {
namespace asio = boost::asio;
namespace {

using Level = velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::connector::udp_hole_punch::common";
constexpr int kSendsPerSocket = 3;

}  // namespace

std::optional<std::uint32_t> punch_datagram_tid(std::span<const std::uint8_t> received) {
  if (received.size() != kPunchDatagramSize) return std::nullopt;
  const auto type = received[4];
  const std::uint16_t len = velmora::load_le16(received.data() + 6);
  if (type != static_cast<std::uint8_t>(tunnel::UdpPacketType::HolePunch) || len != kPunchPayloadSize) {
    return std::nullopt;
  }
  return velmora::load_le32(received.data());
}

std::vector<std::uint8_t> punch_datagram(std::uint32_t tid) {
  auto packet = tunnel::new_hole_punch_packet(tid, kPunchPayloadSize);
  return std::vector<std::uint8_t>(packet.bytes().begin(), packet.bytes().end());
}

std::string PunchedUdpSocket::debug_string() const {
  return fmt::format("PunchedUdpSocket {{ socket: {}, tid: {}, remote_addr: {} }}",
                     socket ? socket->native_handle() : -1, tid, endpoint_text(remote_addr));
}

UdpSocketArray::UdpSocketArray(std::size_t max_socket_count, asio::any_io_executor executor)
    : max_socket_count_(max_socket_count),
      executor_(executor),
      shared_(std::make_shared<Shared>()),
      tasks_(std::move(executor)) {}

UdpSocketArray::~UdpSocketArray() { tasks_.cancel_all(); }

std::size_t UdpSocketArray::socket_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sockets.size();
}

std::string UdpSocketArray::debug_string() const {
  std::lock_guard lock(shared_->mutex);
  return fmt::format("UdpSocketArray {{ sockets: {}, max_socket_count: {}, started: {}, tid_to_socket: {} }}",
                     shared_->sockets.size(), max_socket_count_, !shared_->sockets.empty(),
                     shared_->tid_to_socket.size());
}

asio::awaitable<Outcome<void>> UdpSocketArray::start(velmora::async::Clock& clock) {
  velmora::log::event(Level::Info, kTarget, "starting udp socket array", {{"self", debug_string()}});
  while (socket_count() < max_socket_count_) {
    auto bound = co_await network::bind_to_p2p_interface(executor_, 0, clock);
    if (!bound) co_return velmora::err(common::error_from_io_error(bound.error()));
    auto added = add_new_socket(std::move(*bound));
    if (!added) co_return added;
  }
  co_return Outcome<void>{};
}

Outcome<void> UdpSocketArray::add_new_socket(UdpSocketPtr socket) {
  boost::system::error_code ec;
  const UdpEndpoint local = socket->local_endpoint(ec);
  if (ec) return velmora::err(common::error_from_io_error(ec));
  {
    std::lock_guard lock(shared_->mutex);
    shared_->sockets[local] = socket;
  }
  tasks_.spawn(receive_loop(shared_, std::move(socket), local), "udp array socket recv loop");
  return {};
}

asio::awaitable<void> UdpSocketArray::receive_loop(std::shared_ptr<Shared> shared, UdpSocketPtr socket,
                                                   UdpEndpoint local) {
  // However the task ends, the socket no longer waits in the array without a reader.
  struct Leave {
    std::shared_ptr<Shared> shared;
    UdpEndpoint local;
    UdpSocket* socket;
    ~Leave() {
      std::lock_guard lock(shared->mutex);
      auto it = shared->sockets.find(local);
      if (it != shared->sockets.end() && it->second.get() == socket) shared->sockets.erase(it);
    }
  } leave{shared, local, socket.get()};
  velmora::log::event(Level::Trace, kTarget, "udp socket added", {{"local", endpoint_text(local)}});
  std::array<std::uint8_t, kPunchDatagramSize> buf{};
  for (;;) {
    UdpEndpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await tunnel::rethrow_if_cancelled(ec);
      // An ICMP answer to one of our punches (refused, unreachable) costs that datagram, not the socket.
      if (tunnel::is_transient_socket_error(ec)) continue;
      velmora::log::event(Level::Debug, kTarget, "udp socket recv loop end",
                          {{"local", endpoint_text(local)}, {"err", ec.message()}});
      co_return;
    }
    const auto tid = punch_datagram_tid(std::span<const std::uint8_t>(buf.data(), n));
    if (velmora::log::enabled(Level::Debug, kTarget)) {
      velmora::log::event(Level::Debug, kTarget, "got udp hole punch packet",
                          {{"len", std::to_string(n)}, {"addr", endpoint_text(from)},
                           {"tid", tid ? std::to_string(*tid) : "none"}, {"valid", tid ? "true" : "false"}});
    }
    if (!tid) continue;
    std::lock_guard lock(shared->mutex);
    auto list = shared->tid_to_socket.find(*tid);
    if (list == shared->tid_to_socket.end()) continue;
    shared->sockets.erase(local);
    list->second.push_back(PunchedUdpSocket{socket, *tid, from});
    co_return;
  }
}

void UdpSocketArray::register_tid(std::uint32_t tid) {
  std::lock_guard lock(shared_->mutex);
  shared_->tid_to_socket.try_emplace(tid);
}

void UdpSocketArray::unregister_tid(std::uint32_t tid) {
  std::vector<PunchedUdpSocket> dropped;
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->tid_to_socket.find(tid);
  if (it == shared_->tid_to_socket.end()) return;
  dropped = std::move(it->second);
  shared_->tid_to_socket.erase(it);
}

asio::awaitable<Outcome<void>> UdpSocketArray::send_with_all(std::vector<std::uint8_t> data, UdpEndpoint addr) {
  velmora::log::event(Level::Info, kTarget, "sending hole punching packet", {{"addr", endpoint_text(addr)}});
  std::vector<UdpSocketPtr> snapshot;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [local, socket] : shared_->sockets) snapshot.push_back(socket);
  }
  for (const auto& socket : snapshot) {
    for (int i = 0; i < kSendsPerSocket; ++i) {
      const auto ec = co_await tunnel::send_to(*socket, data, addr);
      if (!ec) continue;
      co_await tunnel::rethrow_if_cancelled(ec);
      if (tunnel::is_transient_socket_error(ec)) continue;
      co_return velmora::err(common::error_from_io_error(ec));
    }
  }
  co_return Outcome<void>{};
}

std::optional<PunchedUdpSocket> UdpSocketArray::try_fetch_punched_socket(std::uint32_t tid) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->tid_to_socket.find(tid);
  if (it == shared_->tid_to_socket.end() || it->second.empty()) return std::nullopt;
  PunchedUdpSocket out = std::move(it->second.back());
  it->second.pop_back();
  return out;
}

asio::awaitable<Outcome<std::size_t>> send_symmetric_hole_punch_packet(
    const std::vector<std::uint16_t>& ports, UdpSocket& udp, std::uint32_t transaction_id,
    const std::vector<asio::ip::address_v4>& public_ips, std::size_t port_start_idx, std::size_t max_packets,
    velmora::async::Clock& clock) {
  velmora::log::event(Level::Debug, kTarget, "sending hard symmetric hole punching packet");
  std::size_t pairs = 0;
  std::size_t idx = port_start_idx;
  while (pairs < max_packets) {
    const std::uint16_t port = ports[idx % ports.size()];
    for (const auto& ip : public_ips) {
      // Port 0 is no destination (an easy range may wrap onto it); it still counts, so the walk goes on.
      if (port != 0) {
        const UdpEndpoint to(ip, port);
        for (int i = 0; i < kSendsPerSocket; ++i) {
          const auto datagram = punch_datagram(transaction_id);
          const auto ec = co_await tunnel::send_to(udp, datagram, to);
          if (!ec) continue;
          co_await tunnel::rethrow_if_cancelled(ec);
          if (tunnel::is_transient_socket_error(ec)) continue;
          co_return velmora::err(common::error_from_io_error(ec));
        }
      }
      ++pairs;
    }
    ++idx;
    co_await clock.sleep_for(std::chrono::milliseconds(1));
  }
  co_return idx % ports.size();
}

asio::awaitable<Outcome<tunnel::TunnelPtr>> connect_with_punched_socket(std::shared_ptr<global_ctx::GlobalCtx> ctx,
                                                                        UdpSocketPtr socket, UdpEndpoint remote_addr) {
  auto url = tunnel::Url::parse("udp://" + endpoint_text(remote_addr));
  if (!url) co_return velmora::err(Error::from_text("bad punched remote address " + endpoint_text(remote_addr)));
  {
    auto executor = socket->get_executor();
    auto probe = co_await network::bind_to_p2p_interface(executor, 0, ctx->clock());
    if (!probe) co_return velmora::err(common::error_from_io_error(probe.error()));
    boost::system::error_code ec;
    (*probe)->connect(remote_addr, ec);
    if (ec) co_return velmora::err(common::error_from_io_error(ec));
    const auto local = (*probe)->local_endpoint(ec);
    if (!ec) {
      if (local.address().is_v6() && connector::is_managed_ipv6(*ctx, local.address().to_v6())) {
        co_return velmora::err(Error::from_static("local address is tarnwick-managed ipv6"));
      }
      const auto own = ctx->get_ipv4();
      if (local.address().is_v4() && own &&
          velmora::net::Ipv4Addr{local.address().to_v4().to_bytes()} == own->address) {
        co_return velmora::err(Error::from_static("local address is virtual ipv4"));
      }
    }
  }
  tunnel::UdpTunnelConnector connector(std::move(*url), ctx->clock());
  auto connected = co_await connector.connect_with_socket(std::move(socket), remote_addr);
  if (!connected) co_return velmora::err(Error::from_source(std::move(connected).error()));
  co_return std::move(*connected);
}

}  // namespace tarnwick::udp_hole_punch
