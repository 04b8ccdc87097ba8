// The UDP port forwards: each sender gets a host port of its own; its datagrams go to the destination as the
// node's own packets (from the node's virtual address and that port) when the peers own the destination, else
// from the host socket holding the port. Answers from the peers are taken by the gateway's filter and sent on to
// the sender from the forward's socket. A datagram longer than a forward relays is dropped whole, never cut.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "ip_packet_send.hpp"
#include "socks5_gateway_state.hpp"
#include "tarnwick/gateway/udp_proxy.hpp"
#include "tarnwick/global_ctx/protected_port.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "tarnwick/tunnel/packet_def.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::instance::socks5_detail {

namespace asio = boost::asio;
using asio::ip::udp;
namespace socks5 = gateway::socks5;
using VoidResult = velmora::Result<void, common::Error>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kLongestDatagram = 8192;
constexpr std::size_t kPieceSize = 1280;  // UDP bytes per IPv4 packet toward the peers
constexpr auto kSweepEvery = std::chrono::seconds(30);
constexpr int kForwardReceiveBuffer = 4 << 20;
constexpr auto kIdleLimit = std::chrono::seconds(600);

udp::endpoint udp_endpoint_of(const velmora::net::SocketAddr& address) {
  const auto tcp_form = endpoint_of(address);
  return udp::endpoint(tcp_form.address(), tcp_form.port());
}
velmora::net::SocketAddr address_of(const udp::endpoint& endpoint) {
  return velmora::net::SocketAddr::from_sockaddr(endpoint.data(), static_cast<socklen_t>(endpoint.size()))
      .value_or(velmora::net::SocketAddr{});
}

void note_cut(Socks5GatewayComponent::State& s, std::size_t length, const velmora::net::SocketAddr& from) {
  const auto dropped = s.udp_cut_dropped.fetch_add(1) + 1;
  VELMORA_LOG_WARN(kTarget, "udp port forward dropped a datagram of {} bytes from {} (longer than {}; {} so far)",
                   length, velmora::net::to_string(from), kLongestDatagram, dropped);
}

// Host path: what the destination sends to the client's reserved socket goes back to the client.
asio::awaitable<void> host_answers(StatePtr state, std::shared_ptr<UdpClient> client) {
  std::vector<std::uint8_t> buffer(kLongestDatagram);
  for (;;) {
    udp::endpoint from;
    auto receiving = client->reserved.async_receive_from(asio::buffer(buffer), from, MSG_TRUNC, kTuple);
    auto [error, length] = co_await std::move(receiving);
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      VELMORA_LOG_ERROR(kTarget, "udp port forward answer recv error = {}", error.message());
      continue;
    }
    if (length > buffer.size()) {
      note_cut(*state, length, address_of(from));
      continue;
    }
    auto socket = client->forward_socket.lock();
    if (!socket) co_return;  // the forward stopped
    auto sending = socket->async_send_to(asio::buffer(buffer.data(), length), udp_endpoint_of(client->client), kTuple);
    auto [sent_error, sent] = co_await std::move(sending);
    (void)sent;
    if (sent_error) VELMORA_LOG_ERROR(kTarget, "udp port forward answer send error = {}", sent_error.message());
  }
}

