#include "velmora/ui/common/system_answers.hpp"

#include <nlohmann/json.hpp>

namespace velmora::ui::common {

using nlohmann::json;

namespace {

void write(const LogLine& log, const std::string& line) {
  if (log) log(line);
}

}  // namespace

PrivacyModeChoices privacy_mode_choices(std::string_view answer, const LogLine& log) {
  PrivacyModeChoices choices;
  json parsed;
  try {
    parsed = json::parse(answer);
  } catch (const json::exception& error) {
    write(log, std::string("failed to parse supported privacy mode impls, err=") + error.what());
    return choices;
  }
  if (!parsed.is_array()) {
    write(log, "failed to parse supported privacy mode impls, err=not a list: " + std::string(answer));
    return choices;
  }
  for (const json& pair : parsed) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      write(log, "failed to parse supported privacy mode impls, err=not a [key, label] pair: " + pair.dump());
      return PrivacyModeChoices{};
    }
    choices.impls.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  choices.permissionShown = !choices.impls.empty();
  choices.choiceShown = choices.impls.size() >= 2;
  return choices;
}

std::string shown_privacy_mode_key(const std::string& stored, const std::string& coreDefault) {
  return stored.empty() ? coreDefault : stored;
}

std::optional<DisplaySize> main_display_size(std::string_view answer, const LogLine& log) {
  if (answer.empty()) return std::nullopt;
  json parsed;
  try {
    parsed = json::parse(answer);
  } catch (const json::exception& error) {
    write(log, "Failed to decode " + std::string(answer) + " " + error.what());
    return std::nullopt;
  }
  if (!parsed.is_object()) return std::nullopt;
  const auto w = parsed.find("w");
  const auto h = parsed.find("h");
  if (w == parsed.end() || h == parsed.end() || !w->is_number_integer() || !h->is_number_integer()) return std::nullopt;
  const auto width = w->get<int64_t>();
  const auto height = h->get<int64_t>();
  if (width < 0 || height < 0 || width > INT32_MAX || height > INT32_MAX) return std::nullopt;
  return DisplaySize{static_cast<int>(width), static_cast<int>(height)};
}

HardwareDecoding hardware_decoding(std::string_view answer) {
  const json parsed = json::parse(answer, nullptr, false);
  if (!parsed.is_object()) return {};
  auto flag = [&](const char* key) {
    const auto found = parsed.find(key);
    return found != parsed.end() && found->is_boolean() && found->get<bool>();
  };
  return {flag("h264"), flag("h265")};
}

bridge::CoreResult<SettingsTabSwitches> settings_tab_switches(bridge::ParlaneImpl& core) {
  SettingsTabSwitches switches;
  VELMORA_TRY(std::string general, core.mainGetBuildinOption("hide-general-settings"));
  VELMORA_TRY(std::string security, core.mainGetBuildinOption("hide-security-settings"));
  VELMORA_TRY(std::string network, core.mainGetBuildinOption("hide-network-settings"));
  switches.hideGeneral = general == "Y";
  switches.hideSecurity = security == "Y";
  switches.hideNetwork = network == "Y";
  VELMORA_TRY(switches.outgoingOnly, core.isOutgoingOnly());
  VELMORA_TRY(switches.incomingOnly, core.isIncomingOnly());
  VELMORA_TRY(switches.settingsDisabled, core.isDisableSettings());
  VELMORA_TRY(switches.accountDisabled, core.isDisableAccount());
  return switches;
}

std::vector<SettingsTab> settings_tabs(const SettingsTabSwitches& s) {
  std::vector<SettingsTab> tabs;
  if (!s.hideGeneral) tabs.push_back(SettingsTab::kGeneral);
  if (!s.outgoingOnly && !s.settingsDisabled && !s.hideSecurity) tabs.push_back(SettingsTab::kSecurity);
  if (!s.settingsDisabled && !s.hideNetwork) tabs.push_back(SettingsTab::kNetwork);
  if (!s.incomingOnly) tabs.push_back(SettingsTab::kDisplay);
  if (!s.accountDisabled) tabs.push_back(SettingsTab::kAccount);
  tabs.push_back(SettingsTab::kAbout);
  return tabs;
}

}  // namespace velmora::ui::common
