#pragma once
#include <cstdint>
#include <vector>

namespace service::config {
using Bytes = std::vector<std::uint8_t>;
}  // namespace service::config
