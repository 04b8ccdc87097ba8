#include "velmora/ui/models/window_method_args.hpp"

#include <climits>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

namespace velmora::ui::models {

std::string maskedWindowArguments(std::string_view text) {
  nlohmann::ordered_json object = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::string(text);
  bool masked = false;
  for (const char* secret : {"password", "connToken", "switch_uuid"}) {
    if (auto found = object.find(secret); found != object.end() && !found->is_null()) {
      *found = "***";
      masked = true;
    }
  }
  // The parser took only valid UTF-8; the handler keeps the writer from ever throwing.
  return masked ? object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) : std::string(text);
}

std::optional<CachedSessionRequest> parseCachedSessionRequest(std::string_view text) {
  const nlohmann::json request = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return std::nullopt;
  const auto id = request.find("id");
  if (id == request.end() || !id->is_string()) return std::nullopt;
  const auto close = request.find("close");
  return CachedSessionRequest{id->get<std::string>(), close != request.end() && close->is_boolean() && close->get<bool>()};
}

std::optional<DisplaySessionRequest> parseDisplaySessionRequest(std::string_view text) {
  const nlohmann::json request = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return std::nullopt;
  const auto id = request.find("id");
  const auto display = request.find("display");
  if (id == request.end() || !id->is_string() || display == request.end() || !display->is_number_integer()) {
    return std::nullopt;
  }
  if (display->is_number_unsigned() ? display->get<std::uint64_t>() > static_cast<std::uint64_t>(INT_MAX)
                                    : (display->get<std::int64_t>() < INT_MIN || display->get<std::int64_t>() > INT_MAX)) {
    return std::nullopt;
  }
  return DisplaySessionRequest{id->get<std::string>(), static_cast<int>(display->get<std::int64_t>())};
}

bool tabTransferAllowed(std::string_view text, std::int64_t ownId, const std::vector<std::string>& keys,
                        std::int64_t senderId) {
  if (ownId <= 0 || senderId <= 0 || ownId == senderId) return false;
  const nlohmann::json request = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return false;
  const auto window = request.find("tab_window_id");
  if (window == request.end() || !window->is_number_integer() || window->get<std::int64_t>() != senderId) return false;
  if (window->is_number_unsigned() && window->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
  const auto id = request.find("id");
  if (id == request.end() || !id->is_string()) return false;
  const std::string& key = id->get_ref<const std::string&>();
  // Characters, not bytes: the parser took only valid UTF-8, so every byte that is no continuation starts one.
  const auto length = std::count_if(key.begin(), key.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (length < 1 || length > 512) return false;
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
  const auto session = request.find("session_id");
  if (session == request.end() || !session->is_string()) return false;
  static const std::regex uuid("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return std::regex_match(session->get_ref<const std::string&>(), uuid);
}

}  // namespace velmora::ui::models
