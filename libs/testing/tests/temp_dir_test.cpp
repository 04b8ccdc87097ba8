/*
 * Checks that a temporary directory vanishes with everything in it, and that HOME is redirected
 * only while its guard lives.
 */
#include "velmora/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::testing {
namespace {

TEST(TempDir, IsCreatedAndRemovedWithItsContents) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    write_file(dir / "a/b/c.txt", "hello");
    EXPECT_EQ(read_file(dir / "a/b/c.txt"), "hello");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempHome, PointsHomeAwayAndRestoresIt) {
  const char* before = std::getenv("HOME");
  // Copied at once, because changing HOME may invalidate the pointer from getenv; an unset HOME is
  // treated as empty.
  const std::string saved = before != nullptr ? before : "";
  {
    TempHome home;
    EXPECT_EQ(std::string(std::getenv("HOME")), home.path().string());
  }
  EXPECT_EQ(std::string(std::getenv("HOME") != nullptr ? std::getenv("HOME") : ""), saved);
}

}  // namespace
}  // namespace velmora::testing
