#pragma once
// The automatic device id from the machine's link-layer addresses.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "service/system_facts/system_facts.hpp"

namespace service::config {

// The address the automatic id is taken from: the first entry whose address has 1 to 8 bytes and whose first six
// bytes (zero-padded) are not all zero. (On macOS the record also had to fit the interface name; Linux keeps
// name and address apart, so that limit has no counterpart here.)
std::optional<std::array<std::uint8_t, 6>> choose_id_address(const std::vector<system_facts::LinkLayerAddress>& links);
// Bytes 2 to 5 of the address as a big-endian number, low 29 bits.
std::uint32_t auto_id_number(const std::array<std::uint8_t, 6>& address);

}  // namespace service::config
