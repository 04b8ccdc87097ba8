// Fuzz target of the STUN-over-TCP reader: the header check decides how many body bytes to read, and a message
// built from what it accepted either decodes or fails cleanly. The check never accepts more than a whole message.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnwick/stun/stun_codec.hpp"
#include "tarnwick/stun_client/tcp_stun_client.hpp"
#include "tarnwick/stun_client/udp_stun_client.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  if (size < stun::kHeaderSize) return 0;
  const std::span<const std::uint8_t> input(data, size);
  auto body = stun_client::check_tcp_stun_header(input.first(stun::kHeaderSize));
  if (!body) {
    (void)body.error().debug();
    return 0;
  }
  VELMORA_FUZZ_CHECK(body.value() <= stun_client::kTcpStunMaxBody && body.value() % 4 == 0);
  if (size < stun::kHeaderSize + body.value()) return 0;  // the stream would wait for more
  auto decoded = stun::decode_stun_message(input.first(stun::kHeaderSize + body.value()));
  if (decoded) (void)stun_client::first_mapped_address(decoded.value());
  return 0;
}
