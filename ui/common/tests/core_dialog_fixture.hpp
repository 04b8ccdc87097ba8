#pragma once
// A window's dialogs bound to the stand-in core: the dialog manager on the fixture's manual scheduler, the
// environment's core, log and tab closes recorded, and the button presses the dialog tests make.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dialog_test_support.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::common::testing {

class CoreDialogFixture : public bridge::testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    manager.keyState().setOverlay(&overlay);
    env.scheduler = &scheduler;
    env.toasts = &toasts;
    env.core = [this] { return impl.get(); };
    env.log = [this](const std::string& line) { log.push_back(line); };
    env.closeTab = [this](std::optional<std::string> id) -> velmora::Result<void, std::string> {
      closed_tabs.push_back(id.value_or("<selected>"));
      return {};
    };
  }
  void TearDown() override {
    manager.dismissAll();
    settle();
    CoreFixture::TearDown();
  }

  const CustomAlertDialog& top() {
    if (manager.top() == nullptr) throw std::runtime_error("no dialog is shown");
    return manager.top()->body();
  }
  // Presses an enabled button of the top dialog and lets the core answer.
  void press(const std::string& label) {
    const ButtonNode* button = find_button(top(), label);
    ASSERT_NE(button, nullptr) << label;
    ASSERT_TRUE(static_cast<bool>(button->on_pressed)) << label << " is disabled";
    auto pressed = button->on_pressed;  // the press may rebuild the dialog
    pressed();
    settle();
  }

  RecordingOverlay overlay;
  BackNavigation back;
  OverlayDialogManager manager{scheduler, back};
  ToastLayer toasts{scheduler};
  DialogEnvironment env;
  std::vector<std::string> log, closed_tabs;
};

}  // namespace velmora::ui::common::testing
