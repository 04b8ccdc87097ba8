// Privacy mode's backend rules with a scripted platform switch (who may turn it on and off, which calls reach the
// platform), the backend chosen from every option value, the replacement of the current backend, and the close
// request's turn-off against the stand-in's real blackout.
#include "service/privacy_mode/privacy_mode.hpp"

#include <gtest/gtest.h>

#include "service/config/config.hpp"
#include "service/macos/exports.hpp"
#include "service_sandbox.hpp"
#include "stand_in_machine.hpp"

namespace service::privacy_mode {
namespace {

using service::testing::display_entry;
using service::testing::mode_entry;

struct Switch {
  std::vector<bool> calls;
  bool on_succeeds = true, off_succeeds = true;
  PrivacySwitch function() {
    return [this](bool on) {
      calls.push_back(on);
      return on ? on_succeeds : off_succeeds;
    };
  }
};

const std::string kOccupied = "Privacy occupied by another one.";
const std::string kNotYours = "Failed to turn off privacy mode that belongs to someone else.";

TEST(PrivacyModeBackend, OwnershipRules) {
  struct Step {
    enum Kind { On, Off, CheckOn, CheckOff } kind;
    ConnId conn;
    std::string error;  // empty: success
    std::optional<bool> value;  // On / CheckOn on success
    ConnId owner_after;
    std::vector<bool> calls_after;  // the platform calls so far
  };
  struct Case {
    const char* name;
    bool on_succeeds, off_succeeds;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"0 while free changes nothing", true, true,
       {{Step::On, 0, "", true, 0, {}}, {Step::CheckOn, 0, "", true, 0, {}}}},
      {"on twice calls the platform once", true, true,
       {{Step::On, 7, "", true, 7, {true}}, {Step::On, 7, "", true, 7, {true}}, {Step::CheckOn, 7, "", true, 7, {true}}}},
      {"another connection", true, true,
       {{Step::On, 7, "", true, 7, {true}},
        {Step::On, 8, kOccupied, {}, 7, {true}},
        {Step::CheckOn, 8, kOccupied, {}, 7, {true}},
        {Step::CheckOff, 8, kNotYours, {}, 7, {true}},
        {Step::Off, 8, kNotYours, {}, 7, {true}},
        {Step::CheckOff, 0, "", {}, 7, {true}},
        {Step::Off, 0, "", {}, 0, {true, false}}}},
      {"the owner turns it off", true, true, {{Step::On, 7, "", true, 7, {true}}, {Step::Off, 7, "", {}, 0, {true, false}}}},
      {"off while free still reaches the platform", true, true,
       {{Step::CheckOn, 5, "", false, 0, {}}, {Step::Off, 5, "", {}, 0, {false}}}},
      {"the platform fails to turn on", false, true,
       {{Step::On, 7, "Failed to turn on privacy mode", {}, 0, {true}}}},
      {"the platform fails to turn off", true, false,
       {{Step::On, 7, "", true, 7, {true}}, {Step::Off, 7, "Failed to turn off privacy mode", {}, 7, {true, false}}}},
  };
  for (const auto& c : cases) {
    Switch platform{{}, c.on_succeeds, c.off_succeeds};
    auto backend = new_macos_privacy_mode(std::string(kMacosImplKey), platform.function());
    EXPECT_EQ(backend->impl_key(), kMacosImplKey);
    EXPECT_EQ(backend->init(), 0);
    EXPECT_EQ(backend->clear(), 0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      const std::string where = std::string(c.name) + ", step " + std::to_string(i);
      std::string error;
      std::optional<bool> value;
      switch (step.kind) {
        case Step::On: {
          auto r = backend->turn_on_for(step.conn);
          if (r) value = *r; else error = r.error();
          break;
        }
        case Step::CheckOn: {
          auto r = backend->check_turn_on(step.conn);
          if (r) value = *r; else error = r.error();
          break;
        }
        case Step::Off: {
          auto r = backend->turn_off_for(step.conn, ipc::PrivacyModeState::OffByPeer);
          if (!r) error = r.error();
          break;
        }
        case Step::CheckOff: {
          auto r = backend->check_turn_off(step.conn);
          if (!r) error = r.error();
          break;
        }
      }
      EXPECT_EQ(error, step.error) << where;
      EXPECT_EQ(value, step.value) << where;
      EXPECT_EQ(backend->owner(), step.owner_after) << where;
      EXPECT_EQ(platform.calls, step.calls_after) << where;
    }
  }
}

TEST(PrivacyModeBackend, ReleaseAndDestructionTurnOffWhateverTheyReport) {
  Switch platform{{}, true, false};
  auto backend = new_macos_privacy_mode("k", platform.function());
  ASSERT_TRUE(backend->turn_on_for(3));
  backend->release();
  EXPECT_EQ(backend->owner(), 0);
  EXPECT_EQ(platform.calls, (std::vector<bool>{true, false}));
  backend.reset();
  EXPECT_EQ(platform.calls, (std::vector<bool>{true, false, false}));
}

class CurrentPrivacyMode : public service::testing::ServiceSandbox {
 protected:
  void SetUp() override {
    ServiceSandbox::SetUp();
    reset_privacy_mode(platform_.function());
  }
  void TearDown() override {
    reset_privacy_mode();
    ServiceSandbox::TearDown();
  }
  Switch platform_;
};

TEST_F(CurrentPrivacyMode, EveryOptionValueGivesTheMacosBackend) {
  for (const char* value : {"", "privacy_mode_impl_macos", "privacy_mode_impl_mag", "PRIVACY_MODE_IMPL_MACOS"}) {
    config::Config::set_option("privacy-mode-impl-key", value);
    reset_privacy_mode(platform_.function());
    std::string key;
    with_current_backend([&](PrivacyModeBackend* backend) {
      ASSERT_NE(backend, nullptr);
      key = backend->impl_key();
    });
    EXPECT_EQ(key, kMacosImplKey) << value;
  }
}

TEST_F(CurrentPrivacyMode, SwitchingKeepsTheSameKeyAndIgnoresUnknownOnes) {
  with_current_backend([](PrivacyModeBackend* backend) { ASSERT_TRUE(backend->turn_on_for(4)); });
  switch_privacy_mode_impl(kMacosImplKey);  // the same key: the backend and its owner stay
  switch_privacy_mode_impl("privacy_mode_impl_elsewhere");  // not registered: nothing changes
  with_current_backend([](PrivacyModeBackend* backend) { EXPECT_EQ(backend->owner(), 4); });
  EXPECT_EQ(platform_.calls, std::vector<bool>{true});

  // The close request's turn-off: connection 0 turns it off whoever owns it.
  auto [installed, outcome] = turn_off_privacy_mode_for(0, ipc::PrivacyModeState::OffByPeer);
  EXPECT_TRUE(installed);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(platform_.calls, (std::vector<bool>{true, false}));
}

class PrivacyModeOnTheMachine : public CurrentPrivacyMode, public service::testing::StandInState {
 protected:
  void SetUp() override {
    CurrentPrivacyMode::SetUp();
    set_up_machine();
    auto display = display_entry(1, nlohmann::json::array({mode_entry(1, 1440, 900, 1440, 900)}), 1);
    display["gamma"] = kTable;
    add_display(display);
    reset_privacy_mode();  // the real blackout
  }
  void TearDown() override {
    reset_privacy_mode();
    MacSetPrivacyMode(0);
    tear_down_machine();
    CurrentPrivacyMode::TearDown();
  }
  nlohmann::json gamma() {
    auto machine = state();
    return display_in(machine, 1)["gamma"];
  }
  const nlohmann::json kTable = {{"red", {0.0, 0.5, 0.75, 1.0}}, {"green", {0.0, 0.5, 0.75, 1.0}},
                                 {"blue", {0.0, 0.5, 0.75, 1.0}}};
};

TEST_F(PrivacyModeOnTheMachine, TheCloseRequestsTurnOffBringsTheScreenBack) {
  with_current_backend([](PrivacyModeBackend* backend) { ASSERT_TRUE(backend->turn_on_for(9)); });
  EXPECT_EQ(gamma()["red"], nlohmann::json({0, 0, 0, 0}));
  auto [installed, outcome] = turn_off_privacy_mode_for(0, ipc::PrivacyModeState::OffByPeer);
  EXPECT_TRUE(installed);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(gamma(), nullptr);  // the system's own colours again
  with_current_backend([](PrivacyModeBackend* backend) { EXPECT_EQ(backend->owner(), 0); });
}

}  // namespace
}  // namespace service::privacy_mode
