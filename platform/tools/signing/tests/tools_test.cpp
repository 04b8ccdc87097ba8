// codesign, spctl and hdiutil run as the updater runs them: their exit statuses and what attach and detach leave.

#include <gtest/gtest.h>

#include <cstdlib>

#include "macos_tools/code_signature.hpp"
#include "signing_fixtures.hpp"

namespace macos_tools {
namespace {

namespace testing = velmora::testing;

using test_keys::kTeam;
using test_keys::message_of;
const std::string kImageRequirement = std::string("-R=anchor apple generic and certificate leaf[subject.OU] = \"") + kTeam + "\"";
const std::string kAppRequirement =
    std::string("-R=anchor apple generic and identifier \"local.velmora.desktop\" and certificate leaf[subject.OU] = \"") +
    kTeam + "\"";

struct ToolsTest : ::testing::Test {
  ToolsTest() : key(test_keys::Key::make(dir.path(), "maker")) {
    const char* tools = std::getenv("VELMORA_TOOL_DIR");
    if (tools == nullptr) throw testing::TestSetupError("VELMORA_TOOL_DIR names no tool folder");
    tool_dir = tools;
    testing::write_file(dir / "anchors", key.public_base64 + " " + kTeam + "\n");
    env = {{"VELMORA_CODESIGN_ANCHORS", (dir / "anchors").string()},
           {"VELMORA_STATE_DIR", (dir / "state").string()}};
    // An app bundle, signed, packed by GNU tar, the image signed by openssl.
    const std::filesystem::path app = dir / "src" / "Velmora.app";
    testing::write_file(app / "Contents" / "Info.plist", "<plist/>");
    testing::write_file(app / "Contents" / "MacOS" / "Velmora", "#!/bin/sh\n");
    EXPECT_TRUE(sign_bundle(app, kTeam, "local.velmora.desktop", key.secret));
    EXPECT_EQ(testing::run_process({"tar", "-C", (dir / "src").string(), "-cf", (dir / "image.tar").string(),
                                    "Velmora.app"})
                  .exit_code,
              0);
    image = dir / "Velmora.dmg";
    testing::write_file(image, test_keys::signed_image(dir.path(), key, testing::read_file(dir / "image.tar"), kTeam,
                                                       "", &message_of));
    std::filesystem::create_directories(dir / "Installer");
  }

  int run(const std::string& tool, std::vector<std::string> arguments, bool with_anchors = true) {
    arguments.insert(arguments.begin(), (tool_dir / tool).string());
    testing::ProcessOptions options;
    options.env = env;
    if (!with_anchors) options.env["VELMORA_CODESIGN_ANCHORS"] = "";
    return testing::run_process(arguments, options).exit_code;
  }

  testing::TempDir dir;
  test_keys::Key key;
  std::filesystem::path tool_dir;
  std::map<std::string, std::string> env;
  std::filesystem::path image;
};

TEST_F(ToolsTest, TheUpdatersSequencePassesForASignedImage) {
  EXPECT_EQ(run("codesign", {"--verify", "--strict", kImageRequirement, image.string()}), 0);
  EXPECT_EQ(run("spctl", {"--assess", "--type", "open", "--context", "context:primary-signature", image.string()}), 0);
  const std::string mount = (dir / "Installer").string();
  EXPECT_EQ(run("hdiutil", {"attach", "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", mount, image.string()}), 0);
  const std::string app = mount + "/Velmora.app";
  EXPECT_EQ(testing::read_file(app + "/Contents/MacOS/Velmora"), "#!/bin/sh\n");
  EXPECT_EQ(run("codesign", {"--verify", "--deep", "--strict", kAppRequirement, app}), 0);
  EXPECT_EQ(run("spctl", {"--assess", "--type", "execute", app}), 0);
  // Attached read-only: a second attach there fails, the folder is not empty.
  EXPECT_EQ(run("hdiutil", {"attach", "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", mount, image.string()}), 1);
  EXPECT_EQ(run("hdiutil", {"detach", mount}), 0);
  EXPECT_TRUE(std::filesystem::is_empty(mount));
  EXPECT_EQ(run("hdiutil", {"detach", mount}), 1);  // no longer attached
}

TEST_F(ToolsTest, RefusalsAndUsageErrorsHaveTheirStatuses) {
  EXPECT_EQ(run("codesign", {"--verify", "--strict", kImageRequirement, image.string()}, /*with_anchors=*/false), 3);
  EXPECT_EQ(run("spctl", {"--assess", "--type", "open", image.string()}, false), 3);
  EXPECT_EQ(run("codesign", {"--verify", "--strict", "-R=anchor apple generic and certificate leaf[subject.OU] = \"OTHER\"",
                             image.string()}),
            3);
  EXPECT_EQ(run("codesign", {"--verify", (dir / "image.tar").string()}), 1);  // not signed at all
  EXPECT_EQ(run("spctl", {"--assess", "--type", "execute", image.string()}), 3);  // an image is not an app
  EXPECT_EQ(run("codesign", {"--sign", "-", image.string()}), 2);                 // only verification is offered
  EXPECT_EQ(run("codesign", {}), 2);
  EXPECT_EQ(run("hdiutil", {"attach", "-mountpoint", (dir / "Installer").string(), image.string()}), 2);  // read-only only
  EXPECT_EQ(run("hdiutil", {"detach", (dir / "elsewhere").string()}), 1);
}

}  // namespace
}  // namespace macos_tools
