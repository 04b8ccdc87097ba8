#include "velmora/ui/common/rvks/account_records.hpp"

#include "velmora/base/text_case.hpp"

namespace velmora::ui::common::rvks {

namespace {

using nlohmann::ordered_json;

velmora::Result<std::string, std::string> text_of(const ordered_json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::string();
  if (!found->is_string()) return velmora::err(std::string("\"") + name + "\" is not text");
  return found->get<std::string>();
}

}  // namespace

int user_status_number(UserStatus status) {
  switch (status) {
    case UserStatus::kDisabled: return 0;
    case UserStatus::kUnverified: return -1;
    case UserStatus::kNormal: break;
  }
  return 1;
}

UserStatus user_status_from(const ordered_json* member) {
  if (member != nullptr && member->is_number_integer()) {
    if (member->get<int64_t>() == 0) return UserStatus::kDisabled;
    if (member->get<int64_t>() == -1) return UserStatus::kUnverified;
  }
  return UserStatus::kNormal;
}

velmora::Result<UserPayload, std::string> UserPayload::fromJson(const ordered_json& object) {
  if (!object.is_object()) return velmora::err(std::string("a user is not a JSON object"));
  UserPayload user;
  VELMORA_TRY(user.name, text_of(object, "name"));
  VELMORA_TRY(user.displayName, text_of(object, "display_name"));
  VELMORA_TRY(user.avatar, text_of(object, "avatar"));
  VELMORA_TRY(user.email, text_of(object, "email"));
  if (auto note = object.find("note"); note != object.end() && !note->is_string()) {
    return velmora::err(std::string("\"note\" is not text"));
  }
  if (auto verifier = object.find("verifier"); verifier != object.end() && !verifier->is_string() && !verifier->is_null()) {
    return velmora::err(std::string("\"verifier\" is not text"));
  }
  auto status = object.find("status");
  user.status = user_status_from(status == object.end() ? nullptr : &*status);
  auto admin = object.find("is_admin");
  user.isAdmin = admin != object.end() && admin->is_boolean() && admin->get<bool>();
  return user;
}

ordered_json UserPayload::toJson() const {
  ordered_json out;
  out["name"] = name;
  out["display_name"] = displayName;
  out["avatar"] = avatar;
  out["status"] = user_status_number(status);
  return out;
}

ordered_json UserPayload::toGroupCacheJson() const {
  ordered_json out;
  out["name"] = name;
  out["display_name"] = displayName;
  return out;
}

velmora::Result<PeerPayload, std::string> PeerPayload::fromJson(const ordered_json& object) {
  if (!object.is_object()) return velmora::err(std::string("a device is not a JSON object"));
  PeerPayload device;
  VELMORA_TRY(device.id, text_of(object, "id"));
  if (auto info = object.find("info"); info != object.end() && info->is_object()) device.info = *info;
  if (auto status = object.find("status"); status != object.end() && !status->is_number_integer() && !status->is_null()) {
    return velmora::err(std::string("\"status\" is not an integer"));
  }
  if (auto user = object.find("user"); user != object.end() && !user->is_string() && !user->is_null()) {
    return velmora::err(std::string("\"user\" is not text"));
  }
  VELMORA_TRY(device.userName, text_of(object, "user_name"));
  VELMORA_TRY(device.deviceGroupName, text_of(object, "device_group_name"));
  VELMORA_TRY(device.note, text_of(object, "note"));
  return device;
}

std::optional<std::string> PeerPayload::platformOf(const ordered_json* os) {
  if (os == nullptr || os->is_null()) return std::nullopt;
  const std::string text = os->is_string() ? os->get<std::string>() : os->dump();
  const std::string whole = velmora::ascii_lower(text);
  const std::string first = whole.substr(0, whole.find(" / "));
  if (first == "windows") return std::string("Windows");
  if (first == "linux") return std::string("Linux");
  if (first == "macos") return std::string("Mac OS");
  if (first == "android") return std::string("Android");
  if (whole.find("linux") != std::string::npos) return std::string("Linux");
  return std::nullopt;
}

velmora::Result<Peer, std::string> PeerPayload::toPeer(const PeerPayload& device) {
  auto member = [&](const char* name) -> const ordered_json* {
    auto found = device.info.find(name);
    return found == device.info.end() ? nullptr : &*found;
  };
  ordered_json object;
  object["id"] = device.id;
  object["loginName"] = device.userName;
  const ordered_json* username = member("username");
  object["username"] = username ? *username : ordered_json("");
  const auto platform = platformOf(member("os"));
  object["platform"] = platform ? ordered_json(*platform) : ordered_json(nullptr);
  const ordered_json* hostname = member("device_name");
  object["hostname"] = hostname ? *hostname : ordered_json(nullptr);
  object["device_group_name"] = device.deviceGroupName;
  object["note"] = device.note;
  return Peer::fromJson(object);
}

velmora::Result<DeviceGroupPayload, std::string> DeviceGroupPayload::fromJson(const ordered_json& object) {
  if (!object.is_object()) return velmora::err(std::string("a device group is not a JSON object"));
  DeviceGroupPayload group;
  VELMORA_TRY(group.name, text_of(object, "name"));
  return group;
}

ordered_json DeviceGroupPayload::toGroupCacheJson() const { return ordered_json{{"name", name}}; }

}  // namespace velmora::ui::common::rvks
