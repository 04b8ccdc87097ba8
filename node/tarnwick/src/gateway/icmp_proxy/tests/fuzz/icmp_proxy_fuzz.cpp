// Arbitrary bytes as a peer-manager header and an IPv4 packet through the ICMP proxy's filter (a node without a
// device at 10.144.0.1, exit node, 10.78.x proxied), without a raw socket: nothing leaves the process.

#include <boost/asio/io_context.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarnwick/gateway/icmp_proxy.hpp"

// Splits each input into a leading peer header and the remaining bytes as the packet, then offers
// both to one proxy. That proxy, its clock and its reply queue are static, so table entries left
// by one input are still there for the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::gateway;
  // Never run here, so work posted to it stays pending; the sweep below is called by hand.
  static boost::asio::io_context io;
  static velmora::async::ManualClock clock;
  static std::shared_ptr<IcmpProxy> proxy = [] {
    IcmpProxyConfig config;
    config.max_entries = 8;
    config.reply_queue = 64;
    config.current_settings = [](IcmpProxySettings& s) {
      s.enable_exit_node = true;
      s.no_tun = true;
      s.virtual_ipv4 = velmora::net::Ipv4Addr{{10, 144, 0, 1}};
    };
    return IcmpProxy::start(io.get_executor(), std::move(config), [] { return false; },
                            [](velmora::net::Ipv4Addr dst) -> std::optional<velmora::net::Ipv4Addr> {
                              if (dst.octets[0] != 10 || dst.octets[1] != 78) return std::nullopt;
                              return velmora::net::Ipv4Addr{{10, 77, dst.octets[2], dst.octets[3]}};
                            },
                            clock, false);
  }();
  static auto replies = proxy->take_replies();
  if (size < kIcmpPeerHeaderSize) return 0;
  std::array<std::uint8_t, kIcmpPeerHeaderSize> header{};
  std::memcpy(header.data(), data, kIcmpPeerHeaderSize);
  (void)proxy->offer_from_peer(header, std::span<const std::uint8_t>(data + kIcmpPeerHeaderSize,
                                                                     size - kIcmpPeerHeaderSize));
  // Emptied after each input, since the queue of 64 outlives it.
  while (replies.try_recv()) {
  }
  // Must match max_entries above: a full table refuses new requests until its entries expire.
  if (proxy->entry_count() >= 8) {
    clock.advance(std::chrono::seconds(21));
    (void)proxy->sweep();
  }
  return 0;
}
