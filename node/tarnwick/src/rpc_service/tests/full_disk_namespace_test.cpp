// The configuration file and a run request on a full disk: a small tmpfs in a mount namespace of the test's own
// (needs root); the machine's mounts are not touched.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "tarnwick/rpc_service/instance_manage.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::rpc_service {
namespace {

using velmora::testing::run_coro;
const velmora::testing::RunOptions kStop{.after_done = velmora::testing::AfterDone::Stop};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Runs `body` on a thread of its own mount namespace in which `dir` is a tmpfs of 64 KiB; the machine's mounts are
// not touched, and the tmpfs goes with the namespace.
void on_small_tmpfs(const std::filesystem::path& dir, const std::function<void()>& body) {
  std::string setup_failure;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      setup_failure = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      setup_failure = std::string("private mounts: ") + std::strerror(errno);
    } else if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      setup_failure = std::string("mount tmpfs: ") + std::strerror(errno);
    } else {
      body();
    }
  });
  worker.join();
  if (!setup_failure.empty()) throw velmora::testing::TestSetupError(setup_failure + " (needs root)");
}

// Fills the file system of `dir` until a write fails for want of space.
void fill_up(const std::filesystem::path& dir) {
  std::ofstream filler(dir / "filler", std::ios::binary);
  const std::string block(4096, 'x');
  for (int i = 0; i < 64 && filler.write(block.data(), block.size()) && filler.flush(); ++i) {
  }
}

// On a full disk: the write fails with "No space left on device", the file written before keeps its content and no
// temporary file is left; a run request starts its instance all the same, read-only, and says why in its WARN.
TEST(ConfigFile, AFullDiskKeepsTheOldFileAndTheRunGoesOnReadOnly) {
  velmora::testing::TempDir dir;
  on_small_tmpfs(dir.path(), [&] {
    const auto path = dir / "x.toml";
    ASSERT_TRUE(write_config_file(path, "instance_name = \"one\"\n"));
    fill_up(dir.path());
    const auto descriptors = open_descriptors();
    auto failed = write_config_file(path, "instance_name = \"two\"\n");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::errc::no_space_on_device);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(read_file(path), "instance_name = \"one\"\n");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"filler", "x.toml"}));

    velmora::log::ScopedLogCapture capture;
    boost::asio::io_context io;
    auto manager = instance_manager::NetworkInstanceManager::create(dir.path());
    InstanceManageService service(manager, io.get_executor());
    ::api::manage::NetworkConfig cfg;
    cfg.set_networking_method(::api::manage::Standalone);
    cfg.set_network_name("full");
    testing::internal::CaptureStdout();
    auto id = run_coro(io, service.run_network_instance(std::nullopt, &cfg, false, std::nullopt), kStop);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(id) << id.error().message();
    const std::string id_text = common::to_string(*id);
    EXPECT_EQ(out, "instance " + id_text + " started\n");
    const auto file = dir / (id_text + ".toml");
    EXPECT_EQ(capture.count(velmora::log::Level::Warn,
                            "failed to write config file " + file.string() + ": No space left on device"),
              1u);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
    EXPECT_TRUE(manager->instance_map_get(*id)->config_origin().permission.read_only());
    manager->delete_instances_by_id({*id});
  });
}

}  // namespace
}  // namespace tarnwick::rpc_service
