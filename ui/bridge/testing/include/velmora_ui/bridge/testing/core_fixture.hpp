#pragma once
// A window bound to the stand-in core: the core library is loaded into the test process the way the app host loads
// it, and reached through its test backdoor.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "parlane/test_backdoor_lookup.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora_ui/bridge/parlane_impl.hpp"
#include "velmora_ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::bridge::testing {

// The backdoor's exports, found in the core the process loaded; a test fails when the core lacks one.
struct Backdoor : velmora::platform::parlane::TestBackdoor {
  Backdoor() : velmora::platform::parlane::TestBackdoor(velmora::platform::parlane::find_test_backdoor()) {
    for (const std::string& name : missing) ADD_FAILURE() << "the stand-in core lacks " << name;
  }

  nlohmann::json take_json(char* text) const {
    nlohmann::json json = nlohmann::json::parse(text);
    parlane_test_free(text);
    return json;
  }
  nlohmann::json call_log() const { return take_json(parlane_test_call_log()); }
  nlohmann::json counters() const { return take_json(parlane_test_counters()); }
  // The core functions of the call log, in call order.
  std::vector<std::string> call_names() const {
    std::vector<std::string> names;
    for (const auto& entry : call_log()) names.push_back(entry["fn"]);
    return names;
  }
  // The entries of the call log for one core function.
  nlohmann::json calls_of(const std::string& fn) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& entry : call_log()) {
      if (entry["fn"] == fn) out.push_back(entry);
    }
    return out;
  }
  void script(const std::string& fn, const nlohmann::json& script_json) const {
    ASSERT_TRUE(parlane_test_script(fn.c_str(), script_json.dump().c_str())) << fn << " " << script_json.dump();
  }
};

// Loads the stand-in core once per test program, the way the app host does (the bridge never loads it itself).
inline void load_stand_in_core() {
  static const velmora::Result<void*, std::string> core = velmora::platform::parlane::load_core_from(velmora::testing::bin_dir());
  ASSERT_TRUE(core.has_value()) << "the stand-in core must be built next to the programs: " << core.error();
}

// Lets the core post what it queued and the window's UI thread (a manual scheduler) run it, until nothing moves
// any more.
inline void settle_core(const Backdoor& backdoor, runtime::ManualScheduler& scheduler) {
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(backdoor.parlane_test_flush(5000)) << "the core did not post its messages";
    if (scheduler.run_pending() == 0 && scheduler.posted_count() == 0) return;
  }
}

// Settles until the task has its result; false when the reply did not come.
template <class T>
bool settle_until_ready(const Backdoor& backdoor, runtime::ManualScheduler& scheduler, runtime::Task<T>& task) {
  for (int round = 0; round < 50 && !task.is_ready(); ++round) settle_core(backdoor, scheduler);
  return task.is_ready();
}

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    load_stand_in_core();
    backdoor = std::make_unique<Backdoor>();
    backdoor->parlane_test_reset();
    window = std::make_unique<WindowBinding>(scheduler);
    auto created = ParlaneImpl::create(*window, std::make_shared<ProcessSymbols>());
    ASSERT_TRUE(created) << created.error().message;
    impl = std::move(created).value();
    backdoor->parlane_test_clear_call_log();
  }

  void TearDown() override {
    impl.reset();
    window.reset();
    if (backdoor) backdoor->parlane_test_flush(5000);
  }

  void settle() { settle_core(*backdoor, scheduler); }

  template <class T>
  T await(runtime::Task<T>& task) {
    EXPECT_TRUE(settle_until_ready(*backdoor, scheduler, task)) << "the reply did not come";
    return std::move(task.result());
  }

  // The core keeps its options in the configuration files under HOME: each test has its own, set before the reset
  // in SetUp makes the core load them.
  velmora::testing::TempHome home;
  runtime::ManualScheduler scheduler;
  std::unique_ptr<Backdoor> backdoor;
  std::unique_ptr<WindowBinding> window;
  std::unique_ptr<ParlaneImpl> impl;
};

}  // namespace velmora::ui::bridge::testing
