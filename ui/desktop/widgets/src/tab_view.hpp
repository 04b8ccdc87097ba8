#pragma once
// One tab of a window's tab strip, as the tab bar (DesktopTab) draws it, and the look it is drawn in.

#include <QPoint>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "velmora/ui/desktop/widgets/desktop_tab.hpp"

class QFrame;
class QLabel;
class QToolButton;

namespace velmora::ui::desktop::widgets {

// How the tabs of a strip are drawn: the theme's strip colours, the bar's own colours and its tab builder.
struct TabLook {
  common::TabbarTheme theme;
  std::optional<common::Argb> selectedBackground;
  std::optional<common::Argb> unselectedBackground;
  std::optional<common::Argb> selectedBorder;
  const std::function<QWidget*(const std::string&, QWidget*, QWidget*, TabThemeConf)>* builder = nullptr;
};

// One tab of the strip: its icon (when both icons are set) and its label (elided to the widest label allowed), or
// what the bar's tab builder makes of them, and a close button shown while hovered.
class TabView final : public QWidget {
 public:
  TabView(DesktopTab&, int index, const TabInfo& tab, const QString& label, bool selected, bool divider,
          double max_width, bool main_window, const TabLook& look, QWidget* parent);

  // A new selection changes only how the tab is drawn.
  void restyle(bool selected, bool divider);
  const std::string& key() const { return key_; }

  bool hovered() const { return hovered_; }
  QLabel* label() const { return label_; }
  // Made on first use (hover, or a caller that needs it).
  QToolButton* closeButton();
  int index() const { return index_; }
  std::function<void()> remove_self;
  std::function<void()> select_self;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override { set_hover(true); }
  void leaveEvent(QEvent*) override { set_hover(false); }
  // A click selects the tab when the button comes up on it; a press that moved past the slop is the tab's drag
  // (or nothing) and selects nothing, so a tab dragged away leaves the selection as the removal rules set it.
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  static constexpr int kIconSize = 18;

  // The icon in the selected or the other icon colour, drawn once for each.
  const QPixmap& iconPixmap(bool selected);
  // A round button: its 18-pixel close icon in the selected or the other icon colour, on the close-hover colour
  // while the pointer is over it.
  void styleClose(bool selected);
  void set_hover(bool on);

 public:
  // Told of every change of the hover flag (the bar keeps it across rebuilds of the tab).
  std::function<void(bool)> on_hover;
  void restoreHover(bool on) {
    if (on) set_hover(true);
  }

 private:
  int index_;
  bool closable_;
  TabLook look_;
  std::optional<common::Argb> background_;
  bool selected_ = false;
  bool hovered_ = false;
  QLabel* label_ = nullptr;
  QLabel* icon_ = nullptr;
  std::optional<std::string> selected_symbol_, unselected_symbol_;
  std::optional<QPixmap> selected_pixmap_, unselected_pixmap_;
  QToolButton* close_ = nullptr;
  std::optional<common::Argb> close_colour_;
  QWidget* close_slot_ = nullptr;
  std::function<void()> close_handler_;
  QFrame* divider_ = nullptr;
  std::string key_;
  std::function<void()> on_tap_;
  bool tap_pending_ = false;
  QPoint tap_press_at_;
};

}  // namespace velmora::ui::desktop::widgets
