#pragma once
// The address family a connector or a name lookup asks for.

#include <string_view>

namespace tarnwick::common {

enum class IpVersion { V4, V6, Both };

// "V4", "V6" or "Both": the debug form of the family.
constexpr std::string_view debug_name(IpVersion version) {
  switch (version) {
    case IpVersion::V4: return "V4";
    case IpVersion::V6: return "V6";
    case IpVersion::Both: return "Both";
  }
  return "Both";
}

}  // namespace tarnwick::common
