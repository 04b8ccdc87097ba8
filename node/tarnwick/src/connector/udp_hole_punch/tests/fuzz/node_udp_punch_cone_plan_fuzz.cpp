// A SendPunchPacketCone request from any bytes a member sends: whatever the request, a plan aims at an allowed
// address (not unspecified, loopback, multicast, broadcast, port 0 or this node's own) and stays inside the limits.
#include <cstddef>
#include <cstdint>

#include "tarnwick/udp_hole_punch/request_checks.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace hp = tarnwick::udp_hole_punch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ::peer_rpc::SendPunchPacketConeRequest request;
  if (!request.ParseFromArray(data, static_cast<int>(size))) return 0;
  const auto own = boost::asio::ip::make_address("10.144.0.5");
  auto is_own = [&](const boost::asio::ip::address& ip) { return ip == own; };
  auto plan = hp::plan_cone_serve(request, [](const hp::UdpEndpoint&) { return true; }, is_own);
  if (!plan) return 0;
  VELMORA_FUZZ_CHECK(hp::check_destination(plan->dest_addr, is_own) == hp::DestinationVerdict::Allowed);
  const auto ip = plan->dest_addr.address();
  VELMORA_FUZZ_CHECK(!ip.is_unspecified() && !ip.is_loopback() && !ip.is_multicast() && plan->dest_addr.port() != 0);
  VELMORA_FUZZ_CHECK(ip != own);
  VELMORA_FUZZ_CHECK(plan->packets_per_batch <= hp::kMaxConePacketsPerBatch);
  VELMORA_FUZZ_CHECK(plan->batches <= hp::kMaxConeBatches);
  VELMORA_FUZZ_CHECK(plan->interval_ms <= hp::kMaxConeIntervalMs);
  return 0;
}
