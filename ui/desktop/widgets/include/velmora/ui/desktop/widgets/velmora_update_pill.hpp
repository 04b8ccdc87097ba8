#pragma once
// The update pill at the foot of the product home's rail: the host's update state read every second over the
// host channel ("velmoraUpdateState"), shown as a symbol, the release's build and a status word; a tap forwards
// the next step ("velmoraUpdateActivate"). `checkForUpdates` (the brand mark) asks the host for a check and makes
// every pill of the window read at once. The pill decides nothing about updates itself. UI thread only.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/desktop/widgets/velmora_clock_animation.hpp"
#include "velmora/ui/runtime/method_channel.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/value.hpp"

namespace velmora::ui::desktop::widgets {

// What the pill shows for an update state.
struct UpdatePillContent {
  bool visible = false;
  bool busy = false;      // no tap, not announced as a button
  std::string title;      // "版本更新" or "Build " + the target
  std::string status;     // the status word
  std::string symbol;
  double fill = 0;        // the progress fill's share of the width while downloading (0-1)
  std::string accessibility;  // title, "，", status, "，", the host's message
};
UpdatePillContent updatePillContent(const runtime::Value& state);

class VelmoraUpdatePill : public QWidget {
 public:
  VelmoraUpdatePill(const common::ThemeData& theme, std::shared_ptr<runtime::MethodChannel> host,
                    runtime::Scheduler& scheduler, runtime::Observable<int>& checks, bool compact,
                    QWidget* parent = nullptr);
  ~VelmoraUpdatePill() override;

  // The manual check: on the host's success every pill sharing `checks` reads at once.
  static runtime::Task<void> checkForUpdates(std::shared_ptr<runtime::MethodChannel> host, runtime::Observable<int>& checks);

  const UpdatePillContent& content() const { return content_; }
  // Compact in the narrow rail: 52 high, the symbol above the title, no status word; else 38 high in one line.
  void setCompact(bool compact);
  runtime::Task<void> read();
  runtime::Task<void> activate();
  // Showing and hiding: the pill grows from and shrinks to nothing while it fades, 180 ms easing out (at once when
  // the platform asks for reduced motion); the outgoing form stays drawn meanwhile and takes no tap.
  static constexpr std::chrono::milliseconds kPresence{180};
  void setReduceMotion(bool reduce);
  double presence() const { return presence_.value(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void arm();
  void show_state(runtime::Value state);
  int fullHeight() const { return compact_ ? 52 : 38; }
  void followPresence();

  common::ThemeData theme_;
  std::shared_ptr<runtime::MethodChannel> host_;
  runtime::Scheduler& scheduler_;
  bool compact_;
  runtime::Value state_;
  UpdatePillContent content_;
  UpdatePillContent drawn_;  // what is painted: the outgoing form while the pill shrinks away
  VelmoraClockAnimation presence_;
  bool reading_ = false;
  bool clock_stopped_ = false;
  runtime::ScopedTimer timer_;
  runtime::Subscription checks_subscription_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::widgets
