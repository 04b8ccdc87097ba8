#pragma once
// A machine of the display-system stand-in for one test: a fresh state directory named by VELMORA_STATE_DIR,
// displays made from a few numbers, and helpers to change the machine as its hardware or system would.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "service/display_system/backdoor.hpp"
#include "service/display_system/state.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::testing {

// A mode entry of the state: `id`, points, pixels, refresh rate, encoding.
inline nlohmann::json mode_entry(int id, int width, int height, int pixel_width, int pixel_height,
                                 double refresh = 60.0,
                                 const char* encoding = "--------RRRRRRRRGGGGGGGGBBBBBBBB") {
  return {{"id", id},        {"width", width},       {"height", height}, {"pixel_width", pixel_width},
          {"pixel_height", pixel_height}, {"refresh", refresh}, {"encoding", encoding}, {"usable", true}};
}

inline nlohmann::json display_entry(int id, nlohmann::json modes, int current, double x = 0) {
  return {{"id", id},
          {"uuid", "00000000-0000-0000-0000-00000000000" + std::to_string(id % 10)},
          {"online", true},
          {"active", true},
          {"bounds", {x, 0, 0, 0}},
          {"scale", 1.0},
          {"modes", std::move(modes)},
          {"current", current},
          {"gamma_capacity", 4},
          {"gamma", nullptr}};
}

// The state directory and its helpers, for fixtures of their own.
class StandInState {
 public:
  void set_up_machine() {
    ::chmod(state_dir_.path().c_str(), 0777);  // helper processes under other uids write the state too
    ::setenv(display_system::kStateDirVariable, state_dir_.path().c_str(), 1);
    write(nlohmann::json{{"displays", nlohmann::json::array()}, {"session", {{"user_id", 65534}, {"on_console", true}}},
                         {"permissions", {{"screen_capture", true}, {"accessibility", true}, {"post_event", true},
                                          {"input_monitoring", 0}, {"audio", 3}, {"os_major", 14}, {"appkit", 2487.0}}}});
  }
  void tear_down_machine() {
    display_system::backdoor::drain_main_queue();
    ::unsetenv(display_system::kStateDirVariable);
  }

  void write(const nlohmann::json& state) { display_system::state_store().write(state); }
  nlohmann::json state() { return *display_system::state_store().snapshot(); }
  template <class F>
  void change(F edit) {
    display_system::state_store().update(edit);
  }
  nlohmann::json& display_in(nlohmann::json& state, int id) {
    for (auto& entry : state["displays"]) {
      if (entry["id"] == id) return entry;
    }
    throw std::runtime_error("no display " + std::to_string(id));
  }
  void add_display(nlohmann::json entry) {
    change([&](nlohmann::json& s) { s["displays"].push_back(std::move(entry)); });
  }
  void set_fault(int display, const std::string& fault) {
    change([&](nlohmann::json& s) { display_in(s, display)["faults"].push_back(fault); });
  }
  void set_display(int display, const std::string& member, nlohmann::json value) {
    change([&](nlohmann::json& s) { display_in(s, display)[member] = std::move(value); });
  }

  velmora::testing::TempDir state_dir_{"display-system"};
};

class StandInMachine : public ::testing::Test, public StandInState {
 protected:
  void SetUp() override { set_up_machine(); }
  void TearDown() override { tear_down_machine(); }
};

}  // namespace service::testing
