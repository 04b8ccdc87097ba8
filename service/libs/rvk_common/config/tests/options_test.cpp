// Options with their override and default settings, the key classes, truth values and the unlock PIN.
#include <nlohmann/json.hpp>
#include <thread>

#include "service/config/local_config.hpp"
#include "service/config/settings.hpp"
#include "store_fixture.hpp"

namespace service::config::testing {
namespace {

class OptionsTest : public StoreTest {
};

TEST_F(OptionsTest, KeyClassesHaveTheirSizes) {
  EXPECT_EQ(settings_keys.size(), 61u);
  EXPECT_EQ(local_settings_keys.size(), 49u);
  EXPECT_EQ(display_settings_keys.size(), 29u);
  EXPECT_EQ(builtin_settings_keys.size(), 36u);
  EXPECT_EQ(local_settings_keys[47], kUiHttpOnCoreKey);
}

TEST_F(OptionsTest, WithoutCustomSettingsEveryValueStores) {
  EXPECT_EQ(Config::get_option("anything"), "");
  Config::set_option("anything", "v");
  EXPECT_EQ(Config::get_option("anything"), "v");
  EXPECT_EQ(Config2::load().options.at("anything"), "v");
  Config::set_option("anything", "");
  EXPECT_EQ(Config::get_option("anything"), "");
  EXPECT_EQ(Config2::load().options.count("anything"), 0u);
}

TEST_F(OptionsTest, OverridesWinAndCannotBeStored) {
  Config::set_option("key", "stored");
  override_settings().set("key", "forced");
  EXPECT_EQ(Config::get_option("key"), "forced");
  Config::set_option("key", "other");
  Config::set_options({{"key", "other"}});
  EXPECT_EQ(Config2::get().options.at("key"), "stored");
  EXPECT_EQ(Config::get_option("key"), "forced");
}

TEST_F(OptionsTest, ADefaultValueRemovesTheStoredOne) {
  default_settings().set("key", "A");
  EXPECT_EQ(Config::get_option("key"), "A");
  Config::set_option("key", "B");
  EXPECT_EQ(Config::get_option("key"), "B");
  // Setting the default value again brings the default back instead of leaving B in force.
  Config::set_option("key", "A");
  EXPECT_EQ(Config::get_option("key"), "A");
  EXPECT_EQ(Config2::load().options.count("key"), 0u);
  Config::set_option("key", "B");
  Config::set_option("key", "");
  EXPECT_EQ(Config::get_option("key"), "A");
}

TEST_F(OptionsTest, SetOptionsKeepsEmptyValuesAndSkipsUnchangedMaps) {
  default_settings().set("d", "A");
  Config::set_options({{"d", ""}, {"x", "1"}});
  EXPECT_EQ(Config::get_option("d"), "");  // a stored empty value hides the default
  EXPECT_EQ(Config::get_option("x"), "1");
  std::filesystem::remove(config_file("2"));
  Config::set_options({{"d", ""}, {"x", "1"}});
  EXPECT_FALSE(exists(config_file("2")));
  Config::set_option("not-stored", "");
  EXPECT_FALSE(exists(config_file("2")));
}

TEST_F(OptionsTest, MergedViewAgreesWithTheGetter) {
  default_settings().set("a", "default");
  default_settings().set("b", "default");
  override_settings().set("c", "override");
  Config::set_options({{"b", "stored"}, {"c", "stored"}, {"d", "stored"}});
  const auto merged = Config::get_options();
  for (const char* key : {"a", "b", "c", "d"}) EXPECT_EQ(merged.at(key), Config::get_option(key)) << key;
  EXPECT_EQ(merged.at("c"), "override");
}

TEST_F(OptionsTest, TruthValues) {
  struct Case {
    const char* key;
    const char* value;
    bool expected;
  } cases[] = {
      {"enable-x", "", true},      {"enable-x", "N", false},        {"enable-x", "n", true},
      {"allow-x", "", false},      {"allow-x", "y", false},         {"allow-x", "Y", true},
      {"stop-service", "Y", true}, {"force-always-relay", "N", false}, {"direct-server", "", false},
      {"other", "N", false},       {"other", "NN", true},           {"other", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(option_to_bool(c.key, c.value), c.expected) << c.key << "=" << c.value;
  EXPECT_TRUE(Config::get_bool_option("enable-unset"));
  EXPECT_FALSE(Config::get_bool_option("allow-unset"));
}

TEST_F(OptionsTest, CustomConfigurationObjectsFillTheMaps) {
  const auto defaults = nlohmann::json::parse(R"({
    "view_only": "Y", "touch-mode": "Y", "theme": "dark", "api-server": "https://api", "hide-tray": "Y",
    "custom_key-name": "v", "not-a-text": 5
  })");
  const auto overrides = nlohmann::json::parse(R"({"hide-tray": "N", "enable-audio": "N"})");
  apply_settings_object(defaults, SettingsKind::Default);
  apply_settings_object(overrides, SettingsKind::Override);
  EXPECT_EQ(default_display_settings().get("view_only"), "Y");
  EXPECT_EQ(default_display_settings().get("touch-mode"), "Y");
  EXPECT_FALSE(local_default_settings().contains("touch-mode"));
  EXPECT_EQ(local_default_settings().get("theme"), "dark");
  EXPECT_EQ(Config::get_option("api-server"), "https://api");
  EXPECT_EQ(builtin_settings().get("hide-tray"), "N");
  EXPECT_EQ(Config::get_option("enable-audio"), "N");
  EXPECT_FALSE(default_settings().contains("not-a-text"));
  // A key of no class is readable under both spellings, in every map of its kind.
  EXPECT_EQ(Config::get_option("custom-key-name"), "v");
  EXPECT_EQ(Config::get_option("custom_key_name"), "v");
  EXPECT_EQ(LocalConfig::get_option("custom-key-name"), "v");
  EXPECT_EQ(builtin_settings().get("custom_key_name"), "v");
  EXPECT_EQ(default_display_settings().get("custom-key-name"), "v");
  EXPECT_FALSE(default_settings().contains("custom_key-name"));
}

TEST_F(OptionsTest, BuiltinChecksCompareTheWholeValue) {
  EXPECT_FALSE(Config::no_register_device());
  builtin_settings().set("register-device", "N");
  EXPECT_TRUE(Config::no_register_device());
  builtin_settings().set("register-device", "n");
  EXPECT_FALSE(Config::no_register_device());
}

TEST_F(OptionsTest, UnlockPinAndNatType) {
  Config::set_unlock_pin("");
  EXPECT_FALSE(exists(config_file("2")));
  Config::set_unlock_pin("4321");
  EXPECT_EQ(Config::get_unlock_pin(), "4321");
  builtin_settings().set("disable-unlock-pin", "Y");
  EXPECT_EQ(Config::get_unlock_pin(), "");
  Config::set_unlock_pin("9999");
  builtin_settings().set("disable-unlock-pin", "N");
  EXPECT_EQ(Config::get_unlock_pin(), "4321");
  EXPECT_EQ(Config::get_nat_type(), 0);
  velmora::testing::write_file(config_file("2"), "nat_type = 2\n");
  restart_process();
  EXPECT_EQ(Config::get_nat_type(), 2);
}

}  // namespace
}  // namespace service::config::testing

namespace service::config::testing {
namespace {

// Setters from many threads are serialised: every change reaches memory and the one file.
TEST_F(OptionsTest, ConcurrentSettersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) Config::set_option("key-" + std::to_string(t) + "-" + std::to_string(i), "v");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Config::get_options().size(), 160u);
  EXPECT_EQ(Config2::load().options.size(), 160u);
}

}  // namespace
}  // namespace service::config::testing
