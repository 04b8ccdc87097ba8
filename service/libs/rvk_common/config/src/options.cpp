// Options: the override settings, then the options stored in Config2, then the default settings.
#include "service/config/config.hpp"

#include <optional>
#include <string>

#include "service/config/config_file.hpp"
#include "service/config/settings.hpp"
#include "state.hpp"

namespace service::config {

std::string Config::get_option(std::string_view key) {
  auto& cell = detail::live_config2();
  std::shared_lock lock(cell.lock);
  return lookup_option(override_settings(), cell.value.options, default_settings(), key).value_or("");
}

std::map<std::string, std::string> Config::get_options() {
  std::map<std::string, std::string> merged = default_settings().copy();
  std::map<std::string, std::string> stored = Config2::get().options;
  for (auto& [key, value] : stored) merged[key] = std::move(value);
  for (auto& [key, value] : override_settings().copy()) merged[key] = std::move(value);
  return merged;
}

void Config::set_option(std::string_view key, std::string_view value) { (void)set_option_reported(key, value); }

velmora::Result<void, std::string> Config::set_option_reported(std::string_view key, std::string_view value) {
  if (!storable_texts("2", {key, value})) return velmora::err(store_failure_text("2", kSerializeFailure));
  if (!is_option_storable(override_settings(), key, default_settings(), value)) {
    // A value equal to the default removes the stored one, so that the default reads back instead of an older
    // stored value staying in force. An override keeps whatever is stored.
    if (override_settings().contains(key)) return {};
    value = {};
  }
  auto& cell = detail::live_config2();
  std::unique_lock lock(cell.lock);
  std::optional<std::string> reason;
  const auto outcome = detail::change_live(
      cell, "2",
      [name = std::string(key), value = std::string(value)](Config2& live) {
        auto it = live.options.find(name);
        if (value.empty()) {
          if (it == live.options.end()) return false;
          live.options.erase(it);
          return true;
        }
        if (it != live.options.end() && it->second == value) return false;
        live.options[name] = value;
        return true;
      },
      [&reason](const Config2& record) {
        reason = detail::store_config2(record);
        return !reason;
      });
  if (outcome != detail::SaveOutcome::NotSaved) return {};
  // Not saved without a reason of the store's: the file could not be read, and is kept.
  return velmora::err(store_failure_text("2", reason ? *reason : std::string(detail::kUnreadFileKept)));
}

void Config::set_options(std::map<std::string, std::string> options) {
  if (!storable_map("2", options)) return;
  for (auto it = options.begin(); it != options.end();) {
    it = is_option_storable(override_settings(), it->first, default_settings(), it->second) ? std::next(it)
                                                                                              : options.erase(it);
  }
  auto& cell = detail::live_config2();
  std::unique_lock lock(cell.lock);
  detail::change_live(
      cell, "2",
      [wanted = std::move(options)](Config2& live) {
        auto next = wanted;
        // A stored value of a key the override settings hold stays as it is, like with the single setter.
        for (const auto& [key, value] : live.options) {
          if (override_settings().contains(key)) next[key] = value;
        }
        if (live.options == next) return false;
        live.options = std::move(next);
        return true;
      },
      Config2::store);
}

bool Config::get_bool_option(std::string_view key) { return option_to_bool(key, Config::get_option(key)); }

bool Config::no_register_device() {
  return builtin_settings().get("register-device") == std::optional<std::string>("N");
}

std::int32_t Config::get_nat_type() {
  auto& cell = detail::live_config2();
  std::shared_lock lock(cell.lock);
  return cell.value.nat_type;
}

std::string Config::get_unlock_pin() {
  if (is_unlock_pin_disabled()) return {};
  auto& cell = detail::live_config2();
  std::shared_lock lock(cell.lock);
  return cell.value.unlock_pin;
}

void Config::set_unlock_pin(std::string_view pin) {
  if (!storable_texts("2", {pin})) return;
  if (is_unlock_pin_disabled()) return;
  auto& cell = detail::live_config2();
  std::unique_lock lock(cell.lock);
  detail::change_live(
      cell, "2",
      [pin = std::string(pin)](Config2& live) {
        if (live.unlock_pin == pin) return false;
        live.unlock_pin = pin;
        return true;
      },
      Config2::store);
}

}  // namespace service::config
