#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "velmora/process/tool_directory.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::process {
namespace {

TEST(ToolDirectory, TheVariableWinsAndAnEmptyOneIsNone) {
  const std::filesystem::path fallback = "/opt/beside-the-app/tools";
  struct Case {
    const char* value;
    std::optional<std::filesystem::path> fallback;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"/srv/tools", fallback, std::filesystem::path("/srv/tools")},
      {"/srv/tools", std::nullopt, std::filesystem::path("/srv/tools")},
      {"", fallback, fallback},
      {"", std::nullopt, std::nullopt},
      {nullptr, fallback, fallback},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    velmora::testing::ScopedEnv variable(kToolDirectoryVariable,
                                         c.value == nullptr ? std::nullopt : std::optional<std::string>(c.value));
    EXPECT_EQ(tool_directory(c.fallback), c.expected);
  }
}

TEST(ToolDirectory, AToolMapsIntoTheFolderByItsBaseName) {
  velmora::testing::TempDir dir;
  velmora::testing::write_file(dir / "ps", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "ps", std::filesystem::perms::owner_all);
  velmora::testing::write_file(dir / "who", "not executable");
  std::filesystem::create_directories(dir / "route");
  const std::string folder = dir.path().string();
  struct Case {
    const char* tool;
    std::optional<std::filesystem::path> folder;
    ToolLookup lookup;
    std::string expected;
  } cases[] = {
      {"/bin/ps", std::nullopt, ToolLookup::kFolderOnly, "/bin/ps"},
      {"/bin/ps", std::nullopt, ToolLookup::kFolderElsePlatformPath, "/bin/ps"},
      {"/bin/ps", dir.path(), ToolLookup::kFolderOnly, folder + "/ps"},
      {"/bin/ps", dir.path(), ToolLookup::kFolderElsePlatformPath, folder + "/ps"},
      {"ps", dir.path(), ToolLookup::kFolderElsePlatformPath, folder + "/ps"},
      // What the folder does not hold as an executable file.
      {"/usr/bin/id", dir.path(), ToolLookup::kFolderOnly, folder + "/id"},
      {"/usr/bin/id", dir.path(), ToolLookup::kFolderElsePlatformPath, "/usr/bin/id"},
      {"id", dir.path(), ToolLookup::kFolderElsePlatformPath, "id"},
      {"/usr/bin/who", dir.path(), ToolLookup::kFolderElsePlatformPath, "/usr/bin/who"},
      {"/sbin/route", dir.path(), ToolLookup::kFolderElsePlatformPath, "/sbin/route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(resolve_tool(c.tool, c.folder, c.lookup), c.expected);
  }
}

}  // namespace
}  // namespace velmora::process
