#pragma once
// What the dialog tests share: an overlay target that records what it is asked to draw, and a window's dialog
// environment on the manual scheduler.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/common/toast.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::common::testing {

class RecordingOverlay final : public OverlayTarget {
 public:
  void insert(DialogEntry& entry) override { shown.push_back(&entry); ++inserts; }
  void remove(DialogEntry& entry) override {
    std::erase(shown, &entry);
    ++removes;
  }
  void rebuild(DialogEntry&) override { ++rebuilds; }
  bool dark() const override { return dark_theme; }

  std::vector<DialogEntry*> shown;  // bottom to top
  int inserts = 0, removes = 0, rebuilds = 0;
  bool dark_theme = false;
};

// A window: the scheduler, its back navigation, a manager drawn by the recorder, toasts, and the environment with
// a translation that marks what it translated ("T(key)") so that tests see which texts went through it.
struct DialogWindow {
  DialogWindow() {
    manager.keyState().setOverlay(&overlay);
    env.scheduler = &scheduler;
    env.toasts = &toasts;
    env.translate = [](const std::string& key) { return "T(" + key + ")"; };
    env.log = [this](const std::string& line) { log.push_back(line); };
    env.closeTab = [this](std::optional<std::string> id) -> velmora::Result<void, std::string> {
      closed_tabs.push_back(id.value_or("<selected>"));
      return {};
    };
    env.openUrl = [this](const std::string& url) { opened.push_back(url); };
  }
  // Closing the dialogs completes their callers' tasks on a later turn of the scheduler: run those turns while the
  // window is whole. A detached caller (a message box, the busy dialog) would otherwise stay suspended in a frame
  // nothing owns once the scheduler is gone with the turn that resumes it.
  ~DialogWindow() {
    manager.dismissAll();
    scheduler.run_pending();
  }
  DialogWindow(const DialogWindow&) = delete;
  DialogWindow& operator=(const DialogWindow&) = delete;

  // The topmost dialog's description; fails the test when none is shown.
  const CustomAlertDialog& top() {
    DialogEntry* entry = manager.top();
    if (entry == nullptr) throw std::runtime_error("no dialog is shown");
    return entry->body();
  }
  // Presses the button of that label in the topmost dialog (translated labels are "T(label)").
  void press(const std::string& label) {
    const ButtonNode* button = find_button(top(), label);
    ASSERT_NE(button, nullptr) << "no button " << label;
    ASSERT_TRUE(static_cast<bool>(button->on_pressed)) << label << " is disabled";
    auto pressed = button->on_pressed;  // the press may rebuild the dialog
    pressed();
    scheduler.run_pending();
  }
  bool enabled(const std::string& label) {
    const ButtonNode* button = find_button(top(), label);
    return button != nullptr && static_cast<bool>(button->on_pressed);
  }
  std::vector<std::string> buttons() {
    std::vector<std::string> labels;
    if (top().actions) {
      for (const Node& node : *top().actions) {
        if (const auto* b = std::get_if<ButtonNode>(&node.v)) labels.push_back(b->label);
      }
    }
    return labels;
  }
  std::vector<std::string> toast_texts() {
    std::vector<std::string> out;
    for (const Toast& t : toasts.toasts().get()) out.push_back(t.text);
    return out;
  }
  bool logged(const std::string& part) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  runtime::ManualScheduler scheduler;
  BackNavigation back;
  RecordingOverlay overlay;
  OverlayDialogManager manager{scheduler, back};
  ToastLayer toasts{scheduler};
  DialogEnvironment env;
  std::vector<std::string> log, closed_tabs, opened;
};

// The first field of a description whose label is `label` (any field when empty).
inline const FieldNode* find_field(const CustomAlertDialog& dialog, const std::string& label = {}) {
  const FieldNode* found = nullptr;
  visit_nodes(dialog, [&](const Node& node) {
    if (found != nullptr) return;
    if (const auto* f = std::get_if<FieldNode>(&node.v)) {
      if (label.empty() || f->label == label) found = f;
    }
  });
  return found;
}

template <class T>
std::vector<const T*> find_all(const CustomAlertDialog& dialog) {
  std::vector<const T*> out;
  visit_nodes(dialog, [&](const Node& node) {
    if (const auto* n = std::get_if<T>(&node.v)) out.push_back(n);
  });
  return out;
}

}  // namespace velmora::ui::common::testing
