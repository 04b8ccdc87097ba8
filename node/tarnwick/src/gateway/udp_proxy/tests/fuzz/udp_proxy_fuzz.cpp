// Arbitrary bytes as a peer-manager header and an IPv4 packet through the UDP proxy's filter (a node without a
// device at 10.144.0.1, 10.78.x mapped onto it). Every destination but one loopback socket of the target's own is
// refused, so nothing is sent anywhere else.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarnwick/gateway/udp_proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::gateway;
  static boost::asio::io_context io;
  static velmora::async::ManualClock clock;
  static boost::asio::ip::udp::socket sink(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  static const std::uint16_t sink_port = sink.local_endpoint().port();
  static std::shared_ptr<UdpProxy> proxy = [] {
    UdpProxyConfig config;
    config.max_entries = 8;
    config.current_settings = [](UdpProxySettings& s) {
      s.no_tun = true;
      s.virtual_ipv4 = velmora::net::Ipv4Addr{{10, 144, 0, 1}};
    };
    const velmora::net::Ipv4Addr own{{10, 144, 0, 1}};
    config.is_local_virtual_ip = [own](velmora::net::Ipv4Addr a) { return a == own; };
    config.should_deny = [own](const UdpEndpoint& e) {
      return e.port != sink_port || !(e.addr == own || e.addr == velmora::net::Ipv4Addr{{127, 0, 0, 1}});
    };
    return UdpProxy::start(io.get_executor(), std::move(config), [] { return false; },
                           [own](velmora::net::Ipv4Addr dst) -> std::optional<velmora::net::Ipv4Addr> {
                             if (dst.octets[0] != 10 || dst.octets[1] != 78) return std::nullopt;
                             return own;
                           },
                           clock);
  }();
  if (size < kUdpPeerHeaderSize) return 0;
  std::array<std::uint8_t, kUdpPeerHeaderSize> header{};
  std::memcpy(header.data(), data, kUdpPeerHeaderSize);
  // Odd sizes take the held path of a receive burst, sent at once after.
  (void)proxy->offer_from_peer(header, std::span<const std::uint8_t>(data + kUdpPeerHeaderSize,
                                                                     size - kUdpPeerHeaderSize),
                               (size & 1) != 0);
  send_held_udp_datagrams();
  io.restart();
  io.poll();
  if (proxy->entry_count() >= 8) {
    clock.advance(std::chrono::seconds(200));
    (void)proxy->sweep();
  }
  return 0;
}
