#pragma once
// The product's look of a remote session's tab and of the rows of its menus: the tab icon with its dormant form
// (muted, with a pause badge, while the picture is frozen or resuming), the entry label of a product menu (its
// symbol in the error colour for destructive entries, else muted) and the compact style of the tab's context menu.

#include <QLabel>
#include <string>
#include <string_view>

#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/theme_data.hpp"

class QAction;
class QMenu;

namespace velmora::ui::desktop::widgets {

// "正在恢复画面", "画面已休眠" or "远程画面" by the session's visual state ("active", "frozen", "resuming").
QString velmoraSessionIconLabel(std::string_view visualState);
bool velmoraSessionDormant(std::string_view visualState);

class VelmoraSessionIcon final : public QLabel {
 public:
  static constexpr int kBox = 20;
  static constexpr int kSymbol = 18;
  explicit VelmoraSessionIcon(common::Brightness brightness, std::string visualState = "active",
                              QWidget* parent = nullptr);
  void setVisualState(std::string visualState);
  const std::string& visualState() const { return state_; }
  // The window's appearance changed: the icon is drawn again in its colours.
  void setBrightness(common::Brightness brightness);

 private:
  void redraw();
  common::Brightness brightness_;
  std::string state_;
};

// Gives a menu entry the product's symbol in front of its label.
void velmoraSessionMenuLabel(QAction* action, std::string_view symbol, bool destructive, common::Brightness brightness);
// The tab's context menu in the product theme: compact text rows without padding or hover overlay.
void velmoraStyleSessionMenu(QMenu* menu, common::Brightness brightness);

}  // namespace velmora::ui::desktop::widgets
