#pragma once
// The account server's records of a user, a device and a device group, with their stored and cache forms and the
// device's conversion to a peer. Readers of outside input (the server's answers, the caches): strict about kinds.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "velmora/base/result.hpp"
#include "velmora/ui/common/rvks/peer.hpp"

namespace velmora::ui::common::rvks {

enum class UserStatus { kDisabled, kNormal, kUnverified };
// Written as 0, 1 and -1; read back by user_status_from (0 and -1 name the two others, anything else is normal).
int user_status_number(UserStatus status);
UserStatus user_status_from(const nlohmann::ordered_json* member);

struct UserPayload {
  std::string name;
  std::string displayName;
  std::string avatar;
  std::string email;
  UserStatus status = UserStatus::kNormal;
  bool isAdmin = false;

  bool operator==(const UserPayload&) const = default;

  static velmora::Result<UserPayload, std::string> fromJson(const nlohmann::ordered_json& object);
  // The stored form (the local option "user_info"): no e-mail address, no administrator flag.
  nlohmann::ordered_json toJson() const;
  nlohmann::ordered_json toGroupCacheJson() const;
};

struct PeerPayload {
  std::string id;
  nlohmann::ordered_json info = nlohmann::ordered_json::object();  // "username", "os", "device_name"
  std::string userName;
  std::string deviceGroupName;
  std::string note;

  static velmora::Result<PeerPayload, std::string> fromJson(const nlohmann::ordered_json& object);
  static velmora::Result<Peer, std::string> toPeer(const PeerPayload& device);
  // The platform name of an "os" text ("Windows 10 / 22H2" gives "Windows"); none for an unknown system.
  static std::optional<std::string> platformOf(const nlohmann::ordered_json* os);
};

struct DeviceGroupPayload {
  std::string name;

  bool operator==(const DeviceGroupPayload&) const = default;

  static velmora::Result<DeviceGroupPayload, std::string> fromJson(const nlohmann::ordered_json& object);
  nlohmann::ordered_json toGroupCacheJson() const;
};

}  // namespace velmora::ui::common::rvks
