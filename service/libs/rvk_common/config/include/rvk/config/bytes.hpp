#pragma once
#include <cstdint>
#include <vector>

namespace rvk {
using Bytes = std::vector<std::uint8_t>;
}  // namespace rvk
