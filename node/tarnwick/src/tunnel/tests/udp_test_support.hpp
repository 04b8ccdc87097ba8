#pragma once
// Helpers of the UDP tunnel tests: an io_context driven by the test's own thread until nothing is left to run
// (datagrams on loopback are delivered inside sendto, so "no answer" is seen without waiting), raw probe sockets
// that play the other side byte by byte, and coroutines started beside the test.

#include <sys/socket.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnwick/tunnel/packet_def.hpp"
#include "tarnwick/tunnel/tunnel.hpp"
#include "tarnwick/tunnel/udp_header.hpp"
#include "tarnwick/tunnel/udp_socket_io.hpp"
#include "velmora/testing/settle.hpp"

namespace tarnwick::tunnel::testing {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Runs `io` until two polls in a row find nothing to do.
using velmora::testing::settle;

// A coroutine started on `io` whose result the test picks up once it is done.
template <class T>
struct Spawned {
  std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
  std::shared_ptr<std::exception_ptr> failure = std::make_shared<std::exception_ptr>();
  bool done() const { return value->has_value() || *failure; }
  T take() {
    if (*failure) std::rethrow_exception(*failure);
    T out = std::move(**value);
    value->reset();
    return out;
  }
};

template <class T>
Spawned<T> start(asio::io_context& io, asio::awaitable<T> coro) {
  Spawned<T> s;
  asio::co_spawn(
      io,
      [](asio::awaitable<T> c, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
        out->emplace(co_await std::move(c));
      }(std::move(coro), s.value),
      [failure = s.failure](std::exception_ptr e) {
        if (e) *failure = e;
      });
  return s;
}

// A plain UDP socket the test sends raw datagrams from and reads without waiting.
class Probe {
 public:
  Probe(asio::io_context& io, const std::string& ip) : socket_(io) {
    UdpEndpoint local(asio::ip::make_address(ip), 0);
    socket_.open(local.protocol());
    socket_.bind(local);
  }
  UdpEndpoint local() const { return socket_.local_endpoint(); }
  void send(const Bytes& bytes, const UdpEndpoint& to) { socket_.send_to(asio::buffer(bytes), to); }
  template <std::size_t N>
  void send(const std::array<std::uint8_t, N>& bytes, const UdpEndpoint& to) {
    socket_.send_to(asio::buffer(bytes), to);
  }
  struct Datagram {
    Bytes bytes;
    UdpEndpoint from;
  };
  // The next queued datagram, or none.
  std::optional<Datagram> recv() {
    Datagram d;
    d.bytes.resize(65536);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ssize_t n = ::recvfrom(socket_.native_handle(), d.bytes.data(), d.bytes.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&addr), &len);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
    std::memcpy(d.from.data(), &addr, len);
    d.from.resize(len);
    return d;
  }
  std::vector<Datagram> recv_all() {
    std::vector<Datagram> out;
    while (auto d = recv()) out.push_back(std::move(*d));
    return out;
  }
  UdpSocket& socket() { return socket_; }

 private:
  UdpSocket socket_;
};

// A NIC packet (as the peer layer builds them) whose payload is `text`.
inline ZCPacket data_packet(const std::string& text) {
  auto p = ZCPacket::from_payload(text);
  p.fill_peer_manager_header(1, 2, PacketType::Data);
  return p;
}

// The payload text of a packet read from a UDP tunnel (UDP kind: 8 bytes of header, then the peer header).
inline std::string payload_text(const ZCPacket& p) {
  auto payload = p.payload();
  return std::string(payload.begin(), payload.end());
}

// A UDP tunnel datagram of connection `conn_id` carrying data_packet(`text`), with message type `type` (3: data).
inline Bytes data_datagram(std::uint32_t conn_id, const std::string& text, std::uint8_t type = 3) {
  ZCPacket p = data_packet(text).convert_type(ZCPacketType::UDP);
  UDPTunnelHeader{conn_id, type, 0, static_cast<std::uint16_t>(p.size() - kUdpHeaderSize)}.write(p.bytes().data());
  return Bytes(p.bytes().begin(), p.bytes().end());
}

// Reads what a tunnel's reader holds now, without waiting.
inline std::vector<std::string> read_ready(ZCPacketStream& reader) {
  std::vector<std::string> out;
  while (auto p = reader.try_next()) out.push_back(payload_text(*p));
  return out;
}

// A UDP socket bound to a free loopback port, as the receiver's tests read from.
inline UdpSocketPtr loopback_socket(asio::io_context& io) {
  auto socket = std::make_shared<UdpSocket>(io);
  socket->open(asio::ip::udp::v4());
  socket->bind(UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
  return socket;
}

// The bytes of a received datagram as text.
inline std::string text_of(const ReceivedDatagram& d) { return std::string(d.bytes.data(), d.bytes.data() + d.bytes.size()); }

}  // namespace tarnwick::tunnel::testing
