#pragma once
// Toasts: short texts shown over a window for 3 seconds. They do not replace each other: overlapping toasts stack.
// The layer keeps the list; the window's view draws it. UI thread only.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::common {

struct Toast {
  std::uint64_t id = 0;
  std::string text;
  double align_x = 0.0, align_y = 0.8;  // -1..1 of the window
  bool error = false;                    // the red transient notification
  friend bool operator==(const Toast&, const Toast&) = default;
};

class ToastLayer {
 public:
  static constexpr std::chrono::milliseconds kShownFor{3000};

  explicit ToastLayer(runtime::Scheduler& scheduler) : scheduler_(scheduler) {}
  ~ToastLayer();
  ToastLayer(const ToastLayer&) = delete;
  ToastLayer& operator=(const ToastLayer&) = delete;

  // Shows `text`; it goes 3 seconds later.
  void show(std::string text, double align_x = 0.0, double align_y = 0.8, bool error = false);
  // A session's toast: shown for `shownFor` in place of the toasts shown before (one at a time); its id.
  std::uint64_t showAlone(std::string text, std::chrono::milliseconds shownFor, bool error = false);
  // Takes the toast away before its time (a click on it).
  void dismiss(std::uint64_t id);
  runtime::Observable<std::vector<Toast>>& toasts() { return toasts_; }

 private:
  runtime::Scheduler& scheduler_;
  runtime::Observable<std::vector<Toast>> toasts_;
  std::uint64_t add(std::string text, double align_x, double align_y, bool error, std::chrono::milliseconds shownFor);

  std::vector<runtime::TimerHandle> timers_;
  std::uint64_t next_id_ = 1;
};

// showToast: nothing when the window has no toast layer.
inline void showToast(ToastLayer* layer, std::string text, double align_x = 0.0, double align_y = 0.8) {
  if (layer != nullptr) layer->show(std::move(text), align_x, align_y);
}

}  // namespace velmora::ui::common
