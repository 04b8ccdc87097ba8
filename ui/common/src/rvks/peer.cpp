#include "velmora/ui/common/rvks/peer.hpp"

namespace velmora::ui::common::rvks {

namespace {

using nlohmann::ordered_json;

// A text member: absent or null gives empty text, any other kind fails.
bool take_text(const ordered_json& object, const char* name, std::string& into, std::string& why) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) {
    why = std::string("\"") + name + "\" is not text";
    return false;
  }
  into = found->get<std::string>();
  return true;
}

}  // namespace

velmora::Result<Peer, std::string> Peer::fromJson(const ordered_json& object) {
  if (!object.is_object()) return velmora::err(std::string("a peer is not a JSON object"));
  Peer peer;
  std::string why;
  const bool texts = take_text(object, "id", peer.id, why) && take_text(object, "hash", peer.hash, why) &&
                     take_text(object, "password", peer.password, why) &&
                     take_text(object, "username", peer.username, why) &&
                     take_text(object, "hostname", peer.hostname, why) &&
                     take_text(object, "platform", peer.platform, why) && take_text(object, "alias", peer.alias, why) &&
                     take_text(object, "rdpPort", peer.rdpPort, why) &&
                     take_text(object, "rdpUsername", peer.rdpUsername, why) &&
                     take_text(object, "loginName", peer.loginName, why) &&
                     take_text(object, "device_group_name", peer.deviceGroupName, why);
  if (!texts) return velmora::err(std::move(why));
  if (auto tags = object.find("tags"); tags != object.end() && !tags->is_null()) {
    if (!tags->is_array()) return velmora::err(std::string("\"tags\" is not an array"));
    for (const auto& tag : *tags) {
      if (!tag.is_string()) return velmora::err(std::string("a tag is not text"));
      peer.tags.push_back(tag.get<std::string>());
    }
  }
  if (auto relay = object.find("forceAlwaysRelay"); relay != object.end()) {
    peer.forceAlwaysRelay = relay->is_string() && relay->get<std::string>() == "true";
  }
  if (auto note = object.find("note"); note != object.end() && note->is_string()) peer.note = note->get<std::string>();
  if (auto same = object.find("same_server"); same != object.end()) {
    if (same->is_boolean()) {
      peer.sameServer = same->get<bool>();
    } else if (!same->is_null()) {
      return velmora::err(std::string("\"same_server\" is not a boolean"));
    }
  }
  return peer;
}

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
