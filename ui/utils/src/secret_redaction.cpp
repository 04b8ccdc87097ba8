#include "velmora/ui/utils/secret_redaction.hpp"

#include <nlohmann/json.hpp>

#include "velmora/platform/ui_engine/incoming_links.hpp"

namespace velmora::ui::utils {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

constexpr std::string_view kSecretKeys[] = {"password", "connToken", "switch_uuid"};
constexpr const char* kHidden = "***";

void redact_json(nlohmann::ordered_json& json) {
  if (json.is_object()) {
    for (auto it = json.begin(); it != json.end(); ++it) {
      if (is_secret_key(it.key())) {
        if (!it.value().is_null()) it.value() = kHidden;
      } else {
        redact_json(it.value());
      }
    }
  } else if (json.is_array()) {
    for (auto& item : json) redact_json(item);
  }
}

}  // namespace

bool is_secret_key(std::string_view key) {
  for (std::string_view secret : kSecretKeys) {
    if (key == secret) return true;
  }
  return false;
}

std::string redacted_json_text(std::string_view text) {
  auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (json.is_discarded() || !(json.is_object() || json.is_array())) return std::string(text);
  redact_json(json);
  return json.dump();
}

runtime::Value redacted(const runtime::Value& value) {
  if (const runtime::Value::Map* map = value.as_map()) {
    runtime::Value::Map out;
    for (const auto& [key, entry] : *map) {
      out.emplace(key, is_secret_key(key) && !entry.is_null() ? runtime::Value(kHidden) : redacted(entry));
    }
    return runtime::Value(std::move(out));
  }
  if (const runtime::Value::List* list = value.as_list()) {
    runtime::Value::List out;
    for (const auto& item : *list) out.push_back(redacted(item));
    return runtime::Value(std::move(out));
  }
  if (const std::string* text = value.as_string()) return runtime::Value(redacted_json_text(*text));
  return value;
}

std::string loggable(const runtime::Value& value) {
  const runtime::Value clean = redacted(value);
  if (const std::string* text = clean.as_string()) return *text;
  return clean.debug_string();
}

std::string loggable_arguments(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool secret = i > 0 && (args[i - 1] == "--password" || args[i - 1] == "--switch_uuid");
    std::string shown = secret ? std::string(kHidden) : redacted_json_text(args[i]);
    if (!secret && ui_engine::looks_like_uri(shown)) {
      if (const auto query = shown.find('?'); query != std::string::npos) shown = shown.substr(0, query) + "?...";
    }
    out += (i ? ", " : "") + shown;
  }
  return out + "]";
}

}  // namespace velmora::ui::utils