asio::awaitable<void> udp_sweep(StatePtr state) {
  auto& s = *state;
  for (;;) {
    auto pause = s.ctx->clock().sleep_for(kSweepEvery);
    co_await std::move(pause);
    const auto now = s.ctx->clock().now().time_since_epoch().count();
    const auto limit = std::chrono::duration_cast<velmora::async::Duration>(kIdleLimit).count();
    std::vector<std::shared_ptr<UdpClient>> gone;
    {
      std::lock_guard lock(s.udp_mutex);
      for (auto it = s.udp_clients.begin(); it != s.udp_clients.end();) {
        if (now - it->second->last_active.load() >= limit) {
          gone.push_back(std::move(it->second));
          it = s.udp_clients.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& client : gone) {
      client->answers.cancel();  // the answer task holds its client
      if (client->entry) s.entries->remove(*client->entry);
      VELMORA_LOG_DEBUG(kTarget, "udp port forward client {} idle, removed", velmora::net::to_string(client->client));
    }
    s.udp_fragments.remove_expired();
  }
}

// A new sender: its reserved port and, toward peers, its row in the flows table.
asio::awaitable<std::shared_ptr<UdpClient>> make_client(StatePtr state, const velmora::net::SocketAddr& sender,
                                                        velmora::net::SocketAddr destination,
                                                        const std::shared_ptr<udp::socket>& forward_socket) {
  auto& s = *state;
  auto client = std::make_shared<UdpClient>(s.executor);
  boost::system::error_code error;
  client->reserved.open(udp::v4(), error);
  if (!error) client->reserved.bind(udp::endpoint(udp::v4(), 0), error);
  if (error) {
    VELMORA_LOG_ERROR(kTarget, "udp port forward bind error = {}", error.message());
    co_return nullptr;
  }
  const auto reserved_port = client->reserved.local_endpoint(error).port();
  client->client = sender;
  client->forward_socket = forward_socket;
  client->last_active.store(s.ctx->clock().now().time_since_epoch().count());
  auto net = s.current_net();
  if (net && destination.is_v4() && destination.ip.v4() == net->address.address) {
    // The node's own address is this host.
    destination = velmora::net::SocketAddr{velmora::net::Ipv4Addr{{127, 0, 0, 1}}, destination.port, 0};
  }
  client->destination = destination;
  std::vector<std::uint32_t> peers;
  if (net && destination.is_v4() && !is_loopback(destination.ip)) {
    if (auto manager = s.peer_manager.lock()) {
      auto looking_up = manager->get_msg_dst_peer_ipv4(to_asio(destination.ip.v4()));
      auto found = co_await std::move(looking_up);
      peers = std::move(found.first);
    }
  }
  if (!peers.empty()) {
    client->via_stack = true;
    client->local = velmora::net::SocketAddr{net->address.address, reserved_port, 0};
    client->entry = socks5::Socks5Entry{client->local, destination, socks5::EntryType::Udp};
    s.entries->insert(*client->entry, socks5::EntryValue{peers, client});
    VELMORA_LOG_DEBUG(kTarget, "udp port forward binded socket = {}, entry_key = {}",
                      velmora::net::to_string(client->local), socks5::entry_debug(*client->entry));
  } else {
    client->answers = velmora::async::spawn(s.executor, host_answers(state, client), "udp port forward answers");
  }
  co_return client;
}

// The UDP header and `data` at `header`, its checksum over the client's addresses.
void write_udp_datagram(const UdpClient& client, std::uint8_t* header, std::span<const std::uint8_t> data) {
  const std::size_t udp_length = 8 + data.size();
  header[0] = static_cast<std::uint8_t>(client.local.port >> 8);
  header[1] = static_cast<std::uint8_t>(client.local.port);
  header[2] = static_cast<std::uint8_t>(client.destination.port >> 8);
  header[3] = static_cast<std::uint8_t>(client.destination.port);
  header[4] = static_cast<std::uint8_t>(udp_length >> 8);
  header[5] = static_cast<std::uint8_t>(udp_length);
  header[6] = header[7] = 0;
  if (!data.empty()) std::memcpy(header + 8, data.data(), data.size());
  const std::uint16_t checksum = gateway::udp_checksum(client.local.ip.v4(), client.destination.ip.v4(),
                                                       std::span<const std::uint8_t>(header, udp_length));
  header[6] = static_cast<std::uint8_t>(checksum >> 8);
  header[7] = static_cast<std::uint8_t>(checksum);
}

// False after a failed send, logged.
bool sent_or_logged(const peers::CommonResult<void>& result, const UdpClient& client, std::size_t length) {
  if (result) return true;
  VELMORA_LOG_ERROR(kTarget, "udp port forward send error = {} dst_addr={} len={}", result.error().message(),
                    velmora::net::to_string(client.destination), length);
  return false;
}

asio::ip::address destination_of(const UdpClient& client) { return to_asio(client.destination.ip.v4()); }

// The client's datagram, when its UDP bytes fit one piece (the common case), as the node's one IPv4 packet,
// written straight into the packet that is sent.
tunnel::ZCPacket one_piece_packet(UdpClient& client, std::span<const std::uint8_t> data) {
  const std::size_t udp_length = 8 + data.size();
  auto zc = tunnel::ZCPacket::new_nic(20 + udp_length);
  const std::span<std::uint8_t> whole = zc.payload();
  write_udp_datagram(client, whole.data() + 20, data);
  gateway::compose_ipv4_packets(whole, udp_length, kPieceSize, client.local.ip.v4(), client.destination.ip.v4(), 17,
                                client.identification++,
                                [](std::span<const std::uint8_t>) {});  // written in place: the whole buffer
  return zc;
}

// A longer datagram as the node's IPv4 fragments to the destination's peers, in order; stops at a failed one.
asio::awaitable<void> send_pieces_via_peers(peers::PeerManager& manager, UdpClient& client,
                                            std::span<const std::uint8_t> data) {
  const std::size_t udp_length = 8 + data.size();
  std::vector<std::uint8_t> buffer(20 + udp_length);
  std::uint8_t* header = buffer.data() + 20;
  write_udp_datagram(client, header, data);
  std::vector<std::vector<std::uint8_t>> packets;
  gateway::compose_ipv4_packets(buffer, udp_length, kPieceSize, client.local.ip.v4(), client.destination.ip.v4(), 17,
                                client.identification++, [&](std::span<const std::uint8_t> packet) {
                                  packets.emplace_back(packet.begin(), packet.end());
                                });
  for (const auto& packet : packets) {
    auto zc = tunnel::ZCPacket::new_nic(packet.size());
    std::memcpy(zc.payload().data(), packet.data(), packet.size());
    IpPacketSend sending(manager, std::move(zc), destination_of(client));
    if (!sending.done()) {
      auto finishing = sending.finish();
      co_await std::move(finishing);
    }
    if (!sent_or_logged(sending.result(), client, data.size())) co_return;
  }
}

// The datagrams waiting on a forward's socket, up to a batch in one system call; real lengths (MSG_TRUNC), so a
// datagram longer than a buffer is seen as such.
struct ReceiveBatch {
  static constexpr std::size_t kSize = 16;
  std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(kSize * kLongestDatagram);
  std::array<mmsghdr, kSize> messages{};
  std::array<iovec, kSize> pieces{};
  std::array<sockaddr_storage, kSize> senders{};
  std::size_t count = 0;
  std::size_t next = 0;

  // The headers point at their buffers once; a receive changes only the lengths, set again before each.
  ReceiveBatch() {
    for (std::size_t i = 0; i < kSize; ++i) {
      pieces[i] = iovec{storage.data() + i * kLongestDatagram, kLongestDatagram};
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  std::span<std::uint8_t> buffer(std::size_t i) { return {storage.data() + i * kLongestDatagram, kLongestDatagram}; }
  // 0 when datagrams were taken, else the errno (EAGAIN: none waiting).
  int fill(int fd) {
    count = next = 0;
    for (auto& message : messages) message.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    int got = -1;
    do {
      got = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(kSize), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errno;
    count = static_cast<std::size_t>(got);
    return count == 0 ? EAGAIN : 0;
  }
};

asio::awaitable<void> udp_forward_loop(StatePtr state, std::shared_ptr<udp::socket> socket,
                                       config::PortForwardConfig forward) {
  auto& s = *state;
  ReceiveBatch batch;
  for (;;) {
    if (batch.next == batch.count) {
      const int failure = batch.fill(socket->native_handle());
      if (failure == EAGAIN || failure == EWOULDBLOCK) {
        auto waiting = socket->async_wait(udp::socket::wait_read, kTuple);
        auto [error] = co_await std::move(waiting);
        if (error == asio::error::operation_aborted) {
          VELMORA_LOG_INFO(kTarget, "udp port forward for {} cancelled", velmora::net::to_string(forward.bind_addr));
          co_return;
        }
        if (error) VELMORA_LOG_ERROR(kTarget, "udp port forward recv error = {}", error.message());
        continue;
      }
      if (failure != 0) {
        VELMORA_LOG_ERROR(kTarget, "udp port forward recv error = {}",
                          boost::system::error_code(failure, boost::system::system_category()).message());
        continue;
      }
    }
    const std::size_t index = batch.next++;
    const std::span<std::uint8_t> buffer = batch.buffer(index);
    const std::size_t length = batch.messages[index].msg_len;
    const auto sender = velmora::net::SocketAddr::from_sockaddr(
                            reinterpret_cast<const sockaddr*>(&batch.senders[index]),
                            batch.messages[index].msg_hdr.msg_namelen)
                            .value_or(velmora::net::SocketAddr{});
    if (length > buffer.size()) {
      note_cut(s, length, sender);
      continue;
    }
    VELMORA_LOG_TRACE(kTarget, "udp port forward recv packet from {}, len = {}", velmora::net::to_string(sender),
                      length);
    const auto key = std::make_pair(sender, forward.dst_addr);
    std::shared_ptr<UdpClient> client;
    std::size_t of_this_forward = 0;
    {
      std::lock_guard lock(s.udp_mutex);
      if (auto it = s.udp_clients.find(key); it != s.udp_clients.end()) {
        client = it->second;
      } else {
        // Counted for a new sender only (a known one's datagram needs no bound).
        for (const auto& [k, c] : s.udp_clients) of_this_forward += c->forward_socket.lock() == socket ? 1 : 0;
      }
    }
    if (!client) {
      if (of_this_forward >= s.settings.max_udp_clients) {
        VELMORA_LOG_WARN(kTarget, "udp port forward {}: datagram from {} dropped, {} clients already",
                         velmora::net::to_string(forward.bind_addr), velmora::net::to_string(sender),
                         s.settings.max_udp_clients);
        continue;
      }
      auto making = make_client(state, sender, forward.dst_addr, socket);
      client = co_await std::move(making);
      if (!client) continue;
      std::lock_guard lock(s.udp_mutex);
      s.udp_clients[key] = client;
    }
    client->last_active.store(s.ctx->clock().now().time_since_epoch().count());
    const std::span<const std::uint8_t> data(buffer.data(), length);
    if (client->via_stack) {
      auto manager = s.peer_manager.lock();
      if (!manager) continue;
      if (8 + data.size() <= kPieceSize) {
        // Frame-free unless the plain step leaves work.
        IpPacketSend sending(*manager, one_piece_packet(*client, data), destination_of(*client));
        if (!sending.done()) {
          auto finishing = sending.finish();
          co_await std::move(finishing);
        }
        (void)sent_or_logged(sending.result(), *client, data.size());
      } else {
        auto sending = send_pieces_via_peers(*manager, *client, data);
        co_await std::move(sending);
      }
    } else {
      auto sending = client->reserved.async_send_to(asio::buffer(data.data(), data.size()),
                                                    udp_endpoint_of(client->destination), kTuple);
      auto [sent_error, sent] = co_await std::move(sending);
      (void)sent;
      if (sent_error) {
        VELMORA_LOG_ERROR(kTarget, "udp port forward send error = {} dst_addr={} len={}", sent_error.message(),
                          velmora::net::to_string(client->destination), length);
      }
    }
  }
}

}  // namespace

VoidResult start_udp_forward(const StatePtr& state, const config::PortForwardConfig& forward) {
  auto& s = *state;
  auto socket = std::make_shared<udp::socket>(s.executor);
  const auto endpoint = udp_endpoint_of(forward.bind_addr);
  boost::system::error_code error;
  socket->open(endpoint.protocol(), error);
  if (!error) socket->bind(endpoint, error);
  if (!error) {
    // Senders' bursts wait here while the forward's thread is busy with the ones before (the default buffer held
    // about 90 datagrams of 1200 bytes, and lost the rest of a burst); the kernel caps this at its maximum.
    boost::system::error_code ignored;
    socket->set_option(asio::socket_base::receive_buffer_size(kForwardReceiveBuffer), ignored);
  }
  if (error) {
    return velmora::err(common::Error::from_text("bind udp port forward socket " +
                                                 velmora::net::to_string(forward.bind_addr) + " failed: " +
                                                 error.message()));
  }
  auto run = std::make_shared<ForwardRun>(s.executor);
  run->tasks.spawn(udp_forward_loop(state, std::move(socket), forward), "udp port forward");
  {
    std::lock_guard lock(s.udp_mutex);
    // One sweep for all UDP forwards of the gateway.
    if (!s.udp_sweep.valid()) s.udp_sweep = velmora::async::spawn(s.executor, udp_sweep(state), "udp client sweep");
  }
  std::lock_guard lock(s.forwards_mutex);
  s.forwards.emplace_back(forward, std::move(run));
  return {};
}

bool take_udp_answer(Socks5GatewayComponent::State& s, std::uint32_t from_peer, std::span<const std::uint8_t> ip) {
  if (s.entries->size() == 0) return false;
  auto key = socks5::packet_key(ip);
  if (!key) return false;
  std::optional<std::vector<std::uint8_t>> whole;
  std::span<const std::uint8_t> datagram;
  if (key->udp_fragment) {
    // Pieces pass on as well (they may be another flow's); the datagram they complete is looked up whole.
    if (!s.entries->any_dst_ip_is(key->entry.dst.ip)) return false;
    whole = s.udp_fragments.add_fragment(key->entry.dst.ip.v4(), key->entry.src.ip.v4(), ip);
    if (!whole || whole->size() < 8) return false;
    datagram = *whole;
    key->entry.src.port = static_cast<std::uint16_t>((datagram[2] << 8) | datagram[3]);
    key->entry.dst.port = static_cast<std::uint16_t>((datagram[0] << 8) | datagram[1]);
  } else {
    const std::size_t header = std::max<std::size_t>(4u * (ip[0] & 0x0F), 20);
    datagram = ip.subspan(header);
  }
  auto holder = s.entries->holder_for(key->entry, from_peer);
  if (!holder) return false;
  auto client = std::static_pointer_cast<UdpClient>(holder);
  const std::size_t udp_length = (std::size_t{datagram[4]} << 8) | datagram[5];
  if (udp_length < 8 || udp_length > datagram.size()) return !key->udp_fragment;  // malformed: dropped
  auto socket = client->forward_socket.lock();
  if (!socket) return !key->udp_fragment;
  sockaddr_storage to{};
  const socklen_t to_length = client->client.to_sockaddr(to);
  // Never waits: a full socket buffer drops the answer, as the network would.
  const ssize_t sent = ::sendto(socket->native_handle(), datagram.data() + 8, udp_length - 8, MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&to), to_length);
  (void)sent;
  return !key->udp_fragment;
}

}  // namespace tarnwick::instance::socks5_detail
