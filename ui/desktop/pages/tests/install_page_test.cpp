// The install page's rules: options from the core's install options, the options string, the frozen page after
// "Accept and Install" and the picked folder.

#include <gtest/gtest.h>

#include "velmora_ui/desktop/pages/install_page.hpp"

namespace velmora::ui::desktop::pages {
namespace {

TEST(InstallPage, OptionsFromTheCoreAndTheOptionsString) {
  InstallPageState state("/opt/x", R"({"STARTMENUSHORTCUTS":"0","DESKTOPSHORTCUTS":"1","PRINTER":"0"})");
  EXPECT_FALSE(state.startMenuShortcuts().get());
  EXPECT_TRUE(state.desktopIcon().get());
  EXPECT_FALSE(state.printer().get());
  InstallPageState missing("/opt/x", "{}");
  EXPECT_TRUE(missing.startMenuShortcuts().get());
  EXPECT_TRUE(missing.desktopIcon().get());
  EXPECT_FALSE(missing.printer().get());
  missing.toggle(missing.startMenuShortcuts());
  missing.toggle(missing.desktopIcon());
  missing.toggle(missing.printer());
  EXPECT_EQ(missing.optionsString(), " printer");
  InstallPageState unticked("/opt/x", R"({"STARTMENUSHORTCUTS":"0","DESKTOPSHORTCUTS":"0","PRINTER":"0"})");
  EXPECT_EQ(unticked.optionsString(), "") << "no box ticked sends the empty text";
  InstallPageState none("", "not json");
  EXPECT_EQ(none.optionsString(), " startmenu desktopicon");
}

TEST(InstallPage, AcceptFreezesThePageAndAPickedFolderTakesTheAppName) {
  InstallPageState state("/opt/x", "{}");
  state.pickedFolder(std::nullopt, "Parlane");
  EXPECT_EQ(state.path().get(), "/opt/x") << "a cancelled picker changes nothing";
  state.pickedFolder(std::string("/Applications"), "Parlane");
  EXPECT_EQ(state.path().get(), "/Applications/Parlane");
  const auto [options, path] = state.install();
  EXPECT_EQ(options, " startmenu desktopicon");
  EXPECT_EQ(path, "/Applications/Parlane");
  EXPECT_FALSE(state.buttonsEnabled().get());
  EXPECT_TRUE(state.showProgress().get());
  state.toggle(state.printer());
  EXPECT_FALSE(state.printer().get()) << "rows do nothing after Accept and Install";
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
