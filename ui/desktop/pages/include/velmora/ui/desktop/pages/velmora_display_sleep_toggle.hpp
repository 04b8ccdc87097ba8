#pragma once
// VelmoraDisplaySleepToggle: the product's "阻止息屏" row. It shows the stored value read once when it starts,
// writes a change and takes the value the core then reports as in force; a write that fails or is contradicted
// keeps or shows what the core holds with "设置未保存，请重试". One change at a time; fixed: no change. UI thread only.

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

class QLabel;
class QVBoxLayout;

namespace velmora::ui::desktop::pages {

// The core's answer for "allow-display-wakelock": "true" or "false"; anything else is none.
std::optional<bool> display_wakelock_answer(const std::string& reply);

class VelmoraDisplaySleepToggle : public QWidget {
 public:
  struct Deps {
    std::function<bool()> read;
    // Stores the value, then yields the value in force (none: the write or the read back failed).
    std::function<runtime::Task<std::optional<bool>>(bool)> write;
    // Runs after a change the core confirmed.
    std::function<void()> changed;
    bool fixed = false;
  };

  VelmoraDisplaySleepToggle(const common::ThemeData& theme, Deps deps, QWidget* parent = nullptr);
  ~VelmoraDisplaySleepToggle() override;

  bool enabled() const { return enabled_; }
  bool saving() const { return saving_; }
  const std::optional<std::string>& error() const { return error_; }
  // Asks for `on` as the row does.
  void change(bool on);

 private:
  void rebuild();
  runtime::Task<void> save(bool on);

  common::ThemeData theme_;
  Deps deps_;
  bool enabled_ = false;
  bool saving_ = false;
  std::optional<std::string> error_;
  QVBoxLayout* column_ = nullptr;
  QWidget* row_ = nullptr;
  QLabel* error_label_ = nullptr;
  runtime::TaskSet tasks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages
