// The installer run through its tools in a tool folder of the test's own: the hdiutil, ditto and PlistBuddy
// stand-ins (attaching an image that Python's tarfile made, reading an Info.plist that plistlib wrote), and a bash
// that records what it was asked to run instead of running the swap.
#include "service/platform/update_installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "../../common/tests/service_sandbox.hpp"
#include "service/config/app_name.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"

namespace service::platform {
namespace {

namespace fs = std::filesystem;

class InstallerRun : public service::testing::ServiceSandbox {
 protected:
  void SetUp() override {
    ServiceSandbox::SetUp();
    // The refusal test ends with the name set to "Par lane", so it is set here for each test; the
    // paths below spell out Parlane and depend on it.
    config::set_app_name("Parlane");
    tools_ = dir_.path() / "tools";
    fs::create_directories(tools_);
    // The stand-ins of platform/tools for the image, the copy and the version read.
    for (const char* name : {"hdiutil", "ditto", "PlistBuddy"}) {
      fs::copy_file(fs::path(VELMORA_TEST_TOOL_DIR) / name, tools_ / name);
    }
    // Writes one argument per line. The shell creates the file before printf fills it, so a reader
    // can briefly find it empty.
    script("bash", "printf '%s\\n' \"$@\" > '" + (dir_.path() / "launched").string() + "'\n");
    for (const char* d : {"Applications/Parlane.app", "Library/LaunchDaemons", "Library/LaunchAgents", "tmp"}) {
      fs::create_directories(root() / d);
    }
    // Both lists have to be in place before an install, because the backup step refuses a missing
    // one.
    std::ofstream(root() / "Library/LaunchDaemons/com.quorvel.Parlane_service.plist") << "<plist/>";
    std::ofstream(root() / "Library/LaunchAgents/com.quorvel.Parlane_server.plist") << "<plist/>";
    image_ = make_image("1.6.0");
    // The default answers let an install go through: no session is active, the users stay the same
    // on every call, and the waits return at once. A refusal case replaces only the hook it needs.
    hooks_.no_active_sessions = [] { return true; };
    hooks_.session_users = [] { return std::vector<std::uint32_t>{0, 501}; };
    hooks_.sleep = [](std::chrono::seconds) {};
  }
  void script(const std::string& name, const std::string& body) {
    const fs::path path = tools_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  // An image of Parlane.app whose Info.plist (plistlib) gives `version`.
  fs::path make_image(const std::string& version) {
    const fs::path image = dir_.path() / ("image-" + version + ".dmg");
    auto made = velmora::testing::run_python(
        "import io,plistlib,sys,tarfile\n"
        "with tarfile.open(sys.argv[1],'w') as t:\n"
        "  def add(name,data,mode=0o755):\n"
        "    i=tarfile.TarInfo(name); i.size=len(data); i.mode=mode; t.addfile(i,io.BytesIO(data))\n"
        "  add('Parlane.app/Contents/Info.plist',plistlib.dumps({'CFBundleShortVersionString':sys.argv[2]}),0o644)\n"
        "  add('Parlane.app/Contents/MacOS/Parlane',b'#!/bin/sh\\n')\n"
        "  add('Parlane.app/Contents/MacOS/service',b'#!/bin/sh\\n')\n",
        {image.string(), version});
    // A broken Python step is reported as a setup error, so it is not mistaken for a refusal by
    // the installer.
    if (made.exit_code != 0) throw velmora::testing::TestSetupError("tarfile: " + made.err);
    return image;
  }
  // The end of the folder name is the installer's choice, so the folders are found by prefix. The
  // order of the result is unspecified, and root()/tmp must exist or the iterator throws.
  std::vector<fs::path> staging_dirs() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(root() / "tmp")) {
      if (e.path().filename().string().starts_with(".parlaneupdate-root-")) found.push_back(e.path());
    }
    return found;
  }

  fs::path tools_, image_;
  InstallerHooks hooks_;
  // The path is fixed when the fixture is constructed, while the folder itself is made later, in
  // SetUp. dir_ comes from the base class and is therefore already usable here.
  velmora::testing::ScopedEnv tool_dir_{"VELMORA_TOOL_DIR", (dir_.path() / "tools").string()};
  // hdiutil's record of what it attached, in this test's folder.
  velmora::testing::ScopedEnv state_dir_{"VELMORA_STATE_DIR", (dir_.path() / "tool-state").string()};
};

TEST_F(InstallerRun, ExtractsChecksAndLaunchesTheSwapScript) {
  auto installed = install_root_update(image_, "1.6.0", hooks_);
  ASSERT_TRUE(installed) << installed.error();
  const auto staging = staging_dirs();
  // Has to be an ASSERT: the lines below index staging[0].
  ASSERT_EQ(staging.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(staging[0].c_str(), &st), 0);
  // The mask 07777 also keeps the setuid, setgid and sticky bits, so this demands exactly 0700
  // with none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(staging[0] / "Parlane.app/Contents/MacOS/service"));
  EXPECT_TRUE(fs::is_regular_file(staging[0] / "daemon_plist.bak"));
  EXPECT_TRUE(fs::is_regular_file(staging[0] / "agent_plist.bak"));
  // The script runs detached: wait (bounded) for the stand-in bash to have written what it was given.
  const auto launched = dir_.path() / "launched";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Existence alone is not enough, since the redirection creates the file before anything is
  // written to it. The time limit only ends the wait; the assertion after the loop reports a start
  // that never came.
  while ((!fs::exists(launched) || fs::file_size(launched) == 0) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(launched)) << "the swap script was not started";
  // Equality, not a search: bash was given the script's path as its one and only argument.
  EXPECT_EQ(velmora::testing::read_file(launched), (staging[0] / "parlane_update.sh").string() + "\n");
  const std::string text = velmora::testing::read_file(staging[0] / "parlane_update.sh");
  // The users 0 and 501 from the session_users hook, joined by a space.
  EXPECT_NE(text.find("SESSION_UIDS='0 501'"), std::string::npos);
  EXPECT_NE(text.find("INSTALLED_BUNDLE='" + (root() / "Applications/Parlane.app").string() + "'"), std::string::npos);
  EXPECT_NE(text.find("TOOL_DIR='" + tools_.string() + "'"), std::string::npos);
  // The image was attached and detached again: hdiutil holds no attachment.
  auto attachments = velmora::testing::run_python("import json,sys\nprint(json.load(open(sys.argv[1]))['attached'])\n",
                                                   {(dir_.path() / "tool-state/hdiutil.json").string()});
  EXPECT_EQ(attachments.out, "[]\n") << attachments.err;
  // Nothing of the installed system was touched.
  EXPECT_TRUE(fs::is_directory(root() / "Applications/Parlane.app"));
  for (const auto& e : fs::directory_iterator(root() / "tmp")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".parlanemount-")) << "mount point left: " << e.path();
  }
}

TEST_F(InstallerRun, RefusalsBeforeTheLaunch) {
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string expected_version;
    std::string error;
    // False means only that the case makes no claim about the staging folder, not that the folder
    // must remain.
    bool staging_removed;
  };
  const Case cases[] = {
      {"version mismatch", [] {}, "1.6.1", "[root-update] staged bundle version mismatch: expected 1.6.1, found 1.6.0",
       true},
      {"stale backup", [&] { fs::create_directories(root() / "Applications/Parlane.app.bak"); }, "1.6.0",
       "[root-update] stale application recovery path requires inspection: ", true},
      {"daemon plist is a link",
       [&] {
         // Undoes the "stale backup" case, whose folder would otherwise be refused again before
         // the property list is reached.
         fs::remove_all(root() / "Applications/Parlane.app.bak");
         const auto plist = root() / "Library/LaunchDaemons/com.quorvel.Parlane_service.plist";
         // create_symlink fails on an existing path, so the regular file goes first. The link's
         // target is never created.
         fs::remove(plist);
         fs::create_symlink(dir_.path() / "elsewhere.plist", plist);
       },
       "1.6.0", "[root-update] plist is not a regular file: ", false},
      {"sessions changed",
       [&] {
         const auto plist = root() / "Library/LaunchDaemons/com.quorvel.Parlane_service.plist";
         // Removes the link itself. Without this the stream would follow it and write
         // elsewhere.plist, leaving the link in place.
         fs::remove(plist);
         std::ofstream(plist) << "<plist/>";
         // Copies of the std::function share this counter, and it outlives the prepare call. The
         // first call reports {0} and later ones {0, 502}, so a second look at the sessions sees a
         // change.
         auto calls = std::make_shared<int>(0);
         hooks_.session_users = [calls] {
           return ++*calls == 1 ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{0, 502};
         };
       },
       "1.6.0", "[root-update] GUI session set changed before update launch", false},
      {"unsafe name", [] { config::set_app_name("Par lane"); }, "1.6.0", "[root-update] unsafe application name", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what a case without cleanup left behind; otherwise the emptiness check of a later
    // case would fail for the wrong reason.
    for (const auto& dir : staging_dirs()) fs::remove_all(dir);
    c.prepare();
    auto installed = install_root_update(image_, c.expected_version, hooks_);
    ASSERT_FALSE(installed);
    // Compared as a prefix because some expected texts stop where the message goes on with a
    // detail that is not spelled out here.
    EXPECT_TRUE(installed.error().starts_with(c.error)) << installed.error();
    if (c.staging_removed) {
      EXPECT_TRUE(staging_dirs().empty());
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "launched"));
  }
}

}  // namespace
}  // namespace service::platform
