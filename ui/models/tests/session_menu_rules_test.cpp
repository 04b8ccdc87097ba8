// The session menus' rules: which codecs, displays, virtual displays, input sources, keyboard modes and
// privacy-mode entries are offered, and what each sends, for the answers the core can give. The alternative-codecs
// texts are written by Python's json, as another program would write them.

#include <gtest/gtest.h>

#include <set>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/session_menu_rules.hpp"

namespace velmora::ui::models {
namespace {

std::vector<std::string> keys(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const MenuEntry& e : entries) out.push_back(e.key);
  return out;
}

const Translate kTr = [](const std::string& key) { return "<" + key + ">"; };

TEST(SessionMenuRules, CodecChoicesFollowWhatBothSidesCanUse) {
  struct Case {
    const char* python;  // a Python expression dumped with json.dumps; or, with raw, the text itself
    bool raw;
    std::optional<std::vector<std::string>> offered;
  } cases[] = {
      {"{'h265': True}", false, std::vector<std::string>{"auto", "vp9", "h265"}},
      {"{'vp8': True, 'av1': True, 'h264': True, 'h265': True}", false,
       std::vector<std::string>{"auto", "vp8", "vp9", "av1", "h264", "h265"}},
      {"{'vp8': False, 'av1': False, 'h264': False, 'h265': False}", false, std::nullopt},
      {"{}", false, std::nullopt},
      {"{'av1': 1}", false, std::nullopt},  // not a bool: counts as false
      {"[True]", false, std::nullopt},
      {"not json", true, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string text = c.python;
    if (!c.raw) {
      auto python = velmora::testing::run_python(std::string("import json\nprint(json.dumps(") + c.python + "))\n", {}, "");
      ASSERT_EQ(python.exit_code, 0) << python.err;
      text = python.out;
    }
    std::vector<std::string> log;
    auto menu = codecMenu(text, "", "", [&](const std::string& l) { log.push_back(l); });
    ASSERT_EQ(menu.has_value(), c.offered.has_value()) << text;
    if (menu) {
      EXPECT_EQ(keys(*menu), *c.offered) << text;
    }
    const bool object = Json::parse(text, nullptr, false).is_object();
    EXPECT_EQ(!log.empty(), !object) << text;
    if (!log.empty()) {
      EXPECT_EQ(log[0].rfind("Show Codec Preference err=", 0), 0u) << log[0];
    }
  }
  auto chosen = codecMenu(R"({"h264":true})", "auto", "VP9", {});
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)[0], (MenuEntry{"auto", "Auto (VP9)", true, true}));
  auto other = codecMenu(R"({"h264":true})", "h264", "H264", {});
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)[0].label, "Auto") << "the stream's codec shows only while auto is chosen";
  EXPECT_TRUE(other->back().selected);
}

TEST(SessionMenuRules, ASwitchShowsOneDisplayOrAllOfThem) {
  EXPECT_EQ(displaysToShow(-1, 3), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(displaysToShow(1, 3), (std::vector<int32_t>{1}));
  EXPECT_EQ(displaysToShow(0, 1), (std::vector<int32_t>{0}));
  EXPECT_TRUE(displaysToShow(-1, 0).empty());
}

TEST(SessionMenuRules, TheDisplayTogglesAreOfferedOnlyWhereTheyMatter) {
  EXPECT_TRUE(offersIndividualWindowsToggle("Y", 2));
  EXPECT_FALSE(offersIndividualWindowsToggle("Y", 1));
  EXPECT_FALSE(offersIndividualWindowsToggle("", 3));
  EXPECT_FALSE(offersIndividualWindowsToggle("N", 3));
  EXPECT_TRUE(offersUseAllMyDisplaysToggle(false, 2));
  EXPECT_FALSE(offersUseAllMyDisplaysToggle(false, 1));
  EXPECT_FALSE(offersUseAllMyDisplaysToggle(true, 3)) << "not in the product";
  EXPECT_TRUE(displaySettingOn(std::string("Y")));
  for (const std::optional<std::string>& off : {std::optional<std::string>(), std::optional<std::string>("N"),
                                                std::optional<std::string>(""), std::optional<std::string>("y")}) {
    EXPECT_FALSE(displaySettingOn(off)) << off.value_or("<absent>");
  }
}

TEST(SessionMenuRules, VirtualDisplayEntriesFollowTheDriverAndTheState) {
  PeerInfo own;
  own.platformAdditions = {{"idd_impl", "parlane_idd"}, {"parlane_virtual_displays", {2, 4}}};
  auto entries = virtualDisplayEntries(own, false, false, false, true, kTr);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], (VirtualDisplayEntry{"<Virtual display> 1", 1, true, false, true}));
  EXPECT_EQ(entries[1], (VirtualDisplayEntry{"<Virtual display> 2", 2, false, true, true}));
  EXPECT_EQ(entries[3].checked, true);
  EXPECT_EQ(entries[4], (VirtualDisplayEntry{"<Plug out all>", -1, false, false, true}));

  struct Case {
    int64_t count;
    std::vector<std::string> labels;
    bool minus, plus;
  } other_cases[] = {{0, {"-", "+"}, false, true}, {2, {"-", "+", "<Plug out all>"}, true, true},
                     {4, {"-", "+", "<Plug out all>"}, true, false}};
  for (const Case& c : other_cases) {
    PeerInfo other;
    other.platformAdditions = {{"idd_impl", "amyuni_idd"}, {"amyuni_virtual_displays", c.count}};
    auto got = virtualDisplayEntries(other, false, false, false, true, kTr);
    std::vector<std::string> labels;
    for (const auto& e : got) labels.push_back(e.label);
    EXPECT_EQ(labels, c.labels) << c.count;
    EXPECT_EQ(got[0].enabled, c.minus) << c.count;
    EXPECT_EQ(got[1].enabled, c.plus) << c.count;
    EXPECT_EQ(got[0].index, 0);
    EXPECT_FALSE(got[0].on);
    EXPECT_TRUE(got[1].on);
    if (got.size() == 3) {
      EXPECT_EQ(std::make_pair(got[2].index, got[2].on), std::make_pair(-1, false));
    }
  }

  struct Disabling {
    const char* what;
    bool privacy, product, viewOnly, keyboard, enabled;
  } disabling[] = {{"privacy mode on", true, false, false, true, false},
                   {"view-only outside the product", false, false, true, false, true},
                   {"view-only in the product", false, true, true, true, false},
                   {"no keyboard in the product", false, true, false, false, false},
                   {"the product with both", false, true, false, true, true}};
  for (const Disabling& d : disabling) {
    for (const auto& e : virtualDisplayEntries(own, d.privacy, d.product, d.viewOnly, d.keyboard, kTr)) {
      EXPECT_EQ(e.enabled, d.enabled) << d.what << " " << e.label;
    }
  }
  EXPECT_TRUE(virtualDisplayEntries(PeerInfo{}, false, false, false, true, kTr).empty());
}

