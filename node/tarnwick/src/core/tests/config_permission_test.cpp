#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/core/config_sources.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::core {
namespace {

constexpr const char* kInstanceId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// Which permission a configuration file gets depends on where it lies against --config-dir, spelled as the user
// spelled both; a trailing separator or a "." inside the directory's spelling names the same directory.
TEST(ConfigPermission, FileInTheConfigDirectoryNamedAfterItsInstance) {
  velmora::testing::TempDir temp;
  const std::filesystem::path dir = temp / "cfg";
  const std::string file_name = std::string(kInstanceId) + ".toml";
  velmora::testing::write_file(dir / file_name, std::string("instance_id = \"") + kInstanceId + "\"\n");
  velmora::testing::write_file(dir / "other.toml", std::string("instance_id = \"") + kInstanceId + "\"\n");
  velmora::testing::write_file(dir / "locked.toml", std::string("instance_id = \"") + kInstanceId + "\"\n");
  ASSERT_EQ(::chmod((dir / "locked.toml").c_str(), 0444), 0);

  struct Case {
    std::filesystem::path path;
    std::optional<std::filesystem::path> config_dir;
    bool used_variables;
    const char* expected;
  };
  const std::string base = dir.string();
  const Case cases[] = {
      {dir / file_name, dir, false, "EDITABLE|DELETABLE"},
      {dir / file_name, std::filesystem::path(base + "/"), false, "EDITABLE|DELETABLE"},
      {std::filesystem::path(base + "//") / file_name, dir, false, "EDITABLE|DELETABLE"},
      {std::filesystem::path(base + "/.") / file_name, dir, false, "EDITABLE|DELETABLE"},
      {dir / file_name, std::filesystem::path(base + "/./"), false, "EDITABLE|DELETABLE"},
      {std::filesystem::path(base + "/../cfg") / file_name, dir, false, "EDITABLE|NO_DELETE"},
      {dir / file_name, std::nullopt, false, "EDITABLE|NO_DELETE"},
      {dir / file_name, temp.path(), false, "EDITABLE|NO_DELETE"},
      {dir / "other.toml", dir, false, "EDITABLE|NO_DELETE"},
      {dir / file_name, dir, true, "READ_ONLY|NO_DELETE"},
      {dir / "locked.toml", dir, false, "READ_ONLY|NO_DELETE"},
      {dir / "missing.toml", dir, false, "READ_ONLY|NO_DELETE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " against " + (c.config_dir ? c.config_dir->string() : std::string("no dir")));
    auto loader = config::TomlConfigLoader::new_from_str(std::string("instance_id = \"") + kInstanceId + "\"\n");
    ASSERT_TRUE(loader);
    EXPECT_EQ(config_permission_for(c.path, **loader, c.config_dir, c.used_variables).text(), c.expected);
  }
}

}  // namespace
}  // namespace tarnwick::core
