#pragma once
// A fresh service process state for every test: a temporary home and platform root, fake system facts with this
// process's own uid, every record and settings map of the configuration store at its start state, the product's
// application name, and the log captured. Shared by the tests of the service's components.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "service/config/app_name.hpp"
#include "service/config/testing.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "service/system_facts/fake_system_facts.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::testing {

class ServiceSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    config::testing::reset_config_store();
    config::set_product_app_name();
    facts_ = std::make_shared<system_facts::FakeSystemFacts>();
    facts_->home_env = home().string();
    facts_->euid = ::geteuid();
    facts_->links = std::vector<system_facts::LinkLayerAddress>{{"eth0", {0x02, 0x42, 0x20, 0x00, 0x00, 0x01}}};
    system_facts::set_system_facts(facts_);
    std::filesystem::create_directories(root() / "tmp");
    std::filesystem::create_directories(home());
    velmora::paths::PlatformPaths::set_current(std::make_shared<const velmora::paths::PlatformPaths>(root()));
  }
  void TearDown() override {
    config::testing::reset_config_store();
    system_facts::set_system_facts(nullptr);
    velmora::paths::PlatformPaths::set_current(nullptr);
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path root() const { return dir_.path() / "root"; }
  std::filesystem::path config_file(const std::string& suffix = "") const {
    return home() / "Library/Preferences/com.quorvel.Velmora" / ("Velmora" + suffix + ".toml");
  }

  velmora::testing::TempDir dir_{"service-test"};
  std::shared_ptr<system_facts::FakeSystemFacts> facts_;
  velmora::log::ScopedLogCapture logs_;
};

}  // namespace service::testing
