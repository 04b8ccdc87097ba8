// An ExchangeMappedAddr request from any bytes a member sends: a plan always names an address this node may
// connect to (not unspecified, loopback, multicast, broadcast, port 0 or its own overlay address).
#include <cstddef>
#include <cstdint>

#include "tarnwick/tcp_hole_punch/tcp_hole_punch.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ::peer_rpc::TcpHolePunchRequest request;
  if (!request.ParseFromArray(data, static_cast<int>(size))) return 0;
  const auto own = boost::asio::ip::make_address("10.144.0.5");
  auto plan = tarnwick::tcp_hole_punch::plan_tcp_exchange(request, [&](const boost::asio::ip::address& ip) {
    return ip == own;
  });
  if (!plan) return 0;
  auto ip = plan->address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  VELMORA_FUZZ_CHECK(!ip.is_unspecified() && !ip.is_loopback() && !ip.is_multicast() && plan->port() != 0);
  VELMORA_FUZZ_CHECK(ip != own);
  VELMORA_FUZZ_CHECK(!(ip.is_v4() && ip.to_v4() == boost::asio::ip::address_v4::broadcast()));
  return 0;
}
