// The DNS-over-HTTPS answer reader on any body: it answers or refuses, and what it answers keeps its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnwick/coordinator_dns/doh_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::coordinator_dns;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto answer = read_doh_answer(body, "coordinator.example");
  if (answer) {
    if (answer->addresses.empty() || answer->addresses.size() > kMaxAddresses) std::abort();
    if (answer->lifetime_seconds > kMaxLifetimeSeconds) std::abort();
    for (const auto& a : answer->addresses)
      if (!is_usable_public_ipv4(a)) std::abort();
    const auto merged = merge_coordinator_addrs({SocketAddr(boost::asio::ip::make_address("198.18.0.5"), 11010)},
                                                answer->addresses, 11010);
    if (merged.size() != answer->addresses.size()) std::abort();
  }
  return 0;
}
