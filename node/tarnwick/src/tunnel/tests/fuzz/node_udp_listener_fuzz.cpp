// Fuzz target of the UDP listener's datagram handling: each input is one datagram sent to a live listener on
// loopback. Byte 0 picks the sender (0: the peer of an established connection, 1: another port of 127.0.0.1,
// 2: 127.8.9.10), the rest is the datagram. Properties: nothing crashes, the listener keeps serving, and a data
// datagram of the established connection comes out of its tunnel byte for byte.
//
// Local hole-punch requests name a target address; the harness points those at loopback (keeping the port), so no
// input makes the listener send beyond this host.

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
#include "tarnwick/tunnel/udp_header.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick::tunnel;

constexpr std::uint32_t kConnId = 0x4B4B4B4B;

void settle(asio::io_context& io) {
  int idle = 0;
  while (idle < 2) {
    io.restart();
    idle = io.poll() == 0 ? idle + 1 : 0;
  }
}

UdpSocket probe(asio::io_context& io, const char* ip) {
  UdpSocket s(io);
  UdpEndpoint local(asio::ip::make_address(ip), 0);
  s.open(local.protocol());
  s.bind(local);
  return s;
}

struct Harness {
  asio::io_context io;
  std::unique_ptr<UdpTunnelListener> listener;
  std::vector<UdpSocket> senders;
  UdpEndpoint to;
  StreamPtr reader;
  SinkPtr writer;
  std::shared_ptr<std::optional<TunnelResult<TunnelPtr>>> pending_accept;

  Harness() {
    listener = std::make_unique<UdpTunnelListener>(Url::parse("udp://127.0.0.1:0").value());
    bool listened = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { listened = static_cast<bool>(co_await listener->listen()); },
                   asio::detached);
    settle(io);
    VELMORA_FUZZ_CHECK(listened);
    to = listener->socket()->local_endpoint();
    senders.push_back(probe(io, "127.0.0.1"));
    senders.push_back(probe(io, "127.0.0.1"));
    senders.push_back(probe(io, "127.8.9.10"));
    connect();
  }

  // (Re)makes the established connection of sender 0.
  void connect() {
    auto syn = make_syn(kConnId, 0x1234);
    senders[0].send_to(asio::buffer(syn), to);
    settle(io);
    drain_accept();
    drain(senders[0]);
  }

  // Takes whatever tunnels the listener queued; the newest one of sender 0 becomes the established connection.
  void drain_accept() {
    for (;;) {
      if (!pending_accept) {
        pending_accept = std::make_shared<std::optional<TunnelResult<TunnelPtr>>>();
        asio::co_spawn(io, [l = listener.get(), out = pending_accept]() -> asio::awaitable<void> {
          out->emplace(co_await l->accept());
        }, asio::detached);
        settle(io);
      }
      if (!pending_accept->has_value()) return;
      auto accepted = std::move(**pending_accept);
      pending_accept.reset();
      VELMORA_FUZZ_CHECK(accepted);
      auto tunnel = std::move(accepted).value();
      auto remote = remote_addr(*tunnel->info());
      if (remote && remote->ends_with(":" + std::to_string(senders[0].local_endpoint().port()))) {
        std::tie(reader, writer) = tunnel->split();
      }
    }
  }

  static void drain(UdpSocket& s) {
    std::uint8_t buf[2048];
    while (::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
  }

  void feed(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    std::size_t who = data[0] % senders.size();
    std::vector<std::uint8_t> datagram(data + 1, data + size);
    if (datagram.size() >= kUdpHeaderSize && !is_stun_datagram(datagram)) {
      const auto h = UDPTunnelHeader::read(datagram.data());
      // Keep hole punches on this host.
      if (h.msg_type == 6 && datagram.size() >= 12) {
        const std::uint8_t loopback[4] = {127, 0, 0, 1};
        std::memcpy(datagram.data() + 8, loopback, 4);
      }
      if (h.msg_type == 7 && datagram.size() >= 24) {
        std::memset(datagram.data() + 8, 0, 16);
        datagram[23] = 1;
      }
      // A SYN from the established connection's peer would replace it; send it from another port.
      if (h.msg_type == 1 && who == 0) who = 1;
    }
    senders[who].send_to(asio::buffer(datagram), to);
    settle(io);
    drain_accept();
    for (auto& s : senders) drain(s);

    std::vector<std::vector<std::uint8_t>> delivered;
    while (reader) {
      auto p = reader->try_next();
      if (!p) break;
      delivered.emplace_back(p->bytes().begin(), p->bytes().end());
    }
    const bool is_data_of_connection = who == 0 && datagram.size() >= kUdpHeaderSize &&
                                       !is_stun_datagram(datagram) &&
                                       UDPTunnelHeader::read(datagram.data()).len == datagram.size() - kUdpHeaderSize &&
                                       UDPTunnelHeader::read(datagram.data()).msg_type == 3 &&
                                       UDPTunnelHeader::read(datagram.data()).conn_id == kConnId;
    if (is_data_of_connection) {
      // The connection's data comes out of its tunnel unchanged.
      VELMORA_FUZZ_CHECK(delivered.size() == 1 && delivered[0] == datagram);
    } else {
      // Nothing else ever does.
      VELMORA_FUZZ_CHECK(delivered.empty());
    }
    VELMORA_FUZZ_CHECK(listener->get_conn_counter()->get() != std::nullopt);
  }
};

Harness& harness() {
  static Harness* h = new Harness();  // lives for the process, as a fuzzing run does
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harness().feed(data, size);
  return 0;
}
