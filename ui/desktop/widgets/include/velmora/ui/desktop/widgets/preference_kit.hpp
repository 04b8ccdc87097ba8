#pragma once
// The product preference kit's controls: the short labels and symbols of section titles, the wide action card
// (a title, a hint, a status and an asynchronous action, with its own guard against a second press) and the
// choice row of a toggle. The kit reads and writes no option: every control gets its value and change callback
// from its owner; a control without a callback is disabled. UI thread only.

#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

class QCheckBox;
class QLabel;

namespace velmora::ui::desktop::widgets {

// The product's short label of a section title (translated, English or Chinese); other titles unchanged.
std::string velmora_setting_label(std::string_view title);
// The product symbol of a section title; "settings" for a title no rule names.
std::string velmora_settings_symbol(std::string_view title);

// What an action card shows for its state.
struct ActionCardTexts {
  bool busy = false;
  std::string hint;
  std::string status;  // empty while busy (the progress ring stands there)
  bool status_primary = false;
};
ActionCardTexts action_card_texts(bool on, bool owner_busy, bool running, const std::optional<std::string>& hint,
                                  const std::optional<std::string>& status);

struct ActionCardSpec {
  std::string title;
  bool on = false;
  bool busy = false;
  std::optional<std::string> hint;
  std::optional<std::string> status;
  // None: the card cannot be pressed.
  std::function<runtime::Task<void>()> action;
};

// VelmoraSettingActionCard: one wide outlined button at least 76 high; the title and hint on the left, the status
// (or a progress ring while busy) on the right, tinted while on. A press runs the action once at a time; a failed
// action leaves the card as it was before the press.
class VelmoraSettingActionCard : public QPushButton {
 public:
  VelmoraSettingActionCard(const common::ThemeData& theme, ActionCardSpec spec, QWidget* parent = nullptr);
  ~VelmoraSettingActionCard() override;
  // The owner's new description (the running flag stays).
  void setSpec(ActionCardSpec spec);
  bool running() const { return running_; }
  bool busy() const { return spec_.busy || running_; }
  QLabel* hintLabel() const { return hint_; }
  QLabel* statusLabel() const { return status_; }
  QWidget* progressRing() const { return ring_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void press();
  void refresh();
  runtime::Task<void> run(std::function<runtime::Task<void>()> action);

  common::ThemeData theme_;
  ActionCardSpec spec_;
  bool running_ = false;
  QLabel* title_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* status_ = nullptr;
  QWidget* ring_ = nullptr;
  runtime::TaskSet tasks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// VelmoraPreferenceToggle: a choice row with a compact check box; the whole row is the tap target (it flips the
// value), the box never takes focus. Without a callback the row and its box are disabled and the label is dimmed.
class VelmoraPreferenceToggle : public QWidget {
 public:
  VelmoraPreferenceToggle(const common::ThemeData& theme, const std::string& label, bool value,
                          std::function<void(bool)> changed, QWidget* parent = nullptr);
  QCheckBox* box() const { return box_; }
  QLabel* label() const { return label_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QCheckBox* box_ = nullptr;
  QLabel* label_ = nullptr;
  bool value_;
  std::function<void(bool)> changed_;
};

}  // namespace velmora::ui::desktop::widgets
