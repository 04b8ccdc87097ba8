// codesign, spctl and hdiutil run as the updater runs them: their exit statuses and what attach and detach leave.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "velmora/platform/signing/code_signature.hpp"
#include "signing_fixtures.hpp"
#include "velmora/testing/oracle.hpp"

namespace velmora::platform::signing {
namespace {

namespace testing = velmora::testing;

using test_keys::kTeam;
using test_keys::message_of;
// The whole requirement, spaces and inner quotes included, travels as one element of the argument
// vector, and the team in it is the one the fixture signs with.
const std::string kImageRequirement = std::string("-R=anchor apple generic and certificate leaf[subject.OU] = \"") + kTeam + "\"";
// The identifier here has to stay the same text as the one the fixture passes to sign_bundle,
// since this requirement is put to that very app.
const std::string kAppRequirement =
    std::string("-R=anchor apple generic and identifier \"local.velmora.desktop\" and certificate leaf[subject.OU] = \"") +
    kTeam + "\"";

// Each test gets a folder of its own with a key, an anchors file that trusts it, a signed app, a
// signed image that holds the app, and an empty mount folder. The tools run as separate processes
// and learn of the key and of their state folder through the environment alone, so a change to env
// reaches every later call in that test.
struct ToolsTest : ::testing::Test {
  ToolsTest() : key(test_keys::Key::make(dir.path(), "maker")) {
    const char* tools = std::getenv("VELMORA_TOOL_DIR");
    // A constructor cannot use the ASSERT macros, which return from the function, so a missing
    // variable throws and the test body does not run.
    if (tools == nullptr) throw testing::TestSetupError("VELMORA_TOOL_DIR names no tool folder");
    tool_dir = tools;
    testing::write_file(dir / "anchors", key.public_base64 + " " + kTeam + "\n");
    // A state folder below dir keeps the attachments of one test out of the next one's sight.
    env = {{"VELMORA_CODESIGN_ANCHORS", (dir / "anchors").string()},
           {"VELMORA_STATE_DIR", (dir / "state").string()}};
    // An app bundle, signed, packed by GNU tar, the image signed by openssl.
    const std::filesystem::path app = dir / "src" / "Velmora.app";
    testing::write_file(app / "Contents" / "Info.plist", "<plist/>");
    testing::write_file(app / "Contents" / "MacOS" / "Velmora", "#!/bin/sh\n");
    // The order from here on matters: the app is signed before tar packs it, and the image is
    // signed over the finished archive. A file changed later in src would not reach the image.
    EXPECT_TRUE(sign_bundle(app, kTeam, "local.velmora.desktop", key.secret));
    // With -C the archive's names begin at Velmora.app, which is why the tests find the app
    // directly below the mount point.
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
    return run_with(tool, std::move(arguments), with_anchors).exit_code;
  }

  testing::ProcessResult run_with(const std::string& tool, std::vector<std::string> arguments, bool with_anchors = true,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // The full path in first place picks the tool out of tool_dir, not a system tool of the same
    // name.
    arguments.insert(arguments.begin(), (tool_dir / tool).string());
    testing::ProcessOptions options;
    options.env = env;
    options.timeout = timeout;
    // options.env is a copy, so the emptied anchors last for this one call and the member env
    // keeps its value.
    if (!with_anchors) options.env["VELMORA_CODESIGN_ANCHORS"] = "";
    return testing::run_process(arguments, options);
  }

