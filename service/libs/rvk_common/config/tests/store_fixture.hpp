#pragma once
// A fresh configuration store for every test: a temporary home and platform root, fake system facts, and every
// process-wide record, cache and map back at its start state.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "service/config/config.hpp"
#include "velmora/log/capture.hpp"
#include "service/config/testing.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "service/system_facts/fake_system_facts.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::config::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::config::testing::reset_config_store();
    facts_ = std::make_shared<system_facts::FakeSystemFacts>();
    facts_->home_env = (dir_.path() / "home").string();
    facts_->links = std::vector<system_facts::LinkLayerAddress>{{"lo", {0, 0, 0, 0, 0, 0}},
                                                                {"eth0", {0x02, 0x42, 0x20, 0x00, 0x00, 0x01}}};
    system_facts::set_system_facts(facts_);
    velmora::paths::PlatformPaths::set_current(
        std::make_shared<const velmora::paths::PlatformPaths>(dir_.path() / "root"));
  }
  void TearDown() override {
    service::config::testing::reset_config_store();
    system_facts::set_system_facts(nullptr);
    velmora::paths::PlatformPaths::set_current(nullptr);
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path config_dir() const { return home() / "Library/Preferences/com.quorvel.Parlane"; }
  std::filesystem::path config_file(const std::string& suffix = "") const {
    return config_dir() / ("Parlane" + suffix + ".toml");
  }
  bool exists(const std::filesystem::path& path) const { return std::filesystem::exists(path); }
  // Forgets every loaded record, as a new process of the same machine would start.
  void restart_process() {
    service::config::testing::reset_config_store();
    system_facts::set_system_facts(facts_);
  }

  velmora::testing::TempDir dir_{"rvk-config"};
  std::shared_ptr<system_facts::FakeSystemFacts> facts_;
  velmora::log::ScopedLogCapture logs_;
};

}  // namespace service::config::testing
