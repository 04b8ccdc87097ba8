#include "velmora/paths/platform_paths.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PlatformPaths, EmptyRootGivesTheSystemPaths) {
  velmora::paths::PlatformPaths paths;
  EXPECT_EQ(paths.tmp(), "/tmp");
  EXPECT_EQ(paths.applications(), "/Applications");
  EXPECT_EQ(paths.resolve("/var/root/Library"), "/var/root/Library");
}

TEST(PlatformPaths, RootPrefixesEveryPath) {
  velmora::paths::PlatformPaths paths("/srv/fake");
  EXPECT_EQ(paths.tmp(), "/srv/fake/tmp");
  EXPECT_EQ(paths.var_log(), "/srv/fake/var/log");
  EXPECT_EQ(paths.resolve("//Library/Logs"), "/srv/fake/Library/Logs");
  EXPECT_EQ(paths.resolve("/"), "/srv/fake");
}

TEST(PlatformPaths, CurrentCanBeReplaced) {
  velmora::paths::PlatformPaths::set_current(
      std::make_shared<const velmora::paths::PlatformPaths>("/x"));
  EXPECT_EQ(velmora::paths::PlatformPaths::current()->tmp(), "/x/tmp");
  velmora::paths::PlatformPaths::set_current(std::make_shared<const velmora::paths::PlatformPaths>());
  EXPECT_EQ(velmora::paths::PlatformPaths::current()->tmp(), "/tmp");
}

}  // namespace
