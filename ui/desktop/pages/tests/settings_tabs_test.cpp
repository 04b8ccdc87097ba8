// The settings page's rules without a display: which tabs a core offers and where a page opens, the access modes'
// forced permissions, and the input filters of the number fields checked against Python's own regular expressions.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/desktop/pages/settings_tabs.hpp"

namespace velmora::ui::desktop::pages {
namespace {

using K = SettingsTabKey;

TEST(SettingsTabs, TheOfferFollowsTheCoresModesAndAboutIsAlwaysLast) {
  const struct {
    const char* name;
    SettingsTabConditions conditions;
    std::vector<K> keys;
  } cases[] = {
      {"standard", {}, {K::general, K::safety, K::network, K::display, K::account, K::about}},
      {"general hidden", {.hide_general = true}, {K::safety, K::network, K::display, K::account, K::about}},
      {"settings disabled", {.settings_disabled = true}, {K::general, K::display, K::account, K::about}},
      {"outgoing only", {.outgoing_only = true}, {K::general, K::network, K::display, K::account, K::about}},
      {"incoming only", {.incoming_only = true}, {K::general, K::safety, K::network, K::account, K::about}},
      {"security hidden", {.hide_security = true}, {K::general, K::network, K::display, K::account, K::about}},
      {"network hidden", {.hide_network = true}, {K::general, K::safety, K::display, K::account, K::about}},
      {"account disabled", {.account_disabled = true}, {K::general, K::safety, K::network, K::display, K::about}},
      {"everything hidden",
       {.hide_general = true, .incoming_only = true, .settings_disabled = true, .account_disabled = true},
       {K::about}},
  };
  for (const auto& c : cases) {
    const std::vector<K> keys = settings_tab_keys(c.conditions);
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), K::printer), 0) << c.name << ": the printer tab is never offered";
  }
}

TEST(SettingsTabs, APageOpensOnItsTabOrOnTheFirstOfferedOne) {
  const std::vector<K> keys = settings_tab_keys({.hide_general = true});
  EXPECT_EQ(settings_initial_index(keys, K::network), 1u);
  EXPECT_EQ(settings_initial_index(keys, K::general), 0u) << "a hidden tab opens the first offered";
  EXPECT_EQ(settings_initial_index(keys, K::printer), 0u);
  EXPECT_EQ(settings_tab_index(keys, K::general), std::nullopt);
  for (K key : {K::general, K::safety, K::network, K::display, K::account, K::printer, K::about}) {
    EXPECT_EQ(settings_tab_from_name(settings_tab_name(key)), key);
  }
  EXPECT_EQ(settings_tab_from_name("Settings"), std::nullopt);
  EXPECT_EQ(settings_tab_from_name(""), std::nullopt);
}

TEST(SettingsTabs, OnlyFullAndViewForceThePermissions) {
  const struct {
    const char* stored;
    AccessMode mode;
    std::optional<bool> forced;
  } cases[] = {{"full", AccessMode::full, true}, {"view", AccessMode::view, false}, {"custom", AccessMode::custom, {}},
               {"", AccessMode::custom, {}},      {"Full", AccessMode::custom, {}},  {"full ", AccessMode::custom, {}}};
  for (const auto& c : cases) {
    EXPECT_EQ(access_mode_of(c.stored), c.mode) << c.stored;
    EXPECT_EQ(forced_permission(c.mode), c.forced) << c.stored;
  }
}

TEST(SettingsTabs, AWhitelistIsInUseUnlessEmptyOrACommaAlone) {
  EXPECT_FALSE(whitelist_in_use(""));
  EXPECT_FALSE(whitelist_in_use(","));
  EXPECT_TRUE(whitelist_in_use(",,"));
  EXPECT_TRUE(whitelist_in_use("10.0.0.0/8"));
}

TEST(SettingsTabs, TheRelayDelayCanBeAppliedUnlessItEndsInAPointOrIsZero) {
  const struct {
    const char* text;
    bool applicable;
  } cases[] = {{"", true}, {"2.5", true}, {"2.", false}, {"0", false}, {"0.0", false}, {"0.5", true}, {"99", true}};
  for (const auto& c : cases) EXPECT_EQ(relay_delay_applicable(c.text), c.applicable) << c.text;
}

// A generated table of texts (every one- to four-character text over digits and a point, the edges of the port
// range and some strangers) judged by our filters and by Python's re.fullmatch on the patterns the fields document.
TEST(SettingsTabs, TheNumberFiltersAgreeWithPythonsRegularExpressions) {
  std::vector<std::string> texts;
  const std::string alphabet = "0159.";
  std::vector<std::string> level{""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> next;
    for (const std::string& stem : level) {
      for (char c : alphabet) next.push_back(stem + c);
    }
    texts.insert(texts.end(), next.begin(), next.end());
    level = std::move(next);
  }
  for (const char* extra : {"65535", "65536", "65530", "6553", "99999", "00000", "01", "100000", "1e3", " 1", "1 ",
                            "-1", "+1", "12.34", "10.5", "99.9", "100.1", "٣", "1\n"}) {
    texts.push_back(extra);
  }
  const nlohmann::json input = texts;
  const std::string code = R"(
import json, re, sys
texts = json.load(sys.stdin)
relay = r"^([0-9]|[1-9][0-9])(\.[0-9]?)?$"
port = r"^([0-9]|[1-9]\d|[1-9]\d{2}|[1-9]\d{3}|[1-5]\d{4}|6[0-4]\d{3}|65[0-4]\d{2}|655[0-2]\d|6553[0-5])$"
out = [[re.fullmatch(relay, t, re.ASCII) is not None and not t.endswith("\n"),
         re.fullmatch(port, t, re.ASCII) is not None and not t.endswith("\n")] for t in texts]
print(json.dumps(out))
)";
  const testing::OracleResult result = testing::run_python(code, {}, input.dump());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const nlohmann::json verdicts = nlohmann::json::parse(result.out);
  ASSERT_EQ(verdicts.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(relay_delay_accepts(texts[i]), verdicts[i][0].get<bool>()) << "relay delay '" << texts[i] << "'";
    EXPECT_EQ(port_field_accepts(texts[i]), verdicts[i][1].get<bool>()) << "port '" << texts[i] << "'";
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
