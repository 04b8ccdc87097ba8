// Fuzz target of the UDP connector's datagram handling: each input is one datagram that reaches a connector's
// socket on loopback. Byte 0 modulo 3 picks the case:
//   0: sent by the peer of an established connection (the address the connector dialled);
//   1: sent to that connection's socket from another port;
//   2: the first reply to a fresh connector's SYN, from the dialled address; the real SACK follows it.
// The connector draws its conn_id at random, so the harness writes it into bytes 0-3 of the datagram when
// asked: in cases 0 and 1 when byte 0 divided by 3 is odd, in case 2 when byte 1 is odd (which then precedes
// the datagram). The rest is the datagram. Properties: nothing crashes; the established connection delivers a
// data datagram of its own peer byte for byte and nothing else; a handshake completes only on the real SACK,
// whatever came before it.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarnwick/stun/stun_codec.hpp"
#include "tarnwick/tunnel/udp_connector.hpp"
#include "tarnwick/tunnel/udp_header.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick::tunnel;

void settle(asio::io_context& io) {
  int idle = 0;
  while (idle < 2) {
    io.restart();
    idle = io.poll() == 0 ? idle + 1 : 0;
  }
}

UdpSocket loopback_socket(asio::io_context& io) {
  UdpSocket s(io);
  UdpEndpoint local(asio::ip::make_address("127.0.0.1"), 0);
  s.open(local.protocol());
  s.bind(local);
  return s;
}

// Everything waiting on `s`, newest last.
std::vector<std::vector<std::uint8_t>> receive_all(UdpSocket& s) {
  std::vector<std::vector<std::uint8_t>> out;
  std::uint8_t buf[2048];
  for (;;) {
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return out;
    out.emplace_back(buf, buf + n);
  }
}

// One handshake of the connector over a socket of its own: its outcome, its conn_id and its socket's address.
struct Handshake {
  using Outcome = std::optional<TunnelResult<TunnelPtr>>;
  std::shared_ptr<Outcome> result = std::make_shared<Outcome>();
  std::uint32_t conn_id = 0;
  UdpEndpoint connector_addr;
};

struct Harness {
  asio::io_context io;
  UdpSocket peer = loopback_socket(io);
  UdpSocket stranger = loopback_socket(io);
  UdpTunnelConnector connector{Url::parse("udp://127.0.0.1:" + std::to_string(peer.local_endpoint().port())).value()};
  Handshake established;
  StreamPtr reader;
  SinkPtr writer;

  Harness() {
    VELMORA_FUZZ_CHECK(handshake(established, nullptr));
    auto tunnel = std::move(established.result->value()).value();
    std::tie(reader, writer) = tunnel->split();
  }

  // Runs a handshake towards `peer`, which reads the SYN, sends `before` back first (when given), then the real
  // SACK. True when the connector completed on the real SACK and not before it.
  bool handshake(Handshake& h, const std::vector<std::uint8_t>* before, bool patch_conn_id = false) {
    auto socket = std::make_shared<UdpSocket>(loopback_socket(io));
    h.connector_addr = socket->local_endpoint();
    asio::co_spawn(io, [this, socket, target = peer.local_endpoint(), out = h.result]() -> asio::awaitable<void> {
      out->emplace(co_await connector.connect_with_socket(socket, target));
    }, asio::detached);
    settle(io);
    auto syns = receive_all(peer);
    VELMORA_FUZZ_CHECK(syns.size() == 1 && syns[0].size() == kUdpSynSize);
    h.conn_id = UDPTunnelHeader::read(syns[0].data()).conn_id;
    const std::uint64_t nonce = read_nonce(std::span<const std::uint8_t, kUdpSynSize>(syns[0].data(), kUdpSynSize));
    if (before) {
      std::vector<std::uint8_t> reply = *before;
      if (patch_conn_id && reply.size() >= 4) std::memcpy(reply.data(), syns[0].data(), 4);
      peer.send_to(asio::buffer(reply), h.connector_addr);
      settle(io);
      if (h.result->has_value()) return false;  // taken for the SACK
    }
    const auto sack = make_sack(h.conn_id, nonce);
    peer.send_to(asio::buffer(sack), h.connector_addr);
    settle(io);
    return h.result->has_value() && static_cast<bool>(**h.result);
  }

  void feed(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t mode = data[0] % 3;
    if (mode == 2) {
      if (size < 2) return;
      const std::vector<std::uint8_t> reply(data + 2, data + size);
      Handshake fresh;
      VELMORA_FUZZ_CHECK(handshake(fresh, &reply, (data[1] & 1) != 0));
      // The fresh connection goes again: its writer is dropped, so its tasks wind down.
      fresh.result.reset();
      settle(io);
      return;
    }
    std::vector<std::uint8_t> datagram(data + 1, data + size);
    if ((data[0] / 3) % 2 == 1 && datagram.size() >= 4) {
      for (int i = 0; i < 4; ++i) datagram[i] = static_cast<std::uint8_t>(established.conn_id >> (8 * i));
    }
    UdpSocket& from = mode == 0 ? peer : stranger;
    from.send_to(asio::buffer(datagram), established.connector_addr);
    settle(io);

    std::vector<std::vector<std::uint8_t>> delivered;
    for (;;) {
      auto p = reader->try_next();
      if (!p) break;
      delivered.emplace_back(p->bytes().begin(), p->bytes().end());
    }
    const bool is_data_of_connection =
        mode == 0 && datagram.size() >= kUdpHeaderSize && datagram.size() <= kUdpReceiveRoom &&
        UDPTunnelHeader::read(datagram.data()).len == datagram.size() - kUdpHeaderSize &&
        UDPTunnelHeader::read(datagram.data()).msg_type == 3 &&
        UDPTunnelHeader::read(datagram.data()).conn_id == established.conn_id;
    if (is_data_of_connection) {
      VELMORA_FUZZ_CHECK(delivered.size() == 1 && delivered[0] == datagram);
    } else {
      VELMORA_FUZZ_CHECK(delivered.empty());
    }
    (void)receive_all(peer);
    (void)receive_all(stranger);
  }
};

Harness& harness() {
  static Harness* h = new Harness();  // lives for the process, as a fuzzing run does
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harness().feed(data, size);
  return 0;
}