TEST(SessionMenuRules, TheInputSourceMenuNeedsTwoReadableSources) {
  struct Case {
    std::string text;
    std::vector<std::string> offered;
    bool logged;
  } cases[] = {
      {"", {}, false},
      {R"([["Input source 1","Input source 1"]])", {}, false},
      {R"([["Input source 1","Input source 1"],["Input source 2","Input source 2"]])", {"Input source 1", "Input source 2"}, false},
      {R"({"Input source 1":"x"})", {}, true},
      {R"([["Input source 1"],["Input source 2","b"]])", {}, true},
      {"[[", {}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    auto menu = inputSourceMenu(c.text, "Input source 2", false, kTr, [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(keys(menu), c.offered) << c.text;
    EXPECT_EQ(!log.empty(), c.logged) << c.text;
    if (!log.empty()) {
      EXPECT_EQ(log[0].rfind("Failed to decode " + c.text + ", ", 0), 0u) << log[0];
    }
  }
  auto menu = inputSourceMenu(R"([["a","Label A"],["b","Label B"]])", "b", true, kTr, {});
  EXPECT_EQ(menu[0], (MenuEntry{"a", "<Label A>", false, false}));
  EXPECT_EQ(menu[1], (MenuEntry{"b", "<Label B>", true, false})) << "selected by name, disabled in view-only mode";
}

TEST(SessionMenuRules, KeyboardModesOfferedByPeerAndInputSource) {
  struct Case {
    const char* what;
    std::set<std::string> supported;
    bool wayland;
    const char* source;
    std::vector<std::string> offered;
  } cases[] = {
      {"all supported", {"legacy", "map", "translate"}, false, "Input source 1", {"legacy", "map", "translate"}},
      {"translate unsupported", {"legacy", "map"}, false, "Input source 1", {"legacy", "map"}},
      {"wayland peer", {"legacy", "map", "translate"}, true, "Input source 1", {"map"}},
      {"wayland without map", {"legacy", "translate"}, true, "Input source 1", {}},
      {"ui key source", {"legacy", "map", "translate"}, false, "Input source 2", {"map"}},
      {"ui key source without map", {"legacy", "translate"}, false, "Input source 2", {"legacy"}},
      {"ui key source with only translate", {"translate"}, false, "Input source 2", {}},
  };
  for (const Case& c : cases) {
    auto supported = [&](const std::string& mode) { return c.supported.count(mode) != 0; };
    EXPECT_EQ(keys(keyboardModeMenu(supported, c.wayland, c.source, "map", false, kTr)), c.offered) << c.what;
  }
  auto all = keyboardModeMenu([](const std::string&) { return true; }, false, "", "translate", true, kTr);
  EXPECT_EQ(all[2], (MenuEntry{"translate", "<Translate mode> beta", true, false}));
}

TEST(SessionMenuRules, PrivacyModeEntriesFollowTheListedImplementations) {
  const Json none = Json::array();
  const Json one = Json::array({Json::array({"privacy_mode_impl_mag", "Mag"})});
  const Json two = Json::array({Json::array({"privacy_mode_impl_mag", "Mag"}),
                                Json::array({"privacy_mode_impl_exclude_from_capture", "Exclude"})});
  EXPECT_EQ(privacyModeEntries(none, false, "", false, kTr),
            (std::vector<PrivacyModeEntry>{{"<Privacy mode>", true, "", true, false}}));
  EXPECT_EQ(privacyModeEntries(one, true, "privacy_mode_impl_mag", false, kTr),
            (std::vector<PrivacyModeEntry>{{"<Privacy mode>", false, "privacy_mode_impl_mag", false, true}}));
  EXPECT_EQ(privacyModeEntries(two, false, "", true, kTr),
            (std::vector<PrivacyModeEntry>{{"<Privacy mode>", false, "privacy_mode_impl_mag", true, false}}))
      << "the product has one entry, the first key when none is active";
  EXPECT_EQ(privacyModeEntries(two, true, "privacy_mode_impl_exclude_from_capture", false, kTr),
            (std::vector<PrivacyModeEntry>{{"<Mag>", false, "privacy_mode_impl_mag", true, false},
                                           {"<Exclude>", false, "privacy_mode_impl_exclude_from_capture", false, true}}));
}

}  // namespace
}  // namespace velmora::ui::models
