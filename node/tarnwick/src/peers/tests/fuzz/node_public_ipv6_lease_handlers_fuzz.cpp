// The four lease handlers on requests from outside: the first byte picks the method and the caller's peer id, the
// rest is the encoded request, served by a provider with a /120 prefix and three known peers.

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>

#include "tarnwick/peers/public_ipv6.hpp"
#include "velmora/testing/run_coro.hpp"

namespace {

using namespace tarnwick::peers;

PublicIpv6ProviderCandidate peer(std::uint32_t id, bool provider) {
  PublicIpv6ProviderCandidate c;
  c.peer_id = id;
  // The id must be set before the next line dereferences it; its last byte then tells the peers
  // apart.
  c.inst_id = InstId{};
  (*c.inst_id)[15] = static_cast<std::uint8_t>(id);
  c.is_provider = provider;
  c.is_current = true;
  if (provider) c.provider_prefix = velmora::net::parse_ipv6_network("2001:db8:1::/120").value();
  return c;
}

struct Server {
  // The local id is 1, the one peer marked as provider, so this node itself serves the leases. The
  // clock stands still, so no time passes between requests.
  std::shared_ptr<PublicIpv6State> state = std::make_shared<PublicIpv6State>(PublicIpv6State::RouteView{
      [] { return 1u; }, [] { return std::vector{peer(1, true), peer(2, false), peer(3, false)}; },
      [] { return std::vector<velmora::net::Ipv6Addr>{}; },
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); }});
  // Built from state, so it has to be declared after it.
  PublicIpv6AddrRpcHandler handler{state};
  boost::asio::io_context io;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Kept for the whole process and never destroyed, so each input meets the state that earlier
  // inputs left behind.
  static Server* server = new Server;
  // Must come before data[0] is read and before size - 1, which would wrap around at zero.
  if (size == 0) return 0;
  tarnwick::proto::BaseController controller;
  // Bits 2 and 3 give caller 1 to 4, and 4 is not among the known peers. For example 0x0d picks
  // method 1, renew, and caller 1 + 3 = 4.
  controller.from_peer_id = 1u + (data[0] >> 2) % 4;
  const int length = static_cast<int>(size - 1);
  const std::uint8_t* body = data + 1;
  auto& io = server->io;
  switch (data[0] & 3) {
    case 0: {
      ::peer_rpc::AcquireIpv6PublicAddrLeaseRequest r;
      // A body that does not parse never reaches the handler. The result is dropped because a
      // refusal is as valid an outcome as a lease.
      if (r.ParseFromArray(body, length)) (void)velmora::testing::run_coro(io, server->handler.acquire_lease(controller, r));
      break;
    }
    case 1: {
      ::peer_rpc::RenewIpv6PublicAddrLeaseRequest r;
      if (r.ParseFromArray(body, length)) (void)velmora::testing::run_coro(io, server->handler.renew_lease(controller, r));
      break;
    }
    case 2: {
      ::peer_rpc::ReleaseIpv6PublicAddrLeaseRequest r;
      if (r.ParseFromArray(body, length)) (void)velmora::testing::run_coro(io, server->handler.release_lease(controller, r));
      break;
    }
    // The mask leaves only 3 for this branch.
    default: {
      ::peer_rpc::GetIpv6PublicAddrLeaseRequest r;
      if (r.ParseFromArray(body, length)) (void)velmora::testing::run_coro(io, server->handler.get_lease(controller, r));
      break;
    }
  }
  return 0;
}
