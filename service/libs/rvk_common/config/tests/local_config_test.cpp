// The local configuration and its options.
#include "service/config/local_config.hpp"

#include "service/config/settings.hpp"
#include "store_fixture.hpp"

namespace service::config::testing {
namespace {

using velmora::testing::read_file;
using velmora::testing::write_file;

// Each case changes options through the static calls of LocalConfig, then checks two things: the
// value a getter answers, which may come from the default or override settings, and what load() or
// the file itself shows as stored. A right answer alone does not prove that anything was stored.
class LocalConfigTest : public StoreTest {};

TEST_F(LocalConfigTest, MissingFileAnswersFromTheTablesAndTheFirstChangeCreatesIt) {
  local_default_settings().set("theme", "dark");
  EXPECT_EQ(LocalConfig::get_option("theme"), "dark");
  EXPECT_FALSE(exists(config_file("_local")));
  LocalConfig::set_option("lang", "fr");
  ASSERT_TRUE(exists(config_file("_local")));
  EXPECT_EQ(LocalConfig::load().options.at("lang"), "fr");
}

// For "lang" the word "default" is stored as an empty text under its key. That entry hides the
// "de" of the default settings, so the getter answers "" and not "de".
TEST_F(LocalConfigTest, LangDefaultStoresTheEmptyText) {
  local_default_settings().set("lang", "de");
  LocalConfig::set_option("lang", "default");
  EXPECT_EQ(LocalConfig::get_option("lang"), "");
  EXPECT_EQ(LocalConfig::load().options.at("lang"), "");
}

TEST_F(LocalConfigTest, DefaultOrOverrideValuesRemoveTheStoredOne) {
  LocalConfig::set_option("theme", "light");
  local_default_settings().set("theme", "dark");
  LocalConfig::set_option("theme", "dark");
  EXPECT_EQ(LocalConfig::load().options.count("theme"), 0u);
  EXPECT_EQ(LocalConfig::get_option("theme"), "dark");
  // The "1" is stored before the override exists. Setting "2" under the override then drops the
  // old entry as well as refusing the new one, so neither number is left.
  LocalConfig::set_option("size-key", "1");
  local_override_settings().set("size-key", "fixed");
  LocalConfig::set_option("size-key", "2");
  EXPECT_EQ(LocalConfig::load().options.count("size-key"), 0u);
  EXPECT_EQ(LocalConfig::get_option("size-key"), "fixed");
}

TEST_F(LocalConfigTest, UnchangedValuesWriteNothing) {
  LocalConfig::set_option("k", "v");
  // With the file gone, any write would show by bringing it back. The value "v" is still known in
  // memory, so setting it again is no change.
  std::filesystem::remove(config_file("_local"));
  LocalConfig::set_option("k", "v");
  LocalConfig::set_option("missing", "");
  EXPECT_FALSE(exists(config_file("_local")));
  // Removing a key that is held is a real change, unlike removing "missing", so the file is
  // written again.
  LocalConfig::set_option("k", "");
  EXPECT_TRUE(exists(config_file("_local")));
}

TEST_F(LocalConfigTest, OtherFieldsAreCarriedThroughAndBadOnesReset) {
  // The file has to be in place before the first LocalConfig call of the case, so that the change
  // to "k" starts from these fields.
  write_file(config_file("_local"),
             "remote_id = 'peer'\nkb_layout_type = 'ANSI'\nsize = [1, 2, 3]\nfav = ['a', 'b']\nextra = 1\n"
             "[ui_options]\nzoom = '2'\n");
  LocalConfig::set_option("k", "v");
  const LocalConfig stored = LocalConfig::load();
  EXPECT_EQ(stored.remote_id, "peer");
  EXPECT_EQ(stored.kb_layout_type, "ANSI");
  // Three numbers do not fill the four places: the whole field falls back to zeros and is not
  // padded to 1, 2, 3, 0.
  EXPECT_EQ(stored.size, (std::array<std::int32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(stored.fav, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stored.ui_options.at("zoom"), "2");
  const std::string text = read_file(config_file("_local"));
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("size = [\n    0,\n    0,\n    0,\n    0,\n]"), std::string::npos) << text;
}

TEST_F(LocalConfigTest, UiOptionsKeepToTheirTableAndFollowTheLocalSettings) {
  LocalConfig::set_option("theme", "dark");
  LocalConfig::set_ui_option("theme", "ui-theme");
  LocalConfig::set_ui_option("wm_Main", "frame");
  EXPECT_EQ(LocalConfig::get_option("theme"), "dark");
  EXPECT_EQ(LocalConfig::get_ui_option("theme"), "ui-theme");
  EXPECT_EQ(LocalConfig::get_option("wm_Main"), "");
  LocalConfig stored = LocalConfig::load();
  EXPECT_EQ(stored.options, (std::map<std::string, std::string>{{"theme", "dark"}}));
  EXPECT_EQ(stored.ui_options, (std::map<std::string, std::string>{{"theme", "ui-theme"}, {"wm_Main", "frame"}}));
  // A build's local settings hold keys that only the user interface reads: they fix and fill UI options too.
  local_override_settings().set("peer-sorting", "Remote ID");
  local_default_settings().set("peer-tab-index", "2");
  LocalConfig::set_ui_option("peer-sorting", "Alias");
  EXPECT_EQ(LocalConfig::get_ui_option("peer-sorting"), "Remote ID");
  EXPECT_EQ(LocalConfig::get_ui_option("peer-tab-index"), "2");
  // "3" differs from the default "2" and is stored; setting "2" afterwards takes the entry out
  // again.
  LocalConfig::set_ui_option("peer-tab-index", "3");
  EXPECT_EQ(LocalConfig::load().ui_options.at("peer-tab-index"), "3");
  LocalConfig::set_ui_option("peer-tab-index", "2");
  EXPECT_EQ(LocalConfig::load().ui_options.count("peer-tab-index"), 0u) << "a value equal to the default is not kept";
  EXPECT_EQ(LocalConfig::load().ui_options.count("peer-sorting"), 0u);
  // The empty text removes; an unchanged value writes nothing.
  std::filesystem::remove(config_file("_local"));
  LocalConfig::set_ui_option("wm_Main", "frame");
  LocalConfig::set_ui_option("missing", "");
  EXPECT_FALSE(exists(config_file("_local")));
  // This removal is a real change, and the other options outlast the deleted file: "theme" is
  // still there afterwards.
  LocalConfig::set_ui_option("wm_Main", "");
  EXPECT_EQ(LocalConfig::load().ui_options.count("wm_Main"), 0u);
  EXPECT_EQ(LocalConfig::load().options.at("theme"), "dark");
}

}  // namespace
}  // namespace service::config::testing
