#pragma once
// Context menus as lists of entries: an action, a separator, and a check box whose state is read and written
// asynchronously (`MenuEntrySwitch`) or synchronously (`MenuEntrySwitchSync`). Each entry turns itself into popup
// menu entries for a configuration; the menu's owner concatenates them. `MenuButton` is the item button of the
// session toolbar's menus. UI thread only.

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/desktop/widgets/popup_menu.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::widgets {

struct MenuConfig {
  int height = 32;
  int dividerHeight = 16;
  std::optional<int> boxWidth;
  std::uint32_t accentColor = 0xFF0071FF;
};

class MenuEntryBase {
 public:
  virtual ~MenuEntryBase() = default;
  virtual std::vector<PopupMenuEntry> build(const MenuConfig& config) = 0;

  bool dismissOnClicked = false;
  std::function<void()> onDismissed;
  std::shared_ptr<runtime::Observable<bool>> enabled;  // absent: enabled
  bool isEnabled() const { return !enabled || enabled->get(); }
  // Closes the menu (set by the owner for the menu it shows).
  std::function<void()> closeMenu;

 protected:
  void tryPop() {
    if (dismissOnClicked && closeMenu) {
      closeMenu();
      if (onDismissed) onDismissed();
    }
  }
};

class MenuEntryButton final : public MenuEntryBase {
 public:
  std::string label;
  std::function<void()> action;
  int padding = 0;
  std::string symbol;  // a product icon symbol shown before the label in the product look
  bool danger = false;
  // The theme of the menu's window (the light theme when absent): the label's and the symbol's colours, and the
  // product look when it carries the product marker.
  const common::ThemeData* theme = nullptr;

  std::vector<PopupMenuEntry> build(const MenuConfig& config) override;
  // The grey of a disabled entry's text.
  static constexpr common::Argb kDisabledTextColor = 0xFF9E9E9E;
  // What a press does: close first when asked to, then the action. Nothing while disabled.
  void activate();
};

class MenuEntryDivider final : public MenuEntryBase {
 public:
  std::vector<PopupMenuEntry> build(const MenuConfig& config) override;
};

class MenuEntrySwitchBase : public MenuEntryBase {
 public:
  std::string text;
  int padding = 0;
  runtime::Observable<bool> value{false};

  std::vector<PopupMenuEntry> build(const MenuConfig& config) override;
  virtual runtime::Task<void> setOption(std::optional<bool> v) = 0;
  // A press of the row: close when asked to, then write the opposite of the current value.
  void press();

 protected:
  runtime::TaskSet tasks_;
};

class MenuEntrySwitch final : public MenuEntrySwitchBase {
 public:
  MenuEntrySwitch(std::function<runtime::Task<bool>()> getter, std::function<runtime::Task<void>(bool)> setter,
                  std::string label);
  // The value shown is what the getter reports after the write, not what was asked.
  runtime::Task<void> setOption(std::optional<bool> v) override;

 private:
  runtime::Task<void> read();
  std::function<runtime::Task<bool>()> getter_;
  std::function<runtime::Task<void>(bool)> setter_;
};

class MenuEntrySwitchSync final : public MenuEntrySwitchBase {
 public:
  MenuEntrySwitchSync(std::function<runtime::Task<void>(bool)> setter, bool current, std::string label);
  runtime::Task<void> setOption(std::optional<bool> v) override;

 private:
  std::function<runtime::Task<void>(bool)> setter_;
};

// The item button of a session toolbar menu: a press runs the toolbar's menu-dismiss step first, then onPressed;
// without onPressed the button is disabled.
QWidget* makeMenuButton(std::function<void()> onPressed, std::function<void()> dismissStep, const QString& text,
                        QWidget* parent = nullptr);

}  // namespace velmora::ui::desktop::widgets