  // dir has to stay declared before key: members are initialised in this order, and key is made in
  // dir.path().
  testing::TempDir dir;
  test_keys::Key key;
  std::filesystem::path tool_dir;
  std::map<std::string, std::string> env;
  std::filesystem::path image;
};

TEST_F(ToolsTest, TheUpdatersSequencePassesForASignedImage) {
  // The image is checked before it is attached, and the app inside it can be checked only
  // afterwards, at its mounted path.
  EXPECT_EQ(run("codesign", {"--verify", "--strict", kImageRequirement, image.string()}), 0);
  EXPECT_EQ(run("spctl", {"--assess", "--type", "open", "--context", "context:primary-signature", image.string()}), 0);
  const std::string mount = (dir / "Installer").string();
  EXPECT_EQ(run("hdiutil", {"attach", "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", mount, image.string()}), 0);
  const std::string app = mount + "/Velmora.app";
  // The content is what the constructor wrote into src, so it came all the way through tar, image
  // and attach.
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
  // With no anchors spctl ends with 3 whether reading them fails or they come out empty, because a
  // signer without an anchor is rejected as well.
  EXPECT_EQ(run("spctl", {"--assess", "--type", "open", image.string()}, false), 3);
  // Signature, key and anchors are those that pass elsewhere; the team named in the requirement is
  // the one difference.
  EXPECT_EQ(run("codesign", {"--verify", "--strict", "-R=anchor apple generic and certificate leaf[subject.OU] = \"OTHER\"",
                             image.string()}),
            3);
  EXPECT_EQ(run("codesign", {"--verify", (dir / "image.tar").string()}), 1);  // not signed at all
  // spctl compares "is a folder" with "type is execute" before it looks at a signature: a plain
  // file gives false against true, hence 3.
  EXPECT_EQ(run("spctl", {"--assess", "--type", "execute", image.string()}), 3);  // an image is not an app
  EXPECT_EQ(run("codesign", {"--sign", "-", image.string()}), 2);                 // only verification is offered
  EXPECT_EQ(run("codesign", {}), 2);
  // An attach without -readonly (as the installer runs it) still attaches read-only: no write bit anywhere.
  const std::filesystem::path installer = dir / "Installer";
  EXPECT_EQ(run("hdiutil", {"attach", "-nobrowse", "-mountpoint", installer.string(), image.string()}), 0);
  // Mode bits are compared instead of trying a write, because root can write whatever the bits
  // say. A mode of 0555 masked with 0222 gives none; 0755 would leave owner_write.
  for (const std::filesystem::path& path :
       {installer / "Velmora.app", installer / "Velmora.app" / "Contents" / "MacOS" / "Velmora"}) {
    const auto perms = std::filesystem::symlink_status(path).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                       std::filesystem::perms::others_write),
              std::filesystem::perms::none)
        << path;
  }
  EXPECT_EQ(run("hdiutil", {"detach", installer.string()}), 0);
  EXPECT_EQ(run("hdiutil", {"attach", "-nobrowse", image.string()}), 2);  // no mount point
  EXPECT_EQ(run("hdiutil", {"detach", (dir / "elsewhere").string()}), 1);
}

