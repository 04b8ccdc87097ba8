#include "rvk/platform_paths.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PlatformPaths, EmptyRootGivesTheSystemPaths) {
  rvk::PlatformPaths paths;
  EXPECT_EQ(paths.tmp(), "/tmp");
  EXPECT_EQ(paths.applications(), "/Applications");
  EXPECT_EQ(paths.resolve("/var/root/Library"), "/var/root/Library");
}

TEST(PlatformPaths, RootPrefixesEveryPath) {
  rvk::PlatformPaths paths("/srv/fake");
  EXPECT_EQ(paths.tmp(), "/srv/fake/tmp");
  EXPECT_EQ(paths.var_log(), "/srv/fake/var/log");
  EXPECT_EQ(paths.resolve("//Library/Logs"), "/srv/fake/Library/Logs");
  EXPECT_EQ(paths.resolve("/"), "/srv/fake");
}

TEST(PlatformPaths, CurrentCanBeReplaced) {
  rvk::PlatformPaths::set_current(std::make_shared<const rvk::PlatformPaths>("/x"));
  EXPECT_EQ(rvk::PlatformPaths::current()->tmp(), "/x/tmp");
  rvk::PlatformPaths::set_current(std::make_shared<const rvk::PlatformPaths>());
  EXPECT_EQ(rvk::PlatformPaths::current()->tmp(), "/tmp");
}

}  // namespace
