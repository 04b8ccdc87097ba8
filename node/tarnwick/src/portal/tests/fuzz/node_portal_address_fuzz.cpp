// The --rpc-portal value (the whole input as one text) against a port probe that finds only the port the input's
// first byte names free, or none: an optional "+" and decimal digits of a value up to 65535 listen on 0.0.0.0 at
// that port, unprobed; otherwise the text must be a socket address, kept as given when its port is not 0, else
// given the first free port of 15888..15899; the failures are the two texts of the portal's start.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarnwick/portal/portal_address.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace portal = tarnwick::portal;
namespace net = velmora::net;

namespace {

bool is_port_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The warning of a full port range would flood the run.
  static const bool quiet = [] {
    velmora::log::set_fallback(velmora::log::Fallback::Discard);
    return true;
  }();
  (void)quiet;
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  // The first byte picks which automatic port is free (none from 12 on); the text is the rest.
  const unsigned free_index = size == 0 ? 0 : data[0] % 16;
  const std::string value(size == 0 ? text : text.substr(1));
  const portal::PortProbe probe = [&](std::uint16_t port) {
    return port == portal::kFirstAutomaticPort + free_index;
  };
  auto chosen = portal::choose_portal_address(value, probe);
  const bool automatic_free = free_index <= portal::kLastAutomaticPort - portal::kFirstAutomaticPort;

  if (is_port_number(value)) {
    VELMORA_FUZZ_CHECK(chosen.has_value());
    VELMORA_FUZZ_CHECK(net::to_string(chosen->ip) == "0.0.0.0" && chosen->port == std::stoul(value));
    return 0;
  }
  auto given = net::parse_socket_addr(value);
  if (!given) {
    VELMORA_FUZZ_CHECK(!chosen && chosen.error().message() == "failed to parse rpc portal address");
    return 0;
  }
  if (given->port != 0) {
    VELMORA_FUZZ_CHECK(chosen.has_value() && net::to_string(*chosen) == net::to_string(*given));
  } else if (automatic_free) {
    VELMORA_FUZZ_CHECK(chosen.has_value() && net::to_string(chosen->ip) == net::to_string(given->ip) &&
                       chosen->scope_id == given->scope_id && chosen->port == portal::kFirstAutomaticPort + free_index);
  } else {
    VELMORA_FUZZ_CHECK(!chosen && chosen.error().message() == "No free port found for RPC portal");
  }
  return 0;
}
