#pragma once
// The panels that float over a session page, as widgets: the page's blocking layer, the draggable frame that keeps
// a panel inside the page at its remembered position, the chat window's frame, the mobile navigation bar and the
// quality monitor. Their rules live in floating_overlays.hpp.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/desktop/widgets/floating_overlays.hpp"

class QLabel;
class QVBoxLayout;

namespace velmora::ui::desktop::widgets {

// BlockableOverlay: `underlying` fills the page; above it a full-size layer that, while the state's middleBlocked
// is true, swallows pointer input and runs onMiddleBlocked on a press, and otherwise lets everything through.
// Dialogs and the chat window are put above both (the page is the host of the session's dialog overlay).
class BlockableOverlay : public QWidget {
 public:
  BlockableOverlay(BlockableOverlayState& state, QWidget* underlying, QWidget* parent = nullptr);
  QWidget* blocker() const { return blocker_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  BlockableOverlayState& state_;
  QWidget* underlying_;
  QWidget* blocker_;
  runtime::Subscription subscription_;
};

// Draggable: a panel of `width` by `height` at the position's place inside its parent. A drag of the handle moves it
// (kept inside the parent) and stores the position (debounced); with checkScreenSize, a smaller parent pushes it
// back inside; with the keyboard check, an on-screen keyboard over the parent's bottom pushes it up and its closing
// puts it back. `onMoved` hears every new position (the chat model's setChatWindowPosition).
class DraggablePanel : public QWidget {
 public:
  DraggablePanel(DraggableKeyPosition& position, int width, int height, bool checkScreenSize, QWidget* parent);
  // Turns the keyboard check on. `bottomInset` answers how much of the parent's bottom an on-screen keyboard covers
  // (none given: the platform input method's keyboard); the panel is placed again whenever the keyboard changes.
  void setCheckKeyboard(std::function<double()> bottomInset = {});
  // The keyboard came, moved or went (the input method's signals reach it; tests call it directly).
  void keyboardChanged();
  // The widget whose drags move the panel (the title bar); the panel itself when none is given.
  void setDragHandle(QWidget* handle);
  void setContent(QWidget* content);
  void setOnMoved(std::function<void(const Position&)> onMoved) { on_moved_ = std::move(onMoved); }
  // The drag handler of a step (dx, dy).
  void drag(double dx, double dy);
  // Places the panel at the position (after checking the parent's size when asked to).
  void place();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  DraggableKeyPosition& position_;
  int width_, height_;
  bool check_screen_size_;
  QWidget* handle_ = nullptr;
  std::function<double()> bottom_inset_;
  KeyboardFollower keyboard_;
  QPointF last_;
  bool dragging_ = false;
  std::function<void(const Position&)> on_moved_;
};

// DraggableChatWindow (upstream frame): a 1-wide 0xFFCCCCCC border around a 38-high bar (the chat symbol, "Chat",
// full opacity while the chat window has the focus, 40 % otherwise; a close button on the right) above `chatPage`.
// An invalid stored position starts at `initial`.
DraggablePanel* make_chat_window(const common::ThemeData& theme, DraggableKeyPosition& position, Position initial,
                                 int width, int height, QWidget* chatPage, std::function<void()> onClose,
                                 std::function<std::string(const std::string&)> translate, QWidget* parent);
// The bar's focus look: full opacity while focused, 40 % otherwise.
void set_chat_focused(DraggablePanel& chat, bool focused);

// DraggableMobileActions: 200 x scale by 45 x scale, both checks off; back, home, recent apps, a divider, hide.
struct MobileActions {
  std::function<void()> back, home, recent, hide;
};
DraggablePanel* make_mobile_actions(DraggableKeyPosition& position, double scale, MobileActions actions, QWidget* parent);

// QualityMonitor: the warning (if any) above the figures (when shown), on the dark box (the rounded dark blue one
// with a warning); nothing when neither is shown.
class QualityMonitorView : public QWidget {
 public:
  explicit QualityMonitorView(bool product, QWidget* parent = nullptr);
  void update_view(bool figures, const std::optional<std::string>& warning, const std::vector<QualityRow>& rows);
  bool warned() const { return warned_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  [[maybe_unused]] bool product_;
  bool warned_ = false;
  QVBoxLayout* layout_;
};

}  // namespace velmora::ui::desktop::widgets
