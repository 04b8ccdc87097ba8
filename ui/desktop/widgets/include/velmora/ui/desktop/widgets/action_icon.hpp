#pragma once
// ActionIcon: the small square button of the tab strip (the drop-down of hidden tabs, the settings button, the
// new-connection button) and of other windows' bars. The square of `boxSize` holds a product symbol at `iconSize`;
// hovered it lies on the theme's hover colour (red for a close button, its icon then white); without a tap action
// it is inert and grey. UI thread only.

#include <QPoint>
#include <QWidget>
#include <functional>
#include <string>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/utils/multi_window_manager.hpp"

namespace velmora::ui::desktop::widgets {

struct ActionIconOptions {
  std::string message;  // the tooltip, already translated; none when empty
  std::string symbol;   // a product symbol name
  std::function<void()> onTap;
  std::function<void(QPoint global)> onTapDown;
  bool isClose = false;
  int iconSize = 12;
  int boxSize = 27;
  common::TabbarTheme theme = common::TabbarTheme::light();
};

class ActionIcon : public QWidget {
  Q_OBJECT

 public:
  explicit ActionIcon(ActionIconOptions options, QWidget* parent = nullptr);

  bool hovered() const { return hovered_; }
  // The icon's colour as it is drawn now.
  common::Argb iconColor() const;
  static constexpr common::Argb kCloseHoverColor = 0xFFC42B1C;
  static constexpr common::Argb kInertColor = 0xFF9E9E9E;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  ActionIconOptions options_;
  bool hovered_ = false;
  bool pressed_ = false;
};

// The strip's new-connection button: a click asks the main window to come to the front. `background` keeps the
// call running after the click.
ActionIcon* makeAddButton(const std::function<std::string(const std::string&)>& translate,
                          utils::ParlaneMultiWindowManager& manager, runtime::TaskSet& background,
                          common::TabbarTheme theme = common::TabbarTheme::light(), QWidget* parent = nullptr);

}  // namespace velmora::ui::desktop::widgets
