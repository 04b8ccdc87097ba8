#include "velmora/ui/common/rvks/peer.hpp"

#include <array>
#include <string_view>
#include <type_traits>

namespace velmora::ui::common::rvks {

namespace {

using nlohmann::ordered_json;

// The members a peer reads, in the order their faults are reported.
enum Member : std::size_t {
  kId, kHash, kPassword, kUsername, kHostname, kPlatform, kAlias, kRdpPort, kRdpUsername, kLoginName,
  kDeviceGroupName, kTags, kForceAlwaysRelay, kNote, kSameServer, kMemberCount
};
constexpr std::string_view kMemberNames[kMemberCount] = {
    "id",          "hash",      "password",          "username", "hostname", "platform", "alias", "rdpPort",
    "rdpUsername", "loginName", "device_group_name", "tags",     "forceAlwaysRelay", "note", "same_server"};
constexpr Member kTextMembers[] = {kId,       kHash,    kPassword,    kUsername,  kHostname,      kPlatform,
                                   kAlias,    kRdpPort, kRdpUsername, kLoginName, kDeviceGroupName};

// A book page holds thousands of peers: the object's members are walked once (a decoded object holds each name
// once) instead of searching it for every field, and a peer read from a value it may consume takes its texts
// instead of copying them.
template <class Object>
velmora::Result<Peer, std::string> read_peer(Object& object) {
  if (!object.is_object()) return velmora::err(std::string("a peer is not a JSON object"));
  auto& members = object.template get_ref<std::conditional_t<std::is_const_v<Object>, const ordered_json::object_t&,
                                                                                       ordered_json::object_t&>>();
  std::array<decltype(&members.begin()->second), kMemberCount> found{};
  for (auto& [name, value] : members) {
    for (std::size_t i = 0; i < kMemberCount; ++i) {
      if (name == kMemberNames[i]) {
        found[i] = &value;
        break;
      }
    }
  }
  auto text_of = [](auto* value) -> std::string {
    if constexpr (std::is_const_v<Object>) {
      return value->template get_ref<const std::string&>();
    } else {
      return std::move(value->template get_ref<std::string&>());
    }
  };
  Peer peer;
  std::string* texts[kMemberCount] = {};
  texts[kId] = &peer.id;
  texts[kHash] = &peer.hash;
  texts[kPassword] = &peer.password;
  texts[kUsername] = &peer.username;
  texts[kHostname] = &peer.hostname;
  texts[kPlatform] = &peer.platform;
  texts[kAlias] = &peer.alias;
  texts[kRdpPort] = &peer.rdpPort;
  texts[kRdpUsername] = &peer.rdpUsername;
  texts[kLoginName] = &peer.loginName;
  texts[kDeviceGroupName] = &peer.deviceGroupName;
  // Absent or null gives empty text, any other kind fails.
  for (Member member : kTextMembers) {
    auto* value = found[member];
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) return velmora::err("\"" + std::string(kMemberNames[member]) + "\" is not text");
    *texts[member] = text_of(value);
  }
  if (auto* tags = found[kTags]; tags != nullptr && !tags->is_null()) {
    if (!tags->is_array()) return velmora::err(std::string("\"tags\" is not an array"));
    peer.tags.reserve(tags->size());
    for (auto& tag : *tags) {
      if (!tag.is_string()) return velmora::err(std::string("a tag is not text"));
      peer.tags.push_back(text_of(&tag));
    }
  }
  if (auto* relay = found[kForceAlwaysRelay]; relay != nullptr) {
    peer.forceAlwaysRelay = relay->is_string() && relay->template get_ref<const std::string&>() == "true";
  }
  if (auto* note = found[kNote]; note != nullptr && note->is_string()) peer.note = text_of(note);
  if (auto* same = found[kSameServer]; same != nullptr) {
    if (same->is_boolean()) {
      peer.sameServer = same->template get<bool>();
    } else if (!same->is_null()) {
      return velmora::err(std::string("\"same_server\" is not a boolean"));
    }
  }
  return peer;
}

}  // namespace

velmora::Result<Peer, std::string> Peer::fromJson(const ordered_json& object) { return read_peer(object); }

velmora::Result<Peer, std::string> Peer::fromJson(ordered_json&& object) { return read_peer(object); }

ordered_json Peer::toJson() const {
  ordered_json out;
  out["id"] = id;
  out["hash"] = hash;
  out["password"] = password;
  out["username"] = username;
  out["hostname"] = hostname;
  out["platform"] = platform;
  out["alias"] = alias;
  out["tags"] = tags;
  out["forceAlwaysRelay"] = forceAlwaysRelay ? "true" : "false";
  out["rdpPort"] = rdpPort;
  out["rdpUsername"] = rdpUsername;
  out["loginName"] = loginName;
  out["device_group_name"] = deviceGroupName;
  out["note"] = note;
  out["same_server"] = sameServer ? ordered_json(*sameServer) : ordered_json(nullptr);
  return out;
}

ordered_json Peer::toCustomJson(bool includingHash) const {
  ordered_json out;
  out["id"] = id;
  out["username"] = username;
  out["hostname"] = hostname;
  out["platform"] = platform;
  out["alias"] = alias;
  out["tags"] = tags;
  if (includingHash) out["hash"] = hash;
  return out;
}

ordered_json Peer::toGroupCacheJson() const {
  ordered_json out;
  out["id"] = id;
  out["username"] = username;
  out["hostname"] = hostname;
  out["platform"] = platform;
  out["loginName"] = loginName;
  out["device_group_name"] = deviceGroupName;
  return out;
}

}  // namespace velmora::ui::common::rvks
