#pragma once
// A window bound to the stand-in core: the core library is loaded into the test process the way the app host loads
// it, and reached through its test backdoor.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "parlane/test_backdoor.h"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora_ui/bridge/parlane_impl.hpp"
#include "velmora_ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::bridge::testing {

// The backdoor's exports, found the way the bridge finds the core's.
struct Backdoor {
  template <class Fn>
  static Fn get(const char* name) {
    auto fn = reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, name));
    if (fn == nullptr) ADD_FAILURE() << "the stand-in core lacks " << name;
    return fn;
  }
#define PARLANE_BACKDOOR(name) decltype(&::name) name = get<decltype(&::name)>(#name)
  PARLANE_BACKDOOR(parlane_test_reset);
  PARLANE_BACKDOOR(parlane_test_free);
  PARLANE_BACKDOOR(parlane_test_flush);
  PARLANE_BACKDOOR(parlane_test_call_log);
  PARLANE_BACKDOOR(parlane_test_clear_call_log);
  PARLANE_BACKDOOR(parlane_test_counters);
  PARLANE_BACKDOOR(parlane_test_script);
  PARLANE_BACKDOOR(parlane_test_clear_scripts);
  PARLANE_BACKDOOR(parlane_test_push_global_event);
  PARLANE_BACKDOOR(parlane_test_end_global_stream);
  PARLANE_BACKDOOR(parlane_test_push_session_event);
  PARLANE_BACKDOOR(parlane_test_push_cursor);
  PARLANE_BACKDOOR(parlane_test_push_texture);
  PARLANE_BACKDOOR(parlane_test_push_session_raw);
  PARLANE_BACKDOOR(parlane_test_push_frame);
  PARLANE_BACKDOOR(parlane_test_wait_frame_released);
  PARLANE_BACKDOOR(parlane_test_frames_released);
  PARLANE_BACKDOOR(parlane_test_set_buildin_option);
  PARLANE_BACKDOOR(parlane_test_fix_option);
  PARLANE_BACKDOOR(parlane_test_set_app_name);
#undef PARLANE_BACKDOOR

  nlohmann::json take_json(char* text) const {
    nlohmann::json json = nlohmann::json::parse(text);
    parlane_test_free(text);
    return json;
  }
  nlohmann::json call_log() const { return take_json(parlane_test_call_log()); }
  nlohmann::json counters() const { return take_json(parlane_test_counters()); }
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
  static void* core = [] {
    const std::string path = (velmora::testing::bin_dir() / "liblibparlane.so").string();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) ADD_FAILURE() << "cannot load the stand-in core " << path << ": " << ::dlerror();
    return handle;
  }();
  ASSERT_NE(core, nullptr) << "the stand-in core must be built next to the programs";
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

  // Lets the core post what it queued and the UI thread run it, until nothing moves any more.
  void settle() {
    for (int round = 0; round < 20; ++round) {
      ASSERT_TRUE(backdoor->parlane_test_flush(5000)) << "the core did not post its messages";
      if (scheduler.run_pending() == 0 && scheduler.posted_count() == 0) return;
    }
  }

  template <class T>
  T await(runtime::Task<T>& task) {
    for (int round = 0; round < 50 && !task.is_ready(); ++round) settle();
    EXPECT_TRUE(task.is_ready()) << "the reply did not come";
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
