#pragma once
// The tab host of a session sub-window: one tab per session the window was given (its launch JSON, then each
// session-opening window method), with the window's tab bar, the window methods the other windows send it and the
// close rules of a session window. Each tab holds the page of its peer's session of the window's kind. It reaches
// its window only through the window services.

#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <chrono>
#include <QWidget>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "velmora/ui/desktop/pages/session_page.hpp"
#include "velmora/ui/desktop/pages/window_services.hpp"
#include "velmora/ui/desktop/widgets/desktop_tab.hpp"
#include "velmora/ui/desktop/widgets/desktop_tab_controller.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/toolbar_state.hpp"
#include "velmora/ui/models/terminal_connections.hpp"
#include "velmora/ui/models/terminal_tabs.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/runtime/value.hpp"
#include "velmora/ui/utils/window_type.hpp"

namespace velmora::ui::desktop::pages {

desktop::widgets::DesktopTabType tabTypeOf(utils::WindowType type);
// A window method's arguments as its log line shows them (secrets of a JSON object masked).
std::string loggedWindowArguments(const runtime::Value& arguments);

class SessionTabHost : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kBatchCleanupLimit{4000};

  // `screenName` names the tabs' pages (the root screen of the window's kind).
  SessionTabHost(WindowServices& services, utils::WindowType type, std::string screenName,
                 const runtime::Value& launchMap, QWidget* parent = nullptr);
  ~SessionTabHost() override;

  desktop::widgets::DesktopTabController& controller() { return *controller_; }
  desktop::widgets::DesktopTab& tabBar() { return *bar_; }
  // Whether the terminal window was started for an administrator terminal.
  bool terminalAdmin() const { return terminal_admin_; }

  // One window method sent to this window: its answer (nothing for methods the window does not know).
  virtual runtime::Task<runtime::Value> handle(std::string method, runtime::Value arguments, std::int64_t from);
  // `handle` as the window's method handler: a remote-desktop window's tab count ("remote_count_") follows every
  // call but its queries and the tab merge.
  runtime::Task<runtime::Value> handleCounted(std::string method, runtime::Value arguments, std::int64_t from);

  // Another terminal of a peer that has a tab here, with that tab's connection parameters: the given number, else
  // the next one. Nothing without such a tab.
  void addNewTerminal(const std::string& peer, std::optional<int32_t> terminalId = std::nullopt);
  void addNewTerminalForCurrentPeer();
  // The terminal window's connections, one per peer shared by its tabs (null in other windows).
  models::TerminalConnectionManager* terminalConnections() const { return terminal_connections_.get(); }
  // A terminal tab's right-click menu ("New tab", and whether the peer keeps its terminals on disconnect); null for a
  // key that names no terminal. The caller owns it.
  QMenu* terminalTabMenu(const std::string& key);

 protected:
  // A terminal window's shortcuts see the window's keys before the terminal view does; the window's state changes
  // (minimised or not) move the display's wakelock of the session pages, and its moves, resizes and state changes
  // reach the remote pages (their locked pointer's centre).
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

  // A session from a launch map: a new tab for its peer, or the peer's tab brought forward. `at_start` (or a tab
  // this window adds itself) leaves the window where it is.
  runtime::Task<void> addSession(runtime::Value launch, bool at_start);
  // The window's close button: whether the window may close (the tabs go when it may).
  virtual runtime::Task<bool> onWindowCloseButton();
  // A session tab's close: after the end-of-connection note, unless the user kept the connection there.
  runtime::Task<void> closeTab(std::string key);
  // A remote-desktop or camera tab's menu (secondary press on its tab); null where the kind has none or before the
  // peer has answered. The caller owns it.
  virtual QMenu* tabMenu(const std::string& /*key*/) { return nullptr; }
  // A tab menu's shared entries: the first ones (Hide/Show Toolbar; Move tab to new window, named `kindName` for the
  // main window, with more than one tab) and, after a window kind's own, the last ones (a divider, Copy Fingerprint
  // when asked, Close). `beginTabMenu` gives null, and no page, before the tab's peer has answered.
  QMenu* beginTabMenu(const std::string& key, const char* kindName, SessionPage*& page);
  void endTabMenu(QMenu& menu, const std::string& key, bool fingerprint);
  // A menu entry's translated text.
  QString menuText(const char* text);
  // The toolbar state of a remote-desktop or camera tab, shared by its toolbar and its tab menu.
  std::shared_ptr<desktop::widgets::ToolbarState> toolbarState(const std::string& key);
  void updateRemoteCount();

