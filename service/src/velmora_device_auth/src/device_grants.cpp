#include "service/device_auth/device_grants.hpp"

#include <limits>
#include <vector>

#include "service/device_auth/json_records.hpp"
#include "service/config/config.hpp"
#include "service/device_auth/controller_policy.hpp"
#include "service/history/incoming_history.hpp"
#include "velmora/base/quoted_text.hpp"

namespace service::device_auth {

namespace {

constexpr std::string_view kGrantsUnreadable = "设备授权数据无法读取";
constexpr std::string_view kGrantsTooMany = "设备授权数量异常";
constexpr std::string_view kRemovalInvalid = "删除请求无效";
constexpr std::string_view kRecordChanged = "记录已变化，请刷新后再删除";
constexpr std::string_view kRevisionExhausted = "授权版本异常";
constexpr std::string_view kDeviceUnknown = "设备身份尚未登记";
constexpr std::string_view kEpochExhausted = "设备版本异常";

struct Grant {
  std::string key, account, identity, label;
};

velmora::Result<std::vector<Grant>, std::string> parse_grants(std::string_view text) {
  auto value = detail::json::parse(text);
  if (!value) return velmora::err(value.error().message);
  if (value->kind != detail::json::Kind::Array) return velmora::err(std::string("not an array"));
  std::vector<Grant> grants;
  for (const auto& item : value->items) {
    Grant grant;
    std::string* fields[] = {&grant.key, &grant.account, &grant.identity, &grant.label};
    auto r = detail::read_record(item, "Grant", {"key", "account", "identity", "label"}, false,
                                 [&](std::size_t i, const detail::json::Value& v) { return detail::take_text(v, *fields[i]); });
    if (!r) return velmora::err(r.error());
    grants.push_back(std::move(grant));
  }
  return grants;
}

std::string status(const std::vector<Grant>& grants, std::string_view error) {
  std::string out = "{\"devices\":[";
  for (std::size_t i = 0; i < grants.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"account\":";
    velmora::append_json_string(out, grants[i].account);
    out += ",\"key\":";
    velmora::append_json_string(out, grants[i].key);
    out += ",\"name\":";
    velmora::append_json_string(out, grants[i].label);
    out += '}';
  }
  out += "],\"enabled\":false";
  if (!error.empty()) {
    out += ",\"error\":";
    velmora::append_json_string(out, error);
  }
  out += '}';
  return out;
}

}  // namespace

std::string device_auth_status_json_of(std::string_view grants) {
  if (grants.empty()) return status({}, {});
  auto parsed = parse_grants(grants);
  if (!parsed) return status({}, kGrantsUnreadable);
  if (parsed->size() > kMaxGrants) return status({}, kGrantsTooMany);
  return status(*parsed, {});
}

std::string device_auth_status_json() {
  return device_auth_status_json_of(config::Config::get_option("velmora-device-grants-v1"));
}

velmora::Result<Removal, std::string> parse_removal(std::string_view text) {
  if (text.size() > 2048) return velmora::err(std::string(kRemovalInvalid));
  auto value = detail::json::parse(text);
  if (!value) return velmora::err(value.error().message);
  Removal removal;
  auto r = detail::read_record(*value, "Removal", {"address", "key"}, false,
                               [&](std::size_t i, const detail::json::Value& v) {
                                 return detail::take_text(v, i == 0 ? removal.address : removal.key);
                               });
  if (!r) return velmora::err(r.error());
  if (removal.address.size() > 512 || removal.key.size() > 128) return velmora::err(std::string(kRemovalInvalid));
  return removal;
}

std::optional<std::string> revoke_controller_grant(const Confirmation& confirmation, std::string_view text) {
  if (!confirmation) return confirmation.error();
  const std::string& account = *confirmation;
  auto removal = parse_removal(text);
  if (!removal) return removal.error();

  bool recorded = false;
  {
    auto history_guard = history::history_lock().lock();
    if (!history_guard) return std::string(kRecordChanged);
    const auto history = history::load_incoming_history(history::incoming_history_path(account));
    for (const auto& record : history.records) {
      if (record.address == removal->address && record.controller_key == removal->key) recorded = true;
    }
  }
  if (!recorded) return std::string(kRecordChanged);

  auto policy_guard = policy_lock().lock();
  if (!policy_guard) return std::string(kAuthorisationUnavailable);
  auto policy = load_controller_policy(controller_policy_path(account));
  if (!policy) return policy.error();
  if (policy->revision == std::numeric_limits<std::uint64_t>::max()) return std::string(kRevisionExhausted);
  policy->revision += 1;
  policy->strict = true;
  if (!removal->key.empty()) {
    auto entry = policy->devices.find(removal->key);
    if (entry == policy->devices.end()) return std::string(kDeviceUnknown);
    entry->second.allowed = false;
    if (entry->second.epoch == std::numeric_limits<std::uint64_t>::max()) return std::string(kEpochExhausted);
    entry->second.epoch += 1;
  }
  auto saved = save_controller_policy(account, *policy);
  if (!saved) return saved.error();
  return std::nullopt;
}

}  // namespace service::device_auth
