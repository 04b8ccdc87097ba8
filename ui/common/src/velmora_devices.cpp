#include "velmora/ui/common/velmora_devices.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "velmora/base/trim.hpp"

namespace velmora::ui::common {

namespace {

using nlohmann::json;

std::optional<std::string> text_of(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool true_of(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

VelmoraDevice device_of(const json& object) {
  VelmoraDevice d;
  d.id = text_of(object, "id");
  d.address = text_of(object, "address");
  d.name = text_of(object, "name");
  d.alias = text_of(object, "alias");
  d.hostname = text_of(object, "hostname");
  d.platform = text_of(object, "platform");
  d.role = text_of(object, "role");
  d.incoming_address = text_of(object, "incoming_address");
  d.controller_key = text_of(object, "controller_key").value_or(std::string());
  d.online = true_of(object, "online");
  d.incoming = true_of(object, "incoming");
  return d;
}

std::vector<VelmoraDevice> objects_of(const json& list) {
  std::vector<VelmoraDevice> out;
  for (const json& item : list) {
    if (item.is_object()) out.push_back(device_of(item));
  }
  return out;
}

bool is_decimal_octet(std::string_view part) {
  if (part.empty() || part.size() > 3) return false;
  int value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<VelmoraDevice> VelmoraDevice::from_json(std::string_view object_text) {
  const json value = json::parse(object_text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return device_of(value);
}

std::string velmoraRecordKey(const VelmoraDevice& r) {
  if (r.id) return *r.id;
  return r.address.value_or(std::string());
}

std::string velmoraRecordTarget(const VelmoraDevice& r) {
  if (r.address) return *r.address;
  return r.id.value_or(std::string());
}

std::string velmoraDisplayName(const VelmoraDevice& r) {
  for (const std::optional<std::string>* candidate : {&r.alias, &r.name, &r.hostname}) {
    if (*candidate && !(*candidate)->empty()) return **candidate;
  }
  std::string target = velmoraRecordTarget(r);
  return target.empty() ? std::string("电脑") : target;
}

std::string velmoraTargetHost(std::string_view target) {
  // "tcp://" + target read as an address: the authority runs to the first "/", "?" or "#"; user information ends
  // at its last "@"; a bracketed host is an IPv6 literal; a port, when present, is decimal digits. Characters no
  // address may hold (blanks, controls, "\\", "<", ">", "^", "`", "{", "|", "}", '"') make it no address.
  std::string_view authority = target.substr(0, std::min(target.find_first_of("/?#"), target.size()));
  for (unsigned char c : authority) {
    if (c <= 0x20 || c == 0x7f || std::string_view("\\<>^`{|}\"").find(static_cast<char>(c)) != std::string_view::npos) {
      return {};
    }
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return {};
      port = rest.substr(1);
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return {};
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find_first_of(":[]") != std::string_view::npos) return {};
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return {};
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return {};
  std::string out;
  out.reserve(host.size());
  for (char c : host) out.push_back(lower(c));
  return out;
}

bool velmoraIncomingNeedsAddress(const VelmoraDevice& r) {
  const std::string role = r.role.value_or(std::string());
  const bool incoming = role == "controlled" || (r.incoming && role != "controller");
  if (!incoming) return false;
  const std::string host = velmoraTargetHost(velmoraRecordTarget(r));
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  std::vector<std::string_view> parts;
  std::string_view rest = host;
  while (true) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 4 || parts[0] != "127") return false;
  return std::all_of(parts.begin(), parts.end(), is_decimal_octet);
}

bool velmoraIsControllerRecord(const VelmoraDevice& r) { return r.incoming || r.role == std::optional<std::string>("controlled"); }

std::string velmoraForgetControllerValue(const VelmoraDevice& r) {
  const std::string address =
      r.incoming_address && !r.incoming_address->empty() ? *r.incoming_address : velmoraRecordTarget(r);
  json value = json::object();
  value["address"] = address;
  value["key"] = r.controller_key;
  return value.dump();
}

std::string velmoraRowSubtitle(const VelmoraDevice& r) {
  std::string out = velmoraIncomingNeedsAddress(r) ? std::string("对方的连接记录") : velmoraRecordTarget(r);
  out += " · ";
  out += r.platform.value_or(std::string("电脑"));
  if (r.role) out += *r.role == "controlled" ? " · 被控" : " · 主控";
  return out;
}

velmora::Result<std::vector<VelmoraDevice>, DeviceListError> velmoraReadDeviceList(std::string_view text) {
  const json value = text.empty() ? json::array() : json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return velmora::err(DeviceListError::kNotJson);
  if (!value.is_array()) return velmora::err(DeviceListError::kNotArray);
  return objects_of(value);
}

velmora::Result<std::vector<VelmoraDevice>, DeviceListError> velmoraReadRemotePeers(std::string_view text) {
  const json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return velmora::err(DeviceListError::kNotJson);
  if (!value.is_object()) return velmora::err(DeviceListError::kNotArray);
  auto peers = value.find("peers");
  if (peers == value.end() || peers->is_null()) return std::vector<VelmoraDevice>{};
  if (!peers->is_array()) return velmora::err(DeviceListError::kNotArray);
  return objects_of(*peers);
}

std::vector<std::string> velmoraReadOrder(std::string_view text) {
  const json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  std::set<std::string> seen;
  for (const json& item : value) {
    if (!item.is_string()) continue;
    std::string key = item.get<std::string>();
    if (seen.insert(key).second) out.push_back(std::move(key));
  }
  return out;
}

std::string velmoraOrderText(const std::vector<std::string>& keys) {
  // Keys come from the core's records and may hold any bytes; the replacement keeps the dump from throwing.
  return json(keys).dump(-1, ' ', false, json::error_handler_t::replace);
}

runtime::Task<std::optional<std::string>> velmoraExistingConnection(std::string target, std::vector<std::string> open,
                                                                    PeerKeyFunction key) {
  // The set in the order the ids came (a repeated id counts once).
  std::vector<std::string> members;
  for (std::string& id : open) {
    if (std::find(members.begin(), members.end(), id) == members.end()) members.push_back(std::move(id));
  }
  if (std::find(members.begin(), members.end(), target) != members.end()) co_return target;
  runtime::Task<std::string> asked = key(target);
  const std::string wanted = co_await std::move(asked);
  if (wanted.empty()) co_return std::nullopt;
  std::optional<std::string> match;
  int matches = 0;
  for (const std::string& member : members) {
    runtime::Task<std::string> asked_member = key(member);
    const std::string member_key = co_await std::move(asked_member);
    if (member_key == wanted) {
      ++matches;
      match = member;
    }
  }
  if (matches == 1) co_return match;
  co_return std::nullopt;
}

std::optional<std::string> velmoraExistingConnectionNow(const std::string& target, const std::vector<std::string>& open,
                                                        const PeerKeyNow& key) {
  std::vector<const std::string*> members;
  for (const std::string& id : open) {
    if (std::none_of(members.begin(), members.end(), [&id](const std::string* m) { return *m == id; })) members.push_back(&id);
  }
  for (const std::string* member : members) {
    if (*member == target) return target;
  }
  const std::string wanted = key(target);
  if (wanted.empty()) return std::nullopt;
  const std::string* match = nullptr;
  int matches = 0;
  for (const std::string* member : members) {
    if (key(*member) == wanted) {
      ++matches;
      match = member;
    }
  }
  if (matches == 1) return *match;
  return std::nullopt;
}

std::string velmoraInstalledVersion(std::string_view info_text) {
  const json info = json::parse(info_text, nullptr, /*allow_exceptions=*/false);
  auto part = [&info](const char* key) -> std::string {
    if (!info.is_object()) return {};
    auto found = info.find(key);
    if (found == info.end()) return {};
    if (found->is_string()) return std::string(velmora::trim_unicode_whitespace(found->get_ref<const std::string&>()));
    if (found->is_number()) return found->dump();
    return {};
  };
  const std::string version = part("version");
  const std::string build = part("build");
  std::string out = version;
  if (!build.empty()) out += (out.empty() ? "" : " · ") + std::string("Build ") + build;
  return out;
}

}  // namespace velmora::ui::common
