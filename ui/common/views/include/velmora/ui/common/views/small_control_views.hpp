#pragma once
// The small shared controls as Qt widgets: the spinning refresh and rotation buttons, the type-to-search listener
// of lists, the continue-with-provider button of the account login, the session toolbar's fixed-width button, the
// main window's custom logo, the draggable column divider and the window root's rebuild wrapper. Their rules live in
// small_controls.hpp.

#include <QPushButton>
#include <QVariantAnimation>
#include <QWidget>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "velmora/ui/common/small_controls.hpp"
#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/runtime/observable.hpp"

class QLabel;

namespace velmora::ui::common::views {

// RefreshWrapper: the state of a window's root that draws everything below it again on request. It lives as a
// child object of the root widget; `of` finds the nearest one from any view below (or the root itself).
class RefreshWrapper : public QObject {
 public:
  struct Steps {
    // The window's name in the log line: its id, or "main" in the main window.
    std::function<std::string()> window_name;
    // Marks every view below the wrapper for drawing again, listening or not.
    std::function<void()> mark_subtree;
    // Tells the host the window frame's appearance.
    std::function<void()> update_window_frame;
    // Draws the wrapper's own view again.
    std::function<void()> rebuild_self;
    std::function<void(const std::string&)> log;
  };

  static constexpr const char* kMissingLine =
      "RefreshWrapperState not exists in this context, perhaps RefreshWrapper is not exists?";

  RefreshWrapper(QWidget* root, Steps steps);
  // The nearest wrapper at or above `context`; none (after `log` hears kMissingLine) when there is none.
  static RefreshWrapper* of(const QWidget* context, const std::function<void(const std::string&)>& log);
  // Logs "=====Global State Rebuild (win-<name>)=====", marks the subtree, tells the host the frame, rebuilds.
  void rebuild();

 private:
  Steps steps_;
};

// RefreshButton / AnimatedRotationButton: the child picture turned by whole turns over 200 ms. A tap adds a turn
// and then runs onPressed; with `spinning`, the button turns once more when it becomes true and again after each
// turn while it stays true. While hovered the refresh button sits on a box of the theme's background colour.
class RotationButton : public QWidget {
 public:
  static constexpr int kTurnMs = 200;

  RotationButton(QPixmap child, std::function<void()> onPressed, runtime::Observable<bool>* spinning,
                 std::optional<Argb> hoverBox, std::function<void(bool)> onHover = {}, QWidget* parent = nullptr);
  int turns() const { return turns_.turns(); }
  double angle() const { return angle_; }  // in degrees, as now drawn
  bool hovered() const { return hovered_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void turn_to_target();

  QPixmap child_;
  std::function<void()> on_pressed_;
  std::function<void(bool)> on_hover_;
  std::optional<Argb> hover_box_;
  RefreshTurns turns_;
  double angle_ = 0;
  bool hovered_ = false;
  QVariantAnimation rotation_;
  runtime::Subscription spinning_;
};

// RefreshButton: a RotationButton with the hover box of the theme's background colour.
RotationButton* make_refresh_button(const ThemeData& theme, QPixmap child, std::function<void()> onPressed,
                                    runtime::Observable<bool>& spinning, QWidget* parent = nullptr);

// ListSearchActionListener: every key that carries a character goes through the type-ahead buffer; search and
// next reach the callbacks with the buffer's text, and the key goes no further (a list's own keyboard search would
// move the selection again). `now` is the clock the buffer's 1500 ms are measured on.
class ListSearchActionListener : public QObject {
 public:
  using Clock = TimeoutStringBuffer::Clock;
  ListSearchActionListener(QWidget* focus, std::function<void(const std::string&)> onNext,
                           std::function<void(const std::string&)> onSearch,
                           std::function<Clock::time_point()> now = [] { return Clock::now(); });

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void(const std::string&)> on_next_, on_search_;
  std::function<Clock::time_point()> now_;
  TimeoutStringBuffer buffer_;
};

// ButtonOP: "Continue with {provider}" in a 200 by 36 box with the provider's logo; disabled while the account
// login ("parlane") runs or while `canStart` says no, and drawn again whenever `curOP` changes.
class ButtonOP : public QPushButton {
 public:
  ButtonOP(const std::string& op, runtime::Observable<std::string>& curOP, std::optional<std::string> iconSvg,
           Argb primaryColor, std::function<void()> onTap, std::function<bool()> canStart,
           std::function<std::string(const std::string&)> translate, QWidget* parent = nullptr);
  void refresh();

 private:
  std::function<bool()> can_start_;
  runtime::Observable<std::string>& cur_op_;
  runtime::Subscription subscription_;
};

// FixedWidthButton: 150 wide, text size 20 in white, padding 8, radius 10, a white side.
QPushButton* make_fixed_width_button(const std::string& text, std::function<void()> onTap, QWidget* parent = nullptr);

// _Logo: the first logo asset that exists for the brightness (looked up once per brightness), scaled to fit
// 300 by 60 with 12 of margin left, right and top; nothing while none exists or it does not load.
class CustomLogo : public QWidget {
 public:
  // `load` reads an asset's bytes (none when it does not exist).
  CustomLogo(std::function<std::optional<QByteArray>(const std::string&)> load, QWidget* parent = nullptr);
  void setDark(bool dark);
  const QLabel* picture() const { return picture_; }

 private:
  std::function<std::optional<QByteArray>(const std::string&)> load_;
  std::map<bool, std::optional<QPixmap>> found_;
  QLabel* picture_;
};

// DraggableDivider: a 1-wide vertical line inside `padding`; a move with the button held reports the horizontal
// distance moved.
class DraggableDivider : public QWidget {
 public:
  DraggableDivider(std::function<void(double dx)> onPointerMove, int padding = 0, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  std::function<void(double)> on_move_;
  int padding_;
  double last_x_ = 0;
};

}  // namespace velmora::ui::common::views