// Needs root for chown. Three planted folders and then a locked state file must each make attach
// fail with 1, and at the end a folder the tool makes itself must work.
TEST_F(ToolsTest, HdiutilKeepsItsStateBelowTheTemporaryFolderOnlyInAFolderOfTheUsersOwn) {
  // Without VELMORA_STATE_DIR the attachments live in velmora-tool-state-<uid> below the temporary folder, which
  // every user can write: another user can make that folder first, with links in it to the user's files or a
  // lock that is never let go.
  const std::filesystem::path temporary = dir / "tmp";
  std::filesystem::create_directories(temporary);
  // Set explicitly because the umask cuts the mode of a newly made folder; the result is 01777, as
  // is usual for /tmp.
  std::filesystem::permissions(temporary, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  env["VELMORA_STATE_DIR"] = "";
  env["TMPDIR"] = temporary.string();
  // The tool runs under the test's own uid, so getuid() gives the suffix it uses:
  // velmora-tool-state-0 for root.
  const std::filesystem::path state = temporary / ("velmora-tool-state-" + std::to_string(::getuid()));
  const std::filesystem::path precious = dir / "precious";
  constexpr uid_t kOtherUser = 65534;
  // Each attach at a mount point of its own, so that one that went through leaves the next one its chance.
  int attaches = 0;
  std::filesystem::path mount;
  auto attach = [&] {
    // The shared variable mount is set anew on each call, Installer-1 first, so checks after an
    // attach look at the folder of the latest one.
    mount = dir / ("Installer-" + std::to_string(++attaches));
    std::filesystem::create_directories(mount);
    return run_with("hdiutil", {"attach", "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", mount.string(),
                                image.string()},
                    true, std::chrono::seconds(10));
  };
  auto other_users_folder = [&](const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    // A failed ASSERT leaves just this lambda, not the test; it also obliges the lambda to return
    // void.
    ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0) << "the test changes owners: it runs as root";
  };

  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"another user's folder whose files are links to the user's file",
       [&] {
         other_users_folder(state);
         std::filesystem::create_symlink(precious, state / "hdiutil.json");
         std::filesystem::create_symlink(precious, state / "hdiutil.json.new");
       }},
      {"a link to another user's folder",
       [&] {
         other_users_folder(dir / "elsewhere");
         std::filesystem::create_symlink(dir / "elsewhere", state);
       }},
      {"the user's own folder that every user may write",
       [&] {
         // The owner is right here and only the mode is wrong, so a check of ownership alone would
         // let this case through.
         std::filesystem::create_directories(state);
         std::filesystem::permissions(state, std::filesystem::perms::all);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(precious, "precious\n");
    c.plant();
    const testing::ProcessResult attached = attach();
    EXPECT_EQ(attached.exit_code, 1) << attached.err;
    // Exit status 1 also stands for other failures, such as an occupied mount point; the message
    // shows that the state folder was the reason.
    EXPECT_NE(attached.err.find("not a private folder"), std::string::npos) << attached.err;
    EXPECT_EQ(testing::read_file(precious), "precious\n");
    EXPECT_TRUE(std::filesystem::is_empty(mount));
    // Where state is a link, remove_all takes away the link and not its target, so the folder
    // behind it is removed separately. The next case needs both names free.
    std::filesystem::remove_all(state);
    std::filesystem::remove_all(dir / "elsewhere");
  }

  // Another user's folder whose state file that user keeps locked (Python's fcntl holds it): the attach does not
  // wait for it.
  other_users_folder(state);
  testing::write_file(state / "hdiutil.json", "{}\n");
  std::filesystem::permissions(state / "hdiutil.json", std::filesystem::perms::all);
  {
    // The script prints "held" after flock has returned, so that word proves the lock is taken. It
    // sleeps for 30 seconds, longer than the 10 an attach is given, so an attach that waited would
    // time out first.
    testing::BackgroundProcess holder(
        {testing::debian_python(), "-c",
         "import fcntl, sys, time\nf = open(sys.argv[1], 'a')\nfcntl.flock(f, fcntl.LOCK_EX)\nprint('held', flush=True)\n"
         "time.sleep(30)\n",
         (state / "hdiutil.json").string()},
        {}, (dir / "holder.out").string());
    const auto held = [&] {
      return std::filesystem::exists(dir / "holder.out") && testing::read_file(dir / "holder.out") == "held\n";
    };
    // At most 200 waits of 25 ms, about 5 seconds. The output file can exist before anything is in
    // it, so held() compares its content too.
    for (int attempt = 0; attempt < 200 && !held(); ++attempt) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(held()) << "Python did not take the lock";
    const testing::ProcessResult attached = attach();
    EXPECT_FALSE(attached.timed_out);
    EXPECT_EQ(attached.exit_code, 1) << attached.err;
  }
  std::filesystem::remove_all(state);

  // None there yet: the tool makes its own, private, and attaches and detaches with it.
  const testing::ProcessResult attached = attach();
  EXPECT_EQ(attached.exit_code, 0) << attached.err;
  const auto status = std::filesystem::symlink_status(state);
  EXPECT_TRUE(std::filesystem::is_directory(status));
  // The mask covers the set-id and sticky bits as well, so exactly 0700 passes.
  EXPECT_EQ(status.permissions() & std::filesystem::perms::mask, std::filesystem::perms::owner_all);
  // A new process has to find the attachment in the state folder that the attach before it used.
  EXPECT_EQ(run_with("hdiutil", {"detach", mount.string()}).exit_code, 0);
  EXPECT_TRUE(std::filesystem::is_empty(mount));
}

}  // namespace
}  // namespace velmora::platform::signing
