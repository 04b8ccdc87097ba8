#pragma once
// VelmoraStartupCard: whether the app opens by itself when the user logs in. The app host keeps the login item;
// the card asks it for the state ("velmoraStartupState", 5 s) and for a change ("velmoraStartupSet", 15 s) over
// the window's host channel, reads again whenever the app returns to the foreground, and keeps one call in flight
// at most. Drawn as the kit's action card. UI thread only.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/runtime/method_channel.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/runtime/value.hpp"

namespace velmora::ui::desktop::widgets {
class VelmoraSettingActionCard;
}

namespace velmora::ui::desktop::pages {

// The login item as the host reports it; a reply counts only with both flags as truth values.
struct StartupReport {
  bool enabled = false;
  bool approval_required = false;
};
std::optional<StartupReport> startup_report_of(const runtime::Reply& reply);

// The card's state and what it shows.
struct StartupCardState {
  std::optional<bool> enabled;
  bool approval_required = false;
  bool applying = false;
  bool refreshing = false;
  std::optional<std::string> problem;
};
struct StartupCardTexts {
  std::string hint, status;
  bool on = false, busy = false;
};
StartupCardTexts startup_card_texts(const StartupCardState& state);

class VelmoraStartupCard : public QWidget {
 public:
  VelmoraStartupCard(const common::ThemeData& theme, std::shared_ptr<runtime::MethodChannel> host,
                     runtime::Scheduler& scheduler, QWidget* parent = nullptr);
  ~VelmoraStartupCard() override;

  const StartupCardState& state() const { return state_; }
  widgets::VelmoraSettingActionCard* card() const { return card_; }
  // The application came back to the foreground (the watcher calls it; tests too).
  void resumed();

 private:
  runtime::Task<void> refresh();
  runtime::Task<void> toggle();
  void show_state();

  std::shared_ptr<runtime::MethodChannel> host_;
  runtime::Scheduler& scheduler_;
  StartupCardState state_;
  widgets::VelmoraSettingActionCard* card_ = nullptr;
  runtime::TaskSet tasks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages
