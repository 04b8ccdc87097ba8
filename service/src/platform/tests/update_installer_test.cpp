// The installer's checks of an extracted bundle and of the installed property lists, on trees built here.
#include "service/platform/update_installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "velmora/testing/temp_dir.hpp"

namespace service::platform {
namespace {

namespace fs = std::filesystem;

// Checks three refusal rules of the installer directly, without running an install: which links
// and file types a bundle may hold, which property lists can be backed up, and which application
// names are accepted. The fixture builds small bundle trees in a temporary folder through file and
// link, which create missing parent folders, and check_update_bundle then judges the whole tree.
class BundleCheck : public ::testing::Test {
 protected:
  fs::path bundle() const { return dir_.path() / "Parlane.app"; }
  void file(const fs::path& relative) {
    fs::create_directories((bundle() / relative).parent_path());
    std::ofstream(bundle() / relative) << "x";
  }
  void link(const fs::path& relative, const fs::path& target) {
    fs::create_directories((bundle() / relative).parent_path());
    // The target is stored as given, so a relative one is resolved from the link's own folder and
    // need not exist yet.
    fs::create_symlink(target, bundle() / relative);
  }
  velmora::testing::TempDir dir_{"bundle-check"};
};

TEST_F(BundleCheck, LinksOnlyInsideTheirFramework) {
  file("Contents/MacOS/Parlane");
  file("Contents/MacOS/service");
  file("Contents/Frameworks/Kit.framework/Versions/A/Kit");
  link("Contents/Frameworks/Kit.framework/Versions/Current", "A");
  link("Contents/Frameworks/Kit.framework/Kit", "Versions/Current/Kit");
  // The accepted starting tree: Kit leads to Versions/Current/Kit and on to Versions/A/Kit, all
  // inside Kit.framework. No version is passed, and the tree has no Info.plist to read one from.
  ASSERT_TRUE(check_update_bundle(bundle(), std::nullopt));

  struct Case {
    std::string what;
    std::function<void()> add;
    std::string error;
  };
  // Leaving the framework is enough for a refusal, even within the bundle: from Kit.framework,
  // ../../MacOS/service resolves to Contents/MacOS/service.
  const Case cases[] = {
      {"link in MacOS", [&] { link("Contents/MacOS/helper", "service"); }, "[root-update] symlink outside framework: "},
      {"framework link out", [&] { link("Contents/Frameworks/Kit.framework/Out", "../../MacOS/service"); },
       "[root-update] symlink in update bundle: "},
      {"absolute link out", [&] { link("Contents/Frameworks/Kit.framework/Etc", "/etc"); },
       "[root-update] symlink in update bundle: "},
      {"named pipe",
       [&] {
         // Unlike file and link, mkfifo does not create the parent folder.
         fs::create_directories(bundle() / "Contents/Resources");
         ::mkfifo((bundle() / "Contents/Resources/pipe").c_str(), 0600);
       },
       "[root-update] unsupported file in update bundle: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.add();
    auto checked = check_update_bundle(bundle(), std::nullopt);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
    // A bad entry left in place would make the next case fail as well. remove_all deletes links
    // without following them, so /etc is not touched.
    fs::remove_all(bundle());
    file("Contents/MacOS/service");
  }
  // A directory named like a framework is its own root, for itself and what is below it.
  link("Contents/Frameworks/Other.framework/Self", ".");
  EXPECT_TRUE(check_update_bundle(bundle(), std::nullopt));
}

TEST(InstalledPlistBackup, RegularFilesOnly) {
  velmora::testing::TempDir dir("plist-backup");
  const fs::path plist = dir.path() / "daemon.plist";
  std::ofstream(plist) << "<plist/>";
  ::chmod(plist.c_str(), 0644);
  ASSERT_TRUE(backup_installed_plist(plist, dir.path() / "daemon_plist.bak"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "daemon_plist.bak").c_str(), &st), 0);
  // The backup keeps the mode of the original, with no special bits added.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The link leads to the same file that was just backed up successfully, so the refusal is due to
  // the link and not to its target.
  fs::create_symlink(plist, dir.path() / "link.plist");
  auto linked = backup_installed_plist(dir.path() / "link.plist", dir.path() / "x.bak");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("[root-update] plist is not a regular file: "));
  // agent.plist was never created. A missing list has its own message, distinct from that for a
  // path of the wrong type.
  auto missing = backup_installed_plist(dir.path() / "agent.plist", dir.path() / "y.bak");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("[root-update] required installed plist is missing: "));
}

TEST(AppName, SafeForTheScriptsCommandLines) {
  // The empty name is refused too, although it contains no bad character.
  for (std::string_view bad : {"", "Par lane", "Par/lane", "a;b", "x$y"}) EXPECT_FALSE(is_safe_app_name(bad)) << bad;
  for (std::string_view good : {"Parlane", "Par-lane_1.2"}) EXPECT_TRUE(is_safe_app_name(good)) << good;
}

}  // namespace
}  // namespace service::platform
