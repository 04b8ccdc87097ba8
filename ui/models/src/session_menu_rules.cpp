#include "velmora/ui/models/session_menu_rules.hpp"

#include <algorithm>

namespace velmora::ui::models {

namespace {

constexpr int kMaxVirtualDisplays = 4;
constexpr const char* kUiKeySource = "Input source 2";

void say(const LogLine& log, const std::string& line) {
  if (log) log(line);
}

std::string translated(const Translate& tr, const std::string& key) { return tr ? tr(key) : key; }

// The [key, label] pairs of a list; none when an element is not a pair of texts.
std::optional<std::vector<std::pair<std::string, std::string>>> text_pairs(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Json& item : list) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string()) return std::nullopt;
    pairs.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
  }
  return pairs;
}

}  // namespace

std::optional<std::vector<MenuEntry>> codecMenu(const std::string& alternativeCodecs, const std::string& preference,
                                                const std::string& streamCodec, const LogLine& log) {
  const Json codecs = Json::parse(alternativeCodecs, nullptr, false);
  if (!codecs.is_object()) {
    say(log, "Show Codec Preference err=" +
                 std::string(codecs.is_discarded() ? "not JSON: " + alternativeCodecs : "not a JSON object: " + alternativeCodecs));
    return std::nullopt;
  }
  auto has = [&](const char* key) {
    auto found = codecs.find(key);
    return found != codecs.end() && found->is_boolean() && found->get<bool>();
  };
  if (!has("vp8") && !has("av1") && !has("h264") && !has("h265")) return std::nullopt;
  std::vector<MenuEntry> entries;
  auto add = [&](const char* key, std::string label) {
    entries.push_back({key, std::move(label), preference == key, true});
  };
  add("auto", preference == "auto" && !streamCodec.empty() ? "Auto (" + streamCodec + ")" : std::string("Auto"));
  if (has("vp8")) add("vp8", "VP8");
  add("vp9", "VP9");
  if (has("av1")) add("av1", "AV1");
  if (has("h264")) add("h264", "H264");
  if (has("h265")) add("h265", "H265");
  return entries;
}

std::vector<int32_t> displaysToShow(int currentDisplay, std::size_t displayCount) {
  if (currentDisplay >= 0) return {static_cast<int32_t>(currentDisplay)};
  std::vector<int32_t> all;
  for (std::size_t i = 0; i < displayCount; ++i) all.push_back(static_cast<int32_t>(i));
  return all;
}

std::vector<VirtualDisplayEntry> virtualDisplayEntries(const PeerInfo& pi, bool privacyMode, bool product,
                                                       bool viewOnly, bool keyboard, const Translate& tr) {
  const bool enabled = !privacyMode && !(product && (viewOnly || !keyboard));
  const std::string plug_out_all = translated(tr, "Plug out all");
  std::vector<VirtualDisplayEntry> entries;
  if (pi.isParlaneIdd()) {
    const std::vector<int64_t> present = pi.ParlaneVirtualDisplays();
    for (int32_t i = 1; i <= kMaxVirtualDisplays; ++i) {
      const bool ticked = std::find(present.begin(), present.end(), i) != present.end();
      entries.push_back({translated(tr, "Virtual display") + " " + std::to_string(i), i, !ticked, ticked, enabled});
    }
    entries.push_back({plug_out_all, -1, false, false, enabled});
  } else if (pi.isAmyuniIdd()) {
    const int64_t count = pi.amyuniVirtualDisplayCount();
    entries.push_back({"-", 0, false, false, enabled && count > 0});
    entries.push_back({"+", 0, true, false, enabled && count < kMaxVirtualDisplays});
    if (count != 0) entries.push_back({plug_out_all, -1, false, false, enabled});
  }
  return entries;
}

std::vector<MenuEntry> inputSourceMenu(const std::string& supported, const std::string& current, bool viewOnly,
                                       const Translate& tr, const LogLine& log) {
  if (supported.empty()) return {};
  const Json list = Json::parse(supported, nullptr, false);
  auto pairs = text_pairs(list);
  if (!pairs) {
    say(log, "Failed to decode " + supported + ", " +
                 (list.is_discarded() ? std::string("not JSON") : std::string("not a list of [name, label] pairs")));
    return {};
  }
  if (pairs->size() < 2) return {};
  std::vector<MenuEntry> entries;
  for (const auto& [name, label] : *pairs) entries.push_back({name, translated(tr, label), name == current, !viewOnly});
  return entries;
}

std::vector<MenuEntry> keyboardModeMenu(const std::function<bool(const std::string&)>& supported, bool isWayland,
                                        const std::string& inputSource, const std::string& current, bool viewOnly,
                                        const Translate& tr) {
  struct Mode {
    const char* key;
    std::string label;
  };
  const Mode modes[] = {{"legacy", translated(tr, "Legacy mode")},
                        {"map", translated(tr, "Map mode")},
                        {"translate", translated(tr, "Translate mode") + " beta"}};
  auto entry = [&](const Mode& m) { return MenuEntry{m.key, m.label, current == m.key, !viewOnly}; };
  auto is_supported = [&](const char* key) { return supported && supported(key); };
  std::vector<MenuEntry> entries;
  if (isWayland) {
    if (is_supported("map")) entries.push_back(entry(modes[1]));
  } else if (inputSource == kUiKeySource) {
    for (const Mode* m : {&modes[1], &modes[0]}) {
      if (is_supported(m->key)) {
        entries.push_back(entry(*m));
        break;
      }
    }
  } else {
    for (const Mode& m : modes) {
      if (is_supported(m.key)) entries.push_back(entry(m));
    }
  }
  return entries;
}

bool offersIndividualWindowsToggle(const std::string& showMonitorsToolbar, std::size_t displayCount) {
  return showMonitorsToolbar == "Y" && displayCount > 1;
}

bool offersUseAllMyDisplaysToggle(bool product, std::size_t localScreens) { return !product && localScreens > 1; }

bool displaySettingOn(const std::optional<std::string>& value) { return value && *value == "Y"; }

std::vector<PrivacyModeEntry> privacyModeEntries(const Json& implementations, bool privacyOn,
                                                 const std::string& activeImplKey, bool product, const Translate& tr) {
  const auto pairs = text_pairs(implementations);
  if (!pairs || pairs->empty()) {
    return {{translated(tr, "Privacy mode"), true, "", !privacyOn, privacyOn}};
  }
  if (pairs->size() == 1 || product) {
    const std::string key = activeImplKey.empty() ? pairs->front().first : activeImplKey;
    return {{translated(tr, "Privacy mode"), false, key, !privacyOn, privacyOn}};
  }
  std::vector<PrivacyModeEntry> entries;
  for (const auto& [key, label] : *pairs) {
    const bool ticked = privacyOn && key == activeImplKey;
    entries.push_back({translated(tr, label), false, key, !ticked, ticked});
  }
  return entries;
}

}  // namespace velmora::ui::models
