#pragma once
// A fresh configuration store in a temporary home, a console whose owner the test sets, and the process's
// device-authorisation records back at their start state.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "service/config/config.hpp"
#include "service/config/testing.hpp"
#include "service/console_session/console_session.hpp"
#include "service/system_facts/fake_system_facts.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::testing {

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::testing::reset_config_store();
    facts_ = std::make_shared<system_facts::FakeSystemFacts>();
    facts_->home_env = (dir_.path() / "home").string();
    system_facts::set_system_facts(facts_);
    velmora::paths::PlatformPaths::set_current(
        std::make_shared<const velmora::paths::PlatformPaths>(dir_.path() / "root"));
    console_ = std::make_shared<console_session::FakeConsoleSession>();
    set_console("alice", kConsoleUid);
    console_session::set_console_session(console_);
  }
  void TearDown() override {
    console_session::set_console_session(nullptr);
    config::testing::reset_config_store();
    system_facts::set_system_facts(nullptr);
    velmora::paths::PlatformPaths::set_current(nullptr);
  }

  // The console's owner in these tests: not root, whose console means nobody, whoever runs the tests.
  static constexpr std::uint32_t kConsoleUid = 65534;

  void set_console(std::string name, std::uint32_t uid) {
    console_->set(console_session::ConsoleOwner{uid, std::move(name)});
  }
  // Set-up complete with these allowed accounts (a JSON array text).
  void allow(const std::string& accounts_json) {
    config::Config::set_option("velmora-setup-complete", "Y");
    config::Config::set_option("velmora-allowed-accounts", accounts_json);
  }

  std::filesystem::path config_dir() const { return dir_.path() / "home/Library/Preferences/com.quorvel.Parlane"; }

  velmora::testing::TempDir dir_{"device-auth"};
  std::shared_ptr<system_facts::FakeSystemFacts> facts_;
  std::shared_ptr<console_session::FakeConsoleSession> console_;
  velmora::log::ScopedLogCapture logs_;
};

}  // namespace service::testing
