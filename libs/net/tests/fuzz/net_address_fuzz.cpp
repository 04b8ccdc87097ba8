// The address, network and socket-address parsers over any text (the first byte picks the parser): what one
// accepts writes out to a text that it reads back to the same value and that is written alike again. The IPv4 and
// IPv6 address readers accept exactly what the C library's inet_pton accepts, as the same bytes.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "velmora/net/ip_addr.hpp"
#include "velmora/net/ip_network.hpp"
#include "velmora/net/socket_addr.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

namespace u = velmora::net;

template <class Parse>
void check_round_trip(std::string_view text, Parse parse) {
  auto value = parse(text);
  if (!value) {
    VELMORA_FUZZ_CHECK(!value.error().message().empty());
    return;
  }
  const std::string written = u::to_string(*value);
  auto again = parse(written);
  VELMORA_FUZZ_CHECK(again.has_value());
  VELMORA_FUZZ_CHECK(*again == *value);
  VELMORA_FUZZ_CHECK(u::to_string(*again) == written);
}

// inet_pton reads a C string: a text with a NUL in it is not an address for either side.
void check_against_inet_pton(std::string_view text) {
  const std::string c_text(text);
  const bool has_nul = c_text.find('\0') != std::string::npos;
  unsigned char v4[4];
  const bool libc_v4 = !has_nul && inet_pton(AF_INET, c_text.c_str(), v4) == 1;
  auto ours_v4 = u::parse_ipv4_addr(text);
  VELMORA_FUZZ_CHECK(ours_v4.has_value() == libc_v4);
  if (ours_v4) VELMORA_FUZZ_CHECK(std::memcmp(ours_v4->octets.data(), v4, 4) == 0);
  unsigned char v6[16];
  const bool libc_v6 = !has_nul && inet_pton(AF_INET6, c_text.c_str(), v6) == 1;
  auto ours_v6 = u::parse_ipv6_addr(text);
  VELMORA_FUZZ_CHECK(ours_v6.has_value() == libc_v6);
  if (ours_v6) VELMORA_FUZZ_CHECK(std::memcmp(ours_v6->octets.data(), v6, 16) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = velmora::testing_fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: check_round_trip(text, u::parse_ip_addr); break;
    case 1: check_round_trip(text, u::parse_ipv4_addr); break;
    case 2: check_round_trip(text, u::parse_ipv6_addr); break;
    case 3: check_round_trip(text, u::parse_socket_addr); break;
    case 4: check_round_trip(text, u::parse_ipv4_network); break;
    case 5: check_round_trip(text, u::parse_ipv4_inet); break;
    case 6: check_round_trip(text, u::parse_ipv6_network); break;
    case 7: check_round_trip(text, u::parse_ipv6_inet); break;
  }
  check_against_inet_pton(text);
  return 0;
}
