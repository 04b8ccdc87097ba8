// The system, installation and build-information functions of the stand-in core as the settings, the home page
// and the install page ask them: answers this computer has (Python's datetime, os and json read them), answers of
// what the stand-in lacks (no codec, no privacy mode, no wallpaper, no installer), the Wayland screen-selection
// token kept as a local option, and the build's flags.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;

class SystemFamily : public CoreFixture {
 protected:
  template <class T>
  std::string refused(runtime::Task<CoreResult<T>> task) {
    auto done = await(task);
    EXPECT_FALSE(done);
    return done ? std::string() : done.error().code;
  }
  std::string python(const std::string& code, const std::vector<std::string>& args = {}, const std::string& in = {}) {
    auto run = velmora::testing::run_python(code, args, in);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }
};

TEST_F(SystemFamily, WhatTheStandInLacksAnswersNoneOrIsRefused) {
  struct Flag {
    const char* what;
    CoreResult<bool> answer;
  };
  const std::vector<Flag> flags = {
      {"file clipboard", impl->mainHasFileClipboard()}, {"hardware codec", impl->mainHasHwcodec()},
      {"video memory", impl->mainHasVram()},            {"Dock hidden", impl->mainHideDock()},
      {"daemon installed", impl->mainIsInstalledDaemon(false)},
      {"installs the daemon when prompted", impl->mainIsInstalledDaemon(true)},
      {"run without installing offered", impl->installShowRunWithoutInstall()},
      {"custom client", impl->isCustomClient()},        {"incoming only", impl->isIncomingOnly()},
      {"outgoing only", impl->isOutgoingOnly()},        {"settings switched off", impl->isDisableSettings()},
  };
  for (const Flag& f : flags) {
    ASSERT_TRUE(f.answer) << f.what;
    EXPECT_FALSE(*f.answer) << f.what;
  }
  auto wallpaper = impl->mainSupportRemoveWallpaper();
  EXPECT_FALSE(await(wallpaper).value_or(true));
  EXPECT_EQ(refused(impl->mainTestWallpaper(5)), "NOT_SUPPORTED");
  EXPECT_EQ(refused(impl->installRunWithoutInstall()), "NOT_SUPPORTED");
  EXPECT_EQ(impl->mainDefaultPrivacyModeImpl().value_or("?"), "");
  EXPECT_EQ(impl->mainGetNewVersion().value_or("?"), "") << "no update server: no newer version";
  EXPECT_EQ(impl->mainGetMainDisplay().value_or("?"), "") << "the main display's size is unknown";
  EXPECT_EQ(impl->mainGetDisplays().value_or("?"), "") << "no displays: the window system is asked";
  auto check = impl->mainCheckHwcodec();
  EXPECT_TRUE(await(check)) << "the check runs and finds no codec";
  EXPECT_FALSE(impl->mainHasHwcodec().value_or(true));
  // The privacy grants of another desktop system are not this core's to answer: a failure, not a grant.
  for (const bool prompt : {false, true}) {
    EXPECT_FALSE(impl->mainIsCanScreenRecording(prompt));
    EXPECT_FALSE(impl->mainIsProcessTrusted(prompt));
    EXPECT_FALSE(impl->mainIsCanInputMonitoring(prompt));
  }
}

TEST_F(SystemFamily, InstallationAndBuildInformationAreThisProgramsAndPythonAgrees) {
  // The program runs from the build folder, not from below a system prefix.
  const std::string exe = python("import os\nprint(os.path.realpath('/proc/%d/exe' % os.getppid()))\n");
  const bool below_prefix = exe.starts_with("/usr/") || exe.starts_with("/opt/");
  EXPECT_EQ(impl->mainIsInstalled().value_or(!below_prefix), below_prefix) << exe;
  const std::string path = impl->installInstallPath().value_or("");
  EXPECT_EQ(python("import os, sys\nprint(os.path.isabs(sys.argv[1]))\n", {path}), "True\n") << path;
  EXPECT_EQ(python("import json, sys\nprint(type(json.loads(sys.stdin.read())).__name__)\n", {},
                   impl->installInstallOptions().value_or("")),
            "dict\n");
  auto date = impl->mainGetBuildDate();
  const std::string built = await(date).value_or("");
  EXPECT_EQ(python("import datetime, sys\nd = datetime.date.fromisoformat(sys.argv[1])\n"
                   "print(2020 <= d.year <= datetime.date.today().year + 1)\n",
                   {built}),
            "True\n")
      << built;
  auto licence = impl->mainGetLicense();
  EXPECT_TRUE(await(licence)) << "the about page reads it";
  EXPECT_EQ(impl->mainUriPrefixSync().value_or(""), "velmora://");
}

// "get" answers the stored token (non-empty shows the card that clears the screen selection), "clear" forgets it
// and answers the empty text; any other request answers a text the dialog shows as an error.
TEST_F(SystemFamily, TheWaylandScreenSelectionTokenIsKeptAsALocalOption) {
  struct Step {
    const char* value;
    std::string answer;
  };
  auto seed = impl->mainSetLocalOption("wayland-restore-token", "tok-42");
  ASSERT_TRUE(await(seed));
  const std::vector<Step> steps = {{"get", "tok-42"}, {"clear", ""}, {"get", ""}};
  for (const Step& s : steps) {
    auto answer = impl->mainHandleWaylandScreencastRestoreToken(s.value);
    EXPECT_EQ(await(answer).value_or("<failed>"), s.answer) << s.value;
  }
  EXPECT_EQ(impl->mainGetLocalOption("wayland-restore-token").value_or("?"), "");
  auto unknown = impl->mainHandleWaylandScreencastRestoreToken("reset");
  EXPECT_FALSE(await(unknown).value_or("").empty());
  EXPECT_EQ(backdoor->calls_of("main_handle_wayland_screencast_restore_token")[0]["args"]["key"],
            "wayland-restore-token")
      << "the key is fixed inside the bridge method";
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
