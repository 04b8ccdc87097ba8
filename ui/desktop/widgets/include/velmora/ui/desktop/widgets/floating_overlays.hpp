#pragma once
// The rules of the panels that float over a session (chat window, mobile actions, quality monitor): the session
// page's blocking layer state, the remembered panel positions with their debounced store, the drag and keyboard
// rules that keep a panel inside the window, and the quality monitor's rows (its warning is the session quality
// model's network-health record).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::desktop::widgets {

class BlockableOverlayState {
 public:
  runtime::Observable<bool>& middleBlocked() { return middle_blocked_; }
  // Listeners hear only a change.
  void setMiddleBlocked(bool blocked) { middle_blocked_.set(blocked); }
  std::function<void()> onMiddleBlocked;

 private:
  runtime::Observable<bool> middle_blocked_{false};
};

struct Position {
  double x = -999999, y = -999999;
  friend bool operator==(const Position&, const Position&) = default;
};
inline constexpr Position kInvalidPosition{-999999, -999999};

// One remembered panel position, stored as "x,y" under its local UI option 500 ms after the last move.
class DraggableKeyPosition {
 public:
  static constexpr std::chrono::milliseconds kStoreDelay{500};

  // `read` and `write` reach the local UI option (getLocalUiOption / setLocalUiOption).
  DraggableKeyPosition(runtime::Scheduler& scheduler, std::string key, std::function<std::string(const std::string&)> read,
                       std::function<void(const std::string&, const std::string&)> write);
  void load();
  const Position& pos() const { return pos_; }
  bool isInvalid() const { return pos_ == kInvalidPosition; }
  void update(Position position);
  // Fits a panel of w x scale by h x scale into a window of `width` by `height` (28 kept free at the bottom).
  void tryAdjust(double w, double h, double scale, double width, double height);
  const std::string& key() const { return key_; }

  // The stored text's position: empty, or not exactly two finite numbers joined by ",", is invalid.
  static Position parse(const std::string& text);
  static std::string format(const Position& position);

 private:
  runtime::Scheduler& scheduler_;
  std::string key_;
  std::function<std::string(const std::string&)> read_;
  std::function<void(const std::string&, const std::string&)> write_;
  Position pos_ = kInvalidPosition;
  runtime::ScopedTimer store_;
};

// The remembered panel positions of a window (each window has its own): the chat window's, the mobile bar's and a
// third that is kept like the others though no panel here uses it. All invalid until loaded.
class DraggablePositions {
 public:
  DraggablePositions(runtime::Scheduler& scheduler, std::function<std::string(const std::string&)> read,
                     std::function<void(const std::string&, const std::string&)> write)
      : chat(scheduler, "draggablePositionChat", read, write),
        mobile(scheduler, "draggablePositionMobile", read, write),
        ios(scheduler, "draggablePositionIOS", read, write) {}
  void load() {
    chat.load();
    mobile.load();
    ios.load();
  }
  DraggableKeyPosition chat, mobile, ios;
};

// A drag step of (dx, dy) from `from` for a panel of `width` by `height` inside a window of `window_w` by
// `window_h`: kept inside on both axes.
Position drag_step(Position from, double dx, double dy, double width, double height, double window_w, double window_h);

// The keyboard rule of a draggable panel: it follows the bottom inset an on-screen keyboard causes.
class KeyboardFollower {
 public:
  // The panel's y after this build (none: unchanged), given the bottom inset, its height and the window height.
  std::optional<double> on_build(double bottom_inset, double panel_y, double height, double window_h);
  // Whether the keyboard was up at the last build.
  bool visible() const { return was_visible_; }

 private:
  bool was_visible_ = false;
  double saved_y_ = 0;
  double last_inset_ = 0;
};

struct QualityRow {
  std::string label, value;
};
struct QualityFigures {
  std::optional<std::string> speed, fps, delay, targetBitrate, codecFormat, chroma;
};
// The monitor's rows: upstream figures, or the product's with its delay text and connection kind.
std::vector<QualityRow> quality_rows(const QualityFigures& figures, bool product_peer, const std::string& product_delay,
                                     bool lan);

}  // namespace velmora::ui::desktop::widgets
