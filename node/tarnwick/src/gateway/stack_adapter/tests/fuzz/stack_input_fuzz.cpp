// Arbitrary bytes as packets from peers: the input check, then (when it lets them in) the stack itself.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnwick/gateway/stack_input_check.hpp"
#include "tarnwick/gateway/stack_net.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::gateway;
  static auto stack = [] {
    StackConfig config;
    config.address = boost::asio::ip::make_address_v4("10.9.0.1");
    auto made = StackNet::create(config);
    if (!made) __builtin_trap();
    return std::move(made).value();
  }();
  const std::span<const std::uint8_t> packet(data, size);
  (void)check_stack_input(packet, stack->address().to_uint());
  (void)stack->push_packet(packet);
  return 0;
}
