#pragma once
// The product toolbar's menu layer and idle fade. The layer tracks the toolbar's open menus in the order they
// opened, closes them all at once, and tells the toolbar of every opening and closing (its activity callback). The
// idle fade hides the toolbar after 15 seconds without pointer activity on it, asking first whether it may (not
// while a menu is open or the toolbar is dragged), and asks again every 15 seconds while it may not.

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <vector>

#include "velmora/ui/runtime/scheduler.hpp"

class QMenu;
class QWidget;

namespace velmora::ui::desktop::widgets {

class VelmoraMenuLayerState {
 public:
  // `shown` tells whether the layer (the toolbar) is still on screen; `rebuild` redraws it after a change of the set.
  VelmoraMenuLayerState(std::function<void()> activity, std::function<bool()> shown = {},
                        std::function<void()> rebuild = {});

  void opened(QMenu* menu);
  // A menu that was never opened here changes nothing and is no activity.
  void closed(QMenu* menu);
  bool hasOpenMenus() const;
  // Closes every tracked menu in the order they opened, then empties the set.
  void dismiss();
  std::size_t tracked() const { return menus_.size(); }

 private:
  bool shown() const { return !shown_ || shown_(); }
  std::function<void()> activity_;
  std::function<bool()> shown_;
  std::function<void()> rebuild_;
  std::vector<QPointer<QMenu>> menus_;
  bool dismissing_ = false;
};

class VelmoraToolbarIdle final : public QObject {
 public:
  static constexpr std::chrono::milliseconds kIdle{15000};

  // Watches the pointer over `toolbar` and its children; the timer runs on `scheduler`.
  VelmoraToolbarIdle(runtime::Scheduler& scheduler, QWidget* toolbar, std::function<bool()> mayHide,
                     std::function<void()> idleAction);
  ~VelmoraToolbarIdle() override;

  // Starts the 15 seconds again.
  void reset();
  bool pending() const { return timer_.pending(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void expired();
  void watch(QObject* object);

  runtime::Scheduler& scheduler_;
  QPointer<QWidget> toolbar_;
  std::function<bool()> may_hide_;
  std::function<void()> idle_action_;
  runtime::ScopedTimer timer_;
  bool started_ = false;
};

}  // namespace velmora::ui::desktop::widgets
