#pragma once
// A fresh configuration store for every test: a temporary home and platform root, fake system facts, and every
// process-wide record, cache and map back at its start state.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "rvk/config/config.hpp"
#include "rvk/config/log_capture.hpp"
#include "rvk/config/testing.hpp"
#include "rvk/native/fake_system_facts.hpp"
#include "rvk/platform_paths.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace rvk::test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rvk::testing::reset_config_store();
    facts_ = std::make_shared<native::FakeSystemFacts>();
    facts_->home_env = (dir_.path() / "home").string();
    facts_->links = std::vector<native::LinkLayerAddress>{{"lo", {0, 0, 0, 0, 0, 0}},
                                                           {"eth0", {0x02, 0x42, 0x20, 0x00, 0x00, 0x01}}};
    native::set_system_facts(facts_);
    PlatformPaths::set_current(std::make_shared<const PlatformPaths>(dir_.path() / "root"));
  }
  void TearDown() override {
    rvk::testing::reset_config_store();
    native::set_system_facts(nullptr);
    PlatformPaths::set_current(nullptr);
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path config_dir() const { return home() / "Library/Preferences/com.quorvel.Parlane"; }
  std::filesystem::path config_file(const std::string& suffix = "") const {
    return config_dir() / ("Parlane" + suffix + ".toml");
  }
  bool exists(const std::filesystem::path& path) const { return std::filesystem::exists(path); }
  // Forgets every loaded record, as a new process of the same machine would start.
  void restart_process() {
    rvk::testing::reset_config_store();
    native::set_system_facts(facts_);
  }

  velmora::testing::TempDir dir_{"rvk-config"};
  std::shared_ptr<native::FakeSystemFacts> facts_;
  log::ScopedLogCapture logs_;
};

}  // namespace rvk::test
