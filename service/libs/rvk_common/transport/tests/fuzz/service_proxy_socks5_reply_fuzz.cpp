// The SOCKS5 client's reply decoders on any bytes: the CONNECT reply asks for no more than a reply can hold,
// decodes from exactly its own length, and the two-byte replies are judged without reading further.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "service/transport/socks5.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace service::transport;
  const auto bytes = velmora::testing_fuzz::bytes_of(data, size);
  if (size >= 2) {
    const std::span<const std::uint8_t, 2> two(bytes.data(), 2);
    for (bool with_credentials : {false, true}) {
      auto method = decode_socks5_method_choice(two, with_credentials);
      if (method) VELMORA_FUZZ_CHECK(*method == kSocks5NoAuthentication || *method == kSocks5UsernamePassword);
      if (method && *method == kSocks5UsernamePassword) VELMORA_FUZZ_CHECK(with_credentials);
    }
    (void)decode_socks5_password_reply(two);
  }
  auto step = decode_socks5_connect_reply(bytes);
  if (!step) return 0;
  if (const auto* more = std::get_if<Socks5ReplyNeedsMore>(&*step)) {
    VELMORA_FUZZ_CHECK(more->total > size);
    VELMORA_FUZZ_CHECK(more->total <= 4 + 1 + 255 + 2);
    return 0;
  }
  // A whole reply: its own length decodes it alike, one byte less does not.
  std::size_t total = 4 + 2;
  switch (bytes[3]) {
    case 0x01: total += 4; break;
    case 0x04: total += 16; break;
    default: total += 1 + bytes[4]; break;
  }
  VELMORA_FUZZ_CHECK(total <= size);
  auto exact = decode_socks5_connect_reply(bytes.subspan(0, total));
  VELMORA_FUZZ_CHECK(exact && std::holds_alternative<Socks5Bound>(*exact));
  VELMORA_FUZZ_CHECK(std::get<Socks5Bound>(*exact).port == std::get<Socks5Bound>(*step).port);
  auto short_one = decode_socks5_connect_reply(bytes.subspan(0, total - 1));
  VELMORA_FUZZ_CHECK(short_one && std::holds_alternative<Socks5ReplyNeedsMore>(*short_one));
  return 0;
}
