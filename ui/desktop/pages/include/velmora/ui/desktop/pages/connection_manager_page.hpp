#pragma once
// The connection-manager window. Without incoming connections: a 28-high title bar (the app icon at 30 by 30, a
// free area that moves the window when dragged, the close button) above "Waiting". With them: one tab per client of
// the server model (keyed by its decimal id, labelled with its name, its unread chat count beside the label), each
// holding the client's card; the side page on the left (the selected client's chat) while the window is widened.
// Unless the local option "allow-remote-cm-modification" is "Y", the card area is a remote-input block (no dimming)
// and the side page one with dimming: a remote controller driving this machine's mouse cannot operate them. Their
// flags are checked when the pointer enters and again when the app comes back to the foreground. Closing the window
// (its close button or the window system's) closes every connection and ends the process.

#include <QLabel>
#include <QPointer>
#include <QStackedLayout>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "velmora/ui/desktop/pages/cm_file_log_page.hpp"
#include "velmora/ui/desktop/pages/server_page.hpp"
#include "velmora/ui/desktop/widgets/desktop_tab.hpp"
#include "velmora/ui/desktop/widgets/desktop_tab_controller.hpp"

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
    // The window's global session object's models; without them the window only waits.
    models::SessionContext* context = nullptr;
    models::ServerModel* server = nullptr;
    models::ChatModel* chat = nullptr;
    // The file log of file-transfer clients: told the selected client, shown as their side page.
    models::CmFileModel* files = nullptr;
    // The tab bar's window; the core's app name is the product's.
    widgets::DesktopTabWindow tabWindow;
    bool product = false;
    // The shared close confirmation of a window with several tabs.
    std::function<runtime::Task<bool>()> confirmClose;
    // Closes the window's global session object (awaited with the connections when the window closes).
    std::function<runtime::Task<void>()> closeGlobalSession;
    // The local wall clock in ms since the epoch for the click guard (the system's when empty).
    std::function<int64_t()> wallClockMs;
    // The microphone menu of a running call.
    std::function<void(int64_t connId, QPoint at)> microphoneMenu;
  };

  explicit ConnectionManagerPage(Deps deps, QWidget* parent = nullptr);
  ~ConnectionManagerPage() override;

  // allowRemoteCMModification: the local option "allow-remote-cm-modification" is "Y".
  static bool allowRemoteCMModification(bridge::ParlaneImpl* core);

  runtime::Observable<bool>& cardBlocked() { return card_blocked_; }
  // Null when remote changes are allowed (the card area is not wrapped).
  QWidget* cardBlock() const { return card_block_; }
  QWidget* titleBar() const { return title_bar_; }
  widgets::DesktopTabController* tabs() const { return tabs_.get(); }
  QWidget* tabView() const { return tab_view_; }
  CmChatPage* sidePage() const { return side_page_; }
  // The side page of file-transfer clients; null without a file log model.
  CmFileLogPage* fileLogPage() const { return file_page_; }
  // The page the side area shows now (the chat or the file log).
  QWidget* shownSidePage() const;
  runtime::Observable<bool>& sideBlocked() { return side_blocked_; }
  // The close button's rule: fewer than two tabs close at once, more ask unless "enable-confirm-closing-tabs" is "N".
  runtime::Task<bool> handleWindowCloseButton();
  // Runs the block check (shouldBeBlocked without the permission check), as a pointer entering does.
  void checkBlock();
  void checkSideBlock();
  // The window closes: the connections go and the process ends.
  void onWindowClose();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildTabs();
  QWidget* buildPageView(QWidget* stack);
  void onSelected(const std::string& key);
  void showSidePage(bool open);
  void followClients();
  void followUnreadCounts();
  void layoutPages();
  void followSideKind();

  Deps deps_;
  runtime::Observable<bool> card_blocked_{false};
  runtime::Observable<bool> side_blocked_{false};
  std::shared_ptr<widgets::DesktopTabController> tabs_;
  std::unique_ptr<models::CmClientActions> actions_;
  CmCardDeps card_deps_;
  CmAvatarCache avatars_;
  QWidget* waiting_page_ = nullptr;
  QWidget* tab_view_ = nullptr;
  QWidget* side_area_ = nullptr;
  QWidget* card_area_ = nullptr;
  CmChatPage* side_page_ = nullptr;
  CmFileLogPage* file_page_ = nullptr;
  QStackedLayout* side_pages_ = nullptr;
  // The unread badge beside each tab's label, by the tab's key: a tab strip that keeps its tabs keeps their cells.
  std::map<std::string, QPointer<QLabel>> unread_badges_;
  runtime::Subscription server_changes_;
  runtime::TaskSet action_tasks_;
  QWidget* title_bar_ = nullptr;
  QWidget* drag_area_ = nullptr;
  QWidget* card_block_ = nullptr;
  runtime::Subscription window_events_;
  runtime::TaskSet tasks_;
  bool closing_ = false;
};

}  // namespace velmora::ui::desktop::pages
