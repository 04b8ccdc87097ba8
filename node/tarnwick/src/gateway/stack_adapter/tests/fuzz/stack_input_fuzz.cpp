// Arbitrary bytes as packets from peers: the input check, then (when it lets them in) the stack itself, which has a
// TCP listener on port 80 (handshakes, the handshake bound and TIME_WAIT reuse) and a UDP socket on port 53.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tarnwick/gateway/stack_input_check.hpp"
#include "tarnwick/gateway/stack_net.hpp"

namespace {

struct Fixture {
  std::shared_ptr<tarnwick::gateway::StackNet> stack;
  std::optional<tarnwick::gateway::StackTcpListener> listener;
  std::optional<tarnwick::gateway::StackUdpSocket> udp;
};

boost::asio::awaitable<void> open_sockets(Fixture& f) {
  auto listener = co_await f.stack->tcp_bind(80);
  auto udp = co_await f.stack->udp_bind(53);
  if (!listener || !udp) __builtin_trap();
  f.listener.emplace(std::move(listener).value());
  f.udp.emplace(std::move(udp).value());
}

Fixture make_fixture() {
  using namespace tarnwick::gateway;
  Fixture f;
  StackConfig config;
  config.address = boost::asio::ip::make_address_v4("10.9.0.1");
  config.max_half_open = 8;  // reached within a few inputs
  auto made = StackNet::create(config);
  if (!made) __builtin_trap();
  f.stack = std::move(made).value();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, open_sockets(f), boost::asio::detached);
  io.run();
  if (!f.listener || !f.udp) __builtin_trap();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::gateway;
  static Fixture fixture = make_fixture();
  const std::span<const std::uint8_t> packet(data, size);
  (void)check_stack_input(packet, fixture.stack->address().to_uint());
  (void)fixture.stack->push_packet(packet);
  return 0;
}
