#pragma once
// One trusted device and the compact JSON text of a list of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/bytes.hpp"

namespace service::config {

// One device trusted on this machine; it lapses 90 days after `time`.
struct TrustedDevice {
  velmora::Bytes hwid;
  std::int64_t time = 0;  // milliseconds since the Unix epoch
  std::string id;
  std::string name;
  std::string platform;
  bool operator==(const TrustedDevice&) const = default;
};

inline constexpr std::int64_t kTrustedDeviceLifetimeMs = 7'776'000'000;  // 90 days
inline constexpr std::size_t kMaxTrustedDevicesText = 1'048'576;

// The stored JSON form: compact, members hwid, time, id, name, platform in this order.
std::string trusted_devices_to_json(const std::vector<TrustedDevice>& devices);
// Reads the stored JSON form (objects with members in any order, or arrays of the five values); none on any error.
std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text);
// Whether the entry lapsed: its time plus 90 days lies before `now_ms`.
bool is_trusted_device_expired(const TrustedDevice& device, std::int64_t now_ms);

}  // namespace service::config
