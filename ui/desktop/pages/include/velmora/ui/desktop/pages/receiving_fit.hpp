#pragma once
// The height fit of the product's receiving window: the selected card reports the height its content needs and
// the height it has, and 60 ms after the last of a burst of reports the window grows or shrinks so that the card
// needs no scrolling, within the visible area of the screen it overlaps most, keeping its left edge and width.
// A generation counts every request and the disposal; a fit acts only while the generation it was started with is
// current, so a newer report, a tab switch or the card's end makes an older fit do nothing. UI thread only.

#include <QRect>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::runtime {
class Scheduler;
}

namespace velmora::ui::desktop::pages {

// What the fit reads and changes of the card and its window.
struct ReceivingWindowHooks {
  // The card is still shown and its client is the selected one.
  std::function<bool()> shownAndActive;
  // The height of the window's content area.
  std::function<int()> innerHeight;
  // The window's frame; none when the window cannot tell.
  std::function<std::optional<QRect>()> bounds;
  // The visible frames of the screens.
  std::function<std::vector<QRect>()> screens;
  std::function<void(QRect)> setBounds;
  std::function<void(const std::string&)> debug;
};

inline constexpr std::chrono::milliseconds kReceivingFitDelay{60};
inline constexpr int kReceivingChromeLimit = 80;

class ReceivingHeightFit {
 public:
  ReceivingHeightFit(runtime::Scheduler& scheduler, ReceivingWindowHooks hooks);
  ~ReceivingHeightFit();
  ReceivingHeightFit(const ReceivingHeightFit&) = delete;
  ReceivingHeightFit& operator=(const ReceivingHeightFit&) = delete;

  // A height report of the card's layout: stores both heights and starts a fit after the delay.
  void schedule(double content, double viewport);
  // The tab state changed: an active card with both heights fits again with them.
  void refit();
  // The card goes: the pending fit is cancelled and nothing started before acts.
  void dispose();

  int64_t generation() const { return generation_; }
  std::optional<double> chromeHeight() const { return chrome_; }
  bool pending() const { return timer_.pending(); }

 private:
  void fit(int64_t generation);
  bool current(int64_t generation) const;

  runtime::Scheduler& scheduler_;
  ReceivingWindowHooks hooks_;
  runtime::ScopedTimer timer_;
  std::optional<double> content_;
  std::optional<double> viewport_;
  std::optional<double> chrome_;
  int64_t generation_ = 0;
  bool disposed_ = false;
  // Posted work checks it: the fit may be gone when the turn comes.
  std::shared_ptr<bool> alive_;
};

}  // namespace velmora::ui::desktop::pages
