#include "velmora/ui/utils/last_window_position.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "velmora/base/float_text.hpp"

namespace velmora::ui::utils {

using nlohmann::ordered_json;

namespace {

constexpr const char* kKeys[] = {"width", "height", "offsetWidth", "offsetHeight", "isMaximized", "isFullscreen"};

ordered_json number_or_null(const std::optional<double>& value) {
  // JSON has no form for a value that is not finite: such a value is not kept.
  return value && std::isfinite(*value) ? ordered_json(*value) : ordered_json();
}
ordered_json flag_or_null(const std::optional<bool>& value) { return value ? ordered_json(*value) : ordered_json(); }

struct Unreadable {
  std::string why;
};

std::optional<double> read_real(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_float()) throw Unreadable{std::string("\"") + key + "\" is not a real"};
  return it->get<double>();
}

std::optional<bool> read_flag(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw Unreadable{std::string("\"") + key + "\" is not a boolean"};
  return it->get<bool>();
}

}  // namespace

std::string LastWindowPosition::toString() const {
  ordered_json json;
  json[kKeys[0]] = number_or_null(width);
  json[kKeys[1]] = number_or_null(height);
  json[kKeys[2]] = number_or_null(offsetWidth);
  json[kKeys[3]] = number_or_null(offsetHeight);
  json[kKeys[4]] = flag_or_null(isMaximized);
  json[kKeys[5]] = flag_or_null(isFullscreen);
  return json.dump();
}

std::optional<LastWindowPosition> LastWindowPosition::loadFromString(
    std::string_view text, const std::function<void(const std::string&)>& log) {
  if (text.empty()) return std::nullopt;
  std::string why;
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    why = "not JSON";
  } else if (!json.is_object()) {
    why = "not a JSON object";
  } else {
    try {
      LastWindowPosition record;
      record.width = read_real(json, kKeys[0]);
      record.height = read_real(json, kKeys[1]);
      record.offsetWidth = read_real(json, kKeys[2]);
      record.offsetHeight = read_real(json, kKeys[3]);
      record.isMaximized = read_flag(json, kKeys[4]);
      record.isFullscreen = read_flag(json, kKeys[5]);
      return record;
    } catch (const Unreadable& fault) {
      why = fault.why;
    }
  }
  if (log) log("Failed to load LastWindowPosition \"" + std::string(text) + "\" " + why);
  return std::nullopt;
}

std::string position_field_text(const std::optional<double>& value) {
  return value ? velmora::format_float(*value, velmora::FloatForm::Compact) : std::string("null");
}

std::string position_field_text(const std::optional<bool>& value) {
  return value ? (*value ? "true" : "false") : "null";
}

}  // namespace velmora::ui::utils
