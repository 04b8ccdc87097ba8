#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/core/config_sources.hpp"
#include "tarnwick/rpc_service/instance_manage.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"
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

// A file the node wrote for a run request is read back at the next start from the configuration directory. Its
// texts may hold "$" (a secret often does): they come back as they were, not expanded as environment references,
// and the file is still the node's to rewrite and remove.
TEST(ConfigPermission, AFileTheNodeWroteReadsBackAsWrittenAndStaysItsOwn) {
  velmora::testing::TempDir dir;
  ASSERT_EQ(::setenv("TW_TEST_WRITTEN_DOLLAR", "expanded", 1), 0);
  boost::asio::io_context io;
  auto manager = instance_manager::NetworkInstanceManager::create(dir.path());
  rpc_service::InstanceManageService service(manager, io.get_executor());
  ::api::manage::NetworkConfig request;
  request.set_networking_method(::api::manage::Standalone);
  request.set_instance_id(kInstanceId);
  request.set_network_name("net$TW_TEST_WRITTEN_DOLLAR");
  request.set_network_secret("p$$w${TW_TEST_WRITTEN_DOLLAR}\\$");
  request.set_hostname("a \"$\" b");
  const velmora::testing::RunOptions stop{.after_done = velmora::testing::AfterDone::Stop};
  auto id = velmora::testing::run_coro(io, service.run_network_instance(std::nullopt, &request, false, std::nullopt),
                                       stop);
  ASSERT_TRUE(id) << id.error().message();

  const auto file = dir / (std::string(kInstanceId) + ".toml");
  auto loaded = load_config_source(file.string(), dir.path(), false);
  ASSERT_TRUE(loaded) << loaded.error().debug_text();
  EXPECT_EQ(loaded->origin.permission.text(), "EDITABLE|DELETABLE");
  auto as_written = config::TomlConfigLoader::new_from_str(velmora::testing::read_file(file));
  ASSERT_TRUE(as_written);
  EXPECT_EQ(loaded->loader->dump(), (*as_written)->dump());
  const auto identity = loaded->loader->get_network_identity();
  EXPECT_EQ(identity.network_name, "net$TW_TEST_WRITTEN_DOLLAR");
  EXPECT_EQ(identity.network_secret, std::optional<std::string>("p$$w${TW_TEST_WRITTEN_DOLLAR}\\$"));
  // The file is TOML that another reader takes the same way.
  auto py = velmora::testing::run_python(
      "import sys, tomllib\nv = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "assert v['network_identity']['network_name'] == 'net$TW_TEST_WRITTEN_DOLLAR', v\n"
      "assert v['network_identity']['network_secret'] == 'p$$w${TW_TEST_WRITTEN_DOLLAR}\\\\$', v\n"
      "assert v['hostname'] == 'a \"$\" b', v\n",
      {file.string()});
  EXPECT_EQ(py.exit_code, 0) << py.err;

  (void)velmora::testing::run_coro(io, service.retain_network_instance({}), stop);
  ::unsetenv("TW_TEST_WRITTEN_DOLLAR");
}

}  // namespace
}  // namespace tarnwick::core
