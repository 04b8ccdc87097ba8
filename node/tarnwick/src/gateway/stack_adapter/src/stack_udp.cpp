// UDP on the stack: the library's receive callback queues each datagram (bounded per socket), and the callers'
// steps take them; sends go straight to the library, which fragments past the MTU.

#include <cstring>
#include <deque>

#include "stack_core.hpp"

namespace tarnwick::gateway {
namespace detail {

struct UdpDatagram {
  std::vector<std::uint8_t> bytes;
  TcpEndpoint from;
};

struct UdpConn {
  StackCore* core = nullptr;  // valid while the conn is in use: every job using a conn holds its core
  udp_pcb* pcb = nullptr;     // null once released
  std::deque<UdpDatagram> received;
  std::size_t received_bytes = 0;
  WaitSlot reader;
};

namespace {

void on_udp_recv(void* arg, udp_pcb* pcb, pbuf* packet, const ip_addr_t* address, u16_t port) {
  (void)pcb;
  auto* conn = static_cast<UdpConn*>(arg);
  if (conn == nullptr || conn->core == nullptr || address == nullptr) {
    pbuf_free(packet);
    return;
  }
  const StackConfig& config = conn->core->config;
  if (conn->received.size() >= config.udp_receive_slots ||
      conn->received_bytes + packet->tot_len > config.udp_receive_bytes) {
    conn->core->counters.udp_dropped_full.fetch_add(1, std::memory_order_relaxed);
    pbuf_free(packet);
    return;
  }
  UdpDatagram datagram;
  datagram.bytes.resize(packet->tot_len);
  pbuf_copy_partial(packet, datagram.bytes.data(), packet->tot_len, 0);
  datagram.from = TcpEndpoint{boost::asio::ip::address_v4(lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(address)))), port};
  pbuf_free(packet);
  conn->received_bytes += datagram.bytes.size();
  conn->received.push_back(std::move(datagram));
  conn->reader.wake();
}

}  // namespace
}  // namespace detail

boost::asio::awaitable<StackResult<StackUdpSocket>> StackNet::udp_bind(std::uint16_t port) {
  if (port == 0) port = next_port();
  auto conn = std::make_shared<detail::UdpConn>();
  conn->core = core_.get();
  auto core = core_;
  // Built apart from the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  auto binding = detail::stack_step<StackResult<void>>(
      conn, &conn->reader,
      [core, conn, port]() -> std::optional<StackResult<void>> {
        detail::CurrentStack current(core.get());
        udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
        if (pcb == nullptr) {
          return StackResult<void>(velmora::err(detail::stack_error(StackErrc::refused, "out of memory")));
        }
        ip_addr_t local;
        ip_addr_set_ip4_u32(&local, lwip_htonl(core->address));
        if (::udp_bind(pcb, &local, port) != ERR_OK) {
          udp_remove(pcb);
          return StackResult<void>(velmora::err(detail::stack_error(StackErrc::refused, "address in use")));
        }
        udp_bind_netif(pcb, core->interface.get());
        udp_recv(pcb, detail::on_udp_recv, conn.get());
        conn->pcb = pcb;
        return StackResult<void>{};
      },
      [] { return StackResult<void>(velmora::err(detail::stack_error(StackErrc::aborted, "operation aborted"))); });
  auto bound = co_await std::move(binding);
  if (!bound) co_return velmora::err(std::move(bound).error());
  co_return StackUdpSocket(core_, std::move(conn), TcpEndpoint{core_->config.address, port});
}

StackUdpSocket::StackUdpSocket(std::shared_ptr<detail::StackCore> core, std::shared_ptr<detail::UdpConn> conn,
                               TcpEndpoint local)
    : core_(std::move(core)), conn_(std::move(conn)), local_(local) {}
StackUdpSocket::StackUdpSocket(StackUdpSocket&&) noexcept = default;
StackUdpSocket& StackUdpSocket::operator=(StackUdpSocket&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    conn_ = std::move(other.conn_);
    local_ = other.local_;
  }
  return *this;
}
StackUdpSocket::~StackUdpSocket() { release(); }

