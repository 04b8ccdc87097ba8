#pragma once
// The stored device grants as a report, and the revocation of a controller of the console user's account.
//
// Threads: any; revoke_controller_grant blocks on file input and output (run it off the IPC thread).

#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"

namespace service::device_auth {

// The outcome of the console-desktop check: the console user's account, or the refusal text.
using Confirmation = velmora::Result<std::string, std::string>;

inline constexpr std::size_t kMaxGrants = 32;

// The grants of the option "velmora-device-grants-v1": {"devices":[{"account","key","name"}…],"enabled":false}
// with "error" when the store is unreadable or holds more than 32 grants. The grant's identity is never shown.
std::string device_auth_status_json();
// The same for a given option text.
std::string device_auth_status_json_of(std::string_view grants);

struct Removal {
  std::string address;  // at most 512 bytes
  std::string key;      // at most 128 bytes
};

// The request text of a revocation (at most 2048 bytes): {"address","key"} exactly, or [address, key].
velmora::Result<Removal, std::string> parse_removal(std::string_view text);

// Marks the controller of a history record of the confirmed account as no longer allowed in that account's policy
// (raising its epoch, the revision, and setting strict). Nothing on success, else the refusal text.
std::optional<std::string> revoke_controller_grant(const Confirmation& confirmation, std::string_view text);

}  // namespace service::device_auth
