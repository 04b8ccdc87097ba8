#pragma once
// The UI's record of one remote device as the peer lists show it, and the JSON forms it travels and is stored in.
// The reader is strict about kinds: a member of the wrong kind fails the whole record (the caller's pull or load
// then fails), except "note", which is dropped when it is not text.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "velmora/base/result.hpp"

namespace velmora::ui::common::rvks {

struct Peer {
  std::string id;
  std::string hash;
  std::string password;
  std::string username;
  std::string hostname;
  std::string platform;
  std::string alias;
  std::vector<std::string> tags;
  bool forceAlwaysRelay = false;
  std::string rdpPort;
  std::string rdpUsername;
  bool online = false;  // shown as online; never written
  std::string loginName;
  std::string deviceGroupName;
  std::string note;
  std::optional<bool> sameServer;

  bool operator==(const Peer&) const = default;

  // What the lists show and sort by: the alias when there is one, else the id.
  const std::string& getId() const { return alias.empty() ? id : alias; }

  static velmora::Result<Peer, std::string> fromJson(const nlohmann::ordered_json& object);
  // The same, taking the texts out of an object the caller no longer needs.
  static velmora::Result<Peer, std::string> fromJson(nlohmann::ordered_json&& object);
  // The full form: every field, "forceAlwaysRelay" as the text "true" or "false", "same_server" true, false or null.
  nlohmann::ordered_json toJson() const;
  // The address-book form (legacy book, address-book cache): "hash" last, only when asked for.
  nlohmann::ordered_json toCustomJson(bool includingHash) const;
  // The device-group cache form.
  nlohmann::ordered_json toGroupCacheJson() const;
};

}  // namespace velmora::ui::common::rvks