void StackUdpSocket::release() {
  if (!conn_) return;
  detail::StackThread::get().post([core = std::move(core_), conn = std::move(conn_)] {
    conn->reader.abort_waiter();
    if (conn->pcb != nullptr) {
      udp_recv(conn->pcb, nullptr, nullptr);
      udp_remove(conn->pcb);
      conn->pcb = nullptr;
    }
    conn->received.clear();
    conn->received_bytes = 0;
  });
}

boost::asio::awaitable<StackResult<UdpReceived>> StackUdpSocket::recv_from(std::span<std::uint8_t> buffer) {
  auto conn = conn_;
  if (!conn) co_return velmora::err(detail::stack_error(StackErrc::aborted, "socket moved away"));
  auto receiving = detail::stack_step<StackResult<UdpReceived>>(
      conn, &conn->reader,
      [conn, buffer]() -> std::optional<StackResult<UdpReceived>> {
        if (conn->pcb == nullptr) {
          return StackResult<UdpReceived>(velmora::err(detail::stack_error(StackErrc::aborted, "socket closed")));
        }
        if (conn->received.empty()) return std::nullopt;
        detail::UdpDatagram datagram = std::move(conn->received.front());
        conn->received.pop_front();
        conn->received_bytes -= datagram.bytes.size();
        if (datagram.bytes.size() > buffer.size()) {
          return StackResult<UdpReceived>(velmora::err(detail::stack_error(StackErrc::truncated, "truncated")));
        }
        if (!datagram.bytes.empty()) std::memcpy(buffer.data(), datagram.bytes.data(), datagram.bytes.size());
        return StackResult<UdpReceived>(UdpReceived{datagram.bytes.size(), datagram.from});
      },
      [] { return StackResult<UdpReceived>(velmora::err(detail::stack_error(StackErrc::aborted, "operation aborted"))); });
  co_return co_await std::move(receiving);
}

boost::asio::awaitable<StackResult<std::size_t>> StackUdpSocket::send_to(std::span<const std::uint8_t> bytes,
                                                                         boost::asio::ip::address_v4 destination,
                                                                         std::uint16_t port) {
  auto conn = conn_;
  auto core = core_;
  if (!conn) co_return velmora::err(detail::stack_error(StackErrc::aborted, "socket moved away"));
  if (port == 0 || destination.is_unspecified()) {
    co_return velmora::err(detail::stack_error(StackErrc::unaddressable, "unaddressable destination"));
  }
  if (bytes.size() > core->config.udp_send_bytes) {
    co_return velmora::err(detail::stack_error(StackErrc::refused, "datagram longer than the socket sends"));
  }
  const std::uint32_t remote = destination.to_uint();
  auto sending = detail::stack_step<StackResult<std::size_t>>(
      conn, &conn->reader,
      [core, conn, bytes, remote, port]() -> std::optional<StackResult<std::size_t>> {
        if (conn->pcb == nullptr) {
          return StackResult<std::size_t>(velmora::err(detail::stack_error(StackErrc::aborted, "socket closed")));
        }
        pbuf* packet = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(bytes.size()), PBUF_RAM);
        if (packet == nullptr) {
          return StackResult<std::size_t>(velmora::err(detail::stack_error(StackErrc::refused, "out of memory")));
        }
        if (!bytes.empty()) pbuf_take(packet, bytes.data(), static_cast<u16_t>(bytes.size()));
        ip_addr_t target;
        ip_addr_set_ip4_u32(&target, lwip_htonl(remote));
        detail::CurrentStack current(core.get());
        const err_t error = udp_sendto_if(conn->pcb, packet, &target, port, core->interface.get());
        pbuf_free(packet);
        if (error != ERR_OK) {
          return StackResult<std::size_t>(velmora::err(detail::stack_error(StackErrc::refused, lwip_strerr(error))));
        }
        return StackResult<std::size_t>(bytes.size());
      },
      [] { return StackResult<std::size_t>(velmora::err(detail::stack_error(StackErrc::aborted, "operation aborted"))); });
  co_return co_await std::move(sending);
}

}  // namespace tarnwick::gateway