  WindowServices& services_;
  utils::WindowType type_;
  std::shared_ptr<desktop::widgets::DesktopTabController> controller_;
  runtime::TaskSet tasks_;

 private:
  // A terminal window's key handling; true when the key went no further.
  bool handleTerminalKey(const QKeyEvent& event);
  // "restore_terminal_sessions": the peer's persistent terminals not shown yet, in ascending order, 300 ms apart.
  runtime::Task<void> restoreTerminalSessions(std::string text);
  // A terminal tab's close (its close button, Super+W): the end-of-connection note, then the remote terminal closed
  // or kept by the peer's "terminal-persistent", then the tab removed. A second close of the same tab meanwhile is
  // ignored.
  runtime::Task<void> closeTerminalTab(std::string key);
  // Closes the tab's remote terminal unless the peer keeps it: kept when "terminal-persistent" is on and the whole
  // window closes or it is the peer's last tab (`peerTabCount` when given, else the tabs of the peer now).
  runtime::Task<void> closeTerminalSessionIfNeeded(std::string key, std::optional<int> peerTabCount, bool persistAll);
  // Every terminal tab goes at once, their remote terminals kept or closed as for a closing window (all clean-ups
  // together, waited for at most kBatchCleanupLimit).
  runtime::Task<void> closeAllTerminalTabs();
  // A connection of this window ended (a message box, the "Connecting..." dialog's cancel): all tabs and the window.
  runtime::Task<void> closeWindowFromConnection();
  // "get_cached_session_data" ({"id", "close"}): the text of that tab's cached session data; with "close" the tab
  // goes and its core session lives on for the window that asked. Nothing (logged) when it cannot answer.
  runtime::Value cachedSessionData(const runtime::Value& arguments);
  // "remote_window_coords": the selected tab's canvas, cursor, window frame and displays' rectangle as JSON text;
  // nothing (logged when the frame is unreadable) without a session page, its displays or a readable frame.
  runtime::Value remoteWindowCoords();
  // The floating panels of a remote-desktop or camera-view session, with the session's dialogs drawn in its page.
  void enablePanels(desktop::pages::SessionPage& page);
  // The session toolbar over a remote-desktop or camera tab's picture, on the tab's toolbar state.
  void attachToolbar(desktop::pages::SessionPage& page, const std::string& key);
  desktop::widgets::DesktopTab* bar_ = nullptr;
  std::string screen_name_;
  bool terminal_admin_ = false;
  models::TerminalIdCounter terminal_ids_;
  // A terminal tab's launch map (its connection parameters), by tab key.
  std::map<std::string, runtime::Value> terminal_launch_;
  std::shared_ptr<models::TerminalConnectionManager> terminal_connections_;
  std::set<std::string> closing_tabs_;  // terminal tabs whose close runs
  bool closing_all_ = false;            // set by the first close of all terminal tabs; stays set
  void windowStateChanged();
  void windowGeometryChanged();
  // The window the host lives in, watched for its state; whether it is minimised now.
  QPointer<QWidget> watched_window_;
  bool window_minimised_ = false;
  // The wakelock key of each remote-desktop and camera page while it lives.
  std::map<QObject*, std::string> awake_keys_;
  // The remote-desktop strip's hint while the selected tab's page holds the pointer for relative mouse mode: it
  // follows the tabs, the selection and that page's mode.
  QWidget* makeRelativeMouseHint(QWidget* parent);
  void followRelativeMouseHint();
  QWidget* relative_hint_ = nullptr;
  QPointer<QWidget> hinted_page_;
  runtime::Subscription tabs_for_hint_;
  runtime::Subscription selected_relative_;
  // Each remote-desktop and camera tab's toolbar state, by tab key, shared with the tab's toolbar.
  std::map<std::string, std::shared_ptr<desktop::widgets::ToolbarState>> toolbar_states_;
};

}  // namespace velmora::ui::desktop::pages
