#include "velmora/platform/parlane/option_records.hpp"

namespace velmora::platform::parlane {

namespace {

using nlohmann::json;

bool has_text(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

}  // namespace

std::vector<velmora::Bytes> read_hardware_ids(std::string_view text) {
  const json list = json::parse(text, nullptr, false);
  std::vector<velmora::Bytes> hwids;
  if (!list.is_array()) return hwids;
  for (const json& item : list) {
    if (!item.is_array()) continue;
    velmora::Bytes hwid;
    bool bytes = true;
    for (const json& b : item) {
      if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) {
        bytes = false;
        break;
      }
      hwid.push_back(b.get<uint8_t>());
    }
    if (bytes) hwids.push_back(std::move(hwid));
  }
  return hwids;
}

std::optional<std::vector<std::string>> read_peer_id_filter(std::string_view text) {
  const json filter = json::parse(text, nullptr, false);
  if (!filter.is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const json& id : filter) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

bool is_complete_pair_request(std::string_view text) {
  const json request = json::parse(text, nullptr, false);
  return request.is_object() && has_text(request, "address") && has_text(request, "code");
}

std::optional<std::string> read_account_list(std::string_view text) {
  const json accounts = json::parse(text, nullptr, false);
  if (!accounts.is_array()) return std::nullopt;
  return accounts.dump();
}

bool is_cache_object(std::string_view text) { return json::parse(text, nullptr, false).is_object(); }

std::optional<nlohmann::ordered_json> read_request_headers(std::string_view text) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!headers.is_object()) return std::nullopt;
  return headers;
}

}  // namespace velmora::platform::parlane
