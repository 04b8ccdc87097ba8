// The greeting, request and address decoders on any bytes: a decision never claims more bytes than given, an
// incomplete answer always asks for more than given, and a complete message decodes the same from a longer
// buffer.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tarnwick/gateway/socks5_protocol.hpp"

namespace {
using namespace tarnwick::gateway::socks5;

template <class T>
void check(const Decoded<T>& d, std::size_t given) {
  if (d.complete() && d.size > given) std::abort();
  if (d.incomplete() && d.size <= given) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto greeting = decode_greeting(bytes);
  check(greeting, size);
  if (greeting.complete()) (void)method_reply(greeting.value);
  const auto request = decode_request(bytes);
  check(request, size);
  if (request.complete()) {
    (void)target_addr_text(request.value.target);
    std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
    longer.push_back(0xAA);
    const auto again = decode_request(longer);
    if (!again.complete() || again.size != request.size || again.value.target != request.value.target) std::abort();
  }
  if (size > 0) {
    const auto address = decode_address(data[0], bytes.subspan(1));
    check(address, size - 1);
  }
  return 0;
}
