// Preparing the installer with the stand-in tools (codesign, spctl, hdiutil) on images packed by Python's tarfile
// and signed by openssl: what passes, what each check refuses, and that a refused app is detached again.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

#include "velmora/host/updater/update_installer.hpp"
#include "image_fixtures.hpp"
#include "velmora/host/platform/process_tool_runner.hpp"

namespace velmora::host {
namespace {

// A missing variable ends in TestSetupError instead of a null return, because the fixture hands
// the result straight to std::filesystem::path, and building a path from a null pointer is
// undefined.
const char* tool_dir() {
  const char* dir = std::getenv("VELMORA_TOOL_DIR");
  if (dir == nullptr) throw testing::TestSetupError("VELMORA_TOOL_DIR names no tool folder");
  return dir;
}

// One trusted key, one update folder and one tool runner per test. The environment variables set
// in the constructor belong to the whole process, so the destructor has to take them back before
// the next test runs.
struct InstallerTest : ::testing::Test {
  // Members are built in declaration order, so dir already exists when tool_dir() is called; if
  // that throws, dir is still cleaned up and no variable has been set yet.
  InstallerTest() : tools(std::filesystem::path(tool_dir())) {
    key = test_fixtures::OpensslKey::generate(dir.path());
    // Only this key is written to the anchors, which is what makes the "stranger" keys in later
    // tests untrusted although openssl made them in the same way.
    test_fixtures::write_anchors(dir / "anchors", key);
    ::setenv("VELMORA_CODESIGN_ANCHORS", (dir / "anchors").c_str(), 1);
    ::setenv("VELMORA_STATE_DIR", (dir / "tool-state").c_str(), 1);
    folder = dir / "Updates" / "F0";
    // The update folder is made here but its "Installer" subfolder is not: prepare_installer makes
    // that mount point itself and fails if it is already there.
    std::filesystem::create_directories(folder);
    image = folder / "Velmora.dmg";
  }
  // Detaching goes through the tools, so it comes before the variables they use are unset. The
  // temporary directory goes last, since members are destroyed after this body.
  ~InstallerTest() override {
    remove_update_folder(folder, tools);
    ::unsetenv("VELMORA_CODESIGN_ANCHORS");
    ::unsetenv("VELMORA_STATE_DIR");
  }

  // The length, digest and signature only have the right form and do not describe the image:
  // prepare_installer still accepts a good image with them. The result is dereferenced unchecked,
  // so build must be an integer above the running build "7". Making the signature text starts a
  // base64 child process.
  VelmoraUpdateRelease release(const std::string& build = "8") {
    return *VelmoraUpdateRelease::make(build, "7", "https://updates.test/apps/velmora/macos/V.dmg", 1,
                                       std::string(64, 'a'), test_fixtures::base64(std::string(64, 's')), true,
                                       "updates.test");
  }

  testing::TempDir dir;
  test_fixtures::OpensslKey key;
  ProcessToolRunner tools;
  std::filesystem::path folder;
  std::filesystem::path image;
};

TEST_F(InstallerTest, ASignedImageIsAttachedReadOnlyAndItsAppReturned) {
  test_fixtures::build_image(dir / "work", image, key);
  auto app = prepare_installer(image, release(), tools, test_fixtures::kTeam);
  ASSERT_TRUE(app) << app.error().description();
  // The mount point sits next to the image, so folder/Velmora.dmg yields
  // folder/Installer/Velmora.app.
  EXPECT_EQ(*app, folder / "Installer" / "Velmora.app");
  EXPECT_EQ(testing::read_file(*app / "Contents" / "MacOS" / "Velmora"), test_fixtures::ImageOptions{}.program);
  // The link must still be a link after attaching; a copy that followed it would put a real
  // directory here.
  EXPECT_TRUE(std::filesystem::is_symlink(*app / "Contents" / "Programs"));
  // Read-only: the attached copy cannot be changed.
  const auto perms = std::filesystem::status(*app / "Contents" / "Info.plist").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);
  // Detaching empties the mount point; the folder goes with the update folder.
  remove_update_folder(folder, tools);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(InstallerTest, EveryCheckRefusesItsKindOfImage) {
  // The second name matters: with the default one, the new key would overwrite the trusted key's
  // "update-key.pem".
  const auto stranger = test_fixtures::OpensslKey::generate(dir.path(), "stranger");
  struct Case {
    const char* what;
    std::function<void()> build;
    std::optional<UpdateFailure> failure;  // none: a system error
    bool mount_point_made;  // the image passed its own checks
  } cases[] = {
      {"signed by a key that is not trusted",
       [&] { test_fixtures::build_image(dir / "work", image, stranger); }, UpdateFailure::kInstaller, false},
      {"signed for another team",
       [&] {
         test_fixtures::ImageOptions options;
         // The signing key is the trusted one here, so only the team, compared with kTeam, can
         // cause the refusal.
         options.team = "OTHERTEAM1";
         test_fixtures::build_image(dir / "work", image, key, options);
       },
       UpdateFailure::kInstaller, false},
      {"image bytes changed after signing",
       [&] {
         test_fixtures::build_image(dir / "work", image, key);
         std::string bytes = testing::read_file(image);
         // Flipping one bit keeps the file's size, so a length check could not notice the change.
         // The image must be longer than 700 bytes for this index to exist.
         bytes[700] ^= 1;
         testing::write_file(image, bytes);
       },
       UpdateFailure::kInstaller, false},
      {"a file added to the app after signing",
       [&] {
         test_fixtures::ImageOptions options;
         // The change is made to the app after its own signature but before the image is finished,
         // so the image still passes and gets attached. The refusal has to come from checking the
         // app inside.
         options.after_signing = [](const std::filesystem::path& app) {
           testing::write_file(app / "Contents" / "MacOS" / "extra", "x");
         };
         test_fixtures::build_image(dir / "work", image, key, options);
       },
       UpdateFailure::kInstaller, true},
      {"the app's program changed after signing",
       [&] {
         test_fixtures::ImageOptions options;
         options.after_signing = [](const std::filesystem::path& app) {
           testing::write_file(app / "Contents" / "MacOS" / "Velmora", "#!/bin/sh\necho evil\n");
         };
         test_fixtures::build_image(dir / "work", image, key, options);
       },
       UpdateFailure::kInstaller, true},
      {"another identifier",
       [&] {
         test_fixtures::ImageOptions options;
         // Key, team and contents are all in order; the identifier alone differs from the expected
         // one.
         options.identifier = "local.velmora.other";
         test_fixtures::build_image(dir / "work", image, key, options);
       },
       UpdateFailure::kInstaller, true},
      {"build written with a leading zero",
       [&] {
         test_fixtures::ImageOptions options;
         // As a number "08" equals the release's build 8, yet it is refused, so the app's build
         // has to match as text. The failure is kInvalidDownload, unlike the signature cases.
         options.build = "08";
         test_fixtures::build_image(dir / "work", image, key, options);
       },
       UpdateFailure::kInvalidDownload, true},
      {"a member that climbs out of the mount point",
       [&] {
         test_fixtures::ImageOptions options;
         // Seen from folder/Installer this member resolves to folder/escaped.txt, the path the
         // loop looks for at the end.
         options.extra_members = {{"../escaped.txt", "outside"}};
         test_fixtures::build_image(dir / "work", image, key, options);
       },
       UpdateFailure::kInstaller, true},
  };
  for (const Case& c : cases) {
    // Starting from an empty folder is needed because a mount point left by the previous case
    // would turn the next result into a system error.
    remove_update_folder(folder, tools);
    std::filesystem::create_directories(folder);
    c.build();
    auto app = prepare_installer(image, release(), tools, test_fixtures::kTeam);
    ASSERT_FALSE(app) << c.what;
    EXPECT_EQ(app.error().failure, c.failure) << c.what << ": " << app.error().description();
    // A refused app is detached again: its mount point is empty, and nothing was written beside it.
    EXPECT_EQ(std::filesystem::exists(folder / "Installer"), c.mount_point_made) << c.what;
    // is_empty throws for a path that does not exist, so it is asked only where a mount point is
    // expected.
    if (c.mount_point_made) {
      EXPECT_TRUE(std::filesystem::is_empty(folder / "Installer")) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "escaped.txt")) << c.what;
  }
}

TEST_F(InstallerTest, WithoutTrustedKeysNothingPasses) {
  test_fixtures::build_image(dir / "work", image, key);
  ::unsetenv("VELMORA_CODESIGN_ANCHORS");
  // The same image passes in the first test; the missing anchors variable is the only difference.
  auto app = prepare_installer(image, release(), tools, test_fixtures::kTeam);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().failure, UpdateFailure::kInstaller);
}

TEST_F(InstallerTest, AToolWhoseExitIsNotKnownHasNotPassed) {
  // An app started by a parent that ignores SIGCHLD inherits that: its children are reaped by the kernel and
  // their exit status cannot be read. A refusing tool must not count as passing then.
  const auto stranger = test_fixtures::OpensslKey::generate(dir.path(), "stranger");
  test_fixtures::build_image(dir / "work", image, stranger);
  // Made first: the fixture's own helper programs cannot report their exit either while SIGCHLD is ignored.
  const VelmoraUpdateRelease refused_release = release();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  // The old action is saved so that it can be put back after both calls. The checks wait until
  // then, because a failing ASSERT returns at once and would leave SIGCHLD ignored for later
  // tests.
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  auto app = prepare_installer(image, refused_release, tools, test_fixtures::kTeam);
  // /bin/false always exits with 1, so this shows the runner on its own, apart from the
  // installer's steps.
  auto refusing = ProcessToolRunner(std::nullopt).run("/bin/false", {});
  ::sigaction(SIGCHLD, &before, nullptr);
  ASSERT_FALSE(app) << app->string();
  EXPECT_EQ(app.error().failure, UpdateFailure::kInstaller) << app.error().description();
  EXPECT_FALSE(std::filesystem::exists(folder / "Installer"));
  ASSERT_FALSE(refusing);
  EXPECT_EQ(refusing.error().failure, UpdateFailure::kInstaller);
}

// With no tool folder given, the runner is called with an absolute path. The 8 MiB cases are far
// larger than a pipe's buffer, so a runner that waited for the exit before reading would hang.
TEST(ToolRunner, OutputStatusAndStreamsOfATool) {
  ProcessToolRunner runner(std::nullopt);
  struct Case {
    const char* what;
    std::string script;  // run by /bin/sh -c with the arguments "a b" and "\"c\""
    std::optional<std::string> output;  // none: refused as the installer failure
  } cases[] = {
      {"8 MiB on standard output", "head -c 8388608 /dev/zero", std::string(8388608, '\0')},
      {"8 MiB on standard output, then status 3", "head -c 8388608 /dev/zero; exit 3", std::nullopt},
      {"8 MiB on standard error", "head -c 8388608 /dev/zero >&2; printf done", std::string("done")},
      {"the arguments exactly", "printf '[%s]' \"$@\"", std::string("[a b][\"c\"]")},
      {"standard input at its end at once", "cat; printf read", std::string("read")},
      {"killed by a signal", "printf partial; kill -9 $$", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // sh -c takes the word after the script as $0, so "tool" is used up there and "$@" holds just
    // the last two arguments.
    auto ran = runner.run("/bin/sh", {"-c", c.script, "tool", "a b", "\"c\""});
    if (c.output) {
      ASSERT_TRUE(ran) << ran.error().description();
      // Comparing inside EXPECT_TRUE keeps a failure from printing 8 MiB of zero bytes; the size
      // is shown instead.
      EXPECT_TRUE(*ran == *c.output) << ran->size() << " bytes";
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().failure, UpdateFailure::kInstaller);
      EXPECT_EQ(ran.error().description(), "无法打开可信安装器，当前版本与连接已保留。");
    }
  }
}

TEST_F(InstallerTest, AnExistingMountPointIsTheSystemsError) {
  test_fixtures::build_image(dir / "work", image, key);
  // Made by hand before the call, so the image is good and the folder alone stands in the way.
  std::filesystem::create_directories(folder / "Installer");
  auto app = prepare_installer(image, release(), tools, test_fixtures::kTeam);
  ASSERT_FALSE(app);
  EXPECT_FALSE(app.error().failure.has_value());
}

TEST_F(InstallerTest, AToolThatCannotStartIsTheSystemsError) {
  // This folder is never created, so no tool can be started from it.
  ProcessToolRunner missing(dir / "no-tools");
  test_fixtures::build_image(dir / "work", image, key);
  auto app = prepare_installer(image, release(), missing, test_fixtures::kTeam);
  ASSERT_FALSE(app);
  EXPECT_FALSE(app.error().failure.has_value());
  // The message must name the tool that did not start, so the user-facing text is not the fixed
  // installer one.
  EXPECT_NE(app.error().description().find("codesign"), std::string::npos);
}

}  // namespace
}  // namespace velmora::host
