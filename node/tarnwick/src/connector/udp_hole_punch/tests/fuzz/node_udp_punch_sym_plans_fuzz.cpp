// The symmetric requests a member may send (first byte: 0 easy, 1 hard, 2 both easy; the rest the request's
// bytes): every plan stays inside the limits and aims at allowed addresses only.
#include <cstddef>
#include <cstdint>

#include "tarnwick/udp_hole_punch/request_checks.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace hp = tarnwick::udp_hole_punch;

namespace {

void check_ips(const std::vector<boost::asio::ip::address_v4>& ips, const boost::asio::ip::address& own) {
  VELMORA_FUZZ_CHECK(!ips.empty() && ips.size() <= hp::kMaxPublicIps);
  for (const auto& ip : ips) {
    VELMORA_FUZZ_CHECK(!ip.is_unspecified() && !ip.is_loopback() && !ip.is_multicast());
    VELMORA_FUZZ_CHECK(ip != boost::asio::ip::address_v4::broadcast() && boost::asio::ip::address(ip) != own);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto own = boost::asio::ip::make_address("10.144.0.5");
  auto is_own = [&](const boost::asio::ip::address& ip) { return ip == own; };
  auto known = [](const hp::UdpEndpoint&) { return true; };
  const int body = static_cast<int>(size - 1);
  switch (data[0] % 3) {
    case 0: {
      ::peer_rpc::SendPunchPacketEasySymRequest r;
      if (!r.ParseFromArray(data + 1, body)) return 0;
      auto plan = hp::plan_easy_sym_serve(r, known, is_own);
      if (!plan) return 0;
      check_ips(plan->public_ips, own);
      VELMORA_FUZZ_CHECK(plan->ports.size() >= 2 && plan->ports.size() <= hp::kMaxEasySymPorts);
      break;
    }
    case 1: {
      ::peer_rpc::SendPunchPacketHardSymRequest r;
      if (!r.ParseFromArray(data + 1, body)) return 0;
      auto plan = hp::plan_hard_sym_serve(r, known, is_own);
      if (!plan) return 0;
      check_ips(plan->public_ips, own);
      VELMORA_FUZZ_CHECK(hp::hard_sym_budget(799, plan->round) <= 799 && hp::hard_sym_budget(600, plan->round) >= 180);
      break;
    }
    default: {
      ::peer_rpc::SendPunchPacketBothEasySymRequest r;
      if (!r.ParseFromArray(data + 1, body)) return 0;
      auto plan = hp::plan_both_easy_sym_serve(r, is_own);
      if (!plan) return 0;
      VELMORA_FUZZ_CHECK(plan->socket_count <= hp::kMaxBothEasySockets && plan->window_ms <= hp::kMaxBothEasyWindowMs);
      VELMORA_FUZZ_CHECK(hp::check_destination(plan->destination, is_own) == hp::DestinationVerdict::Allowed);
      break;
    }
  }
  return 0;
}
