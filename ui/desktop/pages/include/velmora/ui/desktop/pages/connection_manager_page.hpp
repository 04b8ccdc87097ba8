#pragma once
// The connection-manager window while it has no incoming connection: a 28-high title bar (the app icon at 30 by 30,
// a free area that moves the window when dragged, the close button) above "Waiting". Unless the local option
// "allow-remote-cm-modification" is "Y", the card area is a remote-input block (no dimming): a remote controller
// driving this machine's mouse cannot operate it. Its flag is checked when the pointer enters and again when the app
// comes back to the foreground. Closing the window (its close button or the window system's) ends the process.

#include <QWidget>
#include <functional>
#include <string>

#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::platform::ui_engine {
class WindowManagerPlugin;
}
namespace velmora::ui::bridge {
class ParlaneImpl;
}
namespace velmora::ui::runtime {
class Scheduler;
}

namespace velmora::ui::desktop::pages {

class ConnectionManagerPage final : public QWidget {
 public:
  struct Deps {
    bridge::ParlaneImpl* core = nullptr;
    runtime::Scheduler* scheduler = nullptr;
    velmora::platform::ui_engine::WindowManagerPlugin* window = nullptr;
    std::function<std::string(const std::string&)> translate;
    // Ends the process (the host's "terminate").
    std::function<void()> terminate;
  };

  explicit ConnectionManagerPage(Deps deps, QWidget* parent = nullptr);
  ~ConnectionManagerPage() override;

  // allowRemoteCMModification: the local option "allow-remote-cm-modification" is "Y".
  static bool allowRemoteCMModification(bridge::ParlaneImpl* core);

  runtime::Observable<bool>& cardBlocked() { return card_blocked_; }
  // Null when remote changes are allowed (the card area is not wrapped).
  QWidget* cardBlock() const { return card_block_; }
  QWidget* titleBar() const { return title_bar_; }
  // Runs the block check (shouldBeBlocked without the permission check), as a pointer entering does.
  void checkBlock();
  // The window closes: the connections go and the process ends.
  void onWindowClose();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Deps deps_;
  runtime::Observable<bool> card_blocked_{false};
  QWidget* title_bar_ = nullptr;
  QWidget* drag_area_ = nullptr;
  QWidget* card_block_ = nullptr;
  runtime::Subscription window_events_;
  runtime::TaskSet tasks_;
  bool closing_ = false;
};

}  // namespace velmora::ui::desktop::pages
