// The other session defaults against the stand-in core: their order, the local entry stored as "Y" or "N" in the
// local options (the empty text too), every other entry stored unchanged as a session default, and the read-only
// rule (fixed; the local entry also while settings are disabled).

#include <gtest/gtest.h>

#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/common/setting_widgets/other_default_settings.hpp"

namespace velmora::ui::common::setting_widgets {
namespace {

using nlohmann::json;

class OtherDefaultsTest : public bridge::testing::CoreFixture {
 protected:
  void store(const std::string& key, const std::string& value) {
    auto task = set_other_default_setting_option(*impl, key, value);
    EXPECT_TRUE(await(task)) << key;
  }
};

TEST_F(OtherDefaultsTest, TheTableKeepsItsOrderWithTheLocalEntryLast) {
  const auto table = other_default_settings();
  ASSERT_EQ(table.size(), 20u);
  EXPECT_EQ(table.front().key, "view_only");
  EXPECT_EQ(table[1].label, "show_monitors_tip");
  EXPECT_EQ(table.back().key, kLocalOtherDefault);
  EXPECT_EQ(other_default_settings().data(), table.data()) << "the same on every call";
}

TEST_F(OtherDefaultsTest, TheLocalEntryIsStoredAsYOrNAndTheOthersUnchanged) {
  store("allow-terminal-clipboard-write", "");
  EXPECT_EQ(impl->mainGetLocalOption("allow-terminal-clipboard-write").value_or("?"), "N");
  EXPECT_EQ(get_other_default_setting_option(*impl, "allow-terminal-clipboard-write"), "N");
  store("allow-terminal-clipboard-write", "Y");
  EXPECT_EQ(get_other_default_setting_option(*impl, "allow-terminal-clipboard-write"), "Y");
  EXPECT_EQ(impl->mainGetUserDefaultOption("allow-terminal-clipboard-write").value_or(""), "") << "not a default";
  store("view_only", "Y");
  EXPECT_EQ(impl->mainGetUserDefaultOption("view_only").value_or("?"), "Y");
  store("view_only", "");
  EXPECT_EQ(get_other_default_setting_option(*impl, "view_only"), "");
  store("i444", "N");
  EXPECT_EQ(get_other_default_setting_option(*impl, "i444"), "N");
}

TEST_F(OtherDefaultsTest, OnlyTheLocalEntryFollowsTheDisabledSettings) {
  CommonHelpers helpers([this] { return impl.get(); }, nullptr, nullptr, nullptr);
  EXPECT_FALSE(is_other_default_setting_read_only(helpers, *impl, "view_only"));
  EXPECT_FALSE(is_other_default_setting_read_only(helpers, *impl, "allow-terminal-clipboard-write"));
  backdoor->script("is_disable_settings", json{{"result", true}});
  EXPECT_TRUE(is_other_default_setting_read_only(helpers, *impl, "allow-terminal-clipboard-write"));
  EXPECT_FALSE(is_other_default_setting_read_only(helpers, *impl, "view_only"));
  backdoor->parlane_test_fix_option("view_only", "Y");
  EXPECT_TRUE(is_other_default_setting_read_only(helpers, *impl, "view_only"));
}

}  // namespace
}  // namespace velmora::ui::common::setting_widgets
